// The running-crawls map and the event emitter of the application state.
#include "state/app_state.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace mlk::desktop_lib {
namespace {

// Ending a run must match the control object as well as the id, otherwise a replaced task
// finishing late would remove its successor's entry.
TEST(AppStateRunning, ALaterLaunchKeepsItsEntry) {
  testing::TempDir tmp("mlk-app-state");
  auto db = open_app_db(tmp.path());
  ASSERT_TRUE(db);
  AppState state(tmp.path(), std::move(db).value(), platform::InstanceLock());
  // Both controls are built from the same argument, so only pointer identity tells them apart.
  auto first = std::make_shared<CrawlControl>(kControlRun);
  auto second = std::make_shared<CrawlControl>(kControlRun);
  state.set_running(7, first);
  state.set_running(7, second);  // replaces
  EXPECT_EQ(state.running(7), second);
  state.end_running(7, first);  // the replaced task ends: the new entry stays
  EXPECT_EQ(state.running(7), second);
  state.end_running(7, second);
  // An id without an entry yields null.
  EXPECT_EQ(state.running(7), nullptr);
}

TEST(AppHandleEvents, EveryListenerGetsEveryEvent) {
  AppHandle app;
  std::vector<std::string> got;
  const auto a = app.listen([&](std::string_view name, const std::string& payload) {
    got.push_back("a:" + std::string(name) + ":" + payload);
  });
  // Registered between the two recording listeners: the later "c:" entries show that a throw
  // neither escapes emit nor stops delivery.
  app.listen([](std::string_view, const std::string&) { throw std::runtime_error("gone"); });
  app.listen([&](std::string_view name, const std::string&) { got.push_back("c:" + std::string(name)); });
  app.emit("crawl-progress", "{}");
  app.unlisten(a);
  app.emit("crawl-finished", "1");
  // Order matters too: a precedes c for the first event, and after unlisten(a) the second adds
  // only c's entry.
  EXPECT_EQ(got, (std::vector<std::string>{"a:crawl-progress:{}", "c:crawl-progress", "c:crawl-finished"}));
}

}  // namespace
}  // namespace mlk::desktop_lib
