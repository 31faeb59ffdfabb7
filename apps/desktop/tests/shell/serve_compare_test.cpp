// The comparison commands through the running program: each one sent over
// the loopback host's /invoke to `marrowlark --serve` on a data folder that
// holds the two small comparison crawls.
#include <gtest/gtest.h>

#include <string>

#include "support/marrowlark_process.h"
#include "support/temp_dir.h"
#include "views/compare_fixture.h"

namespace mlk {
namespace {

using Json = nlohmann::ordered_json;

// Checks that the comparison commands give the right values when called through the real program
// and not directly. The fixture database has to be complete and closed before the launch; after
// that each command is sent over HTTP and its answer parsed and compared with what the fixture's
// crawls hold. Crawl 1 is the base and crawl 2 the target throughout.
TEST(ServeCompareTest, EachComparisonCommandAnswersOverTheHost) {
  mlk::testing::TempDir home("mlk-serve-compare");
  {
    std::string settings;
    // The program keeps its data in this subfolder of the home it is given, so the fixture must be
    // written under the same name.
    auto db = desktop_lib::testing::write_compare_fixture(home.path() / "app.marrowlark.desktop", settings);
    ASSERT_TRUE(db);
  }  // closed before the program opens it
  mlk::testing::MarrowlarkProcess app(home.path());
  ASSERT_TRUE(app.ready()) << app.stderr_text();

  // With exceptions turned off, a body that is not JSON parses to a discarded value, which the
  // is_object checks then report. The checks in here are EXPECTs because a fatal ASSERT returns no
  // value and cannot stand in a lambda that returns one.
  auto answer = [&app](const std::string& command, const Json& args) {
    const auto a = app.invoke(command, args);
    EXPECT_EQ(a.status, 200) << command << ": " << a.body;
    EXPECT_EQ(a.content_type, "application/json") << command;
    return Json::parse(a.body, nullptr, false);
  };

  const Json summary = answer("compare_summary", {{"base", 1}, {"target", 2}});
  ASSERT_TRUE(summary.is_object()) << summary.dump();
  EXPECT_TRUE(summary.contains("summary") && summary.contains("issues") && summary.contains("config_changed"));
  EXPECT_EQ(summary["summary"]["added"], 5);
  EXPECT_EQ(summary["issues"][0]["rule"], "broken-internal-link");

  const Json page = answer("compare_page", {{"base", 1},
                                            {"target", 2},
                                            {"change", "changed"},
                                            {"field", "h1"},
                                            {"search", ""},
                                            {"offset", 0},
                                            {"limit", 200}});
  ASSERT_TRUE(page.is_object()) << page.dump();
  EXPECT_EQ(page["total"], 1);
  ASSERT_EQ(page["rows"].size(), 1u);
  EXPECT_EQ(page["rows"][0]["url"], "http://s.test/changed");
  // Both changed fields are listed although the call asked for h1: the filter picks the rows and
  // does not shorten their lists.
  EXPECT_EQ(page["rows"][0]["fields"], Json::parse(R"(["title","h1"])"));
  EXPECT_EQ(page["rows"][0]["after"]["h1"], "New h1");

  const Json issues = answer("compare_issue_rows", {{"base", 1},
                                                    {"target", 2},
                                                    {"rule", "missing-h1"},
                                                    {"change", "new"},
                                                    {"search", ""},
                                                    {"offset", 0},
                                                    {"limit", 50}});
  ASSERT_TRUE(issues.is_object()) << issues.dump();
  EXPECT_EQ(issues["total"], 2);
  // Fatal, because the next line indexes into the rows. Two matches fit within the limit of 50, so
  // the page holds as many rows as `total` counts.
  ASSERT_EQ(issues["rows"].size(), 2u);
  EXPECT_EQ(issues["rows"][0]["url"], "http://s.test/5");
}

}  // namespace
}  // namespace mlk
