/*
 * Turns robots.txt bytes into the rules of one agent and decides whether a URL may be fetched.
 * parse_file splits the text into groups, rules_for gathers and sorts the groups of an agent, and
 * is_allowed takes the verdict of the first rule that matches. Patterns and URL paths go through
 * the same normalisation, so the matching itself compares plain bytes. Where there are no rules,
 * because the file was not obtained or did not parse, the answer is "allowed".
 */
#include "engine/robots.h"

#include <algorithm>

#include "util/text.h"

namespace mlk {
namespace {

constexpr std::string_view BOM = "\xEF\xBB\xBF";

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && is_space_or_tab(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space_or_tab(s.back())) s.remove_suffix(1);
  return s;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '.' || c == '_' || c == '~';
}

// Bytes that a URL serialisation writes percent-encoded.
bool needs_encoding(unsigned char c) {
  return c <= 0x20 || c >= 0x7F || c == '"' || c == '<' || c == '>' || c == '`' ||
         c == '{' || c == '}';
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr char HEX[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(HEX[c >> 4]);
  out.push_back(HEX[c & 0xF]);
}

// The common form of a path or pattern for byte comparison (see the header).
std::string normalise_for_matching(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '%') {
      // Both hex digits must lie inside the text: "%4" at the end is no escape and becomes "%254".
      const bool escape = i + 2 < s.size();
      const int hi = escape ? hex_digit_value(s[i + 1]) : -1;
      const int lo = escape ? hex_digit_value(s[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        const auto v = static_cast<unsigned char>(hi * 16 + lo);
        // An escaped unreserved character is the same as the plain one, so "%7Euser" and "~user"
        // both become "~user".
        if (is_unreserved(v)) {
          out.push_back(static_cast<char>(v));
        } else {
          // Stays escaped, with upper-case digits: "%2f" becomes "%2F" and remains distinct from
          // "/". For the same reason "%2A" in a pattern does not turn into a wildcard.
          append_escape(out, v);
        }
        i += 2;
      } else {
        append_escape(out, '%');  // a stray "%" is the character itself
      }
    } else if (needs_encoding(c)) {
      // Raw UTF-8 bytes end up here, so a pattern typed with "é" equals a URL path that carries
      // "%C3%A9".
      append_escape(out, c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The path and query of a URL text: the fragment dropped, scheme and
// authority skipped. The path may come out empty (callers read it as "/").
std::string_view path_and_query(std::string_view url) {
  url = url.substr(0, url.find('#'));
  if (!url.empty() && is_alpha(url.front())) {
    std::size_t i = 1;
    while (i < url.size() && (is_alpha(url[i]) || (url[i] >= '0' && url[i] <= '9') ||
                              url[i] == '+' || url[i] == '-' || url[i] == '.')) {
      ++i;
    }
    // Without a colon after these characters the text has no scheme and is kept whole, as in
    // "a/b.html".
    if (i < url.size() && url[i] == ':') url.remove_prefix(i + 1);
  }
  if (url.substr(0, 2) == "//") {
    url.remove_prefix(2);
    const std::size_t end = url.find_first_of("/?");
    url = end == std::string_view::npos ? std::string_view() : url.substr(end);
  }
  return url;
}

// Entry i is the length of the longest proper prefix of `p` that also ends at i; "abab" gives 0,
// 0, 1, 2. kmp_find falls back by these lengths after a mismatch, so it never rereads earlier text
// and stays linear on repetitive patterns.
std::vector<std::uint32_t> prefix_function(std::string_view p) {
  std::vector<std::uint32_t> pf(p.size(), 0);
  std::uint32_t k = 0;
  for (std::size_t i = 1; i < p.size(); ++i) {
    while (k > 0 && p[i] != p[k]) k = pf[k - 1];
    if (p[i] == p[k]) ++k;
    pf[i] = k;
  }
  return pf;
}

// Knuth-Morris-Pratt: the first position >= from where `p` occurs in `text`.
std::size_t kmp_find(std::string_view text, std::size_t from, std::string_view p,
                     const std::vector<std::uint32_t>& pf) {
  if (p.empty()) return from;
  std::size_t k = 0;
  for (std::size_t i = from; i < text.size(); ++i) {
    while (k > 0 && text[i] != p[k]) k = pf[k - 1];
    if (text[i] == p[k]) ++k;
    if (k == p.size()) return i + 1 - p.size();
  }
  return std::string_view::npos;
}

// The product token of a user-agent value or of the crawl's agent text.
std::string_view agent_token(std::string_view value) {
  value = trim_spaces(value);
  // "ExampleBot/2.1 (test)" gives "ExampleBot"; a value without a separator is returned whole,
  // since substr accepts npos as its length.
  const std::size_t end = value.find_first_of(" \t/");
  return value.substr(0, end);
}

// The views point into the buffer given to parse_file, which must outlive the groups. Sitemaps are
// copied into strings instead.
struct RawGroup {
  std::vector<std::string_view> tokens;
  std::vector<std::pair<bool, std::string_view>> rules;  // (allow, pattern)
};

struct ParsedFile {
  std::vector<RawGroup> groups;
  std::vector<std::string> sitemaps;
};

Result<ParsedFile> parse_file(std::string_view bytes) {
  // A byte order mark left in place would become part of the first key, and a leading "User-agent"
  // line would not be recognised.
  if (bytes.substr(0, BOM.size()) == BOM) bytes.remove_prefix(BOM.size());
  if (bytes.find('\0') != std::string_view::npos) {
    return Error("not a robots.txt file: it holds NUL bytes");
  }
  const std::size_t first = bytes.find_first_not_of(" \t\r\n\f\v");
  if (first != std::string_view::npos && bytes[first] == '<') {
    return Error("not a robots.txt file: it is markup");
  }

  ParsedFile file;
  bool last_was_agent = false;
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    std::size_t end = bytes.find_first_of("\r\n", pos);
    if (end == std::string_view::npos) end = bytes.size();
    std::string_view line = bytes.substr(pos, end - pos);
    pos = end;
    if (pos < bytes.size()) {
      // CR, LF and CR LF each end one line. Blank lines hold no colon and are skipped below, so
      // they do not close a group.
      if (bytes[pos] == '\r' && pos + 1 < bytes.size() && bytes[pos + 1] == '\n') ++pos;
      ++pos;
    }
    // An overlong line is dropped whole, not cut, since a shortened pattern would match more URLs
    // than the one written.
    if (line.size() > ROBOTS_MAX_LINE_BYTES) continue;
    line = line.substr(0, line.find('#'));
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = trim_spaces(line.substr(0, colon));
    const std::string_view value = trim_spaces(line.substr(colon + 1));

    if (ascii_iequals(key, "user-agent")) {
      // Agent lines in a row share one group; the first agent line after a rule opens a new one.
      if (!last_was_agent || file.groups.empty()) file.groups.emplace_back();
      file.groups.back().tokens.push_back(agent_token(value));
      last_was_agent = true;
    } else if (ascii_iequals(key, "allow") || ascii_iequals(key, "disallow")) {
      // Cleared before the empty value is skipped, because an empty "Disallow:" still ends the
      // agent list. Otherwise "User-agent: a", "Disallow:", "User-agent: b", "Disallow: /x" would
      // put both agents in one group and apply /x to a as well.
      last_was_agent = false;
      if (file.groups.empty() || value.empty()) continue;
      file.groups.back().rules.emplace_back(ascii_iequals(key, "allow"), value);
    } else if (ascii_iequals(key, "sitemap")) {
      if (!value.empty()) file.sitemaps.emplace_back(value);
    }
    // Other records (crawl-delay, host ...) are ignored and end nothing.
  }
  return file;
}

RobotsRule make_rule(bool allow, std::string_view raw) {
  RobotsRule rule;
  rule.allow = allow;
  // A "$" is an anchor at the very end only; elsewhere it stays an ordinary character.
  if (!raw.empty() && raw.back() == '$') {
    rule.anchored = true;
    raw.remove_suffix(1);
  }
  rule.pattern = normalise_for_matching(raw);
  if (rule.pattern.find('*') != std::string::npos) {
    std::string_view p = rule.pattern;
    // "/a*b*" splits into "/a", "b" and "". A pattern without a star leaves `pieces` empty, which
    // matches() takes as the sign for a plain comparison.
    while (true) {
      const std::size_t star = p.find('*');
      rule.pieces.emplace_back(p.substr(0, star));
      if (star == std::string_view::npos) break;
      p.remove_prefix(star + 1);
    }
    rule.prefix_functions.reserve(rule.pieces.size());
    for (std::size_t i = 0; i < rule.pieces.size(); ++i) {
      // The first piece is compared at the start of the path and never searched for, so its table
      // stays empty.
      rule.prefix_functions.push_back(i == 0 ? std::vector<std::uint32_t>()
                                             : prefix_function(rule.pieces[i]));
    }
  }
  return rule;
}

RobotsRules rules_for(const ParsedFile& file, std::string_view agent) {
  const std::string_view token = agent_token(agent);
  auto select = [&](auto&& wanted) {
    RobotsRules out;
    bool any = false;
    for (const RawGroup& g : file.groups) {
      // Every group that names the agent contributes, so rules spread over several groups are
      // combined.
      if (!std::any_of(g.tokens.begin(), g.tokens.end(), wanted)) continue;
      any = true;
      for (const auto& [allow, pattern] : g.rules) out.rules.push_back(make_rule(allow, pattern));
    }
    return std::make_pair(any, std::move(out));
  };
  auto [named, rules] = select([&](std::string_view t) {
    return !token.empty() && t != "*" && ascii_iequals(t, token);
  });
  // The "*" groups are a fallback, not an addition: a named group without rules still replaces
  // them and leaves the agent unrestricted.
  if (!named) rules = select([](std::string_view t) { return t == "*"; }).second;
  // is_allowed stops at the first match, so this order is the precedence: higher specificity
  // first, and allow before disallow on a tie.
  std::stable_sort(rules.rules.begin(), rules.rules.end(),
                   [](const RobotsRule& a, const RobotsRule& b) {
                     if (a.specificity() != b.specificity()) {
                       return a.specificity() > b.specificity();
                     }
                     return a.allow && !b.allow;
                   });
  rules.sitemaps = file.sitemaps;
  // A structured binding is not moved implicitly on return; without std::move the rules would be
  // copied.
  return std::move(rules);
}

}  // namespace

bool RobotsRule::matches(std::string_view path) const {
  if (pieces.empty()) {
    return anchored ? path == pattern : path.substr(0, pattern.size()) == pattern;
  }
  const std::string& head = pieces.front();
  if (path.substr(0, head.size()) != head) return false;
  std::size_t pos = head.size();
  for (std::size_t i = 1; i < pieces.size(); ++i) {
    const std::string& piece = pieces[i];
    if (i + 1 == pieces.size() && anchored) {
      // The last piece must fit in what is left after `pos`, or it could overlap text already
      // matched: "/ab*bc$" rejects "/abc", where one byte remains for "bc".
      return path.size() - pos >= piece.size() &&
             path.substr(path.size() - piece.size()) == piece;
    }
    if (piece.empty()) continue;
    // Taking the leftmost occurrence is enough, as it leaves the most text for the pieces that
    // follow.
    const std::size_t found = kmp_find(path, pos, piece, prefix_functions[i]);
    if (found == std::string_view::npos) return false;
    pos = found + piece.size();
  }
  return true;
}

bool RobotsRules::is_allowed(std::string_view url_text) const {
  const std::string_view path = path_and_query(url_text);
  // Compared before normalisation and with the query included, so "/robots.txt?x" goes through the
  // rules like other URLs.
  if (path == "/robots.txt") return true;
  // A URL without a path matches as "/".
  std::string normalised;
  if (path.empty() || path.front() == '?') normalised.push_back('/');
  normalised += normalise_for_matching(path);
  for (const RobotsRule& rule : rules) {
    if (rule.matches(normalised)) return rule.allow;
  }
  return true;
}

Result<RobotsRules> parse_robots(std::string_view bytes, std::string_view agent) {
  MLK_TRY_ASSIGN(ParsedFile file, parse_file(bytes));
  return rules_for(file, agent);
}

RobotsFile robots_file_from_answer(std::optional<std::uint16_t> status,
                                   std::optional<std::string_view> body,
                                   std::string_view agent) {
  RobotsFile file;
  if (!status) return file;
  file.status = status;
  // Outside 2xx, or without a body, the status is recorded but `rules` stays unset, which
  // robots_allows reads as allowed.
  if (*status < 200 || *status > 299 || !body) return file;
  std::string_view bytes = *body;
  if (bytes.size() > ROBOTS_MAX_BYTES) {
    bytes = bytes.substr(0, ROBOTS_MAX_BYTES);
    const std::size_t last_end = bytes.find_last_of("\r\n");
    // Cuts back to the last complete line, since a pattern cut from "/private" to "/p" would block
    // far more. With no line end in range, nothing is kept.
    bytes = last_end == std::string_view::npos ? std::string_view() : bytes.substr(0, last_end + 1);
  }
  // A parse error leaves `rules` unset, yet the body is still stored below.
  if (auto rules = parse_robots(bytes, agent)) file.rules = std::move(rules).value();
  file.body = decode_utf8_lossy(bytes);
  return file;
}

bool robots_allows(const RobotsFile& file, std::string_view url_text) {
  return !file.rules || file.rules->is_allowed(url_text);
}

std::vector<AiBotAccess> check_ai_bot_access(std::string_view robots_text,
                                             std::string_view start_url) {
  std::vector<AiBotAccess> out;
  out.reserve(AI_CRAWLERS.size());
  auto file = parse_file(robots_text);
  for (std::string_view bot : AI_CRAWLERS) {
    // The text is parsed once and the groups are selected anew per bot; a file that does not parse
    // counts as allowing each of them.
    const bool allowed = !file || rules_for(*file, bot).is_allowed(start_url);
    out.push_back(AiBotAccess{std::string(bot), allowed});
  }
  return out;
}

}  // namespace mlk
