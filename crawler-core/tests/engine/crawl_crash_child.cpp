// The child process of the crash tests: runs one crawl with run_crawl and,
// when asked, kills itself with SIGKILL at a chosen moment, exactly as an
// outside kill would end it (no destructor, no flush, no exit handler).
//
//   crawl_crash_child --config SETTINGS.json --db CRAWL.duckdb [--resume]
//                     [--kill results:N | flush:STEP:K | sitemap]
//
//   results:N     after the N-th handled result of this run (a flush that the
//                 result made due has already happened)
//   flush:STEP:K  at the K-th time a flush reaches STEP: a table's name (inside
//                 the transaction, right after that table's appends) or
//                 "committed" (right after the commit); the seed counts as a
//                 flush
//   sitemap       after the first handled result of a URL queued from the
//                 sitemaps (the injection has committed)
//
// Exit status: 0 when the crawl ended without error, 1 otherwise (and the
// error on standard error), 2 for bad arguments.
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

#include "engine/crawl.h"
#include "engine/settings.h"
#include "support/no_sleep_clock.h"

namespace {

[[noreturn]] void die_now() {
  std::raise(SIGKILL);
  std::_Exit(99);  // not reached
}

struct KillSpec {
  std::string kind;  // "", "results", "flush", "sitemap"
  std::string step;
  std::uint64_t count = 0;
};

std::optional<KillSpec> parse_kill(std::string_view text) {
  KillSpec k;
  if (text == "sitemap") {
    k.kind = "sitemap";
    return k;
  }
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  k.kind = std::string(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  if (k.kind == "flush") {
    const auto second = rest.find(':');
    if (second == std::string_view::npos) return std::nullopt;
    k.step = std::string(rest.substr(0, second));
    rest = rest.substr(second + 1);
  } else if (k.kind != "results") {
    return std::nullopt;
  }
  k.count = std::strtoull(std::string(rest).c_str(), nullptr, 10);
  if (k.count == 0) return std::nullopt;
  return k;
}

}  // namespace

int main(int argc, char** argv) {
  std::string config_path;
  std::string db_path;
  bool resume = false;
  KillSpec kill;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--config" && i + 1 < argc) {
      config_path = argv[++i];
    } else if (a == "--db" && i + 1 < argc) {
      db_path = argv[++i];
    } else if (a == "--resume") {
      resume = true;
    } else if (a == "--kill" && i + 1 < argc) {
      auto k = parse_kill(argv[++i]);
      if (!k) return 2;
      kill = *k;
    } else {
      return 2;
    }
  }
  if (config_path.empty() || db_path.empty()) return 2;
  std::ifstream in(config_path);
  std::stringstream text;
  text << in.rdbuf();
  auto config = mlk::crawl_config_from_json(text.str());
  if (!config) {
    std::cerr << config.error().to_string() << "\n";
    return 2;
  }

  std::uint64_t results = 0;
  std::uint64_t steps = 0;
  mlk::CrawlRunOptions options;
  options.clock = std::make_shared<mlk::testing::NoSleepClock>();
  options.on_result = [&](const mlk::CrawlProgress& p) {
    ++results;
    if (kill.kind == "results" && results == kill.count) die_now();
    if (kill.kind == "sitemap" && !p.recent.empty() && p.recent.back().url.find("/s/") != std::string::npos) {
      die_now();
    }
  };
  if (kill.kind == "flush") {
    options.on_flush_step = [&](std::string_view step) {
      if (step == kill.step && ++steps == kill.count) die_now();
    };
  }
  auto control = std::make_shared<mlk::CrawlControl>(mlk::kControlRun);
  auto run = mlk::run_crawl(*config, std::nullopt, nullptr, resume, db_path, control, options);
  if (!run) {
    std::cerr << run.error().to_string() << "\n";
    return 1;
  }
  std::cout << mlk::run_outcome_name(run->outcome) << " " << run->final_progress.crawled << "\n";
  return 0;
}
