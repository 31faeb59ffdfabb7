// The crawl-view commands through the router: each reaches its view with its
// arguments, answers its JSON, and a running or missing crawl is answered
// with the view's text.
#include "core/view_commands.h"

#include <gtest/gtest.h>

#include <string>

#include "core/command_host.h"
#include "views/crawl_fixture.h"
#include "views/crawl_views.h"
#include "views/resource_grid.h"

namespace mlk::desktop_lib {
namespace {

using testing::fixture_crawl;

// Sends the crawl-view commands through a router that works on the fixture crawl's state, and
// compares the answers with direct calls of the view functions or with fixed texts. Both ways read
// the same state, so a difference points to how a command passes its arguments or writes its JSON.
// The second test marks the crawl as running and has to clear that mark again, since the state is
// shared.
class ViewCommands : public testing::CommandHost {
 protected:
  void SetUp() override { manage(fixture_crawl().state); }
};

TEST_F(ViewCommands, EachCommandAnswersItsView) {
  const auto& f = fixture_crawl();
  const AppState& state = *f.state;
  const std::string home = f.url("/");
  // Filled by position and equal to the crawl_resources arguments below. Offset 1 and limit 3
  // differ, so swapping them could be noticed.
  ResourcesQuery grid{"all", "html", {"sku"}, "a", "title", true, 1, 3};
  struct Case {
    const char* command;
    std::string args;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"crawl_overview", R"({"crawlId":1})", dump(crawl_overview(state, 1))},
      {"crawl_issues", R"({"crawlId":1})", dump(crawl_issues(state, 1))},
      {"crawl_issue_rows", R"({"crawlId":1,"rule":"missing-h1","offset":1,"limit":2})",
       dump(crawl_issue_rows(state, 1, "missing-h1", 1, 2))},
      {"crawl_resources",
       R"({"crawlId":1,"view":"all","kind":"html","extract":["sku"],"search":"a","sort":"title","desc":true,)"
       R"("offset":1,"limit":3})",
       dump(crawl_resources(state, 1, grid))},
      {"crawl_resource_kinds", R"({"crawlId":1,"view":"all"})", dump(crawl_resource_kinds(state, 1, "all"))},
      {"crawl_resource_detail", R"({"crawlId":1,"url":")" + home + "\"}", dump(crawl_resource_detail(state, 1, home))},
      {"crawl_extractors", R"({"crawlId":1})", R"(["Price","sku"])"},
      {"crawl_schema", R"({"crawlId":1})", dump(crawl_schema(state, 1))},
  };
  for (const Case& c : cases) {
    const CommandAnswer a = call(c.command, c.args);
    EXPECT_TRUE(a.ok) << c.command << ": " << a.body;
    EXPECT_EQ(a.body, c.answer) << c.command;
    // Two equal but empty answers would prove little; more than two characters rules out [] and
    // {}.
    EXPECT_GT(a.body.size(), 2u) << c.command;
  }
}

TEST_F(ViewCommands, RunningAndMissingCrawlsAnswerTheirTexts) {
  const auto& f = fixture_crawl();
  // Only the arguments after crawlId, without outer braces; "{}" means there are none.
  // crawl_extractors is left out because it answers differently in both situations.
  const std::vector<std::pair<const char*, std::string>> commands = {
      {"crawl_overview", "{}"},
      {"crawl_issues", "{}"},
      {"crawl_issue_rows", R"("rule":"x","offset":0,"limit":1)"},
      {"crawl_resources",
       R"("view":"","kind":"","extract":[],"search":"","sort":"","desc":false,"offset":0,"limit":1)"},
      {"crawl_resource_kinds", R"("view":"")"},
      {"crawl_resource_detail", R"("url":"")"},
      {"crawl_schema", "{}"},
  };
  // For id 77, "{}" gives {"crawlId":77}, while the fragment "view":"" gives
  // {"crawlId":77,"view":""}.
  auto args = [](std::int64_t id, const std::string& rest) {
    std::string a = "{\"crawlId\":" + std::to_string(id);
    if (rest != "{}") a += "," + rest;
    return a + "}";
  };
  auto control = std::make_shared<CrawlControl>(kControlRun);
  // No crawl is really started; registering a control is enough for the views to refuse. The same
  // pointer is needed to end it below.
  f.state->set_running(f.crawl_id, control);
  for (const auto& [command, rest] : commands) {
    const CommandAnswer running = call(command, args(f.crawl_id, rest));
    EXPECT_FALSE(running.ok) << command;
    EXPECT_EQ(running.body, kCrawlRunningMessage) << command;
  }
  // The names come from the application database, running or not.
  EXPECT_EQ(call("crawl_extractors", args(f.crawl_id, "{}")).body, R"(["Price","sku"])");
  f.state->end_running(f.crawl_id, control);
  for (const auto& [command, rest] : commands) {
    const CommandAnswer missing = call(command, args(77, rest));
    EXPECT_FALSE(missing.ok) << command;
    EXPECT_EQ(missing.body, kCrawlDataNotFoundMessage) << command;
  }
  // This command looks for a row in the application database, so an unknown id gives the
  // database's text and not the one about crawl data.
  const CommandAnswer no_row = call("crawl_extractors", args(77, "{}"));
  EXPECT_FALSE(no_row.ok);
  EXPECT_EQ(no_row.body, "Query returned no rows");
}

}  // namespace
}  // namespace mlk::desktop_lib
