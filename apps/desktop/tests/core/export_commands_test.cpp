// The export commands through the router: their checks in order, the
// findings read from the application database, and the sitemap's start URL
// taken from the crawl's own settings.
#include "core/export_commands.h"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>
#include <string>

#include "core/commands.h"
#include "views/crawl_fixture.h"
#include "views/export.h"

namespace mlk::desktop_lib {
namespace {

namespace fs = std::filesystem;
using testing::fixture_crawl;

class ExportCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app_.manage(fixture_crawl().state);
    register_commands(router_);
  }

  CommandAnswer call(const std::string& name, const Json& args) {
    auto parsed = read_json(args.dump());
    EXPECT_TRUE(parsed);
    std::promise<CommandAnswer> answered;
    auto future = answered.get_future();
    EXPECT_TRUE(router_.invoke_handler(CommandCall{
        name, std::move(parsed).value(), [&answered](CommandAnswer a) { answered.set_value(std::move(a)); }}));
    return future.get();
  }

  AppHandle app_;
  Router router_{app_};
  mlk::testing::TempDir dir_{"mlk-export-cmd"};
};

TEST_F(ExportCommands, CrawlExportChecksInOrderThenWrites) {
  const auto& f = fixture_crawl();
  const std::string out = dir_.file("urls.csv").string();
  auto control = std::make_shared<CrawlControl>(kControlRun);
  f.state->set_running(f.crawl_id, control);
  CommandAnswer running = call("export_crawl", {{"crawlId", 1}, {"dataset", "nope"}, {"format", "CSV"}, {"path", out}});
  EXPECT_EQ(running.body, kCrawlRunningMessage);
  CommandAnswer sitemap_running = call("generate_sitemap", {{"crawlId", 1}, {"path", out}});
  EXPECT_EQ(sitemap_running.body, kCrawlRunningMessage);
  f.state->end_running(f.crawl_id, control);

  EXPECT_EQ(call("export_crawl", {{"crawlId", 1}, {"dataset", "nope"}, {"format", "CSV"}, {"path", out}}).body,
            "unknown export format: CSV");
  EXPECT_EQ(call("export_crawl", {{"crawlId", 1}, {"dataset", "Issues"}, {"format", "csv"}, {"path", out}}).body,
            "unknown dataset: Issues");
  EXPECT_FALSE(fs::exists(out));
  CommandAnswer ok = call("export_crawl", {{"crawlId", 1}, {"dataset", "urls"}, {"format", "csv"}, {"path", out}});
  ASSERT_TRUE(ok.ok) << ok.body;
  EXPECT_EQ(ok.body, f.rows("SELECT count(*) FROM resources WHERE internal")[0][0]);
  EXPECT_TRUE(fs::exists(out));
}

TEST_F(ExportCommands, FindingsOfOneProjectAndTheSitemapOfTheCrawl) {
  const auto& f = fixture_crawl();
  {
    auto db = f.state->db();
    ASSERT_TRUE(db->execute(
        "INSERT INTO projects (id, name, start_url, config_json, created_at) VALUES (2, 'other', 'http://o/', '{}', 0);"
        "DELETE FROM findings;"
        "INSERT INTO findings (project_id, rule, url, element, severity, status, first_seen_crawl, last_seen_crawl, "
        "status_crawl, status_changed_at, note, importance, priority) VALUES "
        "(1, 'missing-h1', 'http://x/a', '', 'warning', 'fixed', 1, 1, 1, 0, NULL, 0.5, 12), "
        "(1, 'missing-title', 'http://x/b', '', 'warning', 'open', 1, 1, 1, 0, 'n', 1, 80.06), "
        "(2, 'missing-h1', 'http://o/a', '', 'warning', 'open', 1, 1, 1, 0, NULL, 1, 1)"));
  }
  const fs::path out = dir_.file("findings.csv");
  EXPECT_EQ(call("export_findings", {{"projectId", 1}, {"format", "pdf"}, {"path", out.string()}}).body,
            "unknown export format: pdf");
  CommandAnswer ok = call("export_findings", {{"projectId", 1}, {"format", "csv"}, {"path", out.string()}});
  ASSERT_TRUE(ok.ok) << ok.body;
  EXPECT_EQ(ok.body, "2");
  std::stringstream text;
  text << std::ifstream(out).rdbuf();
  EXPECT_EQ(text.str().substr(0, text.str().find('\n', text.str().find('\n') + 1)),
            "priority,severity,rule,rule_id,status,url,element,importance,path_pattern,first_seen_crawl,"
            "last_seen_crawl,note\n80.1,warning,Missing title,missing-title,open,http://x/b,\"\",100.0,/,1,1,n");
  CommandAnswer none = call("export_findings", {{"projectId", 99}, {"format", "xlsx"}, {"path", out.string()}});
  EXPECT_EQ(none.body, "0");

  const fs::path map = dir_.file("sitemap.xml");
  CommandAnswer sitemap = call("generate_sitemap", {{"crawlId", 1}, {"path", map.string()}});
  ASSERT_TRUE(sitemap.ok) << sitemap.body;
  const std::string pages = f.rows(
      "SELECT count(*) FROM resources WHERE internal AND outcome = 'fetched' AND status = 200 AND content_type LIKE "
      "'text/html%' AND indexable AND url LIKE 'http://127.0.0.1:%'")[0][0];
  EXPECT_EQ(sitemap.body, "[" + pages + ",1]");
  EXPECT_EQ(call("generate_sitemap", {{"crawlId", 42}, {"path", map.string()}}).body, kNoRowsMessage);
}

}  // namespace
}  // namespace mlk::desktop_lib
