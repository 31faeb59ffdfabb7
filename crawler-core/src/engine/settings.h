// Crawl settings: the `CrawlConfig` record, its defaults, its JSON form (one
// compact writer, two strict readers) and its validation into the compiled
// form a crawl run works with (`CompiledSettings`).
//
// - JSON: an object with the eighteen keys in declaration order. Readers
//   accept the object (unknown keys skipped, duplicates of known keys and
//   missing required keys refused, exact types and integer widths) or an array
//   of the values in key order (the last six may be left off). Read errors use
//   the JSON reader's wording, followed by " at line L column C" when read
//   from text.
// - Validation runs ten checks in a fixed order and returns the first failing
//   check's message. Regular expressions are RE2; CSS selectors are those of
//   parse/selector.h.
// All functions are pure: no state, no files; safe on any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "parse/selector.h"
#include "util/error.h"
#include "util/json.h"
#include "util/url.h"

namespace re2 {
class RE2;
}

namespace mlk {

// The crawler's information page, embedded in the default user agent.
inline constexpr std::string_view kBotInfoUrl = "https://marrowlark.app/bot";
// "Mozilla/5.0 (compatible; MarrowlarkBot/1.0.0; +" kBotInfoUrl ")".
std::string default_user_agent();
inline constexpr std::string_view kDefaultRobotsAgent = "MarrowlarkBot";
inline constexpr std::size_t kMaxExtractors = 20;

enum class ScopeMode : std::uint8_t { subdomain = 0, domain = 1, subfolder = 2 };
enum class ExtractorKind : std::uint8_t { css = 0, regex = 1 };

// "subdomain", "domain", "subfolder" / "css", "regex".
std::string_view scope_mode_name(ScopeMode mode);
std::string_view extractor_kind_name(ExtractorKind kind);

struct Extractor {
  std::string name;
  ExtractorKind kind = ExtractorKind::css;
  std::string expr;
  std::optional<std::string> attr;

  friend bool operator==(const Extractor&, const Extractor&) = default;
};

struct CrawlConfig {
  Url start_url;
  ScopeMode scope = ScopeMode::domain;
  std::uint64_t max_urls = 10000;
  std::uint32_t max_depth = 20;
  std::uint64_t concurrency = 5;
  std::uint32_t max_rps = 5;
  std::string user_agent = default_user_agent();
  std::string robots_agent{kDefaultRobotsAgent};
  bool respect_robots = true;
  bool check_external = true;
  std::uint64_t timeout_secs = 20;
  std::uint64_t max_body_bytes = 10485760;
  std::vector<std::string> include;
  std::vector<std::string> exclude;
  bool use_sitemaps = true;
  std::vector<std::string> sitemaps;
  std::vector<Extractor> extractors;
  bool render = false;

  friend bool operator==(const CrawlConfig&, const CrawlConfig&) = default;
};

// One validated extractor. Css: `selector` set, `attr` none for the element's
// text (attr absent, blank or "text" after trimming), else the trimmed attr.
// Regex: `regex` set, compiled from `expr` exactly as written.
struct CompiledExtractor {
  std::string name;  // trimmed
  ExtractorKind kind = ExtractorKind::css;
  std::optional<Selector> selector;
  std::optional<std::string> attr;
  std::shared_ptr<const re2::RE2> regex;
};

// The result of a successful validation; read-only once built and shared
// by the threads of a crawl run.
struct CompiledSettings {
  std::vector<std::shared_ptr<const re2::RE2>> include;
  std::vector<std::shared_ptr<const re2::RE2>> exclude;
  std::vector<CompiledExtractor> extractors;
};

struct CompiledPatterns {
  std::vector<std::shared_ptr<const re2::RE2>> include;
  std::vector<std::shared_ptr<const re2::RE2>> exclude;
};

// The settings of a new project: `start_url` and every other field at its
// default.
CrawlConfig default_crawl_config(Url start_url);

// The JSON form: a compact object with the eighteen keys in order.
std::string crawl_config_to_json(const CrawlConfig& config);
nlohmann::ordered_json crawl_config_to_value(const CrawlConfig& config);

// Adds the key "extractors" to `object`: an array of {name, kind, expr, attr}
// objects (attr null when absent). The second form returns the array alone.
void extractors_to_value(nlohmann::ordered_json& object, const std::vector<Extractor>& extractors);
nlohmann::ordered_json extractors_to_value(const std::vector<Extractor>& extractors);

// Strict readers. The error is a single message, e.g.
// "missing field `max_body_bytes` at line 1 column 420",
// "duplicate field `scope` at line 1 column 30",
// "unknown variant `Domain`, expected one of `subdomain`, `domain`, `subfolder` at ...".
// From a value, positions are unknown and left out.
Result<CrawlConfig> crawl_config_from_json(std::string_view text);
Result<CrawlConfig> crawl_config_from_value(const JsonValue& value);

// Validation; the error's message is the first failing check's message.
Result<CompiledSettings> validate_settings(const CrawlConfig& config);
Result<std::vector<CompiledExtractor>> validate_extractors(const std::vector<Extractor>& extractors);
Result<CompiledPatterns> compile_patterns(const CrawlConfig& config);

}  // namespace mlk
