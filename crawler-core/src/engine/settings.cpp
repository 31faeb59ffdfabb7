/*
 * Turns crawl settings into JSON and back, and checks them before they are used. Writing goes
 * through an ordered JSON object. Reading walks a parsed JSON tree with `Decoder`, whose `record`
 * finds each field's number and hands the value to a switch that picks the typed reader. Reading
 * settles only shape, type and integer width; the limits on the numbers and the compiling of
 * patterns and selectors come later, in `validate_settings`. Both stages stop at the first error
 * and return it instead of a partial result.
 */
#include "engine/settings.h"

#include <re2/re2.h>

#include <array>
#include <charconv>
#include <cstdio>
#include <limits>
#include <unordered_set>
#include <utility>

#include "util/text.h"

namespace mlk {

std::string default_user_agent() {
  std::string ua = "Mozilla/5.0 (compatible; MarrowlarkBot/1.0.0; +";
  ua += kBotInfoUrl;
  ua += ')';
  return ua;
}

// These names are what `Decoder::scope` accepts, so a change on one side must be made on the other
// or written settings no longer read back. The return after the switch serves only a value outside
// the three enumerators.
std::string_view scope_mode_name(ScopeMode mode) {
  switch (mode) {
    case ScopeMode::subdomain: return "subdomain";
    case ScopeMode::domain: return "domain";
    case ScopeMode::subfolder: return "subfolder";
  }
  return "domain";
}

std::string_view extractor_kind_name(ExtractorKind kind) {
  return kind == ExtractorKind::regex ? "regex" : "css";
}

// Every setting but the start URL keeps the initial value given in `CrawlConfig` itself.
CrawlConfig default_crawl_config(Url start_url) {
  CrawlConfig config;
  config.start_url = std::move(start_url);
  return config;
}

// ---------------------------------------------------------------------------
// Writing

nlohmann::ordered_json extractors_to_value(const std::vector<Extractor>& extractors) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& e : extractors) {
    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["name"] = e.name;
    item["kind"] = std::string(extractor_kind_name(e.kind));
    item["expr"] = e.expr;
    // An absent attribute is written as null rather than left out, so each item has the same four
    // keys. `Decoder::attr` turns null back into an absent value.
    item["attr"] = e.attr ? nlohmann::ordered_json(*e.attr) : nlohmann::ordered_json(nullptr);
    array.push_back(std::move(item));
  }
  return array;
}

// Adds the list as a member of an existing object. In an ordered object a new key goes last, so
// the moment of the call decides where "extractors" stands.
void extractors_to_value(nlohmann::ordered_json& object, const std::vector<Extractor>& extractors) {
  object["extractors"] = extractors_to_value(extractors);
}

// Members are written in the order of `kConfigKeys`, and `ordered_json` keeps that order in the
// output. A new setting needs a line here, a key in that array and a case in `config_field`.
nlohmann::ordered_json crawl_config_to_value(const CrawlConfig& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["start_url"] = c.start_url.href();
  j["scope"] = std::string(scope_mode_name(c.scope));
  j["max_urls"] = c.max_urls;
  j["max_depth"] = c.max_depth;
  j["concurrency"] = c.concurrency;
  j["max_rps"] = c.max_rps;
  j["user_agent"] = c.user_agent;
  j["robots_agent"] = c.robots_agent;
  j["respect_robots"] = c.respect_robots;
  j["check_external"] = c.check_external;
  j["timeout_secs"] = c.timeout_secs;
  j["max_body_bytes"] = c.max_body_bytes;
  j["include"] = c.include;
  j["exclude"] = c.exclude;
  j["use_sitemaps"] = c.use_sitemaps;
  j["sitemaps"] = c.sitemaps;
  extractors_to_value(j, c.extractors);
  j["render"] = c.render;
  return j;
}

// The indent of -1 gives compact text on one line, and `false` leaves non-ASCII characters
// unescaped.
std::string crawl_config_to_json(const CrawlConfig& config) {
  // Texts that are not valid UTF-8 are written with U+FFFD instead of failing.
  return crawl_config_to_value(config).dump(-1, ' ', false,
                                            nlohmann::ordered_json::error_handler_t::replace);
}

// ---------------------------------------------------------------------------
// Reading

namespace {

// A key's position is its field number: it must equal the case number in `config_field`, and it is
// also the element's place when the record is given as an array. Inserting a key in the middle
// therefore shifts the cases and changes the meaning of arrays.
constexpr std::array<std::string_view, 18> kConfigKeys = {
    "start_url",      "scope",         "max_urls",     "max_depth",  "concurrency",
    "max_rps",        "user_agent",    "robots_agent", "respect_robots",
    "check_external", "timeout_secs",  "max_body_bytes", "include",  "exclude",
    "use_sitemaps",   "sitemaps",      "extractors",   "render"};
// The leading keys that must be present, "start_url" to "max_body_bytes". The six after them may
// be missing and then keep their defaults, so a new optional key belongs at the end.
constexpr std::size_t kConfigRequired = 12;

constexpr std::array<std::string_view, 4> kExtractorKeys = {"name", "kind", "expr", "attr"};
// Only "attr" may be left out.
constexpr std::size_t kExtractorRequired = 3;

// A text as a quoted, escaped literal for messages.
std::string debug_quoted(std::string_view s) {
  std::string out = "\"";
  // The unsigned type matters: with a signed char, bytes from 0x80 up would be negative and pass
  // the `c < 0x20` test. As it is, they are copied unchanged and UTF-8 text stays readable.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

// Shortest text that reads back as the same double, with two adjustments: the plus sign of an
// exponent is dropped (1e+30 becomes 1e30), and a bare whole number gets a fraction (2 becomes
// 2.0) so that it can't be taken for an integer.
std::string float_text(double d) {
  std::array<char, 40> buf{};
  auto r = std::to_chars(buf.data(), buf.data() + buf.size(), d);
  std::string s(buf.data(), r.ptr);
  if (auto p = s.find("e+"); p != std::string::npos) s.erase(p + 1, 1);
  // The letters searched for also cover "inf" and "nan", which must not get ".0" appended.
  if (s.find_first_of(".eian") == std::string::npos) s += ".0";
  return s;
}

// Names the value that was found, for the first half of an error message. Scalars are shown with
// their content, containers only by their kind, so a message doesn't grow with a large array or
// object.
std::string unexpected(const JsonValue& v) {
  switch (v.type()) {
    case JsonType::null: return "null";
    case JsonType::boolean: return v.as_bool() ? "boolean `true`" : "boolean `false`";
    case JsonType::number:
      switch (v.number_kind()) {
        case JsonNumberKind::unsigned_integer: return "integer `" + std::to_string(v.as_u64()) + "`";
        case JsonNumberKind::signed_integer: return "integer `" + std::to_string(v.as_i64()) + "`";
        case JsonNumberKind::floating: return "floating point `" + float_text(v.as_double()) + "`";
      }
      break;
    case JsonType::string: return "string " + debug_quoted(v.as_string());
    case JsonType::array: return "sequence";
    case JsonType::object: return "map";
  }
  return "value";
}

// Turns JSON values into settings records. With the source text at hand,
// errors carry the position where a streaming reader would have stopped:
// just past a scalar, at the opening bracket of a container of the wrong
// type, just past the object or array for missing members.
class Decoder {
 public:
  // Keeps the pointer, not a copy, so the text must outlive the decoder. Null means that no source
  // text is at hand, and errors then carry the message alone.
  explicit Decoder(const std::string_view* text) : text_(text) {}

  Result<CrawlConfig> config(const JsonValue& v);

 private:
  Error error_at(std::string message, std::size_t offset) const {
    // Both are needed to work out a position: the text and a known offset.
    if (text_ != nullptr && offset != JsonValue::npos) {
      return Error(format_json_error(json_error_at(std::move(message), *text_, offset)));
    }
    return Error(std::move(message));
  }
  static std::size_t type_offset(const JsonValue& v) {
    return v.is_array() || v.is_object() ? v.source_begin() : v.source_end();
  }
  Error invalid_type(const JsonValue& v, std::string_view expected) const {
    return error_at("invalid type: " + unexpected(v) + ", expected " + std::string(expected),
                    type_offset(v));
  }
  // Offset just past a member's key and the white space after it.
  std::size_t after_key(const JsonMember& m) const {
    if (text_ == nullptr || m.key_end == JsonValue::npos) return JsonValue::npos;
    std::size_t i = m.key_end;
    while (i < text_->size() &&
           ((*text_)[i] == ' ' || (*text_)[i] == '\n' || (*text_)[i] == '\t' || (*text_)[i] == '\r')) {
      ++i;
    }
    return i;
  }

  Result<std::uint64_t> unsigned_int(const JsonValue& v, std::uint64_t max, std::string_view name) const;
  Result<bool> boolean(const JsonValue& v) const;
  Result<std::string> string(const JsonValue& v) const;
  Result<std::vector<std::string>> string_list(const JsonValue& v) const;
  Result<Url> url(const JsonValue& v) const;
  Result<ScopeMode> scope(const JsonValue& v) const;
  Result<ExtractorKind> kind(const JsonValue& v) const;
  Result<std::optional<std::string>> attr(const JsonValue& v) const;
  Result<Extractor> extractor(const JsonValue& v) const;
  Result<std::vector<Extractor>> extractor_list(const JsonValue& v) const;
  Status config_field(CrawlConfig& c, std::size_t index, const JsonValue& v) const;
  Status extractor_field(Extractor& e, std::size_t index, const JsonValue& v) const;

  // Reads a record in object or array form: `assign(index, value)` stores one
  // field; `required` leading fields must be present.
  template <std::size_t N, class Assign>
  Status record(const JsonValue& v, const std::array<std::string_view, N>& keys,
                std::size_t required, std::string_view struct_name, Assign&& assign) const;

  const std::string_view* text_;
};

// Separates two failures. A non-number or a floating number has the wrong type; an integer that is
// signed or above `max` leaves the switch and is an invalid value. With `max` 4294967295, the
// input 4294967296 gives "invalid value: integer `4294967296`, expected u32".
Result<std::uint64_t> Decoder::unsigned_int(const JsonValue& v, std::uint64_t max,
                                            std::string_view name) const {
  if (!v.is_number()) return invalid_type(v, name);
  switch (v.number_kind()) {
    case JsonNumberKind::unsigned_integer:
      if (v.as_u64() > max) break;
      return v.as_u64();
    case JsonNumberKind::signed_integer:
      break;
    case JsonNumberKind::floating:
      return invalid_type(v, name);
  }
  return error_at("invalid value: " + unexpected(v) + ", expected " + std::string(name), v.source_end());
}

Result<bool> Decoder::boolean(const JsonValue& v) const {
  if (!v.is_bool()) return invalid_type(v, "a boolean");
  return v.as_bool();
}

Result<std::string> Decoder::string(const JsonValue& v) const {
  if (!v.is_string()) return invalid_type(v, "a string");
  return v.as_string();
}

// One item that is not a string fails the whole list. An empty array is valid and gives an empty
// list.
Result<std::vector<std::string>> Decoder::string_list(const JsonValue& v) const {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<std::string> out;
  out.reserve(v.items().size());
  for (const auto& item : v.items()) {
    MLK_TRY_ASSIGN(auto s, string(item));
    out.push_back(std::move(s));
  }
  return out;
}

// A string that doesn't parse counts as an invalid value, and the URL parser's own error text
// takes the place of the expected type in the message.
Result<Url> Decoder::url(const JsonValue& v) const {
  if (!v.is_string()) return invalid_type(v, "a string representing an URL");
  auto parsed = parse_url(v.as_string());
  if (!parsed) {
    return error_at("invalid value: " + unexpected(v) + ", expected " + parsed.error().to_string(),
                    v.source_end());
  }
  return std::move(parsed).value();
}

// The comparison is exact, so a name in other letter case is an unknown variant.
Result<ScopeMode> Decoder::scope(const JsonValue& v) const {
  if (!v.is_string()) return invalid_type(v, "enum ScopeMode");
  const std::string& s = v.as_string();
  if (s == "subdomain") return ScopeMode::subdomain;
  if (s == "domain") return ScopeMode::domain;
  if (s == "subfolder") return ScopeMode::subfolder;
  return error_at("unknown variant `" + s + "`, expected one of `subdomain`, `domain`, `subfolder`",
                  v.source_end());
}

Result<ExtractorKind> Decoder::kind(const JsonValue& v) const {
  if (!v.is_string()) return invalid_type(v, "enum ExtractorKind");
  const std::string& s = v.as_string();
  if (s == "css") return ExtractorKind::css;
  if (s == "regex") return ExtractorKind::regex;
  return error_at("unknown variant `" + s + "`, expected `css` or `regex`", v.source_end());
}

Result<std::optional<std::string>> Decoder::attr(const JsonValue& v) const {
  // Success with nothing in it, which callers must tell apart from an error. An empty string is
  // kept as a present value here; `validate_extractors` drops it later.
  if (v.is_null()) return std::optional<std::string>();
  MLK_TRY_ASSIGN(auto s, string(v));
  return std::optional<std::string>(std::move(s));
}

// Fields are decoded in the order they stand in the source, and missing ones are looked for only
// afterwards, so a bad value is reported before a missing field. `assign` is called with indexes
// below N only, and its first error ends the reading.
template <std::size_t N, class Assign>
Status Decoder::record(const JsonValue& v, const std::array<std::string_view, N>& keys,
                       std::size_t required, std::string_view struct_name, Assign&& assign) const {
  if (v.is_object()) {
    std::array<bool, N> seen{};
    for (const auto& m : v.members()) {
      std::size_t index = N;
      for (std::size_t k = 0; k < N; ++k) {
        if (keys[k] == m.key) {
          index = k;
          break;
        }
      }
      if (index == N) continue;  // unknown keys are skipped with their value
      // Tested before `assign`, so the second value is never decoded and can't overwrite the
      // first. Unknown keys have been skipped by now and may repeat.
      if (seen[index]) return error_at("duplicate field `" + m.key + "`", after_key(m));
      seen[index] = true;
      MLK_TRY(assign(index, m.value));
    }
    // When several are missing, the one that comes first in `keys` is named, whatever the order in
    // the source.
    for (std::size_t k = 0; k < required; ++k) {
      if (!seen[k]) return error_at("missing field `" + std::string(keys[k]) + "`", v.source_end());
    }
    return ok();
  }
  if (v.is_array()) {
    const auto& items = v.items();
    // In array form the position alone picks the field. The elements present are decoded before
    // the length is judged, so a wrong type is reported ahead of a wrong length.
    for (std::size_t k = 0; k < items.size() && k < N; ++k) {
      MLK_TRY(assign(k, items[k]));
    }
    // For example, an extractor given as ["a", "css"] has 2 elements where 3 are required:
    // "invalid length 2, expected struct Extractor with 4 elements".
    if (items.size() < required) {
      return error_at("invalid length " + std::to_string(items.size()) + ", expected struct " +
                          std::string(struct_name) + " with " + std::to_string(N) + " elements",
                      v.source_end());
    }
    if (items.size() > N) {
      // Points just past the first byte of the first surplus element. An unknown offset is passed
      // on as it is, since adding 1 would make `error_at` take it for a real position.
      const std::size_t b = items[N].source_begin();
      return error_at("trailing characters", b == JsonValue::npos ? b : b + 1);
    }
    return ok();
  }
  return invalid_type(v, "struct " + std::string(struct_name));
}

// Case numbers are positions in `kExtractorKeys`.
Status Decoder::extractor_field(Extractor& e, std::size_t index, const JsonValue& v) const {
  switch (index) {
    case 0: { MLK_TRY_ASSIGN(e.name, string(v)); break; }
    case 1: { MLK_TRY_ASSIGN(e.kind, kind(v)); break; }
    case 2: { MLK_TRY_ASSIGN(e.expr, string(v)); break; }
    case 3: { MLK_TRY_ASSIGN(e.attr, attr(v)); break; }
    default: break;
  }
  return ok();
}

Result<Extractor> Decoder::extractor(const JsonValue& v) const {
  Extractor e;
  MLK_TRY(record(v, kExtractorKeys, kExtractorRequired, "Extractor",
                 [&](std::size_t i, const JsonValue& field) { return extractor_field(e, i, field); }));
  return e;
}

Result<std::vector<Extractor>> Decoder::extractor_list(const JsonValue& v) const {
  if (!v.is_array()) return invalid_type(v, "a sequence");
  std::vector<Extractor> out;
  out.reserve(v.items().size());
  for (const auto& item : v.items()) {
    MLK_TRY_ASSIGN(auto e, extractor(item));
    out.push_back(std::move(e));
  }
  return out;
}

// Case numbers are positions in `kConfigKeys`. Each case assigns only when its reader succeeds; a
// failure returns at once.
Status Decoder::config_field(CrawlConfig& c, std::size_t index, const JsonValue& v) const {
  constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
  constexpr std::uint64_t u32_max = std::numeric_limits<std::uint32_t>::max();
  switch (index) {
    case 0: { MLK_TRY_ASSIGN(c.start_url, url(v)); break; }
    case 1: { MLK_TRY_ASSIGN(c.scope, scope(v)); break; }
    case 2: { MLK_TRY_ASSIGN(c.max_urls, unsigned_int(v, u64_max, "u64")); break; }
    case 3: {
      // Read as 64 bits but capped at the 32-bit maximum, so the cast below can't lose bits.
      MLK_TRY_ASSIGN(auto n, unsigned_int(v, u32_max, "u32"));
      c.max_depth = static_cast<std::uint32_t>(n);
      break;
    }
    case 4: { MLK_TRY_ASSIGN(c.concurrency, unsigned_int(v, u64_max, "u64")); break; }
    case 5: {
      MLK_TRY_ASSIGN(auto n, unsigned_int(v, u32_max, "u32"));
      c.max_rps = static_cast<std::uint32_t>(n);
      break;
    }
    case 6: { MLK_TRY_ASSIGN(c.user_agent, string(v)); break; }
    case 7: { MLK_TRY_ASSIGN(c.robots_agent, string(v)); break; }
    case 8: { MLK_TRY_ASSIGN(c.respect_robots, boolean(v)); break; }
    case 9: { MLK_TRY_ASSIGN(c.check_external, boolean(v)); break; }
    case 10: { MLK_TRY_ASSIGN(c.timeout_secs, unsigned_int(v, u64_max, "u64")); break; }
    case 11: { MLK_TRY_ASSIGN(c.max_body_bytes, unsigned_int(v, u64_max, "u64")); break; }
    case 12: { MLK_TRY_ASSIGN(c.include, string_list(v)); break; }
    case 13: { MLK_TRY_ASSIGN(c.exclude, string_list(v)); break; }
    case 14: { MLK_TRY_ASSIGN(c.use_sitemaps, boolean(v)); break; }
    case 15: { MLK_TRY_ASSIGN(c.sitemaps, string_list(v)); break; }
    case 16: { MLK_TRY_ASSIGN(c.extractors, extractor_list(v)); break; }
    case 17: { MLK_TRY_ASSIGN(c.render, boolean(v)); break; }
    default: break;
  }
  return ok();
}

// Starts from a default record, so optional fields that are absent keep their defaults. The result
// is well typed but not yet checked: a `max_urls` of 0 gets through here and is refused by
// `validate_settings`.
Result<CrawlConfig> Decoder::config(const JsonValue& v) {
  CrawlConfig c;
  MLK_TRY(record(v, kConfigKeys, kConfigRequired, "CrawlConfig",
                 [&](std::size_t i, const JsonValue& field) { return config_field(c, i, field); }));
  return c;
}

}  // namespace

// Text that is not JSON fails in `read_json`, before any field is looked at. The decoder borrows
// the local `text`, which lasts until the call returns.
Result<CrawlConfig> crawl_config_from_json(std::string_view text) {
  MLK_TRY_ASSIGN(JsonValue value, read_json(text));
  return Decoder(&text).config(value);
}

// For a value whose source text is not at hand: the same rules and messages, but without
// positions.
Result<CrawlConfig> crawl_config_from_value(const JsonValue& value) {
  return Decoder(nullptr).config(value);
}

// ---------------------------------------------------------------------------
// Validation

namespace {

// Compiles a regular expression quietly (RE2 logs bad patterns otherwise).
Result<std::shared_ptr<const re2::RE2>> compile_regex(const std::string& pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, options);
  // RE2 reports a bad pattern through its state, not an exception, so this test must come before
  // the object is handed out.
  if (!re->ok()) return Error(re->error());
  return re;
}

std::string backquoted(std::string_view s) {
  std::string out = "`";
  out += s;
  out += '`';
  return out;
}

}  // namespace

// Checks and compiles in one pass, and the results keep the order of the input. The count is
// tested first, so an oversized list is refused before anything is compiled.
Result<std::vector<CompiledExtractor>> validate_extractors(const std::vector<Extractor>& extractors) {
  if (extractors.size() > kMaxExtractors) {
    return Error("At most " + std::to_string(kMaxExtractors) + " custom extractors");
  }
  std::vector<CompiledExtractor> out;
  out.reserve(extractors.size());
  // Holds views into the names owned by `extractors`, which stays unchanged during the loop. Views
  // into `c.name` would not do, because `c` is moved away at the end of each round.
  std::unordered_set<std::string_view> names;
  for (const auto& e : extractors) {
    const std::string_view name = trim_white_space(e.name);
    if (name.empty()) return Error("Every custom extractor needs a name");
    // Names are compared after trimming and with letter case: "price" and " price " clash, "price"
    // and "Price" don't.
    if (!names.insert(name).second) {
      return Error("Two custom extractors are called " + backquoted(name));
    }
    CompiledExtractor c;
    c.name = std::string(name);
    c.kind = e.kind;
    if (e.kind == ExtractorKind::regex) {
      // The expression is compiled untrimmed, since spaces at its ends are part of a pattern; a
      // selector is trimmed. `attr` is not looked at for a regex.
      auto re = compile_regex(e.expr);
      if (!re) return Error(backquoted(name) + ": invalid regex: " + re.error().to_string());
      c.regex = std::move(re).value();
    } else {
      auto selector = compile_selector(trim_white_space(e.expr));
      if (!selector) {
        return Error(backquoted(name) + ": invalid CSS selector: " + selector.error().to_string());
      }
      c.selector.emplace(std::move(selector).value());
      if (e.attr) {
        const std::string_view attr = trim_white_space(*e.attr);
        // A blank attribute and the exact word "text" both leave `c.attr` unset, so the two mean
        // the same as no attribute. "Text" would be kept as an attribute name.
        if (!attr.empty() && attr != "text") c.attr = std::string(attr);
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

// Patterns are trimmed and blank entries skipped, so a compiled list can be shorter than its
// source, or empty when the source is not; its indexes don't match those of the settings.
Result<CompiledPatterns> compile_patterns(const CrawlConfig& config) {
  CompiledPatterns out;
  auto compile_list = [](const std::vector<std::string>& entries,
                         std::vector<std::shared_ptr<const re2::RE2>>& into) -> Status {
    for (const auto& entry : entries) {
      const std::string_view trimmed = trim_white_space(entry);
      if (trimmed.empty()) continue;
      auto re = compile_regex(std::string(trimmed));
      if (!re) return Error("Invalid pattern " + backquoted(trimmed) + ": " + re.error().to_string());
      into.push_back(std::move(re).value());
    }
    return ok();
  };
  // Include patterns go first, so when both lists hold a bad pattern the include one is reported.
  MLK_TRY(compile_list(config.include, out.include));
  MLK_TRY(compile_list(config.exclude, out.exclude));
  return out;
}

// Tests run in a fixed order and the first failure is the one returned. The simple checks come
// before the compiling of extractors and patterns, and success yields the compiled forms.
Result<CompiledSettings> validate_settings(const CrawlConfig& c) {
  const std::string_view scheme = c.start_url.scheme();
  if ((scheme != "http" && scheme != "https") || !c.start_url.has_host() ||
      c.start_url.host().empty()) {
    return Error("Start URL must be an http(s) URL with a host");
  }
  if (c.max_urls == 0) return Error("Max URLs must be at least 1");
  // Both ends of these ranges are allowed: 1 and 50 pass, 0 and 51 don't.
  if (c.concurrency < 1 || c.concurrency > 50) return Error("Parallel requests must be between 1 and 50");
  if (c.max_rps < 1 || c.max_rps > 100) return Error("Requests per second must be between 1 and 100");
  if (c.timeout_secs < 1 || c.timeout_secs > 120) return Error("Timeout must be between 1 and 120 seconds");
  if (trim_white_space(c.user_agent).empty() || trim_white_space(c.robots_agent).empty()) {
    return Error("User agent can't be empty");
  }
  // Only tests that each entry parses; the parsed URL is dropped and the settings keep the text as
  // given. Blank entries are not skipped here, unlike blank patterns.
  for (const auto& entry : c.sitemaps) {
    auto parsed = parse_url(trim_white_space(entry));
    if (!parsed) {
      return Error("Invalid sitemap URL " + backquoted(entry) + ": " + parsed.error().to_string());
    }
  }
  CompiledSettings out;
  MLK_TRY_ASSIGN(out.extractors, validate_extractors(c.extractors));
  MLK_TRY_ASSIGN(CompiledPatterns patterns, compile_patterns(c));
  out.include = std::move(patterns.include);
  out.exclude = std::move(patterns.exclude);
  return out;
}

}  // namespace mlk
