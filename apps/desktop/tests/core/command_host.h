// A router with every command registered over one application state, for
// tests that send commands as the shell does: call(name, JSON arguments)
// gives the answer; dump(result) is the JSON text the router answers for a
// successful result.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>

#include "core/commands.h"
#include "core/router.h"

namespace mlk::desktop_lib::testing {

class CommandHost : public ::testing::Test {
 protected:
  void manage(std::shared_ptr<AppState> state) {
    app_.manage(std::move(state));
    register_commands(router_);
  }

  CommandAnswer call(const std::string& name, const std::string& args) {
    auto parsed = read_json(args);
    EXPECT_TRUE(parsed) << args;
    std::promise<CommandAnswer> answered;
    auto future = answered.get_future();
    EXPECT_TRUE(router_.invoke_handler(CommandCall{
        name, std::move(parsed).value(), [&answered](CommandAnswer a) { answered.set_value(std::move(a)); }}));
    return future.get();
  }

  static std::string dump(const Result<Json>& r) {
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? r->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "";
  }

  AppHandle app_;
  Router router_{app_};
};

}  // namespace mlk::desktop_lib::testing
