// The command router over its real table with recording handlers: names,
// argument reading and its texts, the state check, answers, and the threads
// commands run on.
#include "core/router.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace mlk::desktop_lib {
namespace {

// Drives a Router as a caller would: argument text is parsed, handed to invoke_handler under a
// command name, and the answer arrives through a callback that a promise turns into a return
// value. The fixture registers a state and gives every command but one a handler that echoes its
// arguments, so a test sees both that a handler ran and what it read. Single handlers are then
// replaced to force errors, bad bytes, exceptions or blocking. Handlers run on other threads than
// the test's, so what they write is read once the answer has arrived.
JsonValue json(std::string_view text) {
  auto v = read_json(text);
  EXPECT_TRUE(v) << text;
  // Text that does not parse fails the test but does not stop it; the default value keeps a failed
  // result from being moved out of.
  return v ? std::move(v).value() : JsonValue();
}

// Calls and waits for the answer.
CommandAnswer call(Router& router, const std::string& name, std::string_view args) {
  std::promise<CommandAnswer> answered;
  auto future = answered.get_future();
  const bool handled = router.invoke_handler(
      CommandCall{name, json(args), [&answered](CommandAnswer a) { answered.set_value(std::move(a)); }});
  // When the name is declined no answer will come, so waiting on the future would hang. The marker
  // text lets tests tell a declined name from a command that answered with an error.
  if (!handled) return CommandAnswer{false, "<declined>"};
  // There is no time limit here: a command that never answers hangs the test instead of failing
  // it.
  return future.get();
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_app_db(dir_.path());
    ASSERT_TRUE(db);
    // The state is built directly instead of through setup_app, with a default-constructed
    // InstanceLock, because these tests need only a folder and a database.
    app_.manage(std::make_shared<AppState>(dir_.path(), std::move(db).value(), platform::InstanceLock()));
    // Every command records that it ran and answers its arguments back.
    for (const CommandSpec& c : command_table()) {
      // A new Router already answers rule_doc without set_handler, as the test without a state
      // shows, so no echo is put over it.
      if (c.name == "rule_doc") continue;
      router_.set_handler(c.name, [this, name = std::string(c.name)](CommandContext& ctx) -> Result<Json> {
        // Recorded before any argument is read, so an empty ran_ means the handler was never
        // entered.
        ran_.push_back(name);
        Json j = Json::object();
        // The echo follows the table's argument order, not the caller's. The exact text compared
        // at the end of the argument test depends on that.
        for (const ArgSpec& a : find_command(name)->args) {
          // There is no default case: a kind added to ArgKind needs a case here, or its arguments
          // go missing from the echo.
          switch (a.kind) {
            case ArgKind::integer:
              j[std::string(a.key)] = ctx.args.integer(a.key);
              break;
            case ArgKind::count:
              j[std::string(a.key)] = ctx.args.count(a.key);
              break;
            case ArgKind::boolean:
              j[std::string(a.key)] = ctx.args.boolean(a.key);
              break;
            case ArgKind::text:
              j[std::string(a.key)] = ctx.args.text(a.key);
              break;
            case ArgKind::optional_text: {
              const auto& t = ctx.args.optional_text(a.key);
              // A left-out argument and an explicit null both end up as JSON null, so the echo
              // cannot tell them apart.
              j[std::string(a.key)] = t ? Json(*t) : Json(nullptr);
              break;
            }
            case ArgKind::texts:
              j[std::string(a.key)] = ctx.args.texts(a.key);
              break;
            case ArgKind::integers:
              j[std::string(a.key)] = ctx.args.integers(a.key);
              break;
            case ArgKind::settings:
              // Only the start URL is echoed, which is enough to show that the object was read
              // into settings.
              j[std::string(a.key)] = ctx.args.settings(a.key).start_url.href();
              break;
          }
        }
        return j;
      });
    }
  }

  // Members are destroyed in reverse order, so the router goes before the handle it was built on,
  // and the folder goes last, after the handle has let go of the state and its database.
  testing::TempDir dir_{"mlk-router"};
  AppHandle app_;
  Router router_{app_};
  std::vector<std::string> ran_;  // written on the command thread, read after answers
};

TEST_F(RouterTest, TheTableHasTheThirtyTwoCommands) {
  ASSERT_EQ(command_table().size(), 32u);
  std::size_t tasks = 0;
  // The comparison adds 0 or 1, so this counts the commands that run as tasks. Both totals are
  // fixed by hand: adding a command or changing where one runs has to be matched here.
  for (const CommandSpec& c : command_table()) tasks += c.runs == RunsOn::task;
  EXPECT_EQ(tasks, 5u);
  EXPECT_FALSE(find_command("rule_doc")->takes_state);
}

TEST_F(RouterTest, OnlyExactNamesAreCommands) {
  // A trailing space, a capital, another naming style, nothing at all and a cut-off name: the
  // lookup neither trims, folds case nor accepts a prefix.
  for (const char* name : {"list_projects ", "List_projects", "listProjects", "", "list_project"}) {
    EXPECT_EQ(call(router_, name, "{}").body, "<declined>") << name;
  }
  EXPECT_TRUE(call(router_, "list_projects", "{}").ok);
}

TEST_F(RouterTest, ArgumentsAreReadStrictlyBeforeTheHandlerRuns) {
  const std::string big = "9223372036854775808";  // 2^63
  struct Case {
    const char* command;
    std::string args;
    std::string error;  // "" when the call passes
  };
  const std::string config_without_start =
      R"({"projectId":1,"name":"n","keepCrawls":1,"config":{"scope":"domain"}})";
  // An integer is judged by how it is written, not by its value, so 3.0 and 1e0 are refused.
  // Counts run from 0 to 4294967295: -1 and 4294967296 fail, while 4294967295 passes further down.
  const std::vector<Case> cases = {
      {"delete_project", R"({"projectId":3.0})", "command delete_project: argument projectId must be a 64-bit integer"},
      {"delete_project", R"({"projectId":"3"})", "command delete_project: argument projectId must be a 64-bit integer"},
      {"delete_project", R"({"projectId":)" + big + "}",
       "command delete_project: argument projectId must be a 64-bit integer"},
      {"delete_project", R"({"projectId":1e0})", "command delete_project: argument projectId must be a 64-bit integer"},
      {"stop_crawl", R"({"CrawlId":1})", "command stop_crawl: missing argument crawlId"},
      {"list_findings", R"({"projectId":1,"filter":"","offset":-1,"limit":1})",
       "command list_findings: argument offset must be a 32-bit unsigned integer"},
      {"list_findings", R"({"projectId":1,"filter":"","offset":4294967296,"limit":1})",
       "command list_findings: argument offset must be a 32-bit unsigned integer"},
      {"resume_crawl", R"({"crawlId":1})", "command resume_crawl: missing argument finish"},
      {"resume_crawl", R"({"crawlId":1,"finish":1})", "command resume_crawl: argument finish must be true or false"},
      {"set_finding_status", R"({"projectId":1,"ids":[1,"2"],"status":"open"})",
       "command set_finding_status: argument ids must be an array of 64-bit integers"},
      {"crawl_resources",
       R"({"crawlId":1,"view":"all","kind":"","extract":["a",1],"search":"","sort":"url","desc":false,"offset":0,"limit":1})",
       "command crawl_resources: argument extract must be an array of strings"},
      {"create_project", R"({"startUrl":null})", "command create_project: argument startUrl must be a string"},
      {"list_findings", R"({"projectId":1,"rule":5,"filter":"","offset":0,"limit":1})",
       "command list_findings: argument rule must be a string or null"},
      {"update_project", config_without_start,
       "command update_project: argument config must be crawl settings: missing field `start_url`"},
      // The first bad argument in table order is named.
      {"set_crawl_pinned", R"({"pinned":"yes","projectId":"1"})",
       "command set_crawl_pinned: argument projectId must be a 64-bit integer"},
      // Passing: boundaries, extra keys, an absent or null optional text.
      {"delete_project", R"({"projectId":-9223372036854775808,"extra":[1,2]})", ""},
      {"delete_project", R"({"projectId":9223372036854775807})", ""},
      {"list_findings", R"({"projectId":1,"rule":null,"filter":"","offset":4294967295,"limit":0})", ""},
      {"list_findings", R"({"projectId":1,"filter":"","offset":0,"limit":0})", ""},
      {"set_finding_status", R"({"projectId":1,"ids":[],"status":""})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " " + c.args);
    // No command is pending here, because call waits for the answer, so the list can be cleared
    // and its size counts this case alone.
    ran_.clear();
    CommandAnswer a = call(router_, c.command, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(a.ok) << a.body;
      EXPECT_EQ(ran_.size(), 1u);
    } else {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.body, c.error);
      // The error text alone could also come from a handler; the empty list shows that the check
      // stopped the call first.
      EXPECT_TRUE(ran_.empty());
    }
  }
  EXPECT_EQ(call(router_, "list_findings", R"({"projectId":1,"filter":"x","offset":2,"limit":3})").body,
            R"({"projectId":1,"rule":null,"filter":"x","offset":2,"limit":3})");
}

TEST_F(RouterTest, AnswersAreJsonOrTheErrorsOutermostMessage) {
  // Setting a handler again replaces the fixture's echo for that name.
  router_.set_handler("list_projects", [](CommandContext&) -> Result<Json> {
    return Error("inner").context("outer message");
  });
  router_.set_handler("storage_usage", [](CommandContext&) -> Result<Json> { return Json("bad \xff byte"); });
  // An exception must not escape the command's thread; its what() text becomes the answer's body.
  router_.set_handler("chromium_status", [](CommandContext&) -> Result<Json> { throw std::runtime_error("boom"); });
  EXPECT_EQ(call(router_, "list_projects", "{}").body, "outer message");
  CommandAnswer replaced = call(router_, "storage_usage", "{}");
  EXPECT_TRUE(replaced.ok);
  // The byte 0xff is never valid in UTF-8. It is replaced by U+FFFD, which is the three bytes ef
  // bf bd, and the answer still counts as a success.
  EXPECT_EQ(replaced.body, "\"bad \xef\xbf\xbd byte\"");
  EXPECT_EQ(call(router_, "chromium_status", "{}").body, "boom");
  // Non-object arguments read as no arguments.
  EXPECT_EQ(call(router_, "delete_project", "[1]").body, "command delete_project: missing argument projectId");
}

TEST(RouterNoState, OnlyRuleDocAnswersWithoutTheState) {
  AppHandle app;
  Router router(app);
  EXPECT_EQ(call(router, "list_projects", "{}").body, "command list_projects: the application state is not registered");
  // The sql and crawlId arguments are missing too, yet the text is about the state: the state is
  // checked before the arguments.
  EXPECT_EQ(call(router, "run_sql", "{}").body, "command run_sql: the application state is not registered");
  CommandAnswer doc = call(router, "rule_doc", R"({"id":"missing-title"})");
  ASSERT_TRUE(doc.ok);
  // ordered_json keeps the keys as they were written; the plain json type would sort them and the
  // comparison of key order below would mean nothing.
  auto parsed = nlohmann::ordered_json::parse(doc.body);
  EXPECT_EQ(parsed["id"], "missing-title");
  std::vector<std::string> keys;
  for (const auto& [k, v] : parsed.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "title", "severity", "category", "summary", "sections"}));
  EXPECT_TRUE(parsed["sections"].is_array() && !parsed["sections"].empty());
  EXPECT_EQ(call(router, "rule_doc", R"({"id":"no-such-rule"})").body, "null");
  EXPECT_EQ(call(router, "crawl_overview", R"({"crawlId":1})").body,
            "command crawl_overview: the application state is not registered");
}

TEST_F(RouterTest, UnsetHandlersSaySo) {
  AppHandle app;
  // Sharing the fixture's state gets the call past the state check, so the missing handler is what
  // it meets.
  app.manage(app_.state());
  Router bare(app);
  EXPECT_EQ(call(bare, "list_projects", "{}").body, "command list_projects is not implemented");
}

// Quick commands run one at a time in arrival order on one thread, never on
// the caller's; a task command runs beside them.
TEST_F(RouterTest, MainCommandsQueueAndTasksRunBeside) {
  // Counts the quick handlers between their entry and exit. A handler that finds it above zero on
  // entry has caught another one still running.
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<bool> latch_open{false};
  // Counts quick handlers that run once the task may finish. It has to stay 0, which shows that
  // all 400 were done while the task was still held.
  std::atomic<int> after_latch{0};
  std::promise<void> latch;
  std::shared_future<void> latch_future = latch.get_future().share();
  const auto caller = std::this_thread::get_id();
  std::atomic<bool> on_caller{false};
  router_.set_handler("rule_doc", [&](CommandContext& ctx) -> Result<Json> {
    if (inside.fetch_add(1) != 0) overlapped = true;
    if (std::this_thread::get_id() == caller) on_caller = true;
    if (latch_open) ++after_latch;
    // Gives other threads a chance to step in between entry and exit, so that an overlap would be
    // more likely to show.
    std::this_thread::yield();
    inside.fetch_sub(1);
    return Json(ctx.args.text("id"));
  });
  router_.set_handler("run_sql", [&](CommandContext&) -> Result<Json> {
    // Holds the task until every quick command has answered. If tasks shared the quick commands'
    // thread, those answers would never come and the polling loop below would not end.
    latch_future.wait();
    return Json("task");
  });
  std::promise<CommandAnswer> task_answer;
  ASSERT_TRUE(router_.invoke_handler(CommandCall{"run_sql", json(R"({"crawlId":1,"sql":"x"})"),
                                                 [&](CommandAnswer a) { task_answer.set_value(std::move(a)); }}));

  constexpr int kThreads = 8;
  constexpr int kCalls = 50;
  // Guards the map, since operator[] may insert; the atomic counter beside it can be polled
  // without the lock.
  std::mutex mu;
  std::map<int, std::vector<std::string>> answers;  // per thread, in answer order
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string id = std::to_string(t) + ":" + std::to_string(i);
        // The thread number is captured by value because the loop variable moves on while
        // callbacks are still to come.
        router_.invoke_handler(CommandCall{"rule_doc", json(R"({"id":")" + id + R"("})"), [&, t](CommandAnswer a) {
                                             std::lock_guard lock(mu);
                                             answers[t].push_back(a.body);
                                             ++answered;
                                           }});
      }
    });
  }
  // Joining only shows that all calls were handed over, not that they were answered, hence the
  // polling that follows.
  for (auto& th : threads) th.join();
  while (answered < kThreads * kCalls) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  latch_open = true;
  latch.set_value();
  EXPECT_EQ(task_answer.get_future().get().body, "\"task\"");
  EXPECT_FALSE(overlapped);
  EXPECT_FALSE(on_caller);
  EXPECT_EQ(after_latch, 0);
  for (int t = 0; t < kThreads; ++t) {
    ASSERT_EQ(answers[t].size(), static_cast<std::size_t>(kCalls));
    for (int i = 0; i < kCalls; ++i) {
      // Order is checked within each calling thread only: the ninth answer of thread 3 must be
      // "3:8" in JSON quotes. Nothing is expected between threads, whose calls may interleave
      // freely.
      EXPECT_EQ(answers[t][i], "\"" + std::to_string(t) + ":" + std::to_string(i) + "\"");
    }
  }
}

// The answered gate opens after the answer was handed over.
TEST_F(RouterTest, TheAnsweredGateOpensAfterTheAnswer) {
  std::shared_ptr<Gate> gate;
  router_.set_handler("start_crawl", [&](CommandContext& ctx) -> Result<Json> {
    // Keeps a share of the gate beyond the handler, for the callback and the final wait to use.
    gate = ctx.answered;
    EXPECT_FALSE(gate->is_open());
    return Json(7);
  });
  // Starts as true, so the check below passes only if the callback really found the gate closed.
  std::atomic<bool> open_when_answered{true};
  std::promise<void> done;
  router_.invoke_handler(CommandCall{"start_crawl", json(R"({"projectId":1})"), [&](CommandAnswer) {
                                       open_when_answered = gate->is_open();
                                       done.set_value();
                                     }});
  done.get_future().wait();
  EXPECT_FALSE(open_when_answered);
  gate->wait();  // returns: opened right after the answer
}

}  // namespace
}  // namespace mlk::desktop_lib
