// Two small crawl databases to compare, written with open_crawl_store, and
// the application state that finds them.
//
// CompareFixture: crawls 1 (base) and 2 (target): added, removed, changed
// (title and h1), unchanged URLs, indexability NULL against "indexable", a
// NULL title against an empty one, a new content hash with the same word
// count, external URLs, URLs holding "%" and "_"; issues with NULL against
// empty element, a duplicate issue row, a rule id the catalogue lacks.
// Crawl 3 has layout version 2, crawl 4 a file but no crawls row, crawl 9 a
// row but no file. All rows carry the same default settings.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "engine/settings.h"
#include "state/app_db.h"
#include "state/app_state.h"
#include "support/temp_dir.h"
#include "views/crawl_fixture.h"

namespace mlk::desktop_lib::testing {

inline constexpr std::string_view kSite = "http://s.test";

inline std::string u(std::string_view path) { return std::string(kSite) + std::string(path); }

// resources (url, internal, status, indexability, title, h1, content_hash, word_count)
inline const std::string kBaseSql =
    "INSERT INTO resources (url, internal, status, indexability, title, h1, content_hash, word_count) VALUES "
    "('" + u("/same") + "', true, 200, NULL, 'Same', 'S', 'h', 10),"
    "('" + u("/changed") + "', true, 200, NULL, 'Old', 'Old h1', 'c', 20),"
    "('" + u("/removed") + "', true, 404, 'client error', 'Gone', NULL, NULL, NULL),"
    "('" + u("/idx") + "', true, 200, NULL, 'I', NULL, 'i', 3),"
    "('" + u("/t_null") + "', true, 200, NULL, NULL, NULL, 'n', 4),"
    "('" + u("/hash") + "', true, 200, NULL, 'H', NULL, 'a', 5),"
    "('http://ext.test/x', false, 200, NULL, 'Ext', NULL, 'e', 1);"
    "INSERT INTO issues VALUES "
    "('missing-h1', 'warning', '" + u("/1") + "', NULL, 'd1'),"
    "('missing-h1', 'warning', '" + u("/1") + "', NULL, 'd1'),"
    "('missing-h1', 'warning', '" + u("/2") + "', NULL, NULL),"
    "('missing-h1', 'warning', '" + u("/3") + "', 'e3', NULL),"
    "('missing-h1', 'warning', '" + u("/4") + "', NULL, NULL),"
    "('missing-title', 'warning', '" + u("/1") + "', NULL, NULL),"
    "('broken-internal-link', 'critical', '" + u("/1") + "', 'a', NULL);";

inline const std::string kTargetSql =
    "INSERT INTO resources (url, internal, status, indexability, title, h1, content_hash, word_count) VALUES "
    "('" + u("/same") + "', true, 200, NULL, 'Same', 'S', 'h', 10),"
    "('" + u("/changed") + "', true, 200, NULL, 'New', 'New h1', 'c', 20),"
    "('" + u("/added") + "', true, 200, NULL, 'Fresh', 'F', 'f', 7),"
    "('" + u("/idx") + "', true, 200, 'indexable', 'I', NULL, 'i', 3),"
    "('" + u("/t_null") + "', true, 200, NULL, '', NULL, 'n', 4),"
    "('" + u("/hash") + "', true, 200, NULL, 'H', NULL, 'b', 5),"
    "('" + u("/p_id") + "', true, 200, NULL, NULL, NULL, NULL, NULL),"
    "('" + u("/pxid") + "', true, 200, NULL, NULL, NULL, NULL, NULL),"
    "('" + u("/a%20b") + "', true, 200, NULL, NULL, NULL, NULL, NULL),"
    "('" + u("/SHOP/a120b") + "', true, 200, NULL, NULL, NULL, NULL, NULL),"
    "('http://ext.test/x', false, 200, NULL, 'Other', NULL, 'z', 1);"
    "INSERT INTO issues VALUES "
    "('missing-h1', 'warning', '" + u("/4") + "', '', 'now'),"
    "('missing-h1', 'warning', '" + u("/5") + "', NULL, NULL),"
    "('missing-h1', 'warning', '" + u("/6") + "', NULL, NULL),"
    "('missing-title', 'warning', '" + u("/1") + "', NULL, NULL),"
    "('multiple-h1', 'warning', '" + u("/7") + "', NULL, NULL),"
    "('multiple-h1', 'warning', '" + u("/8") + "', NULL, NULL),"
    "('title-length', 'warning', '" + u("/7") + "', NULL, NULL),"
    "('title-length', 'warning', '" + u("/8") + "', NULL, NULL),"
    "('zz-local-rule', 'notice', '" + u("/1") + "', NULL, NULL),"
    "('broken-internal-link', 'critical', '" + u("/1") + "', 'a', NULL);";

struct CompareFixture {
  mlk::testing::TempDir dir{"mlk-compare"};
  std::shared_ptr<AppState> state;
  std::string settings;

  std::filesystem::path path(std::int64_t id) const { return crawl_db_path(dir.path(), id); }
};

// Writes the fixture's project and crawls rows into the application database
// of data folder `data_dir` and its crawl files where crawl_db_path puts them;
// `settings` receives the crawls' stored settings. Returns the open database.
inline Result<SqliteDb> write_compare_fixture(const std::filesystem::path& data_dir, std::string& settings) {
  std::filesystem::create_directories(data_dir);
  auto db = open_app_db(data_dir);
  EXPECT_TRUE(db) << db.error().to_string();
  if (!db) return db;
  settings = crawl_config_to_json(default_crawl_config(*parse_url(u("/"))));
  EXPECT_TRUE(db->execute("INSERT INTO projects (id, name, start_url, config_json, created_at) VALUES "
                          "(1, 's', 'http://s.test/', '{}', 0)"));
  for (std::int64_t id : {1, 2, 3, 9}) {
    auto insert = db->prepare(
        "INSERT INTO crawls (id, project_id, config_json, started_at, finished_at, outcome, number) "
        "VALUES (?, 1, ?, 0, 1, 'completed', ?)");
    EXPECT_TRUE(insert && insert->execute(id, settings, id));
  }
  write_store(crawl_db_path(data_dir, 1), kBaseSql);
  write_store(crawl_db_path(data_dir, 2), kTargetSql);
  write_store(crawl_db_path(data_dir, 3), "UPDATE crawl_meta SET value = '2' WHERE key = 'schema_version'");
  write_store(crawl_db_path(data_dir, 4), "");
  return db;
}

inline std::unique_ptr<CompareFixture> build_compare_fixture() {
  auto f = std::make_unique<CompareFixture>();
  auto db = write_compare_fixture(f->dir.path(), f->settings);
  if (!db) return f;
  f->state = std::make_shared<AppState>(f->dir.path(), std::move(db).value(), platform::InstanceLock());
  return f;
}

// Built on first use, kept until the test binary ends.
inline CompareFixture& compare_fixture() {
  static const std::unique_ptr<CompareFixture> fixture = build_compare_fixture();
  return *fixture;
}

}  // namespace mlk::desktop_lib::testing
