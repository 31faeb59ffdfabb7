// Start-up on a real data folder: first start, crawls left running by a
// previous process, failures that register nothing, one instance per folder;
// the event emitter.
#include "core/setup.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace mlk::desktop_lib {
namespace {

class SetupAppTest : public ::testing::Test {
 protected:
  std::filesystem::path data_dir() const { return tmp_.file("share") / "app.marrowlark.desktop"; }

  // Points the handle at the test's data folder.
  void aim(AppHandle& app) const {
    const auto dir = data_dir();
    app.resolve_data_dir = [dir]() -> Result<std::filesystem::path> { return dir; };
  }

  static std::string scalar(SqliteDb& db, const std::string& sql) {
    auto q = db.prepare(sql);
    if (!q) return "<error>";
    auto row = q->step();
    if (!row || !*row) return "<none>";
    auto text = q->get_opt_text(0);
    if (text) return text->value_or("NULL");
    return std::to_string(*q->get_int64(0));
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
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(scalar(*state->db(), "PRAGMA user_version"), "5");
  EXPECT_EQ(state->running_count(), 0u);
}

TEST_F(SetupAppTest, CrawlsOfAPreviousProcessArePaused) {
  {
    ASSERT_TRUE(platform::create_private_dirs(data_dir()));
    auto db = open_app_db(data_dir());
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->execute(
        "INSERT INTO projects (id, name, start_url, config_json, created_at) VALUES (1, 'p', 'u', '{}', 0);"
        "INSERT INTO crawls (id, project_id, config_json, started_at, outcome) VALUES (1, 1, '{}', 0, 'running'),"
        "(2, 1, '{}', 0, NULL), (3, 1, '{}', 0, 'completed'), (4, 1, '{}', 0, 'failed'), "
        "(5, 1, '{}', 0, 'stopped'), (6, 1, '{}', 0, 'paused');"));
  }
  AppHandle app;
  aim(app);
  ASSERT_TRUE(setup_app(app));
  EXPECT_EQ(scalar(*app.state()->db(), "SELECT group_concat(outcome, ' ') FROM (SELECT outcome FROM crawls ORDER BY id)"),
            "paused paused completed failed stopped paused");
}

TEST_F(SetupAppTest, AFailingStepRegistersNothing) {
  // app.sqlite cannot be a folder.
  std::filesystem::create_directories(data_dir() / "app.sqlite");
  AppHandle app;
  aim(app);
  EXPECT_FALSE(setup_app(app));
  EXPECT_FALSE(app.state());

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
  EXPECT_EQ(scalar(*first.state()->db(), "SELECT outcome FROM crawls WHERE id = 1"), "running");

  first.manage(nullptr);  // the first instance's state is gone
  AppHandle third;
  aim(third);
  ASSERT_TRUE(setup_app(third));
  EXPECT_EQ(scalar(*third.state()->db(), "SELECT outcome FROM crawls WHERE id = 1"), "paused");
}

}  // namespace
}  // namespace mlk::desktop_lib
