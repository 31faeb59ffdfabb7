// robots.txt (RFC 9309): our own parser and matcher, the kept answer of one
// origin (`RobotsFile`), how a fetched answer becomes a `RobotsFile`, and the
// AI-crawler access check.
//
// Parsing (`parse_robots`), for one product token:
// - A UTF-8 byte-order mark at the start is skipped. Lines end at CR, LF or
//   CR LF. "#" starts a comment. A line is "key: value"; keys are matched
//   case-insensitively ("user-agent", "allow", "disallow", "sitemap"); spaces
//   and tabs around key and value are dropped; other lines are ignored.
// - A line longer than ROBOTS_MAX_LINE_BYTES is ignored whole (a cut pattern
//   would change its meaning).
// - A group is one or more consecutive user-agent lines and the rules after
//   them; a user-agent line after a rule starts a new group; rules before the
//   first user-agent line belong to no group. A user-agent value names the
//   token made of its leading characters up to white space or "/". Tokens
//   compare ASCII case-insensitively. Every group naming the token is merged;
//   when none does, every "*" group is merged; when there is none either, the
//   rules are empty (everything allowed).
// - Sitemap lines are collected from the whole file, in file order, whatever
//   group they stand in; they do not end a group.
// - An empty allow or disallow value is no rule.
// - Rejection: the file is refused (an error) when it holds a NUL byte (a
//   binary file: an image, a compressed stream, UTF-16 text) or when its first
//   non-white-space character is "<" (an HTML or XML page served in place of
//   robots.txt). Nothing else rejects a file; invalid UTF-8 is matched as the
//   raw bytes it is.
//
// Matching (`RobotsRules::is_allowed`) works on the URL's path and query
// (fragment dropped; an empty path is "/"). Patterns and paths are compared
// after the same normalisation: "%xx" escapes of unreserved characters
// (A-Z a-z 0-9 - . _ ~) are decoded, other escapes get upper-case hex digits,
// and bytes that a URL serialisation would percent-encode (controls, space,
// " < > ` { }, DEL and every byte >= 0x80) are encoded. In a pattern "*"
// matches any run of bytes and a final "$" anchors the end. The matching rule
// with the longest pattern wins; allow wins a tie; no matching rule allows.
// "/robots.txt" itself is always allowed. Matching is linear in the lengths of
// the path and of the patterns (no backtracking).
//
// Size cap: a 2xx robots.txt is read up to ROBOTS_MAX_BYTES (500 KiB, the
// least that RFC 9309 asks a crawler to parse). The fetcher may stop reading
// as soon as it holds more than ROBOTS_MAX_BYTES bytes. `robots_file_from_answer`
// cuts a longer body to its first ROBOTS_MAX_BYTES bytes and then back to the
// end of the last whole line, so a rule cut in half never applies; only that
// prefix is parsed and stored.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/crawl_store.h"
#include "util/error.h"

namespace mlk {

inline constexpr std::size_t ROBOTS_MAX_BYTES = 500 * 1024;
inline constexpr std::size_t ROBOTS_MAX_LINE_BYTES = 16 * 1024;

// One allow or disallow rule, its pattern normalised for matching.
struct RobotsRule {
  std::string pattern;  // normalised; "*" wildcards kept, a final "$" removed
  bool allow = false;
  bool anchored = false;  // the pattern ended with "$"
  // Wildcard patterns only: the pattern split at "*" and, for every piece
  // after the first, its prefix function (for a linear search).
  std::vector<std::string> pieces;
  std::vector<std::vector<std::uint32_t>> prefix_functions;

  // Length used for "longest match": the normalised pattern as written,
  // wildcards and "$" included.
  std::size_t specificity() const { return pattern.size() + (anchored ? 1 : 0); }
  // Whether the rule matches a normalised path-and-query.
  bool matches(std::string_view normalised_path) const;
};

// What robots.txt says for one product token.
struct RobotsRules {
  // The rules of the token's groups, most specific first (allow before
  // disallow at equal length).
  std::vector<RobotsRule> rules;
  // The values of the file's Sitemap lines, in file order (not checked).
  std::vector<std::string> sitemaps;

  // Whether a URL may be fetched. `url_text` is an absolute URL's
  // serialisation (or a path starting with "/").
  bool is_allowed(std::string_view url_text) const;
};

// Builds the rules for `agent` from a robots.txt file's raw bytes, or the
// reason the file was rejected.
Result<RobotsRules> parse_robots(std::string_view bytes, std::string_view agent);

// The kept robots.txt answer of one origin.
struct RobotsFile {
  // The file's text, decoded as UTF-8 with U+FFFD for invalid sequences;
  // present only for a 2xx answer whose body was read to its end (or cap).
  std::optional<std::string> body;
  // The parser's rules for the crawl's token; present only with `body`, and
  // only when the parser accepted the file.
  std::optional<RobotsRules> rules;
  // The HTTP status; absent when no answer arrived.
  std::optional<std::uint16_t> status;
};

// Turns one robots.txt answer into its RobotsFile:
// - no answer (`status` absent): every field absent;
// - a status outside 200..299: `status` only;
// - 2xx whose body could not be read to its end (`body` absent): `status` only;
// - 2xx with a body: the body cut as described above, `rules` parsed from its
//   raw bytes for `agent` (absent when rejected), `body` its lossy UTF-8 text.
RobotsFile robots_file_from_answer(std::optional<std::uint16_t> status,
                                   std::optional<std::string_view> body,
                                   std::string_view agent);

// The allow test: allowed when the file has no rules, otherwise as they say.
bool robots_allows(const RobotsFile& file, std::string_view url_text);

// The robots tokens of the AI crawlers whose access is reported, in order.
inline constexpr std::array<std::string_view, 11> AI_CRAWLERS = {
    "GPTBot",        "OAI-SearchBot",     "ChatGPT-User",    "ClaudeBot",
    "Claude-SearchBot", "PerplexityBot",  "Google-Extended", "CCBot",
    "Applebot-Extended", "Bytespider",    "meta-externalagent"};

// One result of the AI-crawler check: `bot` (a token of AI_CRAWLERS) and
// `allowed`. The same record as the store's ai_bot_access row, so
// check_ai_bot_access serves directly as the store's AiBotCheck.
using AiBotAccess = AiBotRow;

// For each token of AI_CRAWLERS in order: whether robots.txt text
// `robots_text` lets it fetch `start_url`. A rejected file allows everyone.
std::vector<AiBotAccess> check_ai_bot_access(std::string_view robots_text,
                                             std::string_view start_url);

}  // namespace mlk
