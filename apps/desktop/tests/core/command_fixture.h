// A real application state on a fresh data folder with every built command
// registered on a real Router, for tests that drive commands as the front end
// does: call() sends the arguments as JSON text and waits for the answer.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/commands.h"
#include "core/router.h"
#include "state/app_state.h"
#include "support/temp_dir.h"

namespace mlk::desktop_lib {

class CommandFixture : public ::testing::Test {
 protected:
  CommandFixture() {
    auto db = open_app_db(dir_.path());
    if (!db) throw std::runtime_error(db.error().to_string());
    state_ = std::make_shared<AppState>(dir_.path(), std::move(db).value(), platform::InstanceLock());
    app_.manage(state_);
    register_commands(router_);
  }

  AppState& state() { return *state_; }
  const std::filesystem::path& data_dir() const { return dir_.path(); }

  // Sends the call and waits for its answer.
  CommandAnswer call(const std::string& command, std::string_view args) {
    auto parsed = read_json(args);
    if (!parsed) return CommandAnswer{false, "<bad test arguments: " + parsed.error().to_string() + ">"};
    std::promise<CommandAnswer> answered;
    auto future = answered.get_future();
    const bool handled = router_.invoke_handler(CommandCall{
        command, std::move(parsed).value(), [&answered](CommandAnswer a) { answered.set_value(std::move(a)); }});
    if (!handled) return CommandAnswer{false, "<declined>"};
    return future.get();
  }

  // The answer of a call that must succeed, parsed (null after a failure).
  Json call_ok(const std::string& command, std::string_view args) {
    CommandAnswer a = call(command, args);
    EXPECT_TRUE(a.ok) << command << " " << args << ": " << a.body;
    if (!a.ok) return Json();
    return Json::parse(a.body);
  }

  // Runs SQL on the application database (between calls only).
  void sql(const std::string& text) {
    Status st = state_->db()->execute(text);
    ASSERT_TRUE(st) << text << ": " << st.error().to_string();
  }

  // The first column of the first row as text ("NULL", "<none>" without a
  // row, "<error: ...>").
  std::string scalar(const std::string& text) {
    auto db = state_->db();
    auto q = db->prepare(text);
    if (!q) return "<error: " + q.error().message() + ">";
    auto row = q->step();
    if (!row) return "<error: " + row.error().message() + ">";
    if (!*row) return "<none>";
    if (q->is_null(0)) return "NULL";
    if (auto i = q->get_int64(0)) return std::to_string(*i);
    if (auto t = q->get_text(0)) return *t;
    return std::to_string(*q->get_double(0));
  }

  static std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
  }

 private:
  mlk::testing::TempDir dir_{"mlk-commands"};
  std::shared_ptr<AppState> state_;
  AppHandle app_;

 protected:
  Router router_{app_};
};

}  // namespace mlk::desktop_lib
