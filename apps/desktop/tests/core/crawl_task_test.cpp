// The crawl task's parts: priorities, path patterns, the reconciliation on a
// real app.sqlite, the event payloads, and the running-crawls entry a task
// removes.
#include "core/crawl_task.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "core/crawl_fixture.h"
#include "core/events.h"

namespace mlk::desktop_lib {
namespace {

TEST(FindingPriority, ClampsImportanceAndWeighsSeverity) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double importance;
    double critical, warning, notice;
  };
  // Importance is held to 0..1 before it is weighed: -1 gives the same row as 0, and 1.7 the same
  // as 1. NaN counts as 0, which a plain min/max clamp may not achieve because comparisons with
  // NaN are false.
  const std::vector<Case> cases = {
      {-1, 25, 7.5, 2.5}, {0, 25, 7.5, 2.5},   {0.5, 62.5, 18.75, 6.25},
      {1, 100, 30, 10},   {1.7, 100, 30, 10},  {nan, 25, 7.5, 2.5},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(finding_priority(c.importance, "critical"), c.critical) << c.importance;
    EXPECT_DOUBLE_EQ(finding_priority(c.importance, "warning"), c.warning) << c.importance;
    EXPECT_DOUBLE_EQ(finding_priority(c.importance, "notice"), c.notice) << c.importance;
    // Severity names are matched by exact case. A name that is not recognised falls back to the
    // notice weight instead of failing.
    EXPECT_DOUBLE_EQ(finding_priority(c.importance, "Critical"), c.notice) << c.importance;
  }
}

TEST(PathPattern, GroupsUrlsByShape) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"https://example.com/", "/"},
      {"https://example.com", "/"},
      {"https://example.com/blog/2024/my-post", "/blog/*/*"},
      {"https://example.com/shop/shoes/", "/shop/*/"},
      {"https://example.com/about?x=1#top", "/*"},
      {"https://example.com/p/a1b/list", "/p/*/*"},
      {"https://example.com//a//b/", "/a/*/"},
      {"/x/y", "/x/*"},
      {"", "/"},
  };
  for (const auto& [url, pattern] : cases) EXPECT_EQ(path_pattern_of(url), pattern) << url;
}

class ReconcileTest : public crawl_test::CrawlFixture {
 protected:
  // Runs the reconciliation directly on the project's database, without a crawl. The input holds
  // plain pointers to the rows and the importances, so both must outlive the call; maps and
  // vectors that a test passes inline do, as they live until the full expression ends. Without a
  // judge, proven_gone stays empty.
  Result<ReconcileCounts> reconcile(std::int64_t crawl_id, const std::vector<IssueKeyRow>& rows,
                                    const std::unordered_map<std::string, double>& importance, bool partial = false,
                                    ProvenGone proven_gone = nullptr) {
    ReconcileInput in;
    in.project_id = project_;
    in.crawl_id = crawl_id;
    in.issue_rows = &rows;
    in.importance_by_url = &importance;
    in.partial = partial;
    in.proven_gone = std::move(proven_gone);
    auto db = state_->db();
    return reconcile_findings(*db, in);
  }

  // The base set-up comes first because it opens the database that add_project writes to. The
  // project's settings can stay an empty object, since ReconcileInput carries nothing from them.
  void SetUp() override {
    CrawlFixture::SetUp();
    project_ = add_project("{}");
  }
  std::int64_t project_ = 0;
};

// A key is rule, URL and element together, so the five rows make four findings. Their ids follow
// the order of the rows, which is what lets the checks below use fixed indexes.
TEST_F(ReconcileTest, FirstRowOfAKeyDecidesAndOddImportancesAreClamped) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<IssueKeyRow> rows = {
      {"r", "https://e.com/a", "", "warning"},
      {"r", "https://e.com/a", "", "critical"},  // the same key: skipped
      {"r", "https://e.com/nan", "", "critical"},
      {"r", "https://e.com/big", "x", "notice"},
      {"r", "https://e.com/unknown", "", "critical"},
  };
  auto counts = reconcile(3, rows, {{"https://e.com/a", 0.5}, {"https://e.com/nan", nan}, {"https://e.com/big", 1.7}});
  ASSERT_TRUE(counts) << counts.error().to_string();
  EXPECT_EQ(counts->findings_new, 4);
  const auto all = findings(project_);
  ASSERT_EQ(all.size(), 4u);
  // The first row's severity wins even though the skipped duplicate is more severe. With
  // importance 0.5 the warning gets 18.75; had the critical row won, it would be 62.5.
  EXPECT_EQ(all[0].severity, "warning");
  EXPECT_DOUBLE_EQ(all[0].priority, 18.75);
  // NaN is stored as 0, while 1.7 below is stored as it came and only clamped inside the priority,
  // which for a notice is then the full 10.
  EXPECT_DOUBLE_EQ(all[1].importance, 0);
  EXPECT_DOUBLE_EQ(all[1].priority, 25);
  EXPECT_DOUBLE_EQ(all[2].importance, 1.7);
  EXPECT_DOUBLE_EQ(all[2].priority, 10);
  EXPECT_EQ(all[2].element, "x");
  // A URL missing from the importance map is weighed as importance 0, hence 25 for a critical
  // finding.
  EXPECT_DOUBLE_EQ(all[3].priority, 25);
  for (const auto& f : all) {
    EXPECT_EQ(f.status, "open");
    EXPECT_EQ(f.first_seen, 3);
    EXPECT_EQ(f.last_seen, 3);
    EXPECT_EQ(f.status_crawl, 3);
  }
}

TEST_F(ReconcileTest, StatusesMoveOnlyAsTheRulesSay) {
  // One finding per status; none of them is seen except "seen-*".
  for (const char* status : {"open", "fixed", "regressed", "ignored", "accepted", "wontfix"}) {
    // Each status is seeded twice, once under a rule that the new crawl does not report and once
    // under one that it does. Crawl 1 is recorded as first seen, last seen and status crawl, so
    // any move to crawl 2 shows.
    add_finding(project_, "gone", "https://e.com/" + std::string(status), status, 1);
    add_finding(project_, "seen", "https://e.com/" + std::string(status), status, 1);
  }
  std::vector<IssueKeyRow> rows;
  for (const char* status : {"open", "fixed", "regressed", "ignored", "accepted", "wontfix"}) {
    rows.push_back({"seen", "https://e.com/" + std::string(status), "", "notice"});
  }
  auto counts = reconcile(2, rows, {});
  ASSERT_TRUE(counts) << counts.error().to_string();
  EXPECT_EQ(counts->findings_new, 0);
  EXPECT_EQ(counts->findings_fixed, 2);      // gone open, gone regressed
  EXPECT_EQ(counts->findings_regressed, 1);  // seen fixed
  std::map<std::string, std::string> status;
  for (const auto& f : findings(project_)) {
    status[f.rule + " " + f.url.substr(14)] = f.status;
    if (f.rule == "seen") {
      EXPECT_EQ(f.last_seen, 2) << f.url;
      // The seeded severity is critical and the rows say notice. A seen finding takes the new
      // severity and crawl id whatever its status, including the ones a user set, such as ignored.
      EXPECT_EQ(f.severity, "notice") << f.url;
    } else {
      EXPECT_EQ(f.last_seen, 1) << f.url;
    }
  }
  const std::map<std::string, std::string> expected = {
      {"gone open", "fixed"},      {"gone fixed", "fixed"},       {"gone regressed", "fixed"},
      {"gone ignored", "ignored"}, {"gone accepted", "accepted"}, {"gone wontfix", "wontfix"},
      {"seen open", "open"},       {"seen fixed", "regressed"},   {"seen regressed", "regressed"},
      {"seen ignored", "ignored"}, {"seen accepted", "accepted"}, {"seen wontfix", "wontfix"},
  };
  EXPECT_EQ(status, expected);
}

// After a partial crawl only what the crawl proves gone is fixed, and issues
// that unfetched pages could withdraw leave their findings as they are.
TEST_F(ReconcileTest, PartialCrawlChangesOnlyWhatItProves) {
  const std::string u = "https://e.com/";
  add_finding(project_, "missing-title", u + "proven", "open", 1);
  add_finding(project_, "missing-title", u + "unproven", "regressed", 1);
  add_finding(project_, "missing-title", u + "was-fixed", "fixed", 1);
  add_finding(project_, "missing-title", u + "ignored", "ignored", 1);
  add_finding(project_, "few-inlinks", u + "inlinks-open", "open", 1);
  add_finding(project_, "few-inlinks", u + "inlinks-fixed", "fixed", 1);
  add_finding(project_, "broken-internal-link", u + "seen", "fixed", 1, u + "gone");
  // None of the three few-inlinks rows may have an effect in a partial crawl: the open finding
  // keeps last_seen 1, the fixed one does not regress, and the new one is not inserted. The broken
  // link is different, as it was seen for certain, so it regresses.
  const std::vector<IssueKeyRow> rows = {
      {"few-inlinks", u + "inlinks-open", "", "notice"},
      {"few-inlinks", u + "inlinks-fixed", "", "notice"},
      {"few-inlinks", u + "inlinks-new", "", "notice"},
      {"broken-internal-link", u + "seen", u + "gone", "critical"},
  };
  std::vector<std::string> asked;
  // The judge returns one flag for each finding, in the order given. It also notes what it was
  // asked, copied into strings because the list is read after the call.
  auto judge = [&](std::span<const FindingKeyView> findings) -> Result<std::vector<bool>> {
    std::vector<bool> gone;
    for (const FindingKeyView& f : findings) {
      asked.push_back(std::string(f.rule) + " " + std::string(f.url.substr(u.size())));
      // The slash matters: without it "unproven" would match as well.
      gone.push_back(f.url.ends_with("/proven"));
    }
    return gone;
  };
  auto counts = reconcile(2, rows, {}, true, judge);
  ASSERT_TRUE(counts) << counts.error().to_string();
  // Only findings that are open or regressed, absent from the rows and not of the withheld rule
  // reach the judge. Those already fixed or ignored have nothing to be decided.
  EXPECT_EQ(asked, (std::vector<std::string>{"missing-title proven", "missing-title unproven"}));
  EXPECT_EQ(counts->findings_new, 0);
  EXPECT_EQ(counts->findings_fixed, 1);
  EXPECT_EQ(counts->findings_regressed, 1);
  std::map<std::string, std::pair<std::string, std::int64_t>> after;
  for (const auto& f : findings(project_)) after[f.url.substr(u.size())] = {f.status, f.last_seen};
  const std::map<std::string, std::pair<std::string, std::int64_t>> expected = {
      {"proven", {"fixed", 1}},       {"unproven", {"regressed", 1}},     {"was-fixed", {"fixed", 1}},
      {"ignored", {"ignored", 1}},    {"inlinks-open", {"open", 1}},      {"inlinks-fixed", {"fixed", 1}},
      {"seen", {"regressed", 2}},
  };
  EXPECT_EQ(after, expected);

  // Without a judge nothing is proven; a judge's failure undoes everything.
  counts = reconcile(3, {}, {}, true);
  ASSERT_TRUE(counts) << counts.error().to_string();
  EXPECT_EQ(counts->findings_fixed, 0);
  // The row offered here would make a new finding in a crawl that succeeds. The unchanged count
  // afterwards shows that it did not stay once the judge failed, and the judge's error is passed
  // on as it is.
  counts = reconcile(3, {{"missing-title", u + "new", "", "critical"}}, {}, true,
                     [](std::span<const FindingKeyView>) -> Result<std::vector<bool>> { return Error("unreadable"); });
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().to_string(), "unreadable");
  EXPECT_EQ(findings(project_).size(), expected.size());
}

TEST_F(ReconcileTest, AFailingStatementLeavesNothingBehind) {
  add_finding(project_, "gone", "https://e.com/a", "open", 1);
  // The trigger refuses one URL only, so the first row can be inserted before the second one
  // fails. That makes the test cover undoing work already done, not just a refusal at the start.
  sql("CREATE TRIGGER refuse BEFORE INSERT ON findings WHEN NEW.url = 'https://e.com/bad' BEGIN SELECT "
      "RAISE(ABORT, 'refused'); END");
  const std::vector<IssueKeyRow> rows = {{"r", "https://e.com/ok", "", "notice"},
                                         {"r", "https://e.com/bad", "", "notice"}};
  auto counts = reconcile(2, rows, {});
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().to_string(), "refused");
  const auto all = findings(project_);
  ASSERT_EQ(all.size(), 1u);
  // The finding is not among the rows, so a full crawl that succeeded would have fixed it. It must
  // still be open.
  EXPECT_EQ(all[0].status, "open");
  // The connection is usable again: no transaction was left open.
  sql("BEGIN; COMMIT;");
}

TEST(CrawlEvents, PayloadsAreCompactInKeyOrder) {
  CrawlProgress p;
  p.crawled = 3;
  p.pending = 2;
  p.internal_discovered = 5;
  p.errors = 1;
  p.retries = 0;
  p.traps_skipped = 4;
  p.elapsed_ms = 1234;
  p.s2xx = 2;
  p.s4xx = 1;
  // The whole string is compared, so key order and the absence of spaces count. Status classes
  // never set are written as 0, and an empty list of fetches as [].
  EXPECT_EQ(crawl_progress_payload(7, 9, p),
            R"({"crawl_id":7,"project_id":9,"progress":{"crawled":3,"pending":2,"internal_discovered":5,)"
            R"("errors":1,"retries":0,"traps_skipped":4,"elapsed_ms":1234,"statuses":{"s2xx":2,"s3xx":0,)"
            R"("s4xx":1,"s5xx":0,"failed":0},"recent":[]}})");
  // The quotes in the URL must come out escaped, while the two UTF-8 bytes of the accented letter
  // go through unchanged.
  RecentFetch full{"http://a/\"x\"", true, 200, "fetched", "text/html", "T\xC3\xA9", 12, 345};
  // Missing values keep their keys and are written as null, so each entry has the same set of
  // keys.
  RecentFetch bare{"http://a/b", false, std::nullopt, "error", std::nullopt, std::nullopt, std::nullopt,
                   std::nullopt};
  p.recent = {full, bare};
  const std::string payload = crawl_progress_payload(1, 2, p);
  EXPECT_NE(payload.find(R"("recent":[{"url":"http://a/\"x\"","internal":true,"status":200,"outcome":"fetched",)"
                         R"("content_type":"text/html","title":"Té","ttfb_ms":12,"size_bytes":345},)"
                         R"({"url":"http://a/b","internal":false,"status":null,"outcome":"error",)"
                         R"("content_type":null,"title":null,"ttfb_ms":null,"size_bytes":null}]}})"),
            std::string::npos)
      << payload;
  EXPECT_EQ(crawl_finished_payload(7, 9, "paused"), R"({"crawl_id":7,"project_id":9,"outcome":"paused"})");
}

// A task removes the running-crawls entry only while it holds its own byte.
class CrawlTaskTest : public crawl_test::CrawlFixture {};

TEST_F(CrawlTaskTest, TaskRemovesOnlyItsOwnEntry) {
  server_.start();
  // Settings the engine refuses: each task ends at once, failed.
  const std::string config = config_json(R"("include":["("])");
  const std::int64_t p = add_project(config);
  // Reading the settings succeeds despite the bad pattern; the refusal comes only when the task
  // runs them.
  auto settings = crawl_config_from_json(config);
  ASSERT_TRUE(settings);
  for (const bool replaced : {false, true}) {
    sql("INSERT INTO crawls (project_id, config_json, started_at, outcome, number) VALUES (" + std::to_string(p) +
        ", '{}', 0, 'running', 1)");
    const std::int64_t id = ids("SELECT max(id) FROM crawls")[0];
    CrawlTask task;
    task.crawl_id = id;
    task.project_id = p;
    task.settings = *settings;
    task.db_path = crawl_db_path(dir_.path(), id);
    task.control = std::make_shared<CrawlControl>(kControlRun);
    state_->set_running(id, task.control);
    // Both controls hold the same value, so only the identity of the object can tell the task's
    // entry from a newer one.
    auto newer = std::make_shared<CrawlControl>(kControlRun);
    if (replaced) state_->set_running(id, newer);
    capture_stderr();
    // The task is called directly on this thread, so its effects can be checked as soon as it
    // returns. Stderr is captured around it to keep the expected failure out of the test output.
    run_crawl_task(app_, state_, std::move(task));
    (void)captured_stderr();
    EXPECT_EQ(state_->running(id), replaced ? newer : nullptr) << replaced;
    EXPECT_EQ(one("SELECT outcome FROM crawls WHERE id = " + std::to_string(id)), "failed");
    // Removes the newer entry that the second round leaves in place; in the first round the entry
    // is already gone.
    state_->end_running(id, newer);
  }
  const auto events = log();
  // One event for each round: a task that fails at the start reports its end but no progress.
  ASSERT_EQ(events.size(), 2u);
  for (const auto& e : events) EXPECT_EQ(e.name, "crawl-finished");
}

}  // namespace
}  // namespace mlk::desktop_lib
