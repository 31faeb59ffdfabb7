/*
 * Turns a site's sitemap files into lists of page addresses: picks the files to read, unpacks and
 * scans each answer, queues the files an index names, and filters what was found. The caller
 * drives it by repeating next_file(), its own fetch and record() until next_file() returns none.
 * The file handed out stays in current_ between those two calls, and record() adds one row for it
 * whether it could be read or not. The XML scanner walks the document front to back, reports
 * element starts and ends with their depth to DocumentState, and fills its buffer while a value is
 * being captured. Scope and patterns are applied afterwards by the filter functions at the end.
 */
#include "engine/sitemap.h"

#include <zlib.h>

#include <climits>
#include <utility>

#include <re2/re2.h>

#include "util/text.h"

namespace mlk {
namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";
constexpr std::string_view NOT_A_SITEMAP = "not a sitemap: no <urlset> or <sitemapindex>";
constexpr std::string_view TOO_LARGE = "larger than 60 MB";

Error xml_error(std::size_t at, std::string_view message) {
  return Error("invalid XML at byte " + std::to_string(at) + ": " + std::string(message));
}

// The error for text that is not valid UTF-8. The all-ASCII test first keeps
// the common case to one tight loop.
std::optional<Error> check_utf8(std::string_view bytes, std::size_t base) {
  bool ascii = true;
  // There is no early exit, so the loop has no branch on the data and the compiler can vectorise
  // it.
  for (char c : bytes) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::nullopt;
  // The checker counts from the start of the piece; `base` turns that into a document offset. A
  // piece at byte 100 with a bad byte at 7 reports byte 107.
  if (auto bad = first_invalid_utf8(bytes)) return xml_error(base + *bad, "invalid UTF-8");
  return std::nullopt;
}

bool is_name_end(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '/' || c == '>';
}

// The name that starts at `at` (up to white space, "/" or ">").
std::string_view name_at(std::string_view doc, std::size_t at) {
  std::size_t end = at;
  while (end < doc.size() && !is_name_end(doc[end]) && doc[end] != '<') ++end;
  return doc.substr(at, end - at);
}

// Drops a namespace prefix without looking at which namespace it stands for: "image:loc" becomes
// "loc". The depth tests in DocumentState are what keep such a nested loc from being taken for the
// page's own.
std::string_view local_name(std::string_view name) {
  const std::size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// The characters XML 1.0 allows: surrogates, U+FFFE, U+FFFF and the control characters other than
// tab, LF and CR are out.
bool is_xml_char(std::uint32_t cp) {
  return cp == 0x9 || cp == 0xA || cp == 0xD || (cp >= 0x20 && cp <= 0xD7FF) ||
         (cp >= 0xE000 && cp <= 0xFFFD) || (cp >= 0x10000 && cp <= 0x10FFFF);
}

// Appends text with its line ends normalised (CR LF and a lone CR become LF).
void append_normalised(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t cr = text.find('\r', i);
    out.append(text.substr(i, cr == std::string_view::npos ? std::string_view::npos : cr - i));
    if (cr == std::string_view::npos) break;
    out.push_back('\n');
    i = cr + 1;
    // Swallows the LF of a CR LF pair, so "a\r\nb\rc" becomes "a\nb\nc". Callers split text at "&"
    // and "<", so a pair is not cut in two.
    if (i < text.size() && text[i] == '\n') ++i;
  }
}

// A numeric character reference body ("#65", "#x41"); none when it names no
// valid character.
std::optional<char32_t> numeric_reference(std::string_view ref) {
  // The caller has already seen the "#"; on an empty view this would be undefined.
  ref.remove_prefix(1);  // "#"
  int base = 10;
  // Only a lower-case "x" marks hexadecimal, as in XML. In "#X41" the "X" is then met as a decimal
  // digit and refused.
  if (!ref.empty() && ref.front() == 'x') {
    base = 16;
    ref.remove_prefix(1);
  }
  if (ref.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : ref) {
    int digit = -1;
    if (c >= '0' && c <= '9') digit = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
    if (digit < 0) return std::nullopt;
    value = value * base + digit;
    // Testing after each digit also prevents overflow: the value is at most 0x10FFFF before the
    // next step, and 0x10FFFF * 16 + 15 fits easily in 32 bits, however long the reference is.
    if (value > 0x10FFFF) return std::nullopt;
  }
  if (!is_xml_char(value)) return std::nullopt;
  return static_cast<char32_t>(value);
}

// Deliberately wider than the known names, non-ASCII bytes included, so that a complete but
// unsupported reference is reported as unknown and not as unterminated.
bool is_reference_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '#' || c == '_' || c == '-' || c == '.' || c == ':' || u >= 0x80;
}

// Appends character data of a capture, resolving references; `base` is the
// text's offset in the document.
std::optional<Error> append_captured_text(std::string& out, std::string_view text,
                                          std::size_t base) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t amp = text.find('&', i);
    append_normalised(out, text.substr(i, amp == std::string_view::npos ? amp : amp - i));
    if (amp == std::string_view::npos) break;
    std::size_t end = amp + 1;
    while (end < text.size() && is_reference_char(text[end])) ++end;
    // A bare "&" is an error, not literal text: in "?a=1&b=2" the scan stops at "=", not ";". "&;"
    // is refused here too, which guarantees that `ref` below is not empty.
    if (end >= text.size() || text[end] != ';' || end == amp + 1) {
      return Error("unterminated entity reference at byte " + std::to_string(base + amp));
    }
    const std::string_view ref = text.substr(amp + 1, end - amp - 1);
    if (ref.front() == '#') {
      // A number that names no valid character adds nothing and raises no error: "a&#0;b" becomes
      // "ab".
      if (auto cp = numeric_reference(ref)) append_utf8(out, *cp);
    } else if (ref == "amp") {
      out.push_back('&');
    } else if (ref == "lt") {
      out.push_back('<');
    } else if (ref == "gt") {
      out.push_back('>');
    } else if (ref == "apos") {
      out.push_back('\'');
    } else if (ref == "quot") {
      out.push_back('"');
    } else {
      return Error("unknown entity &" + std::string(ref) + "; at byte " +
                   std::to_string(base + amp));
    }
    i = end + 1;
  }
  return std::nullopt;
}

// The state of steps 4 to 7 of the sitemap document rules.
class DocumentState {
 public:
  // `depth` is the number of elements already open, so the root has 0, an entry 1 and its loc 2.
  // Names at other depths are ignored.
  void start(std::string_view name, std::size_t depth) {
    const std::string_view local = local_name(name);
    if (depth == 0) {
      // The first recognised root decides the kind. The scanner accepts further elements after the
      // root, and the undecided test keeps them from changing it.
      if (kind_ == Kind::undecided && local == "urlset") kind_ = Kind::urlset;
      if (kind_ == Kind::undecided && local == "sitemapindex") kind_ = Kind::index;
    } else if (depth == 1 && (local == "url" || local == "sitemap")) {
      // Entries are collected without asking which root they are under; finish() rejects the
      // document if no root was recognised.
      loc_.reset();
      lastmod_.reset();
      in_entry_ = true;
    } else if (depth == 2 && in_entry_ && (local == "loc" || local == "lastmod")) {
      // Capture stays on until the matching end at depth 3, so text inside child elements is
      // gathered too: <loc>a<b>c</b></loc> yields "ac".
      capture_ = local == "loc" ? Capture::loc : Capture::lastmod;
      buffer_.clear();
    }
  }

  // Here `depth` still counts the element being closed, so it is one more than start() got: loc
  // opens at 2 and closes at 3, url opens at 1 and closes at 2.
  void end(std::string_view name, std::size_t depth) {
    const std::string_view local = local_name(name);
    if ((local == "loc" || local == "lastmod") && depth == 3) {
      // Nothing is being captured when this loc sits at the right depth but under a parent that is
      // not an entry.
      if (capture_ != Capture::none) {
        std::string value(trim_white_space(buffer_));
        (capture_ == Capture::loc ? loc_ : lastmod_) = std::move(value);
        capture_ = Capture::none;
      }
    } else if ((local == "url" || local == "sitemap") && depth == 2 && in_entry_) {
      // An entry without a usable loc is dropped here, so it is missing from the entry count in
      // the file's row as well.
      if (loc_ && !loc_->empty()) {
        entries_.push_back(SitemapEntry{std::move(*loc_), std::move(lastmod_)});
      }
      in_entry_ = false;
      loc_.reset();
      lastmod_.reset();
    }
  }

  bool capturing() const { return capture_ != Capture::none; }
  std::string& buffer() { return buffer_; }

  // Callable only on an expiring object, because it moves the entries out and leaves the state
  // spent.
  Result<ParsedSitemap> finish() && {
    if (kind_ == Kind::undecided) return Error(std::string(NOT_A_SITEMAP));
    return ParsedSitemap{std::move(entries_), kind_ == Kind::index};
  }

 private:
  enum class Kind { undecided, urlset, index };
  enum class Capture { none, loc, lastmod };
  Kind kind_ = Kind::undecided;
  Capture capture_ = Capture::none;
  bool in_entry_ = false;
  std::optional<std::string> loc_;
  std::optional<std::string> lastmod_;
  std::string buffer_;
  std::vector<SitemapEntry> entries_;
};

// A prefix running past the end simply compares unequal, but `pos` itself must not exceed the
// size, or substr throws.
bool starts_with_at(std::string_view doc, std::size_t pos, std::string_view prefix) {
  return doc.substr(pos, prefix.size()) == prefix;
}

// The end of a document type declaration that starts at `pos` (one past its
// ">"), skipping quoted literals, comments and the internal subset.
std::optional<std::size_t> doctype_end(std::string_view doc, std::size_t pos) {
  char quote = 0;
  std::size_t brackets = 0;
  // Starts after the nine characters of "<!DOCTYPE".
  for (std::size_t i = pos + 9; i < doc.size(); ++i) {
    const char c = doc[i];
    if (quote != 0) {
      // Inside a literal only the same quote character counts, so the "]>" in <!DOCTYPE a
      // [<!ENTITY b "]>">]> ends nothing.
      if (c == quote) quote = 0;
    } else if (brackets > 0 && starts_with_at(doc, i, "<!--")) {
      // Comments are stepped over whole, since an apostrophe in one would otherwise open a literal
      // and hide the real end.
      const std::size_t end = doc.find("-->", i + 4);
      if (end == std::string_view::npos) return std::nullopt;
      // Leaves `i` on the comment's ">"; the loop's own increment moves past it.
      i = end + 2;
    } else if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '[') {
      ++brackets;
    } else if (c == ']') {
      if (brackets > 0) --brackets;
    } else if (c == '>' && brackets == 0) {
      return i + 1;
    }
  }
  return std::nullopt;
}

}  // namespace

Result<ParsedSitemap> parse_sitemap(std::string_view doc) {
  // Offsets of open elements are stored in 32 bits; this limit keeps the cast further down from
  // truncating.
  if (doc.size() > UINT32_MAX) return xml_error(0, "document too large");
  std::size_t pos = starts_with_at(doc, 0, BOM) ? BOM.size() : 0;
  DocumentState state;
  // Name offsets of the open elements, innermost last.
  std::vector<std::uint32_t> open;

  while (pos < doc.size()) {
    if (doc[pos] != '<') {
      std::size_t end = doc.find('<', pos);
      if (end == std::string_view::npos) end = doc.size();
      const std::string_view text = doc.substr(pos, end - pos);
      if (auto error = check_utf8(text, pos)) return std::move(*error);
      // References are resolved only in captured text, so a malformed one elsewhere goes
      // unreported, while the UTF-8 test covers all text.
      if (state.capturing()) {
        if (auto error = append_captured_text(state.buffer(), text, pos)) return std::move(*error);
      }
      pos = end;
      continue;
    }
    const std::size_t start = pos;
    // The order of these tests matters: the specific "<!" forms must come before the general one,
    // and a start tag is whatever remains. Matching is case-sensitive, so "<!doctype html>" ends
    // up as an unknown declaration.
    if (starts_with_at(doc, pos, "<!--")) {
      const std::size_t end = doc.find("-->", pos + 4);
      if (end == std::string_view::npos) return xml_error(start, "unterminated comment");
      pos = end + 3;
    } else if (starts_with_at(doc, pos, "<![CDATA[")) {
      const std::size_t end = doc.find("]]>", pos + 9);
      if (end == std::string_view::npos) return xml_error(start, "unterminated CDATA section");
      const std::string_view text = doc.substr(pos + 9, end - pos - 9);
      if (auto error = check_utf8(text, pos + 9)) return std::move(*error);
      // CDATA is literal: "&amp;" stays five characters. It joins the text around it, because
      // neither it nor a comment ends a capture.
      if (state.capturing()) append_normalised(state.buffer(), text);
      pos = end + 3;
    } else if (starts_with_at(doc, pos, "<!DOCTYPE")) {
      const auto end = doctype_end(doc, pos);
      if (!end) return xml_error(start, "unterminated document type declaration");
      pos = *end;
    } else if (starts_with_at(doc, pos, "<!")) {
      return xml_error(start, "unknown markup declaration");
    } else if (starts_with_at(doc, pos, "<?")) {
      const std::size_t end = doc.find("?>", pos + 2);
      if (end == std::string_view::npos) {
        return xml_error(start, "unterminated processing instruction");
      }
      pos = end + 2;
    } else if (starts_with_at(doc, pos, "</")) {
      const std::string_view name = name_at(doc, pos + 2);
      std::size_t i = pos + 2 + name.size();
      while (i < doc.size() && (doc[i] == ' ' || doc[i] == '\t' || doc[i] == '\r' || doc[i] == '\n')) {
        ++i;
      }
      if (i >= doc.size()) return xml_error(start, "unexpected end of document inside an end tag");
      if (doc[i] != '>' || name.empty()) return xml_error(start, "malformed end tag");
      // Comes before the messages below, which quote the name; the expected name was checked when
      // its start tag was read.
      if (auto error = check_utf8(name, pos + 2)) return std::move(*error);
      if (open.empty()) {
        return xml_error(start, "unexpected end tag </" + std::string(name) + ">");
      }
      const std::string_view expected = name_at(doc, open.back());
      if (expected != name) {
        return xml_error(start, "mismatched end tag: expected </" + std::string(expected) +
                                    ">, found </" + std::string(name) + ">");
      }
      // Must precede the pop, since end() expects a depth that includes this element.
      state.end(name, open.size());
      open.pop_back();
      pos = i + 1;
    } else {
      const std::string_view name = name_at(doc, pos + 1);
      if (name.empty()) return xml_error(start, "invalid element name");
      char quote = 0;
      std::size_t i = pos + 1 + name.size();
      // Attributes are not parsed, only their quotes are followed, so that a ">" or "<" inside a
      // value does not count as markup.
      for (; i < doc.size(); ++i) {
        const char c = doc[i];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '>') {
          break;
        } else if (c == '<') {
          return xml_error(i, "unexpected \"<\" inside a tag");
        }
      }
      if (i >= doc.size()) return xml_error(start, "unexpected end of document inside a tag");
      if (auto error = check_utf8(doc.substr(pos + 1, i - pos - 1), pos + 1)) {
        return std::move(*error);
      }
      // An empty element reaches neither the state nor the open list, so <loc/> leaves an earlier
      // loc as it was and needs no end tag.
      const bool empty_element = doc[i - 1] == '/';
      if (!empty_element) {
        state.start(name, open.size());
        // Keeping the name's offset instead of a copy is enough: name_at() reads the same name
        // again from the unchanged document.
        open.push_back(static_cast<std::uint32_t>(pos + 1));
      }
      pos = i + 1;
    }
  }
  if (!open.empty()) {
    return xml_error(doc.size(), "unexpected end of document: <" +
                                     std::string(name_at(doc, open.back())) + "> is not closed");
  }
  return std::move(state).finish();
}

// Goes by the gzip magic bytes, not by a header or file extension.
bool is_gzip(std::string_view body) {
  return body.size() >= 2 && static_cast<unsigned char>(body[0]) == 0x1F &&
         static_cast<unsigned char>(body[1]) == 0x8B;
}

// Unpacks at most `limit` bytes. Reaching the limit is not an error: the output is cut there and
// the remainder is neither decoded nor checked, so a caller that must detect excess asks for one
// byte more than it accepts.
Result<std::string> decode_gzip(std::string_view data, std::size_t limit) {
  if (!is_gzip(data)) return Error("not in gzip format");
  z_stream zs{};
  // Adding 16 makes zlib expect a gzip wrapper; MAX_WBITS allows the largest window.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return Error("cannot start the gzip decoder");
  struct Guard {
    z_stream* zs;
    ~Guard() { inflateEnd(zs); }
  } guard{&zs};

  constexpr std::size_t CHUNK = 256 * 1024;
  std::string out;
  std::size_t in_pos = 0;
  while (out.size() < limit) {
    if (zs.avail_in == 0 && in_pos < data.size()) {
      // zlib counts input in a uInt, so bigger data is handed over in slices.
      const std::size_t take = std::min<std::size_t>(data.size() - in_pos, UINT_MAX);
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + in_pos));
      zs.avail_in = static_cast<uInt>(take);
      in_pos += take;
    }
    const std::size_t old = out.size();
    // Never zero, given the loop condition. With a limit of 300000 the first round asks for 262144
    // bytes and the second for at most 37856.
    const std::size_t want = std::min(CHUNK, limit - old);
    out.resize(old + want);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + old);
    zs.avail_out = static_cast<uInt>(want);
    const int ret = inflate(&zs, Z_NO_FLUSH);
    // Cuts off the part inflate() did not fill, so the next round appends directly after real
    // output.
    out.resize(old + want - zs.avail_out);
    if (ret == Z_STREAM_END) {
      // One member is complete. What follows is another member when it starts
      // with the magic bytes; anything else (padding, junk) is left undecoded,
      // as gzip(1) does after warning about it.
      const std::size_t rest =
          static_cast<std::size_t>(reinterpret_cast<const char*>(zs.next_in) - data.data());
      if (!is_gzip(data.substr(rest))) break;
      if (inflateReset(&zs) != Z_OK) return Error("cannot start the gzip decoder");
      // The input is set again from `rest`, and in_pos with it, so that the refill at the top of
      // the loop carries on right behind this slice.
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + rest));
      zs.avail_in = static_cast<uInt>(std::min<std::size_t>(data.size() - rest, UINT_MAX));
      in_pos = rest + zs.avail_in;
      continue;
    }
    if (ret == Z_OK) continue;
    if (ret == Z_BUF_ERROR && zs.avail_in == 0) {
      // No progress, no input left and no end marker seen: the data is truncated.
      if (in_pos >= data.size()) return Error("unexpected end of stream");
      continue;  // more input to hand over
    }
    return Error(zs.msg != nullptr ? zs.msg : "corrupt stream");
  }
  return out;
}

SitemapCandidates sitemap_candidates(const RobotsFile& robots,
                                     const std::vector<std::string>& setting_sitemaps,
                                     const Url& start_url) {
  SitemapCandidates out;
  // Files from robots.txt come first, then those from the settings. The guess below is made only
  // when both give nothing.
  if (robots.rules) out.files = robots.rules->sitemaps;
  for (const std::string& entry : setting_sitemaps) {
    const std::string_view trimmed = trim_white_space(entry);
    if (!trimmed.empty()) out.files.emplace_back(trimmed);
  }
  if (out.files.empty()) {
    out.files.push_back(start_url.origin() + "/sitemap.xml");
    // Lets SitemapReader::fail() treat a guessed file that does not exist as "missing" and not as
    // a fault.
    out.guessed = true;
  }
  return out;
}

SitemapReader::SitemapReader(SitemapCandidates candidates) : guessed_(candidates.guessed) {
  for (std::string& file : candidates.files) {
    // Insert before the move empties the string. known_ later stops an index from queueing these
    // files again.
    known_.insert(file);
    files_.push_back(std::move(file));
  }
}

std::optional<std::string> SitemapReader::next_file() {
  // A file whose answer was not recorded is forgotten here and gets no row.
  current_.reset();
  if (files_.empty()) return std::nullopt;
  // Each recorded file has exactly one row, so the row count is the number of files used up,
  // failures included.
  if (sitemap_rows_.size() >= MAX_SITEMAP_FILES) {
    files_.clear();
    return std::nullopt;
  }
  current_ = std::move(files_.front());
  files_.pop_front();
  return current_;
}

void SitemapReader::fail(std::optional<std::uint16_t> status, std::string error) {
  const bool first = sitemap_rows_.empty();
  // Only the guess itself can be the first row here. A 404 for a file found through an index, or
  // for one that was named explicitly, is "invalid".
  if (guessed_ && first && status && (*status == 404 || *status == 410)) {
    sitemap_rows_.push_back(SitemapRow{*current_, status, "missing", std::nullopt, 0});
  } else {
    sitemap_rows_.push_back(SitemapRow{*current_, status, "invalid", std::move(error), 0});
  }
}

// Checks run from the outside in: status, size, read error, gzip, XML. The first failure decides
// the row's error text. fail() and record_document() read current_, so it is cleared only after
// them, on the early returns too.
void SitemapReader::record(const SitemapAnswer& answer) {
  if (!current_) return;  // record() without a file from next_file()
  if (!answer.status) {
    fail(std::nullopt, answer.error.value_or("no response"));
  } else if (*answer.status < 200 || *answer.status > 299) {
    fail(answer.status, "HTTP " + std::to_string(*answer.status));
  } else if (answer.body.size() > MAX_SITEMAP_BYTES) {
    // Reading stops at the cap, so a read error reported with an oversized
    // body (a fetcher that aborted the transfer there) is the cap's doing.
    fail(answer.status, std::string(TOO_LARGE));
  } else if (answer.error) {
    fail(answer.status, *answer.error);
  } else {
    std::string decoded;
    // Views either the answer's body or `decoded`, which is declared outside the branch so that it
    // outlives the view.
    std::string_view bytes = answer.body;
    if (is_gzip(bytes)) {
      // One byte above the cap separates a file of exactly the maximum size, which is accepted,
      // from a larger one, without unpacking all of it.
      auto result = decode_gzip(bytes, MAX_SITEMAP_BYTES + 1);
      if (!result) {
        fail(answer.status, "bad gzip: " + result.error().message());
        current_.reset();
        return;
      }
      decoded = std::move(result).value();
      if (decoded.size() > MAX_SITEMAP_BYTES) {
        fail(answer.status, std::string(TOO_LARGE));
        current_.reset();
        return;
      }
      bytes = decoded;
    }
    auto parsed = parse_sitemap(bytes);
    if (!parsed) {
      fail(answer.status, parsed.error().message());
    } else {
      record_document(*answer.status, std::move(parsed).value());
    }
  }
  current_.reset();
}

void SitemapReader::record_document(std::uint16_t status, ParsedSitemap&& doc) {
  // Counts what the document lists, including entries skipped below as invalid or over the cap.
  const std::uint64_t count = doc.entries.size();
  if (!doc.is_index) {
    for (SitemapEntry& entry : doc.entries) {
      // The cap applies to the rows of all files together, not to each file.
      if (url_rows_.size() >= MAX_SITEMAP_URLS) break;
      auto url = parse_url(entry.loc);
      if (!url) continue;
      url_rows_.push_back(SitemapUrlRow{*current_, std::string(url->href_without_fragment()),
                                        std::move(entry.lastmod)});
    }
    sitemap_rows_.push_back(SitemapRow{*current_, status, "urlset", std::nullopt, count});
    return;
  }
  // Files past what the cap can still fetch would be dropped unfetched, so
  // they are not queued at all. This file's row is not recorded yet: +1.
  const std::size_t fetchable =
      MAX_SITEMAP_FILES > sitemap_rows_.size() + 1 ? MAX_SITEMAP_FILES - sitemap_rows_.size() - 1 : 0;
  for (SitemapEntry& entry : doc.entries) {
    // Files already waiting count as well. With a cap of 50, 10 rows recorded and 37 files
    // waiting, 50 - 10 - 1 = 39 can still be fetched, so two more are queued.
    if (files_.size() >= fetchable) break;
    // This also ends cycles: an index naming itself or an earlier file adds nothing. The
    // comparison is on the text as written, so two spellings of one address are two files.
    if (known_.contains(entry.loc) || !parse_url(entry.loc)) continue;
    known_.insert(entry.loc);
    files_.push_back(std::move(entry.loc));
  }
  sitemap_rows_.push_back(SitemapRow{*current_, status, "index", std::nullopt, count});
}

std::optional<Url> SitemapUrlFilter::admit(std::string_view text) {
  // The text is remembered before the other checks, so a repeat is refused without parsing,
  // whether the first was admitted or not. Different spellings of the same address each pass this
  // test.
  if (!seen_.emplace(text).second) return std::nullopt;
  auto url = parse_url(text);
  if (!url) return std::nullopt;
  if (!in_scope(scope_, *url)) return std::nullopt;
  const std::string& full = url->href();
  if (!include_.empty()) {
    bool any = false;
    for (const auto& re : include_) {
      if (re && RE2::PartialMatch(full, *re)) {
        any = true;
        break;
      }
    }
    if (!any) return std::nullopt;
  }
  // Runs after the includes, so an exclude match wins over an include match.
  for (const auto& re : exclude_) {
    if (re && RE2::PartialMatch(full, *re)) return std::nullopt;
  }
  return std::move(url).value();
}

std::vector<Url> filter_sitemap_urls(const std::vector<SitemapUrlRow>& rows,
                                     const CrawlScope& scope, const PatternList& include,
                                     const PatternList& exclude) {
  // A new filter per call means duplicates are dropped within these rows only; the first
  // occurrence stays and the order is kept.
  SitemapUrlFilter filter(scope, include, exclude);
  std::vector<Url> out;
  for (const SitemapUrlRow& row : rows) {
    if (auto url = filter.admit(row.url)) out.push_back(std::move(*url));
  }
  return out;
}

std::vector<Url> filter_url_list(const std::vector<std::string>& texts, const CrawlScope& scope,
                                 const PatternList& include, const PatternList& exclude) {
  SitemapUrlFilter filter(scope, include, exclude);
  std::vector<Url> out;
  for (const std::string& text : texts) {
    if (auto url = filter.admit(text)) out.push_back(std::move(*url));
  }
  return out;
}

}  // namespace mlk
