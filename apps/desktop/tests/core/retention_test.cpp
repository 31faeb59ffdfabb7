// Crawl retention on a real app.sqlite and real crawl folders: which crawls
// keep their data under the count, baseline, pin and age rules, the order of
// deletion, and what a failure half-way leaves behind.
#include "core/retention.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/command_fixture.h"

namespace mlk::desktop_lib {
namespace {

namespace fs = std::filesystem;

// A fixed clock in Unix milliseconds, so the tests can place a crawl exactly on an age limit or
// one millisecond past it.
constexpr std::int64_t kNow = 1'700'000'000'000;
// 24 × 60 × 60 × 1000 milliseconds.
constexpr std::int64_t kDay = 86'400'000;

// An absent outcome or finish time is stored as NULL. With folder false the row isn't marked as
// deleted although its data is missing.
struct CrawlSpec {
  std::int64_t id;
  std::optional<std::string> outcome;
  std::optional<std::int64_t> finished_at;
  bool pinned = false;
  bool folder = true;
};

class RetentionTest : public CommandFixture {
 protected:
  // Writes the number of crawls to keep straight into the row, so tests can use 0 and -1, which
  // update_project refuses.
  void make_project(std::int64_t id, std::int64_t keep) {
    sql("INSERT INTO projects (id, name, start_url, config_json, created_at, keep_crawls) VALUES (" +
        std::to_string(id) + ", 'p', 'https://example.com/', '{}', 0, " + std::to_string(keep) + ")");
  }

  void add_crawls(std::int64_t project, const std::vector<CrawlSpec>& crawls) {
    for (const CrawlSpec& c : crawls) {
      sql("INSERT INTO crawls (id, project_id, config_json, started_at, finished_at, outcome, pinned) VALUES (" +
          std::to_string(c.id) + ", " + std::to_string(project) + ", '{}', 0, " +
          (c.finished_at ? std::to_string(*c.finished_at) : "NULL") + ", " +
          (c.outcome ? "'" + *c.outcome + "'" : "NULL") + ", " + (c.pinned ? "1" : "0") + ")");
      if (c.folder) {
        fs::create_directories(crawl_db_path(data_dir(), c.id).parent_path());
        std::ofstream(crawl_db_path(data_dir(), c.id)) << "data";
      }
    }
  }

  // Completed crawls first..last, finished long ago.
  static std::vector<CrawlSpec> completed(std::int64_t first, std::int64_t last) {
    // A hundred days is far past the 7-day limit, so a completed crawl that stays is kept by some
    // other rule than its age.
    std::vector<CrawlSpec> out;
    for (std::int64_t id = first; id <= last; ++id) out.push_back({id, "completed", kNow - 100 * kDay});
    return out;
  }

  bool has_folder(std::int64_t id) { return fs::exists(crawl_db_path(data_dir(), id).parent_path()); }
  bool marked(std::int64_t id) {
    return scalar("SELECT data_deleted FROM crawls WHERE id = " + std::to_string(id)) == "1";
  }

  // Records the order in which rows get marked.
  void log_marks() {
    // The trigger fires on each update of the column, even to the value it already has, so marking
    // a row a second time would show as an extra entry. The growing seq keeps the order.
    sql("CREATE TABLE mark_log (seq INTEGER PRIMARY KEY, crawl INTEGER);"
        "CREATE TRIGGER log_mark AFTER UPDATE OF data_deleted ON crawls BEGIN "
        "INSERT INTO mark_log (crawl) VALUES (NEW.id); END;");
  }
  std::string marks() {
    return scalar("SELECT coalesce(group_concat(crawl, ','), '') FROM (SELECT crawl FROM mark_log ORDER BY seq)");
  }

  // The trigger aborts the update before it happens, so the row stays unmarked; the other crawls
  // are marked as usual.
  void fail_mark_of(std::int64_t id) {
    sql("CREATE TRIGGER fail_mark BEFORE UPDATE OF data_deleted ON crawls WHEN NEW.id = " + std::to_string(id) +
        " BEGIN SELECT RAISE(ABORT, 'mark refused'); END;");
  }

  // Passes the fixed clock in place of the real one.
  Status retain(std::int64_t project) {
    return apply_retention(state(), project, [] { return kNow; });
  }
};

TEST_F(RetentionTest, KeepsBaselinePinnedNewestAndRecentCrawls) {
  // Seven days of 86,400,000 milliseconds.
  const std::int64_t week = 604'800'000;
  // The first list is taken by value, so appending to it leaves the caller's list alone.
  auto with = [](std::vector<CrawlSpec> a, const std::vector<CrawlSpec>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string what;
    std::int64_t keep;
    std::vector<CrawlSpec> crawls;
    std::string deleted;  // in the order of deletion
  };
  // The baseline is the earliest completed or stopped crawl. Keep 2 over 1 to 5 keeps baseline 1
  // and the newest two, 4 and 5, so 2 and 3 go. Among stopped crawls, exactly one week stays and
  // one millisecond more goes, unless the crawl is pinned or has no finish time. Failed crawls are
  // never the baseline, so an old one goes. In the last case crawl 4 is the baseline, as running,
  // paused and unknown outcomes don't qualify.
  const std::vector<Case> cases = {
      {"keep 2 over completed 1 to 5", 2, completed(1, 5), "2,3"},
      {"a pinned crawl is not counted", 1,
       with(completed(1, 2), {{3, "completed", kNow - kDay, true}, {4, "completed", kNow - kDay}}), "2"},
      {"stopped crawls age strictly past 7 days", 10,
       with(completed(1, 1), {{2, "stopped", kNow - week}, {3, "stopped", kNow - week - 1},
                              {4, "stopped", kNow - week - 1, true}, {5, "stopped", std::nullopt}}),
       "3"},
      {"failed crawls only: no baseline", 1,
       {{1, "failed", kNow - week - 1}, {2, "failed", kNow - kDay}, {3, "failed", std::nullopt}}, "1"},
      {"a stopped baseline stays however old", 1,
       with({{1, "stopped", kNow - 100 * week}, {2, "failed", kNow - 100 * week}}, completed(3, 5)), "2,3,4"},
      {"keep 0 counts as 1", 0, completed(1, 4), "2,3"},
      {"keep -1 counts as 1", -1, completed(1, 4), "2,3"},
      {"a missing folder is marked", 1,
       {{1, "completed", kNow}, {2, "completed", kNow, false, false}, {3, "completed", kNow}}, "2"},
      {"running, paused and unknown outcomes stay", 1,
       with({{1, "running", 0}, {2, "paused", 0}, {3, std::nullopt, 0}, {4, "stopped", 0}}, completed(5, 7)), "5,6"},
  };
  std::int64_t project = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Project rows stay from case to case, so each case needs a new id; the crawl ids are used
    // again.
    ++project;
    sql("DELETE FROM crawls; DROP TABLE IF EXISTS mark_log; DROP TRIGGER IF EXISTS log_mark;");
    // A folder left by the case before would pass for one of this case's crawls with the same id.
    fs::remove_all(data_dir() / "crawls");
    make_project(project, c.keep);
    add_crawls(project, c.crawls);
    log_marks();
    ASSERT_TRUE(retain(project));
    EXPECT_EQ(marks(), c.deleted);
    for (const CrawlSpec& s : c.crawls) {
      // Commas on both sides make whole ids match: in ",12,3," a search for ",2," finds nothing,
      // while a bare "2" would.
      const bool deleted = ("," + c.deleted + ",").find("," + std::to_string(s.id) + ",") != std::string::npos;
      EXPECT_EQ(marked(s.id), deleted) << "crawl " << s.id;
      // A crawl that never had a folder is still marked, so the mark and the folder are checked
      // separately.
      EXPECT_EQ(has_folder(s.id), s.folder && !deleted) << "crawl " << s.id;
    }
    // A second run finds nothing more to do.
    ASSERT_TRUE(retain(project));
    // Marked rows must not be marked again, which would lengthen the log.
    EXPECT_EQ(marks(), c.deleted);
  }
}

TEST_F(RetentionTest, OnlyThisProjectsRemainingDataIsConsidered) {
  make_project(1, 1);
  make_project(2, 1);
  add_crawls(1, completed(1, 3));
  add_crawls(2, completed(4, 6));
  // Crawl 3's data is gone already: crawl 2 is the newest one with data.
  sql("UPDATE crawls SET data_deleted = 1 WHERE id = 3");
  // The folder goes together with the mark, as after a real retention run.
  fs::remove_all(crawl_db_path(data_dir(), 3).parent_path());
  ASSERT_TRUE(retain(1));
  // Crawl 1 is the baseline and 2 the newest with data, so nothing goes. Had crawl 3 been counted
  // as the one to keep, 2 would be gone; had project 2 been included, 5 would.
  for (std::int64_t id : {1, 2, 4, 5, 6}) EXPECT_TRUE(has_folder(id)) << id;
  EXPECT_EQ(scalar("SELECT group_concat(id) FROM crawls WHERE data_deleted"), "3");

  EXPECT_EQ(apply_retention(state(), 99).error().message(), "Query returned no rows");
}

TEST_F(RetentionTest, AFailureKeepsWhatWasDoneAndTheNextRunFinishes) {
  make_project(1, 1);
  add_crawls(1, completed(1, 5));  // baseline 1, newest 5: 2, 3 and 4 go
  fail_mark_of(3);
  Status st = retain(1);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "mark refused");
  EXPECT_FALSE(has_folder(2));
  EXPECT_TRUE(marked(2));
  // The folder is removed before the row is marked. In the reverse order, a failure between the
  // two would leave data behind a mark that makes later runs pass over it.
  EXPECT_FALSE(has_folder(3));
  EXPECT_FALSE(marked(3));
  // The run stops at the first error, so crawl 4 is untouched while crawl 2 stays done.
  EXPECT_TRUE(has_folder(4));
  EXPECT_FALSE(marked(4));

  sql("DROP TRIGGER fail_mark");
  // Crawl 3 is still unmarked and so is taken up again; its missing folder is no error, and it
  // just gets its mark.
  ASSERT_TRUE(retain(1));
  for (std::int64_t id : {2, 3, 4}) EXPECT_TRUE(marked(id) && !has_folder(id)) << id;
  EXPECT_TRUE(has_folder(1) && has_folder(5));
}

TEST_F(RetentionTest, UpdateProjectSavesThenAnswersRetentionsError) {
  auto created = call_ok("create_project", R"({"startUrl":"example.com"})");
  const std::int64_t id = created["id"];
  // With one crawl to keep, 1 stays as the baseline and 3 as the newest, so retention goes for
  // crawl 2, whose mark is refused.
  add_crawls(id, completed(1, 3));
  fail_mark_of(2);
  const std::string args = Json{{"projectId", id},
                                {"name", "Renamed"},
                                {"config", Json::parse(created["config_json"].get<std::string>())},
                                {"keepCrawls", 1}}
                               .dump();
  // The caller gets an error although the project was saved, so an error from this command doesn't
  // prove that nothing changed.
  EXPECT_EQ(call("update_project", args).body, "mark refused");
  EXPECT_EQ(scalar("SELECT name || ' ' || keep_crawls FROM projects"), "Renamed 1");
  EXPECT_FALSE(has_folder(2));
  EXPECT_FALSE(marked(2));
}

}  // namespace
}  // namespace mlk::desktop_lib
