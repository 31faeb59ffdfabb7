// The built program in its window mode (`marrowlark` with no arguments), on
// the test's private X server: start-up failures and their texts, and a second
// start that sets nothing up.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine/test_server.h"
#include "support/gui_test.h"
#include "support/marrowlark_process.h"
#include "support/temp_dir.h"

namespace mlk::testing {
namespace {

using nlohmann::json;

// Starts the built program without arguments on the test's X server and judges it by exit code,
// standard error and data folder. The failing starts each get a folder of their own. The other two
// tests keep a first instance alive while a second starts on the same folder, and the result
// depends on the first one's mode: a window is raised and the second exits with 0, while a
// `--serve` instance makes the second exit with 1 and keeps its crawl.
TEST(MarrowlarkWindowTest, StartUpFailuresSayWhatFailed) {
  ASSERT_TRUE(start_gui());
  TempDir home("mlk-window-fail");

  // The application database cannot be opened: the window was made, then
  // setup_app fails.
  const auto data = home.file("bad") / "app.marrowlark.desktop";
  // A directory with the database's name: SQLite cannot open it as a file, whatever rights the
  // test runs with.
  std::filesystem::create_directories(data / "app.sqlite");
  FinishedRun failed = run_marrowlark({}, home.file("bad"));
  EXPECT_EQ(failed.exit.code, 1);
  EXPECT_TRUE(failed.err.starts_with("Failed to setup app: ")) << failed.err;

  // No display at all.
  const std::string display = std::getenv("DISPLAY");
  // The child inherits this process's environment, so the variable is removed just for this run
  // and put back before the checks; later tests need the display.
  unsetenv("DISPLAY");
  FinishedRun headless = run_marrowlark({}, home.file("headless"));
  setenv("DISPLAY", display.c_str(), 1);
  EXPECT_EQ(headless.exit.code, 1);
  EXPECT_TRUE(headless.err.starts_with("error while running the application: cannot open a display")) << headless.err;
  // The display is tried before the database is opened, so this start leaves no database behind.
  EXPECT_FALSE(std::filesystem::exists(home.file("headless") / "app.marrowlark.desktop" / "app.sqlite"));
}

TEST(MarrowlarkWindowTest, ASecondStartRaisesTheFirstAndSetsNothingUp) {
  ASSERT_TRUE(start_gui());
  TempDir home("mlk-window-second");
  const auto data = home.path() / "app.marrowlark.desktop";
  // run_marrowlark would wait for an end that this instance does not reach by itself. The test
  // holds the pid from here and must end and reap it.
  const pid_t first = detail::spawn_marrowlark({}, home.path(), -1, home.file("first.stderr"));
  ASSERT_GT(first, 0);
  // Its raise socket exists once it holds the lock.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!std::filesystem::exists(data / "instance.sock") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // The loop also ends at the deadline, so the socket is checked once more.
  ASSERT_TRUE(std::filesystem::exists(data / "instance.sock")) << detail::read_file(home.file("first.stderr"));

  FinishedRun second = run_marrowlark({}, home.path());
  EXPECT_EQ(second.exit.code, 0);
  EXPECT_EQ(second.err, "Marrowlark is already running; its window was brought to the front\n");
  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child still runs and its pid once it has ended.
  EXPECT_EQ(waitpid(first, &status, WNOHANG), 0) << "the first instance ended";
  kill(first, SIGTERM);
  waitpid(first, &status, 0);
}

TEST(MarrowlarkWindowTest, ASecondStartLeavesALiveCrawlRunning) {
  ASSERT_TRUE(start_gui());
  TempDir home("mlk-window-crawl");
  TestServer site;
  site.server.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    site.wait_gate();  // the crawl stays live until the test lets it go
    res.set_content("<html><title>slow</title></html>", "text/html");
  });
  site.start();

  MarrowlarkProcess first(home.path());
  ASSERT_TRUE(first.ready()) << first.stderr_text();
  auto created = first.invoke("create_project", {{"startUrl", site.url("/")}});
  ASSERT_EQ(created.status, 200) << created.body;
  const auto project = json::parse(created.body)["id"].get<std::int64_t>();
  auto started = first.invoke("start_crawl", {{"projectId", project}});
  ASSERT_EQ(started.status, 200) << started.body;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Once the page is requested, its handler waits at the gate, so the crawl cannot finish before
  // open_gate and the second start meets a live one.
  while (site.hits("/") == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(site.hits("/"), 1);

  FinishedRun second = run_marrowlark({}, home.path());
  EXPECT_EQ(second.exit.code, 1);
  EXPECT_TRUE(second.err.starts_with("Failed to setup app: Marrowlark is already running")) << second.err;
  auto crawls = first.invoke("list_crawls", {{"projectId", project}});
  ASSERT_EQ(crawls.status, 200);
  EXPECT_EQ(json::parse(crawls.body)[0]["outcome"], "running");

  site.open_gate();
  std::string outcome;
  // Allows 60 seconds beyond the first deadline. On a timeout `outcome` still says "running",
  // which the check below reports.
  while (std::chrono::steady_clock::now() < deadline + std::chrono::seconds(60)) {
    outcome = json::parse(first.invoke("list_crawls", {{"projectId", project}}).body)[0]["outcome"];
    if (outcome != "running") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(outcome, "completed");
  EXPECT_EQ(first.stop().code, 0) << first.stderr_text();
}

}  // namespace
}  // namespace mlk::testing
