// Findings reconciliation of a crawl task on a project with many findings.
//
//   reconcile_bench [findings] [data folder]
//
// Defaults: 100,000 findings, a fresh app.sqlite in the temporary folder.
// Two runs, each on a project holding that many open findings, with as many
// issue rows: all of them new (every row inserted, every old finding fixed),
// then all of them seen again (every finding's sighting updated). The time
// is the whole reconcile_findings call: what the crawl task holds the
// database lock for, and commands wait meanwhile.
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/crawl_task.h"
#include "state/app_db.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU seconds of this process so far (all threads): unlike wall time, not
// inflated when the machine is busy.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
using mlk::desktop_lib::ReconcileCounts;
using mlk::desktop_lib::SqliteDb;

std::string url_of(const char* prefix, long i) { return "https://bench.test/" + std::string(prefix) + "/" + std::to_string(i) + "/page"; }
std::string rule_of(long i) { return "rule-" + std::to_string(i % 45); }

bool check(const mlk::Status& st, const char* what) {
  if (!st) std::fprintf(stderr, "%s: %s\n", what, st.error().to_string().c_str());
  return static_cast<bool>(st);
}

// A project with `n` open findings on the URLs of prefix "old"; its id.
long add_project(SqliteDb& db, long n) {
  if (!check(db.execute("INSERT INTO projects (name, start_url, config_json, created_at) VALUES "
                        "('bench', 'https://bench.test/', '{}', 0)"),
             "project")) {
    return -1;
  }
  const long project = static_cast<long>(db.last_insert_rowid());
  const std::string sql =
      "WITH RECURSIVE seq(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM seq WHERE i + 1 < " + std::to_string(n) +
      ") INSERT INTO findings (project_id, rule, url, element, severity, status, first_seen_crawl, "
      "last_seen_crawl, status_crawl, status_changed_at, importance, priority, path_pattern) SELECT " +
      std::to_string(project) +
      ", 'rule-' || (i % 45), 'https://bench.test/old/' || i || '/page', '', 'warning', 'open', 1, 1, 1, 0, 0, "
      "7.5, '/old/*/*' FROM seq";
  if (!check(db.execute(sql), "findings")) return -1;
  return project;
}

int run(const char* name, SqliteDb& db, long project, long n, const char* prefix) {
  std::vector<mlk::IssueKeyRow> rows;
  std::unordered_map<std::string, double> importance;
  rows.reserve(static_cast<std::size_t>(n));
  for (long i = 0; i < n; ++i) {
    const std::string url = url_of(prefix, i);
    rows.push_back({rule_of(i), url, "", i % 3 == 0 ? "critical" : "warning"});
    importance[url] = static_cast<double>(i % 1000) / 1000.0;
  }
  mlk::desktop_lib::ReconcileInput in;
  in.project_id = project;
  in.crawl_id = 2;
  in.issue_rows = &rows;
  in.importance_by_url = &importance;
  const double cpu_start = cpu_seconds();
  const auto start = Clock::now();
  auto counts = mlk::desktop_lib::reconcile_findings(db, in);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_start;
  if (!counts) {
    std::fprintf(stderr, "%s: %s\n", name, counts.error().to_string().c_str());
    return 1;
  }
  std::printf("%-10s %ld issue rows, %ld findings: %.3f s, cpu %.3f s (new %lld, fixed %lld, regressed %lld)\n", name,
              n, n, secs, cpu, static_cast<long long>(counts->findings_new), static_cast<long long>(counts->findings_fixed),
              static_cast<long long>(counts->findings_regressed));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 100000;
  const std::filesystem::path dir =
      argc > 2 ? std::filesystem::path(argv[2])
               : std::filesystem::temp_directory_path() / ("reconcile-bench-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  int rc = 0;
  {
    auto db = mlk::desktop_lib::open_app_db(dir);
    if (!db) {
      std::fprintf(stderr, "open: %s\n", db.error().to_string().c_str());
      return 1;
    }
    const long all_new = add_project(*db, n);
    const long seen_again = add_project(*db, n);
    if (all_new < 0 || seen_again < 0) return 1;
    rc |= run("all new", *db, all_new, n, "new");
    rc |= run("seen again", *db, seen_again, n, "old");
  }
  if (argc <= 2) std::filesystem::remove_all(dir);
  return rc;
}
