// The comparison commands through the router: each reaches its comparison
// with its arguments and answers its JSON; failures are answered as text.
#include "core/compare_commands.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/command_host.h"
#include "views/compare_fixture.h"
#include "views/comparison.h"

namespace mlk::desktop_lib {
namespace {

using testing::compare_fixture;

// Drives the commands over the shared compare_fixture state, the same object the expected answers
// are computed from, so the two sides cannot differ in their data.
class CompareCommands : public testing::CommandHost {
 protected:
  void SetUp() override { manage(compare_fixture().state); }
};

// Expected answers come from calling the comparison functions directly, so this checks argument
// passing and the JSON form, not whether a comparison is right.
TEST_F(CompareCommands, EachCommandAnswersItsComparison) {
  AppState& state = *compare_fixture().state;
  struct Case {
    const char* command;
    std::string args;
    std::string answer;
    // A case that leaves this out expects success; the refusals set it to false and give the
    // message as plain text.
    bool ok = true;
  };
  // The compare_page cases send "field" as null, leave it out, and name a column; the first two
  // must both arrive as nullopt.
  const std::vector<Case> cases = {
      {"compare_summary", R"({"base":1,"target":2})", dump(compare_summary(state, 1, 2))},
      {"compare_page",
       R"({"base":1,"target":2,"change":"added","field":null,"search":"P","offset":1,"limit":1})",
       dump(compare_page(state, 1, 2, {"added", std::nullopt, "P"}, 1, 1))},
      {"compare_page", R"({"base":1,"target":2,"change":"all","search":"","offset":0,"limit":5})",
       dump(compare_page(state, 1, 2, {"all", std::nullopt, ""}, 0, 5))},
      {"compare_page",
       R"({"base":1,"target":2,"change":"all","field":"title","search":"","offset":0,"limit":5})",
       dump(compare_page(state, 1, 2, {"all", "title", ""}, 0, 5))},
      {"compare_issue_rows",
       R"({"base":1,"target":2,"rule":"missing-h1","change":"new","search":"","offset":0,"limit":50})",
       dump(compare_issue_rows(state, 1, 2, "missing-h1", "new", "", 0, 50))},
      {"compare_issue_rows",
       R"({"base":1,"target":2,"rule":"missing-h1","change":"same","search":"","offset":0,"limit":50})",
       std::string(kIssueChangeMessage), false},
      {"compare_summary", R"({"base":2,"target":2})", std::string(kSameCrawlMessage), false},
  };
  for (const Case& c : cases) {
    const CommandAnswer a = call(c.command, c.args);
    EXPECT_EQ(a.ok, c.ok) << c.command << ": " << a.body;
    EXPECT_EQ(a.body, c.answer) << c.command << " " << c.args;
    // dump gives an empty text for a failed result, and an empty object or array is two
    // characters, so more than 2 rules out two empty sides agreeing.
    EXPECT_GT(a.body.size(), 2u) << c.command;
  }
}

}  // namespace
}  // namespace mlk::desktop_lib
