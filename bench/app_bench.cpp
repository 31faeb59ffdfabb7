// Start-up retention and list_projects on a large application database: 100
// projects with 100 crawls each (10,000 rows), none of which retention
// deletes. Start-up runs retention for every project before the first command
// is served, on a freshly opened connection, so each run reopens app.sqlite.
//
// Usage: app_bench [--default-cache]   (SQLite's default page cache instead
// of the application's 64 MiB one)
#include <future>
#include <string>

#include "core/commands.h"
#include "core/retention.h"
#include "core/router.h"
#include "app_state_bench.h"
#include "support/temp_dir.h"
#include "util/clock.h"

namespace {

constexpr int kProjects = 100;
constexpr int kCrawlsPerProject = 100;

// Completed, stopped, failed, paused and pinned crawls that all keep their
// data: keep_crawls covers every completed crawl, the stopped and failed ones
// are recent.
mlk::Status fill(mlk::desktop_lib::SqliteDb& db) {
  MLK_TRY(db.execute("BEGIN"));
  const std::int64_t now = mlk::unix_millis();
  for (int p = 1; p <= kProjects; ++p) {
    MLK_TRY_ASSIGN(auto q, db.prepare("INSERT INTO projects (id, name, start_url, config_json, created_at, "
                                      "keep_crawls) VALUES (?, ?, ?, '{}', 0, 1000)"));
    const std::string host = "site-" + std::to_string(p) + ".example";
    MLK_TRY(q.execute(p, host, "https://" + host + "/"));
  }
  static const char* const kOutcomes[] = {"completed", "completed", "completed", "stopped", "failed", "paused"};
  std::int64_t id = 0;
  for (int c = 0; c < kCrawlsPerProject; ++c) {
    for (int p = 1; p <= kProjects; ++p) {
      MLK_TRY_ASSIGN(auto q, db.prepare("INSERT INTO crawls (id, project_id, config_json, started_at, finished_at, "
                                        "outcome, crawled, errors, pinned, number) VALUES (?, ?, '{}', ?, ?, ?, "
                                        "1000, 3, ?, ?)"));
      ++id;
      const char* outcome = kOutcomes[id % 6];
      const bool paused = std::string_view(outcome) == "paused";
      MLK_TRY(q.execute(id, p, now - 3600000, paused ? std::optional<std::int64_t>() : std::optional(now - 60000),
                        outcome, c % 17 == 0, c + 1));
    }
  }
  return db.execute("COMMIT");
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mlk;
  const bool default_cache = bench::default_cache_asked(argc, argv);
  const testing::TempDir folder("mlk-app-bench");
  const std::filesystem::path& dir = folder.path();
  if (auto st = bench::seed_app_db(folder.path(), fill); !st) return bench::fail("app_bench", st.error());
  int rc = 0;
  std::printf("%d projects, %d crawls, page cache: %s\n", kProjects, kProjects * kCrawlsPerProject,
              default_cache ? "SQLite default" : "64 MiB");

  bench::Timings retention;
  Status st = retention.run(10, [&]() -> Status {
    MLK_TRY_ASSIGN(auto state, bench::open_state(dir, default_cache));
    std::vector<desktop_lib::Project> projects;
    {
      auto db = state->db();
      MLK_TRY_ASSIGN(projects, desktop_lib::load_projects(*db));
    }
    for (const auto& p : projects) MLK_TRY(desktop_lib::apply_retention(*state, p.id));
    return ok();
  });
  if (!st) return bench::fail("app_bench", st.error());
  retention.print("start-up retention, every project (cold open)");

  auto state = bench::open_state(dir, default_cache);
  if (!state) return bench::fail("app_bench", state.error());
  desktop_lib::AppHandle app;
  app.manage(*state);
  bench::Timings listing;
  {
    desktop_lib::Router router(app);
    desktop_lib::register_commands(router);
    st = listing.run(50, [&]() -> Status {
      std::promise<desktop_lib::CommandAnswer> answered;
      router.invoke_handler(desktop_lib::CommandCall{
          "list_projects", JsonValue::object(),
          [&answered](desktop_lib::CommandAnswer a) { answered.set_value(std::move(a)); }});
      desktop_lib::CommandAnswer a = answered.get_future().get();
      if (!a.ok) return Error(a.body);
      return ok();
    });
  }
  if (!st) return bench::fail("app_bench", st.error());
  listing.print("list_projects through the router");
  {
    auto db = (*state)->db();
    auto q = db->prepare("SELECT count(*) FROM crawls WHERE data_deleted");
    if (!q) return bench::fail("app_bench", q.error());
    auto deleted = q->one_row([](const desktop_lib::Statement& r) { return r.get_int64(0); });
    if (!deleted || *deleted != 0) rc = 2;  // nothing may have been deleted
  }
  return rc;
}
