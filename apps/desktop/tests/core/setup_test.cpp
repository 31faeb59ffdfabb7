// Start-up on a real data folder: first start, crawls left running by a
// previous process, an application database found empty, missing or
// unreadable (kept aside, a new one, the notice), failures that register
// nothing, one instance per folder.
#include "core/setup.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "core/project_commands.h"
#include "support/temp_dir.h"

namespace mlk::desktop_lib {
namespace {

// Runs setup_app on a folder inside a temporary directory and checks the files and the handle
// afterwards. A test lays out the folder where it needs to, points a new AppHandle at it with aim
// and starts; success leaves a state in the handle, failure leaves none. The database is then
// queried through scalar, and files are inspected through read and kept_aside. Several starts on
// one folder act like successive processes, but only once the earlier handle has let go of its
// state, because a live state keeps other instances out.
class SetupAppTest : public ::testing::Test {
 protected:
  std::filesystem::path data_dir() const { return tmp_.file("share") / "app.marrowlark.desktop"; }

  // Points the handle at the test's data folder.
  void aim(AppHandle& app) const {
    // The lambda gets its own copy of the path, so the handle does not depend on the fixture.
    const auto dir = data_dir();
    app.resolve_data_dir = [dir]() -> Result<std::filesystem::path> { return dir; };
  }

  // Gives the first column of the first row as text. Failures come back as marker texts, so a
  // broken query shows up in the comparison's message instead of ending the test program.
  static std::string scalar(SqliteDb& db, const std::string& sql) {
    auto q = db.prepare(sql);
    if (!q) return "<error>";
    auto row = q->step();
    // The first test catches a step that failed, the second a query that ran but had no row.
    if (!row || !*row) return "<none>";
    // Text is tried first, and a NULL becomes the word NULL. If the column cannot be read as text,
    // it is read as an integer, so a number also comes back as a string.
    auto text = q->get_opt_text(0);
    if (text) return text->value_or("NULL");
    return std::to_string(*q->get_int64(0));
  }

  void write(const std::filesystem::path& path, const std::string& bytes) const {
    std::filesystem::create_directories(path.parent_path());
    // The stream is a temporary, so the file is closed at the end of the statement, before
    // start-up can look at it. Existing content is replaced.
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string read(const std::filesystem::path& path) {
    // A missing file reads as an empty string, so an empty result alone does not prove that the
    // file exists.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The names in the data folder that start with "app.sqlite.damaged-".
  std::vector<std::string> kept_aside() const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(data_dir())) {
      const std::string name = entry.path().filename().string();
      // Names of kept "-wal" and "-shm" files match too, so a caller that counts databases has to
      // filter them out.
      if (name.starts_with("app.sqlite.damaged-")) out.push_back(name);
    }
    // Directory iteration has no fixed order.
    std::sort(out.begin(), out.end());
    return out;
  }

  testing::TempDir tmp_{"mlk-setup-app"};
};

TEST_F(SetupAppTest, FirstStartCreatesAPrivateFolderAndTheDatabase) {
  AppHandle app;
  aim(app);
  ASSERT_TRUE(setup_app(app));
  auto state = app.state();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->data_dir(), data_dir());
  struct stat st {};
  ASSERT_EQ(::stat(data_dir().c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: everything for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // user_version is the number SQLite stores in the file for the application's own use. A change
  // to the schema version has to be matched here and in the lost-database test.
  EXPECT_EQ(scalar(*state->db(), "PRAGMA user_version"), "6");
  EXPECT_EQ(state->running_count(), 0u);
}

TEST_F(SetupAppTest, CrawlsOfAPreviousProcessArePaused) {
  {
    // The enclosing block closes this database before start-up opens it, as the end of the
    // previous process would have.
    ASSERT_TRUE(platform::create_private_dirs(data_dir()));
    auto db = open_app_db(data_dir());
    ASSERT_TRUE(db);
    // One crawl for each outcome. The running one and the one with no outcome must become paused;
    // the other four must keep theirs.
    ASSERT_TRUE(db->execute(
        "INSERT INTO projects (id, name, start_url, config_json, created_at) VALUES (1, 'p', 'u', '{}', 0);"
        "INSERT INTO crawls (id, project_id, config_json, started_at, outcome) VALUES (1, 1, '{}', 0, 'running'),"
        "(2, 1, '{}', 0, NULL), (3, 1, '{}', 0, 'completed'), (4, 1, '{}', 0, 'failed'), "
        "(5, 1, '{}', 0, 'stopped'), (6, 1, '{}', 0, 'paused');"));
  }
  AppHandle app;
  aim(app);
  ASSERT_TRUE(setup_app(app));
  // The inner query fixes the order. group_concat skips NULL, so a crawl left without an outcome
  // would give five words instead of six.
  EXPECT_EQ(scalar(*app.state()->db(), "SELECT group_concat(outcome, ' ') FROM (SELECT outcome FROM crawls ORDER BY id)"),
            "paused paused completed failed stopped paused");
}

// What start-up does with an application database that lost track of the
// crawls: it keeps the file aside, starts a new database, leaves every crawl
// folder as it is, and the first project listing answers the notice once.
TEST_F(SetupAppTest, LostApplicationDatabaseIsKeptAsideAndReported) {
  const auto file = data_dir() / "app.sqlite";
  const std::string crawls = (data_dir() / "crawls").string();
  // The number can only come from the folders on disk, since the database that listed the crawls
  // is gone. The wording changes between 2 crawls and 1 crawl.
  const std::string two_crawls = " The data of 2 earlier crawls is still in " + crawls +
                                 ", left untouched; new crawls get folders of their own.";
  const std::string one_crawl = " The data of 1 earlier crawl is still in " + crawls +
                                ", left untouched; new crawls get folders of their own.";
  // An empty string in db makes a file of zero bytes, which is not the same as no file. The fields
  // kept and notice are separate because a missing database is reported although there is nothing
  // to move aside.
  struct Case {
    const char* what;
    std::optional<std::string> db;   // app.sqlite's bytes; none: no file
    std::optional<std::string> wal;  // app.sqlite-wal's bytes
    int crawl_folders;               // crawls/1 ... crawls/N, each with its crawl.duckdb
    bool kept;                       // the file is moved aside
    std::string notice;              // "" for none; KEPT stands for the kept file's path
  };
  // A real application database whose pages after the first are overwritten:
  // the header still reads, the tables do not.
  std::string corrupt;
  {
    testing::TempDir scratch{"mlk-setup-corrupt"};
    {
      auto db = open_app_db(scratch.path());
      ASSERT_TRUE(db);
      ASSERT_TRUE(db->execute(
          "INSERT INTO projects (id, name, start_url, config_json, created_at) VALUES (1, 'p', 'u', '{}', 0);"));
    }
    // Read after the inner block has closed the database, so the file is no longer being written.
    corrupt = read(scratch.file("app.sqlite"));
    // The fill below starts at byte 4096, so a shorter file would put its start past the end.
    ASSERT_GT(corrupt.size(), 4096u);
    // SQLite's file header takes up the first 100 bytes and survives, so this case is reported as
    // malformed and not as "not a database".
    std::fill(corrupt.begin() + 4096, corrupt.end(), '\x5a');
  }
  // An empty file with no log and no crawl folders passes for a first start and stays silent.
  // Either a log or a crawl folder turns the same empty file into a loss worth reporting.
  const std::vector<Case> cases = {
      {"empty, no crawls", "", std::nullopt, 0, false, ""},
      {"empty, with crawls", "", std::nullopt, 2, true,
       "Marrowlark's database of projects and crawls was empty, so a new one was started. The empty file was "
       "kept as KEPT." + two_crawls},
      {"empty with a log, no crawls", "", std::string(5000, 'w'), 0, true,
       "Marrowlark's database of projects and crawls was empty, so a new one was started. The empty file was "
       "kept as KEPT (its write-ahead log as KEPT-wal)."},
      {"garbage, no crawls", std::string("not a database, just text\n") + std::string(5000, 'x'), std::nullopt, 0,
       true,
       "Marrowlark couldn't read its database of projects and crawls (file is not a database), so a new, empty "
       "one was started. The unreadable file was kept as KEPT."},
      {"garbage, with crawls", "short", std::nullopt, 1, true,
       "Marrowlark couldn't read its database of projects and crawls (file is not a database), so a new, empty "
       "one was started. The unreadable file was kept as KEPT." + one_crawl},
      {"corrupt, with crawls", corrupt, std::nullopt, 1, true,
       "Marrowlark couldn't read its database of projects and crawls (database disk image is malformed), so a new, "
       "empty one was started. The unreadable file was kept as KEPT." + one_crawl},
      {"missing, no crawls", std::nullopt, std::nullopt, 0, false, ""},
      {"missing, with crawls", std::nullopt, std::nullopt, 2, false,
       "Marrowlark's database of projects and crawls (" + file.string() + ") was missing, so a new one was "
       "started." + two_crawls},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The previous case's handle and state ended with its loop pass, so nothing holds the folder
    // when it is removed.
    std::filesystem::remove_all(data_dir());
    std::filesystem::create_directories(data_dir());
    if (c.db) write(file, *c.db);
    if (c.wal) write(data_dir() / "app.sqlite-wal", *c.wal);
    for (int id = 1; id <= c.crawl_folders; ++id) {
      // Plain text stands in for crawl data; the comparison further down shows whether start-up
      // changed a byte of it.
      write(data_dir() / "crawls" / std::to_string(id) / "crawl.duckdb", "crawl " + std::to_string(id));
    }

    AppHandle app;
    aim(app);
    auto st = setup_app(app);
    ASSERT_TRUE(st) << st.error().to_string();
    auto state = app.state();
    ASSERT_TRUE(state);
    EXPECT_EQ(scalar(*state->db(), "PRAGMA user_version"), "6");
    // The corrupt file once held a project, so a count of 0 also shows that this is the new
    // database.
    EXPECT_EQ(scalar(*state->db(), "SELECT count(*) FROM projects"), "0");

    // The kept database itself; its "-wal" and "-shm" files go with it.
    std::vector<std::string> kept = kept_aside();
    std::erase_if(kept, [](const std::string& name) { return name.ends_with("-wal") || name.ends_with("-shm"); });
    std::string notice = c.notice;
    if (c.kept) {
      ASSERT_EQ(kept.size(), 1u);
      const std::string kept_path = (data_dir() / kept[0]).string();
      EXPECT_EQ(read(kept_path), c.db.value_or(""));
      if (c.wal) {
        // SQLite finds a log by the database's name, so one left behind would end up beside the
        // new database.
        EXPECT_EQ(read(kept_path + "-wal"), *c.wal);
      }
      // The kept name is made up during start-up, so the placeholder can only be filled in now.
      // The case with a log has it twice, hence the loop.
      for (std::size_t at; (at = notice.find("KEPT")) != std::string::npos;) notice.replace(at, 4, kept_path);
    } else {
      EXPECT_TRUE(kept.empty());
    }
    for (int id = 1; id <= c.crawl_folders; ++id) {
      EXPECT_EQ(read(data_dir() / "crawls" / std::to_string(id) / "crawl.duckdb"), "crawl " + std::to_string(id));
    }
    // The next crawl gets a folder of its own.
    EXPECT_EQ(*next_crawl_id(*state->db(), data_dir()), c.crawl_folders + 1);

    auto first = list_projects(*state);
    if (notice.empty()) {
      EXPECT_TRUE(first);
    } else {
      ASSERT_FALSE(first);
      EXPECT_EQ(first.error().to_string(), notice);
    }
    // The first call used up the notice, so the same listing now succeeds.
    EXPECT_TRUE(list_projects(*state));
  }
}

TEST_F(SetupAppTest, DamagedDatabaseIsKeptUnderAFreeName) {
  // A second damaged file at the same second keeps the first one.
  for (const char* bytes : {"first garbage file", "second garbage file"}) {
    // On the second pass this overwrites the good database that the first start created.
    write(data_dir() / "app.sqlite", std::string(bytes) + std::string(4096, '#'));
    AppHandle app;
    aim(app);
    ASSERT_TRUE(setup_app(app));
  }
  const std::vector<std::string> kept = kept_aside();
  // The list is not filtered here, so a count of two also means that no log files were kept.
  ASSERT_EQ(kept.size(), 2u);
  std::vector<std::string> contents;
  // Six characters tell the two apart: "first " with its space, and "second".
  for (const std::string& name : kept) contents.push_back(read(data_dir() / name).substr(0, 6));
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents, (std::vector<std::string>{"first ", "second"}));
}

TEST_F(SetupAppTest, AFailingStepRegistersNothing) {
  // app.sqlite cannot be a folder.
  std::filesystem::create_directories(data_dir() / "app.sqlite");
  AppHandle app;
  aim(app);
  EXPECT_FALSE(setup_app(app));
  EXPECT_FALSE(app.state());

  // The second failure comes earlier, before any folder is known, and the resolver's own text is
  // passed on unchanged.
  AppHandle unresolved;
  unresolved.resolve_data_dir = []() -> Result<std::filesystem::path> { return Error("no folder"); };
  auto st = setup_app(unresolved);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "no folder");
  EXPECT_FALSE(unresolved.state());
}

TEST_F(SetupAppTest, OneInstancePerDataFolder) {
  AppHandle first;
  aim(first);
  ASSERT_TRUE(setup_app(first));
  ASSERT_TRUE(first.state()->db()->execute(
      "INSERT INTO projects (id, name, start_url, config_json, created_at) VALUES (1, 'p', 'u', '{}', 0);"
      "INSERT INTO crawls (id, project_id, config_json, started_at, outcome) VALUES (1, 1, '{}', 0, 'running');"));

  AppHandle second;
  aim(second);
  auto st = setup_app(second);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().to_string(), "Marrowlark is already running with the data folder " + data_dir().string());
  EXPECT_FALSE(second.state());
  // The refused start must not touch the live instance's crawls: were they paused before the
  // instance check, this would read paused.
  EXPECT_EQ(scalar(*first.state()->db(), "SELECT outcome FROM crawls WHERE id = 1"), "running");

  // This drops the last share of the state, and with it the hold on the folder. The third start
  // then treats the crawl as left over from an ended process.
  first.manage(nullptr);  // the first instance's state is gone
  AppHandle third;
  aim(third);
  ASSERT_TRUE(setup_app(third));
  EXPECT_EQ(scalar(*third.state()->db(), "SELECT outcome FROM crawls WHERE id = 1"), "paused");
}

}  // namespace
}  // namespace mlk::desktop_lib
