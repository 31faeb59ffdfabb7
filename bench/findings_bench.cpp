// The findings commands on one project with 100,000 findings over the 45
// rules and 1,000 path patterns: finding_rules, the first and the last
// list_findings page of 100, and set_finding_status of 10,000 ids. Each runs
// on the command path under the database lock.
//
// Usage: findings_bench [--default-cache]   (SQLite's default page cache
// instead of the application's 64 MiB one)
#include <string>
#include <vector>

#include "analysis/rule_catalogue.h"
#include "app_state_bench.h"
#include "support/temp_dir.h"
#include "core/findings_commands.h"

namespace {

// Finding i gets path pattern i % kPatterns, so 100,000 findings over 1,000 patterns put exactly
// 100 on each. kSetIds must not exceed kFindings: main steps through the ids by the integer
// quotient of the two, and a step of 0 would repeat id 1.
constexpr int kFindings = 100000;
constexpr int kPatterns = 1000;
constexpr int kSetIds = 10000;

// Passed to seed_app_db as the callback that writes the rows. One transaction spans all the
// inserts, which spares SQLite a commit for each of the 100,000 rows.
mlk::Status fill(mlk::desktop_lib::SqliteDb& db) {
  MLK_TRY(db.execute("BEGIN"));
  // These rows go in first because the findings below name project 1 and crawls 1 and 2 by these
  // fixed ids. Project 2 gets no findings.
  MLK_TRY(db.execute("INSERT INTO projects (id, name, start_url, config_json, created_at) VALUES (1, 'shop', "
                     "'https://shop.example/', '{}', 0), (2, 'other', 'https://other.example/', '{}', 0);"
                     "INSERT INTO crawls (id, project_id, config_json, started_at, finished_at, outcome) VALUES "
                     "(1, 1, '{}', 0, 1, 'completed'), (2, 1, '{}', 0, 2, 'completed');"));
  // Indexed by i % 8: "open" stands at 0, 1, 2 and 7, so half the findings, 50,000, start open. As
  // 8 divides kPatterns, the findings of one pattern share a status: 3, 1003 and 2003 are all
  // regressed.
  static const char* const kStatuses[] = {"open", "open", "open", "regressed", "fixed", "ignored", "accepted", "open"};
  const auto rules = mlk::rule_catalogue();
  for (int i = 0; i < kFindings; ++i) {
    MLK_TRY_ASSIGN(auto q, db.prepare("INSERT INTO findings (project_id, rule, url, element, severity, status, "
                                      "first_seen_crawl, last_seen_crawl, status_crawl, status_changed_at, "
                                      "importance, priority, path_pattern) VALUES (1, ?, ?, '', 'warning', ?, ?, 2, "
                                      "?, 0, ?, ?, ?)"));
    const int pattern = i % kPatterns;
    // Scatters importance over 0.000 to 0.999 without a random generator, so every run sees the
    // same data: i = 1 gives 0.919, and its priority below is 0.919 * 2 = 1.838. The int product
    // stays in range up to i of about 271,000, which limits how far kFindings can grow.
    const double importance = static_cast<double>((i * 7919) % 1000) / 1000.0;
    MLK_TRY(q.execute(std::string(rules[static_cast<std::size_t>(i) % rules.size()].id),
                      "https://shop.example/c" + std::to_string(pattern) + "/item-" + std::to_string(i),
                      kStatuses[i % 8], 1 + i % 2, 1 + i % 2, importance, importance * (1 + i % 3),
                      "/c" + std::to_string(pattern) + "/*"));
  }
  return db.execute("COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mlk;
  const bool default_cache = bench::default_cache_asked(argc, argv);
  const testing::TempDir folder("mlk-findings-bench");
  if (auto st = bench::seed_app_db(folder.path(), fill); !st) return bench::fail("findings_bench", st.error());
  auto opened = bench::open_state(folder.path(), default_cache);
  if (!opened) return bench::fail("findings_bench", opened.error());
  desktop_lib::AppState& state = **opened;
  std::printf("%d findings, %d path patterns, page cache: %s\n", kFindings, kPatterns,
              default_cache ? "SQLite default" : "64 MiB");

  // Set by the first-page runs and read by the last-page runs, so those two measurements must keep
  // their order.
  std::int64_t open_total = 0;
  bench::Timings rules;
  // The conversion of the rows to JSON is part of the measured time.
  Status st = rules.run(10, [&]() -> Result<desktop_lib::Json> {
    MLK_TRY_ASSIGN(auto rows, desktop_lib::finding_rules(state, 1, "open"));
    desktop_lib::Json out = desktop_lib::Json::array();
    for (const auto& r : rows) out.push_back(desktop_lib::rule_row_to_json(r));
    return out;
  });
  if (!st) return bench::fail("findings_bench", st.error());
  rules.print("finding_rules (open)");

  bench::Timings first;
  st = first.run(10, [&]() -> Result<desktop_lib::Json> {
    MLK_TRY_ASSIGN(auto page, desktop_lib::query_findings(state, 1, std::nullopt, "open", 0, 100));
    open_total = page["total"].get<std::int64_t>();
    return page;
  });
  if (!st) return bench::fail("findings_bench", st.error());
  first.print("list_findings, first page of 100");

  bench::Timings last;
  st = last.run(10, [&]() {
    // A total of 50,000 gives offset 49,900. The total must be at least 100, or the subtraction
    // goes negative and the cast turns it into a huge offset.
    return desktop_lib::query_findings(state, 1, std::nullopt, "open", static_cast<std::uint32_t>(open_total - 100),
                                       100);
  });
  if (!st) return bench::fail("findings_bench", st.error());
  last.print("list_findings, last page of 100");

  std::vector<std::int64_t> ids;
  // Every tenth id from 1 to 99,991, so the updates spread over the whole table instead of one
  // block.
  for (int i = 0; i < kSetIds; ++i) ids.push_back(1 + static_cast<std::int64_t>(i) * (kFindings / kSetIds));
  bench::Timings set;
  int round = 0;
  std::int64_t changed = 0;
  // Starts with "ignored" and then alternates with "open", so no call asks for the status the
  // previous one has just set. These runs come last because they alter the statuses that the
  // queries above filter on.
  st = set.run(10, [&]() -> Result<std::int64_t> {
    MLK_TRY_ASSIGN(changed, desktop_lib::set_finding_status(state, 1, ids, round++ % 2 ? "open" : "ignored"));
    return changed;
  });
  if (!st) return bench::fail("findings_bench", st.error());
  set.print("set_finding_status of 10,000 ids");
  std::printf("open findings %lld, last set changed %lld\n", static_cast<long long>(open_total),
              static_cast<long long>(changed));
  return 0;
}
