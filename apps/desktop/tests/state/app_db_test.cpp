// The application database on real SQLite files: migrations from every
// starting point, the reads and their strictness, the JSON forms.
#include "state/app_db.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace mlk::desktop_lib {
namespace {

class AppDbTest : public ::testing::Test {
 protected:
  // A raw connection to the file, for setting up starting states.
  SqliteDb raw() {
    auto db = SqliteDb::open(dir_.file("app.sqlite"));
    EXPECT_TRUE(db) << db.error().to_string();
    return std::move(db).value();
  }
  // The file brought to `version` by the real batches.
  void at_version(int version) {
    SqliteDb db = raw();
    for (int n = 1; n <= version; ++n) ASSERT_TRUE(db.execute(APP_DB_MIGRATIONS[n - 1]));
    ASSERT_TRUE(db.execute("PRAGMA user_version = " + std::to_string(version)));
  }
  static std::string scalar(SqliteDb& db, const std::string& sql) {
    auto q = db.prepare(sql);
    EXPECT_TRUE(q) << q.error().to_string();
    if (!q) return "<error>";
    auto row = q->step();
    if (!row || !*row) return "<none>";
    if (q->is_null(0)) return "NULL";
    auto text = q->get_text(0);
    if (text) return *text;
    return std::to_string(*q->get_int64(0));
  }
  static std::string version(SqliteDb& db) { return scalar(db, "PRAGMA user_version"); }
  static bool has_column(SqliteDb& db, const std::string& table, const std::string& column) {
    return scalar(db, "SELECT count(*) FROM pragma_table_info('" + table + "') WHERE name = '" + column + "'") == "1";
  }

  Result<SqliteDb> open() { return open_app_db(dir_.path()); }

  testing::TempDir dir_{"mlk-app-db"};
};

TEST_F(AppDbTest, NewFileGetsEveryBatch) {
  auto db = open();
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ(version(*db), "6");
  EXPECT_EQ(scalar(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(scalar(*db, "PRAGMA foreign_keys"), "1");
  // A project's crawls and findings go with it.
  ASSERT_TRUE(db->execute(
      "INSERT INTO projects (id, name, start_url, config_json, created_at) VALUES (1, 'p', 'u', '{}', 0);"
      "INSERT INTO crawls (id, project_id, config_json, started_at) VALUES (1, 1, '{}', 0);"
      "INSERT INTO findings (project_id, rule, url, severity, status, first_seen_crawl, last_seen_crawl, "
      "status_crawl, status_changed_at) VALUES (1, 'r', 'u', 'notice', 'open', 1, 1, 1, 0);"
      "DELETE FROM projects WHERE id = 1;"));
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM crawls"), "0");
  EXPECT_EQ(scalar(*db, "SELECT count(*) FROM findings"), "0");
  // Opening again changes nothing.
  db = open();
  ASSERT_TRUE(db);
  EXPECT_EQ(version(*db), "6");
}

TEST_F(AppDbTest, VersionTwoRunsTheLaterBatchesWithTheirDefaults) {
  at_version(2);
  {
    SqliteDb db = raw();
    ASSERT_TRUE(db.execute(
        "INSERT INTO projects (id, name, start_url, config_json, created_at) VALUES (1, 'a', 'u', '{}', 0), "
        "(2, 'b', 'u', '{}', 0);"
        // ids 1, 4, 6 of project 1 and 2, 3 of project 2
        "INSERT INTO crawls (id, project_id, config_json, started_at) VALUES (1, 1, '{}', 0), (2, 2, '{}', 0), "
        "(3, 2, '{}', 0), (4, 1, '{}', 0), (6, 1, '{}', 0);"
        "INSERT INTO findings (project_id, rule, url, severity, status, first_seen_crawl, last_seen_crawl, "
        "status_crawl, status_changed_at) VALUES (1, 'r', 'u', 'notice', 'open', 1, 1, 1, 0);"));
  }
  auto db = open();
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ(version(*db), "6");
  EXPECT_EQ(scalar(*db, "SELECT importance || ' ' || priority || ' ' || path_pattern FROM findings"), "0.0 0.0 /");
  EXPECT_EQ(scalar(*db, "SELECT group_concat(keep_crawls) FROM projects"), "10,10");
  EXPECT_EQ(scalar(*db, "SELECT sum(pinned) + sum(data_deleted) FROM crawls"), "0");
  EXPECT_EQ(scalar(*db, "SELECT group_concat(id || ':' || number, ' ') FROM (SELECT * FROM crawls ORDER BY id)"),
            "1:1 2:1 3:2 4:2 6:3");
}

TEST_F(AppDbTest, VersionsPastTheLastOrNegativeAreLeftAlone) {
  for (const char* v : {"7", "-1"}) {
    {
      SqliteDb db = raw();
      ASSERT_TRUE(db.execute(std::string("PRAGMA user_version = ") + v));
    }
    auto db = open();
    ASSERT_TRUE(db) << db.error().to_string();
    EXPECT_EQ(version(*db), v);
    EXPECT_EQ(scalar(*db, "SELECT count(*) FROM sqlite_master WHERE type = 'table'"), "0");
  }
}

TEST_F(AppDbTest, AFailedBatchIsRolledBackAndStopsTheMigration) {
  // Version 3 whose projects already has keep_crawls: batch 4 fails on its
  // last statement, after adding pinned and data_deleted.
  at_version(3);
  {
    SqliteDb db = raw();
    ASSERT_TRUE(db.execute("ALTER TABLE projects ADD COLUMN keep_crawls INTEGER NOT NULL DEFAULT 10"));
  }
  auto failed = open();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("duplicate column name: keep_crawls"), std::string::npos);
  SqliteDb db = raw();
  EXPECT_EQ(version(db), "3");
  EXPECT_FALSE(has_column(db, "crawls", "pinned"));
}

TEST_F(AppDbTest, VersionResetToZero) {
  // Over version-1 tables batch 1 passes (IF NOT EXISTS) and the rest follow.
  at_version(1);
  {
    SqliteDb db = raw();
    ASSERT_TRUE(db.execute("PRAGMA user_version = 0"));
  }
  {
    auto db = open();
    ASSERT_TRUE(db) << db.error().to_string();
    EXPECT_EQ(version(*db), "6");
  }
  // Over an existing findings table batch 2 fails; batch 1 stays committed.
  {
    SqliteDb db = raw();
    ASSERT_TRUE(db.execute("PRAGMA user_version = 0"));
  }
  auto failed = open();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().to_string().find("table findings already exists"), std::string::npos);
  SqliteDb db = raw();
  EXPECT_EQ(version(db), "1");
}

class AppDbReads : public AppDbTest {
 protected:
  void SetUp() override {
    auto db = open();
    ASSERT_TRUE(db) << db.error().to_string();
    db_ = std::move(db).value();
    ASSERT_TRUE(db_.execute(
        "INSERT INTO projects (id, name, start_url, config_json, created_at, keep_crawls) VALUES "
        "(1, 'alpha', 'https://a.test/', '{\"a\":1}', 0, 3), (2, 'Zeta', 'https://z.test/', '{}', 0, 10);"));
  }
  Result<std::vector<Crawl>> crawls() { return load_crawls(db_, 1); }
  SqliteDb db_;
};

TEST_F(AppDbReads, ProjectsInByteOrderAndMissingRows) {
  auto projects = load_projects(db_);
  ASSERT_TRUE(projects) << projects.error().to_string();
  ASSERT_EQ(projects->size(), 2u);
  EXPECT_EQ((*projects)[0].name, "Zeta");
  EXPECT_EQ((*projects)[1].name, "alpha");
  auto one = load_project(db_, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->keep_crawls, 3);
  EXPECT_EQ(project_to_json(*one).dump(),
            R"({"id":1,"name":"alpha","start_url":"https://a.test/","config_json":"{\"a\":1}","keep_crawls":3})");

  auto missing = load_project(db_, 9);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Query returned no rows");
  auto no_crawl = crawl_config_json(db_, 9);
  ASSERT_FALSE(no_crawl);
  EXPECT_EQ(no_crawl.error().to_string(), "Query returned no rows");

  // One row with a text where an integer belongs fails the whole list.
  ASSERT_TRUE(db_.execute("UPDATE projects SET keep_crawls = 'many' WHERE id = 2"));
  auto broken = load_projects(db_);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().to_string(), "column 4 (keep_crawls): expected INTEGER, found TEXT");
}

TEST_F(AppDbReads, CrawlRowsAndTheirSummary) {
  ASSERT_TRUE(db_.execute(
      "INSERT INTO crawls (id, project_id, config_json, started_at, finished_at, outcome, crawled, errors, "
      "url_limit_reached, internal_urls, critical, warning, notice, findings_new, findings_fixed, "
      "findings_regressed, pinned, number) VALUES "
      // no internal_urls: no summary, whatever url_limit_reached says
      "(1, 1, '{\"x\":1}', 10, NULL, NULL, 0, 0, 1, NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0, 1),"
      // internal_urls set, url_limit_reached NULL: false
      "(2, 1, '{}', 20, 30, 'completed', 5, 1, NULL, 4, 1, 2, 3, 4, 5, 6, 1, 2);"));
  auto list = crawls();
  ASSERT_TRUE(list) << list.error().to_string();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(crawl_to_json((*list)[1]).dump(),
            R"({"id":1,"project_id":1,"number":1,"started_at":10,"finished_at":null,"outcome":"running",)"
            R"("crawled":0,"errors":0,"pinned":false,"data_deleted":false,"summary":null})");
  EXPECT_EQ(crawl_to_json((*list)[0]).dump(),
            R"({"id":2,"project_id":1,"number":2,"started_at":20,"finished_at":30,"outcome":"completed",)"
            R"("crawled":5,"errors":1,"pinned":true,"data_deleted":false,"summary":{"url_limit_reached":false,)"
            R"("internal_urls":4,"critical":1,"warning":2,"notice":3,"findings_new":4,"findings_fixed":5,)"
            R"("findings_regressed":6}})");
  auto config = crawl_config_json(db_, 1);
  ASSERT_TRUE(config);
  EXPECT_EQ(*config, "{\"x\":1}");

  // A summary that is present must be whole.
  ASSERT_TRUE(db_.execute("UPDATE crawls SET critical = NULL WHERE id = 2"));
  EXPECT_FALSE(crawls());
}

// The next crawl id passes every recorded crawl and every crawl folder on
// disk, whichever is higher; names that are not an id as crawl_db_path
// writes it do not count.
TEST_F(AppDbReads, NextCrawlIdPassesRecordedCrawlsAndFolders) {
  struct Case {
    const char* what;
    std::vector<std::string> entries;  // names in the crawls folder
    const char* rows;                  // crawl ids recorded, "" for none
    std::int64_t next;
    std::size_t folders;
  };
  const std::vector<Case> cases = {
      {"nothing yet", {}, "", 1, 0},
      {"rows only", {}, "(4), (2)", 5, 0},
      {"a folder above the rows", {"3", "9"}, "(4)", 10, 2},
      {"rows above the folders", {"3"}, "(12)", 13, 1},
      {"names that are no id", {"07", "+8", "8.tmp", "x", "-5", "99999999999999999999"}, "", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(dir_.file("crawls"));
    ASSERT_TRUE(db_.execute("DELETE FROM crawls; DELETE FROM crawl_ids"));
    for (const std::string& name : c.entries) std::filesystem::create_directories(dir_.file("crawls") / name);
    if (*c.rows) {
      ASSERT_TRUE(db_.execute(std::string("INSERT INTO crawls (id, project_id, config_json, started_at) "
                                          "SELECT column1, 1, '{}', 0 FROM (VALUES ") +
                              c.rows + ")"));
    }
    auto next = next_crawl_id(db_, dir_.path());
    ASSERT_TRUE(next) << next.error().to_string();
    EXPECT_EQ(*next, c.next);
    auto scan = scan_crawl_folders(dir_.path());
    ASSERT_TRUE(scan);
    EXPECT_EQ(scan->count, c.folders);
  }

  // A file under an id's name takes that id as well; past the last id there
  // is none.
  std::filesystem::remove_all(dir_.file("crawls"));
  std::filesystem::create_directories(dir_.file("crawls"));
  std::ofstream(dir_.file("crawls") / "20") << "x";
  EXPECT_EQ(*next_crawl_id(db_, dir_.path()), 21);
  std::filesystem::create_directories(dir_.file("crawls") / "9223372036854775807");
  auto none = next_crawl_id(db_, dir_.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), "no crawl id is left above 9223372036854775807");
}

// An id once given out is never given again: not after its crawl (the
// newest) is deleted with its project and its folder, not after a restart,
// and not in a file written before the ids were recorded, whose deleted
// crawls are known only by the ids still there when it is opened.
TEST_F(AppDbTest, CrawlIdsOutliveTheirCrawls) {
  const auto next = [&](SqliteDb& db) {
    auto id = next_crawl_id(db, dir_.path());
    EXPECT_TRUE(id) << id.error().to_string();
    return id ? *id : -1;
  };
  {
    auto db = open();
    ASSERT_TRUE(db) << db.error().to_string();
    ASSERT_TRUE(db->execute(
        "INSERT INTO projects (id, name, start_url, config_json, created_at) VALUES (1, 'a', 'u', '{}', 0), "
        "(2, 'b', 'u', '{}', 0);"
        "INSERT INTO crawls (id, project_id, config_json, started_at) VALUES (1, 1, '{}', 0), (2, 2, '{}', 0), "
        "(3, 2, '{}', 0);"
        "DELETE FROM projects WHERE id = 2;"));
    EXPECT_EQ(scalar(*db, "SELECT max(id) FROM crawls"), "1");
    EXPECT_EQ(next(*db), 4);
  }
  {
    auto db = open();
    ASSERT_TRUE(db);
    EXPECT_EQ(next(*db), 4);
    ASSERT_TRUE(db->execute("INSERT INTO crawls (id, project_id, config_json, started_at) VALUES (4, 1, '{}', 0);"
                            "DELETE FROM crawls WHERE id = 4;"));
    EXPECT_EQ(next(*db), 5);
  }

  // A version-5 file: seeded with its highest id when it is brought up to
  // date.
  for (const char* name : {"app.sqlite", "app.sqlite-wal", "app.sqlite-shm"}) std::filesystem::remove(dir_.file(name));
  at_version(5);
  {
    SqliteDb db = raw();
    ASSERT_TRUE(db.execute(
        "INSERT INTO projects (id, name, start_url, config_json, created_at) VALUES (1, 'a', 'u', '{}', 0);"
        "INSERT INTO crawls (id, project_id, config_json, started_at) VALUES (2, 1, '{}', 0), (7, 1, '{}', 0);"));
  }
  auto db = open();
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_EQ(version(*db), "6");
  ASSERT_TRUE(db->execute("DELETE FROM projects"));
  EXPECT_EQ(next(*db), 8);
}

TEST(FindingStatusText, ExactAndCaseSensitive) {
  for (FindingStatus s : {FindingStatus::open, FindingStatus::fixed, FindingStatus::regressed, FindingStatus::ignored,
                          FindingStatus::accepted}) {
    EXPECT_EQ(parse_finding_status(finding_status_text(s)), s);
  }
  for (const char* text : {"Open", "open ", "", "dismissed", "all"}) EXPECT_EQ(parse_finding_status(text), std::nullopt);
}

TEST(CrawlDbPath, UnderTheCrawlsFolder) {
  EXPECT_EQ(crawl_db_path("/data", 42), std::filesystem::path("/data/crawls/42/crawl.duckdb"));
  EXPECT_EQ(crawl_db_path("/data", -3), std::filesystem::path("/data/crawls/-3/crawl.duckdb"));
}

}  // namespace
}  // namespace mlk::desktop_lib
