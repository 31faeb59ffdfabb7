// Crawls of an unchanged site agree: a project's findings and the comparison
// of its crawls move only when the site does, however the fetches of each
// crawl were timed and whether a crawl was paused and resumed.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "core/crawl_fixture.h"
#include "support/agreement_site.h"

namespace mlk::desktop_lib::crawl_test {
namespace {

class CrawlAgreement : public CrawlFixture {
 protected:
  std::string u(const std::string& path) const { return server_.url(path); }

  // The comparison's rows of `rule` that changed (`change`: new or fixed)
  // from crawl `base` to crawl `target`.
  std::string changed(std::int64_t base, std::int64_t target, const std::string& rule, const std::string& change) {
    LogEntry a = call("compare_issue_rows", "{\"base\":" + std::to_string(base) + ",\"target\":" +
                                                std::to_string(target) + ",\"rule\":\"" + rule + "\",\"change\":\"" +
                                                change + "\",\"search\":\"\",\"offset\":0,\"limit\":50}");
    EXPECT_TRUE(a.ok) << a.body;
    return a.body;
  }
};

// A whole crawl, one paused and resumed, and another whole crawl of the same
// site: the second and third leave every finding of the first open, and find
// none it did not (response times aside: the site varies them on purpose).
TEST_F(CrawlAgreement, FindingsMoveOnlyWhenTheSiteMoves) {
  mlk::testing::AgreementSite site(server_);
  site.stall_until = 12;
  server_.start();
  const std::int64_t p = add_project(
      R"({"start_url":")" + u("/d/0") +
      R"(","scope":"subdomain","max_urls":1000,"max_depth":20,"concurrency":16,"max_rps":100,)"
      R"("user_agent":"test","robots_agent":"test","respect_robots":false,"check_external":false,)"
      R"("timeout_secs":10,"max_body_bytes":1000000,"use_sitemaps":true})");

  const std::int64_t first = crawl_to_end(p);

  clear_log();
  const std::int64_t second = start(p);
  ASSERT_TRUE(wait_hit("/c/5"));
  EXPECT_TRUE(call("pause_crawl", "{\"crawlId\":" + std::to_string(second) + "}").ok);
  wait_finished(second);
  ASSERT_EQ(one("SELECT outcome FROM crawls WHERE id = " + std::to_string(second)), "paused");
  clear_log();
  EXPECT_TRUE(call("resume_crawl", "{\"crawlId\":" + std::to_string(second) + ",\"finish\":false}").ok);
  wait_finished(second);
  ASSERT_EQ(one("SELECT outcome FROM crawls WHERE id = " + std::to_string(second)), "completed");

  const std::int64_t third = crawl_to_end(p);

  std::size_t checked = 0;
  for (const FindingRow& f : findings(p)) {
    if (f.rule == "slow-response") continue;
    ++checked;
    EXPECT_EQ(f.status, "open") << f.rule << " " << f.url << " " << f.element;
    EXPECT_EQ(f.first_seen, first) << f.rule << " " << f.url << " " << f.element;
    EXPECT_EQ(f.last_seen, third) << f.rule << " " << f.url << " " << f.element;
  }
  EXPECT_GT(checked, 50u);
  // The two findings that timing and resuming used to move.
  EXPECT_EQ(finding(p, "ai-crawlers-blocked", u("/d/0"), "GPTBot").status, "open");
  EXPECT_EQ(finding(p, "deep-page", u("/c/9")).status, "open");
  for (const std::int64_t target : {second, third}) {
    for (const char* rule : {"deep-page", "ai-crawlers-blocked"}) {
      for (const char* change : {"new", "fixed"}) {
        EXPECT_NE(changed(first, target, rule, change).find("\"total\":0"), std::string::npos)
            << rule << " " << change << " in crawl " << target;
      }
    }
  }
}

}  // namespace
}  // namespace mlk::desktop_lib::crawl_test
