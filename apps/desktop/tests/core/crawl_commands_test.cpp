// The crawl commands through the router, with real crawls of a loopback site:
// findings across three crawls, pause, resume and stop, the URL limit,
// deletion while the SQL console reads a crawl, and the failures (answer,
// crawl row, events and standard error).
#include "core/crawl_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "core/crawl_fixture.h"
#include "views/sql_console.h"
#include "core/chromium_commands.h"
#include "store/duckdb.h"
#include "support/query_rows.h"

namespace mlk::desktop_lib {
namespace {

using ::testing::HasSubstr;
using crawl_test::LogEntry;
using crawl_test::html;

// Throws on text that is not JSON, which ends the calling test with that error.
nlohmann::json parse(const std::string& text) { return nlohmann::json::parse(text); }

// Creates the missing parent folders and replaces a file that is already there.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  // The stream is a temporary, closed at the end of this statement, so the bytes are in the file
  // before the caller goes on.
  std::ofstream(path, std::ios::binary) << bytes;
}

// Each test sets up its routes, starts the loopback server, adds a project and then sends
// commands; the results are read back from the event log, the application database and the crawl's
// own database file. The server must be started before u() or config_json() is used for a project,
// as the tests below do.
class CrawlCommandsTest : public crawl_test::CrawlFixture {
 protected:
  std::string u(const std::string& path) const { return server_.url(path); }
  std::filesystem::path crawl_db(std::int64_t crawl_id) const { return crawl_db_path(dir_.path(), crawl_id); }

  // The list_crawls entry of a crawl.
  nlohmann::json listed(std::int64_t project_id, std::int64_t crawl_id) {
    // Goes through the command instead of the table, so the tests see the crawl as the window
    // would.
    LogEntry a = call("list_crawls", "{\"projectId\":" + std::to_string(project_id) + "}");
    EXPECT_TRUE(a.ok) << a.body;
    for (const auto& c : parse(a.body)) {
      if (c["id"] == crawl_id) return c;
    }
    // ADD_FAILURE does not end the test. The null returned after it can still be indexed by the
    // callers, which then read null fields and fail their own checks.
    ADD_FAILURE() << "crawl " << crawl_id << " not listed";
    return nullptr;
  }

  // The summary of a finished crawl equals what its crawl database holds, and
  // every finding it saw has the priority of the formula over the
  // importance the database gives its URL.
  void expect_summary_matches_database(std::int64_t project_id, std::int64_t crawl_id) {
    // Only a crawl that ended with a summary can be checked: a paused or failed crawl lists null
    // here. The ASSERT leaves this helper only, and the calling test goes on.
    const nlohmann::json summary = listed(project_id, crawl_id)["summary"];
    ASSERT_TRUE(summary.is_object());
    std::map<std::string, double> importance;
    std::map<std::string, std::int64_t> severities;
    std::int64_t internal = 0;
    {
      // The database and its connection live only in this block. A handle that stays open in this
      // process can keep a later run from opening the crawl file, so what is needed is copied into
      // the maps first.
      auto database = open_database(crawl_db(crawl_id));
      ASSERT_TRUE(database) << database.error().to_string();
      auto con = (*database)->connect();
      ASSERT_TRUE(con);
      // The summary counts findings, not issue rows: rows with the same rule, URL, element and
      // severity count once, and a NULL element equals an empty one. Two missing-title rows for
      // /a, one with NULL and one with an empty element, add 1.
      for (const auto& row : mlk::testing::query_rows(
               *con, "SELECT severity, count(*) FROM (SELECT DISTINCT rule, url, coalesce(element, ''), severity "
                     "FROM issues) GROUP BY severity")) {
        severities[row[0]] = std::stoll(row[1]);
      }
      // Distinct URLs are counted, so a URL with several rows in resources adds one.
      internal = std::stoll(
          mlk::testing::query_rows(*con, "SELECT count(DISTINCT url) FROM resources WHERE internal")[0][0]);
      for (const auto& row : mlk::testing::query_rows(*con, "SELECT url, importance FROM url_importance")) {
        importance[row[0]] = std::stod(row[1]);
      }
    }
    // A severity without issues has no row in the query; indexing the map then gives 0, which the
    // summary must hold as well.
    EXPECT_EQ(summary["critical"], severities["critical"]);
    EXPECT_EQ(summary["warning"], severities["warning"]);
    EXPECT_EQ(summary["notice"], severities["notice"]);
    EXPECT_EQ(summary["internal_urls"], internal);
    for (const FindingRow& f : findings(project_id)) {
      // Findings this crawl did not see keep the importance and priority of an earlier crawl, so
      // they cannot be compared with this crawl's database.
      if (f.last_seen != crawl_id) continue;
      // A URL that has no row in url_importance counts as importance 0, and the priority is then
      // expected from that 0.
      const double imp = importance.count(f.url) ? importance[f.url] : 0.0;
      EXPECT_DOUBLE_EQ(f.importance, imp) << f.rule << " " << f.url;
      EXPECT_DOUBLE_EQ(f.priority, finding_priority(imp, f.severity)) << f.rule << " " << f.url;
      EXPECT_EQ(f.path_pattern, path_pattern_of(f.url));
    }
  }

  // A site whose start page links to /slow (held until the gate opens), then
  // /b and /c; crawled one fetch at a time.
  std::int64_t held_site_project() {
    auto& s = server_.server;
    s.Get("/", [](const httplib::Request&, httplib::Response& res) {
      html(res, "<title>Home</title><a href=/slow>s</a><a href=/b>b</a><a href=/c>c</a>");
    });
    s.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Blocks the server's handler, so the crawl's single fetch slot stays taken until the test
      // calls open_gate.
      server_.wait_gate();
      html(res, "<title>Slow</title>");
    });
    s.Get("/b", [](const httplib::Request&, httplib::Response& res) { html(res, "<title>B</title>"); });
    s.Get("/c", [](const httplib::Request&, httplib::Response& res) { html(res, "<title>C</title>"); });
    server_.start();
    // The second argument allows one fetch at a time. With more, /b and /c could be fetched while
    // /slow is held, and the tests that count their hits would no longer hold.
    return add_project(config_json("", 1));
  }

  void resume_while_the_console_reads(bool waiting, bool finish);
  // The two ways a crawl's data goes: project sends delete_project, retention lowers keepCrawls
  // through update_project so that an older crawl is dropped.
  enum class Deletion { project, retention };
  void delete_while_the_console_reads(Deletion how, bool waiting);

  // Starts the held site's crawl and pauses it while /slow is held.
  std::int64_t start_and_pause(std::int64_t project_id) {
    // The order matters. The hit on /slow shows that the only fetch slot is taken; the pause is
    // answered before the gate opens, so the crawl cannot move on to /b in between. The crawl is
    // therefore left with / and /slow requested, and /b and /c still to do.
    const std::int64_t id = start(project_id);
    EXPECT_TRUE(wait_hit("/slow"));
    EXPECT_TRUE(call("pause_crawl", "{\"crawlId\":" + std::to_string(id) + "}").ok);
    server_.open_gate();
    wait_finished(id);
    return id;
  }
};

// One finding goes through open, fixed and regressed over three crawls while another is ignored by
// the user. At each step the test checks the finding's row, the counts in the crawl's summary and
// the crawl's own database.
TEST_F(CrawlCommandsTest, ThreeCrawlsTrackNewFixedAndRegressedFindings) {
  // Atomic because the server's threads read it while the test's thread writes it. It is changed
  // only between crawls, so each crawl sees one state of the site.
  std::atomic<bool> broken{true};
  auto& s = server_.server;
  s.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    html(res, std::string("<html><head><title>Home</title></head><body><a href=/a>A</a>") +
                  (broken ? "<a href=/missing>M</a>" : "") + "</body></html>");
  });
  s.Get("/a", [](const httplib::Request&, httplib::Response& res) { html(res, "<p>no title here</p>"); });
  s.Get("/missing", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    html(res, "<title>Not found</title>");
  });
  server_.start();
  // Another project's crawl takes the first id: numbers do not follow ids.
  const std::int64_t other = add_project(config_json(), "other");
  sql("INSERT INTO crawls (project_id, config_json, started_at, outcome, number) VALUES (" + std::to_string(other) +
      ", '{}', 0, 'completed', 1)");
  const std::int64_t p = add_project(config_json());
  const std::string home = u("/");

  // 1: the broken link and the missing title are new.
  const std::int64_t c1 = crawl_to_end(p);
  FindingRow link = finding(p, "broken-internal-link", home, u("/missing"));
  FindingRow title = finding(p, "missing-title", u("/a"));
  EXPECT_EQ(link.status, "open");
  EXPECT_EQ(link.first_seen, c1);
  EXPECT_EQ(title.status, "open");
  nlohmann::json first = listed(p, c1);
  EXPECT_EQ(first["number"], 1);
  EXPECT_EQ(first["outcome"], "completed");
  EXPECT_FALSE(first["finished_at"].is_null());
  // The project had no findings before its first crawl, so each one it has now must be counted as
  // new.
  EXPECT_EQ(first["summary"]["findings_new"], static_cast<std::int64_t>(findings(p).size()));
  EXPECT_EQ(first["summary"]["url_limit_reached"], false);
  expect_summary_matches_database(p, c1);
  // Set directly in the table, leaving status_crawl alone; the second crawl must then not touch
  // the status of a finding it sees again.
  sql("UPDATE findings SET status = 'ignored' WHERE id = " + std::to_string(title.id));

  // 2: the link is gone: fixed; the ignored title keeps its status.
  broken = false;
  const std::int64_t c2 = crawl_to_end(p);
  link = finding(p, "broken-internal-link", home, u("/missing"));
  // A fix is recorded in status and status_crawl only: last_seen stays at the first crawl, the
  // last one that really saw the link broken.
  EXPECT_EQ(link.status, "fixed");
  EXPECT_EQ(link.status_crawl, c2);
  EXPECT_EQ(link.last_seen, c1);
  title = finding(p, "missing-title", u("/a"));
  EXPECT_EQ(title.status, "ignored");
  EXPECT_EQ(title.last_seen, c2);
  // Being seen again moves last_seen to the second crawl, while status_crawl still names the crawl
  // that last changed the status.
  EXPECT_EQ(title.status_crawl, c1);
  nlohmann::json second = listed(p, c2);
  EXPECT_EQ(second["number"], 2);
  EXPECT_EQ(second["summary"]["findings_new"], 0);
  EXPECT_EQ(second["summary"]["findings_fixed"], 1);
  EXPECT_EQ(second["summary"]["findings_regressed"], 0);
  expect_summary_matches_database(p, c2);

  // 3: broken again: regressed in this crawl.
  broken = true;
  const std::int64_t c3 = crawl_to_end(p);
  link = finding(p, "broken-internal-link", home, u("/missing"));
  EXPECT_EQ(link.status, "regressed");
  EXPECT_EQ(link.status_crawl, c3);
  EXPECT_EQ(link.last_seen, c3);
  // A regressed finding is the same row again, not a new one, so it keeps the crawl that first saw
  // it.
  EXPECT_EQ(link.first_seen, c1);
  nlohmann::json third = listed(p, c3);
  EXPECT_EQ(third["number"], 3);
  EXPECT_EQ(third["summary"]["findings_regressed"], 1);
  expect_summary_matches_database(p, c3);

  LogEntry all = call("list_crawls", "{\"projectId\":" + std::to_string(p) + "}");
  std::vector<std::int64_t> numbers;
  for (const auto& c : parse(all.body)) numbers.push_back(c["number"]);
  // The list is ordered newest first.
  EXPECT_EQ(numbers, (std::vector<std::int64_t>{3, 2, 1}));
  // A finished crawl must also leave the state's set of running crawls, not just have its row
  // updated.
  EXPECT_EQ(state_->running_count(), 0u);
}

// A pause saves how far the crawl got but must not judge findings, since most of the site may be
// unseen. Only the completed resume writes the summary and settles the findings.
TEST_F(CrawlCommandsTest, PauseRecordsOnlyCountsAndResumeCompletes) {
  const std::int64_t p = held_site_project();
  // The site never links to /gone, so a judged crawl would mark this finding fixed. It shows
  // whether the findings were touched: still open after the pause, fixed after the resume.
  add_finding(p, "missing-title", u("/gone"), "open");
  const auto before = findings(p);

  const std::int64_t id = start_and_pause(p);
  expect_crawl_log(log(), "paused");
  EXPECT_EQ(one("SELECT outcome FROM crawls WHERE id = " + std::to_string(id)), "paused");
  // The helper gives SQL NULL as the text "NULL": a paused crawl has no finish time yet.
  EXPECT_EQ(one("SELECT finished_at FROM crawls WHERE id = " + std::to_string(id)), "NULL");
  EXPECT_NE(one("SELECT crawled FROM crawls WHERE id = " + std::to_string(id)), "0");
  EXPECT_TRUE(listed(p, id)["summary"].is_null());
  ASSERT_EQ(findings(p).size(), before.size());
  EXPECT_EQ(findings(p)[0].status, "open");
  EXPECT_EQ(server_.hits("/b") + server_.hits("/c"), 0);

  // The resumed run reports under the same crawl id, so the paused run's entries are removed first
  // and the log check below sees this run alone.
  clear_log();
  LogEntry resumed = call("resume_crawl", "{\"crawlId\":" + std::to_string(id) + ",\"finish\":false}");
  EXPECT_TRUE(resumed.ok) << resumed.body;
  EXPECT_EQ(resumed.body, "null");
  wait_finished(id);
  expect_crawl_log(log(), "completed");
  // One hit each: the queue was kept across the pause, and the resumed run fetches what was left.
  EXPECT_EQ(server_.hits("/b"), 1);
  EXPECT_EQ(server_.hits("/c"), 1);
  EXPECT_NE(one("SELECT finished_at FROM crawls WHERE id = " + std::to_string(id)), "NULL");
  EXPECT_EQ(finding(p, "missing-title", u("/gone")).status, "fixed");
  expect_summary_matches_database(p, id);
}

// With finish set, a resume ends the paused crawl with what it already has: no request is sent,
// and findings are settled only for the pages fetched before the pause.
TEST_F(CrawlCommandsTest, ResumeWithFinishStopsWithoutFetchingAndKeepsUncrawledFindings) {
  const std::int64_t p = held_site_project();
  add_finding(p, "missing-title", u("/c"), "open");   // not fetched: stays open
  add_finding(p, "missing-title", u("/"), "open");    // fetched without the issue: fixed
  const std::int64_t id = start_and_pause(p);
  // Summed over the site's paths and robots.txt, so that a single extra request of the finishing
  // run, even for robots.txt, changes the total.
  int requests = 0;
  for (const char* path : {"/", "/slow", "/b", "/c", "/robots.txt"}) requests += server_.hits(path);

  clear_log();
  EXPECT_TRUE(call("resume_crawl", "{\"crawlId\":" + std::to_string(id) + ",\"finish\":true}").ok);
  wait_finished(id);
  expect_crawl_log(log(), "stopped");
  int after = 0;
  for (const char* path : {"/", "/slow", "/b", "/c", "/robots.txt"}) after += server_.hits(path);
  EXPECT_EQ(after, requests);
  // /c was still queued when the crawl ended, so nothing is known about its title; the home page
  // was fetched and has one.
  EXPECT_EQ(finding(p, "missing-title", u("/c")).status, "open");
  EXPECT_EQ(finding(p, "missing-title", u("/")).status, "fixed");
  EXPECT_EQ(listed(p, id)["outcome"], "stopped");
}

// Resuming a paused crawl that the SQL console reads: the resume goes ahead
// at once, the console's query on that crawl (running in a worker, or
// waiting for one while other queries hold every worker) is stopped with a
// clear answer, and the crawl ends as it would have, never failed.
void CrawlCommandsTest::resume_while_the_console_reads(bool waiting, bool finish) {
  const std::int64_t p = held_site_project();
  const std::int64_t id = start_and_pause(p);
  // Kept as text to compare with the count after the resume, which must have grown when the crawl
  // really went on.
  const std::string crawled = one("SELECT crawled FROM crawls WHERE id = " + std::to_string(id));
  // Other queries hold every worker meanwhile, on a copy of the crawl.
  std::vector<std::future<Result<Json>>> others;
  // The copy has a path of its own, so stopping the queries on the resumed crawl must leave these
  // alone. They end by their short deadline, which frees the workers without any help from the
  // test.
  if (waiting) {
    const auto copy = dir_.path() / "copy" / "crawl.duckdb";
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(crawl_db(id), copy);
    SqlLimits brief;
    brief.deadline = std::chrono::seconds(3);
    for (unsigned i = 0; i < kSqlWorkersAtOnce; ++i) {
      // Captures by value: both variables end with this block while the queries still run.
      others.push_back(std::async(std::launch::async, [copy, brief] {
        return run_sql_blocking(copy, "SELECT count(*) FROM range(100000000000)", brief);
      }));
    }
    // Every worker must be taken before the console's query is sent, or it would start at once and
    // the waiting case would not be tested.
    ASSERT_EQ(mlk::testing::wait_for_workers(copy, kSqlWorkersAtOnce).size(), kSqlWorkersAtOnce);
  }
  // Sent from another thread because the call returns only with the query's answer, and the resume
  // has to be sent while it is outstanding.
  auto query = std::async(std::launch::async, [&] {
    return invoke("run_sql", "{\"crawlId\":" + std::to_string(id) +
                                 ",\"sql\":\"SELECT count(*) FROM range(100000000000)\"}");
  });
  if (waiting) {
    // It gets no worker before the other queries' deadline.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  } else {
    // A worker reading the crawl's file shows that the query has really begun; without this the
    // resume could come first.
    ASSERT_FALSE(mlk::testing::wait_for_workers(crawl_db(id)).empty());
  }
  clear_log();
  LogEntry resumed = call("resume_crawl", "{\"crawlId\":" + std::to_string(id) + ",\"finish\":" +
                                              (finish ? "true" : "false") + "}");
  EXPECT_TRUE(resumed.ok) << resumed.body;
  // Counting this range takes far longer than the test should, so an early answer here means that
  // the query was stopped.
  const CommandAnswer answer = query.get();
  EXPECT_FALSE(answer.ok);
  // A query that had not even begun when the crawl started running (a busy
  // machine) is refused as any query of a running crawl is.
  EXPECT_TRUE(answer.body == kSqlResumedMessage || (waiting && answer.body == kCrawlRunningMessage))
      << answer.body;
  wait_finished(id);
  expect_crawl_log(log(), finish ? "stopped" : "completed");
  // A crawl file still held by the query would show up as an error in crawl-finished; the last
  // entry must have none.
  EXPECT_EQ(log().back().body.find("\"error\""), std::string::npos) << log().back().body;
  // Only a resume that goes on fetching changes the count; one that finishes sends no request.
  if (!finish) {
    EXPECT_NE(one("SELECT crawled FROM crawls WHERE id = " + std::to_string(id)), crawled);
    EXPECT_EQ(server_.hits("/c"), 1);
  }
  // The queries on the copy ran into their own deadline, so the resume stopped only those on its
  // own crawl.
  for (auto& other : others) EXPECT_EQ(mlk::testing::answer_text(other.get()), "error: " + std::string(kSqlDeadlineMessage));
}

// The four tests pair a running or waiting query with both values of finish, as the resumed run
// takes a different path for each.
TEST_F(CrawlCommandsTest, ResumeStopsAConsoleQueryRunningOnTheCrawl) { resume_while_the_console_reads(false, false); }
TEST_F(CrawlCommandsTest, FinishStopsAConsoleQueryRunningOnTheCrawl) { resume_while_the_console_reads(false, true); }
TEST_F(CrawlCommandsTest, ResumeStopsAConsoleQueryWaitingForAWorker) { resume_while_the_console_reads(true, false); }
TEST_F(CrawlCommandsTest, FinishStopsAConsoleQueryWaitingForAWorker) { resume_while_the_console_reads(true, true); }

// Deleting a crawl that the SQL console reads, with its project or by
// retention: the console's query on it (running in a worker, or waiting for
// one while other queries hold every worker) is stopped and answers that the
// crawl was deleted, never the engine's text on a missing file. The old id
// then finds no data, and the next crawl gets an id of its own and
// completes, also when the deleted crawl was the newest.
void CrawlCommandsTest::delete_while_the_console_reads(Deletion how, bool waiting) {
  auto& s = server_.server;
  s.Get("/", [](const httplib::Request&, httplib::Response& res) { html(res, "<title>Home</title><a href=/a>a</a>"); });
  s.Get("/a", [](const httplib::Request&, httplib::Response& res) { html(res, "<title>A</title>"); });
  server_.start();
  const std::int64_t p = add_project(config_json());
  std::int64_t doomed = crawl_to_end(p);
  // The next id is checked against newest at the end. With a fresh database the project case has
  // doomed and newest both 1, and the retention case has doomed 2 and newest 3.
  std::int64_t newest = doomed;
  if (how == Deletion::retention) {
    // The first crawl is the baseline, which retention keeps; keeping one
    // completed crawl then removes the second.
    doomed = crawl_to_end(p);
    newest = crawl_to_end(p);
  }
  const std::string long_query = "SELECT count(*) FROM range(100000000000)";
  const auto copy = dir_.path() / "copy" / "crawl.duckdb";
  // Declared after copy and long_query, which the queries capture by reference: the futures are
  // destroyed first, and a future from std::async waits for its task.
  std::vector<std::future<Result<Json>>> others;
  if (waiting) {
    std::filesystem::create_directories(copy.parent_path());
    std::filesystem::copy_file(crawl_db(doomed), copy);
    for (unsigned i = 0; i < kSqlWorkersAtOnce; ++i) {
      // No short deadline here, unlike in the resume tests: these queries must still hold their
      // workers after the deletion, and the test stops them itself.
      others.push_back(std::async(std::launch::async, [&] { return run_sql_blocking(copy, long_query); }));
    }
    ASSERT_EQ(mlk::testing::wait_for_workers(copy, kSqlWorkersAtOnce).size(), kSqlWorkersAtOnce);
  }
  auto query = std::async(std::launch::async, [&] {
    return invoke("run_sql", "{\"crawlId\":" + std::to_string(doomed) + ",\"sql\":\"" + long_query + "\"}");
  });
  if (waiting) {
    // A waiting query has no worker to look for, so this polls the count of queries known for the
    // file instead, for 30000 sleeps of a millisecond at most.
    for (int i = 0; i < 30000 && sql_queries_on(crawl_db(doomed)) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(sql_queries_on(crawl_db(doomed)), 1u);
  } else {
    ASSERT_FALSE(mlk::testing::wait_for_workers(crawl_db(doomed)).empty());
  }

  if (how == Deletion::project) {
    LogEntry deleted = call("delete_project", "{\"projectId\":" + std::to_string(p) + "}");
    EXPECT_TRUE(deleted.ok) << deleted.body;
  } else {
    // The name and settings are sent along with the new keepCrawls value; lowering it to 1 makes
    // the update itself remove the second crawl's data.
    const nlohmann::json args = {
        {"projectId", p}, {"name", "site"}, {"config", parse(config_json())}, {"keepCrawls", 1}};
    LogEntry saved = call("update_project", args.dump());
    EXPECT_TRUE(saved.ok) << saved.body;
    // Retention keeps the crawl's row and marks it; only the data folder goes.
    EXPECT_EQ(one("SELECT data_deleted FROM crawls WHERE id = " + std::to_string(doomed)), "1");
  }
  const CommandAnswer answer = query.get();
  EXPECT_FALSE(answer.ok);
  // The query must say that the crawl was deleted, whether it was running or had never got a
  // worker.
  EXPECT_EQ(answer.body, kSqlDeletedMessage);
  EXPECT_FALSE(std::filesystem::exists(crawl_db(doomed).parent_path()));
  // A stopped query must also leave the list of queries on the file, or a later deletion would
  // find one that no longer exists.
  EXPECT_EQ(sql_queries_on(crawl_db(doomed)), 0u);
  if (waiting) {
    // The queries on the copy held their workers throughout.
    EXPECT_EQ(mlk::testing::workers_reading(copy).size(), kSqlWorkersAtOnce);
    (void)stop_sql_queries(copy, "done");
    for (auto& other : others) EXPECT_EQ(mlk::testing::answer_text(other.get()), "error: done");
  }

  // Sent after the deletion, so it meets no data at all and gets the ordinary answer for that, not
  // the one for a query that was cut off.
  const CommandAnswer old = invoke("run_sql", "{\"crawlId\":" + std::to_string(doomed) + ",\"sql\":\"SELECT 1\"}");
  EXPECT_EQ(old.body, kCrawlDataNotFoundMessage);
  // A deleted project cannot crawl again, so that case needs a new one; after retention the same
  // project goes on.
  const std::int64_t project = how == Deletion::project ? add_project(config_json(), "other") : p;
  // Ids are not given out twice, even when the row of the newest crawl is gone: with newest 1 the
  // next is 2, with newest 3 it is 4. An old id can therefore never come to mean another crawl.
  EXPECT_EQ(crawl_to_end(project), newest + 1);
}

TEST_F(CrawlCommandsTest, DeletingAProjectStopsAConsoleQueryRunningOnItsCrawl) {
  delete_while_the_console_reads(Deletion::project, false);
}
TEST_F(CrawlCommandsTest, DeletingAProjectStopsAConsoleQueryWaitingForAWorker) {
  delete_while_the_console_reads(Deletion::project, true);
}
TEST_F(CrawlCommandsTest, RetentionStopsAConsoleQueryRunningOnTheCrawlItRemoves) {
  delete_while_the_console_reads(Deletion::retention, false);
}
TEST_F(CrawlCommandsTest, RetentionStopsAConsoleQueryWaitingForAWorker) {
  delete_while_the_console_reads(Deletion::retention, true);
}

// A resumed run that cannot open the crawl file (here: this process holds
// it read-only) leaves the crawl as it was, paused with its counts, says why
// in crawl-finished, and can be resumed once the file is free.
TEST_F(CrawlCommandsTest, AResumeThatCannotOpenTheCrawlKeepsItPaused) {
  const std::int64_t p = held_site_project();
  const std::int64_t id = start_and_pause(p);
  // Both counts in one text, such as "2/0", so that one comparison covers them.
  const std::string counts = "SELECT crawled || '/' || errors FROM crawls WHERE id = " + std::to_string(id);
  const std::string before = one(counts);
  {
    // The handle is open only inside this block; it has to be released before the second resume,
    // which needs to write to the file.
    auto reader = open_database(crawl_db(id), DatabaseOptions{DbAccess::read_only});
    ASSERT_TRUE(reader) << reader.error().to_string();
    clear_log();
    // The command itself succeeds: the file is opened later by the crawl's task, so the failure is
    // told by the event and not by this answer.
    EXPECT_TRUE(call("resume_crawl", "{\"crawlId\":" + std::to_string(id) + ",\"finish\":false}").ok);
    wait_finished(id);
    const std::string finished = log().back().body;
    EXPECT_NE(finished.find("\"outcome\":\"paused\""), std::string::npos) << finished;
    // The text looked for has no closing quote, so the message may be followed by the cause.
    EXPECT_NE(finished.find("\"error\":\"" + std::string(kResumeFailedMessage)), std::string::npos) << finished;
    EXPECT_EQ(one("SELECT outcome FROM crawls WHERE id = " + std::to_string(id)), "paused");
    EXPECT_EQ(one(counts), before);
  }
  clear_log();
  EXPECT_TRUE(call("resume_crawl", "{\"crawlId\":" + std::to_string(id) + ",\"finish\":false}").ok);
  wait_finished(id);
  expect_crawl_log(log(), "completed");
}

// A crawl cut short by its URL limit still completes and settles findings, but only for the URLs
// it fetched.
TEST_F(CrawlCommandsTest, UrlLimitKeepsFindingsOfUnfetchedUrlsOpen) {
  auto& s = server_.server;
  s.Get("/", [](const httplib::Request&, httplib::Response& res) {
    html(res, "<title>Home</title><a href=/a>a</a><a href=/b>b</a><a href=/c>c</a>");
  });
  s.Get("/a", [](const httplib::Request&, httplib::Response& res) { html(res, "<title>A</title>"); });
  server_.start();
  // One fetch at a time and two URLs at most: the home page and /a use up the limit, which leaves
  // /b and /c unfetched.
  const std::int64_t p = add_project(config_json("", 1, 2));
  add_finding(p, "missing-title", u("/c"), "open");
  // The home page has a title, so a finding that was regressed is fixed in the same way as an open
  // one.
  add_finding(p, "missing-title", u("/"), "regressed");
  const std::int64_t id = crawl_to_end(p);
  EXPECT_EQ(server_.hits("/c"), 0);
  EXPECT_EQ(listed(p, id)["summary"]["url_limit_reached"], true);
  EXPECT_EQ(finding(p, "missing-title", u("/c")).status, "open");
  EXPECT_EQ(finding(p, "missing-title", u("/")).status, "fixed");
}

// A crawl stopped part-way fixes only what it saw fixed: the findings about
// URLs it queued but never fetched (a link's target, an external link, a
// canonical, a redirect's next hop, a duplicate's twin) keep their status,
// and pages whose other inlinks it never saw add no findings; the next whole
// crawl of the site then finds nothing fixed or regressed.
TEST_F(CrawlCommandsTest, StoppedCrawlFixesOnlyWhatItSawFixed) {
  std::atomic<bool> changed{false};
  // Off during the first crawl, which has to run to its end without anyone opening the gate.
  std::atomic<bool> hold_slow{false};
  const std::string shared_title = "<title>A title two pages share on this site</title>";
  auto& s = server_.server;
  auto page = [](const std::string& title, const std::string& body) {
    return "<html><head><title>" + title + "</title></head><body>" + body + "</body></html>";
  };
  // Fetched one at a time in this order: the home page's links, of which
  // /slow is held until the crawl is stopped, and then what they link to.
  s.Get("/", [&](const httplib::Request&, httplib::Response& res) {
    // The order of the links is the order of fetching, so /slow must stay last: the pages before
    // it are then done when the crawl is stopped, and what they link to is still queued.
    html(res, page("Home of the stopped crawl test site",
                   "<a href=/p1>1</a><a href=/p2>2</a><a href=/p3>3</a><a href=/fixme>f</a><a href=/r1>r</a>"
                   "<a href=/slow>s</a>"));
  });
  // Gives three findings that rest on other URLs: a bad canonical, a broken internal link and a
  // broken external one. The external link reaches this same server under the name localhost,
  // which counts as another site.
  s.Get("/p1", [&](const httplib::Request&, httplib::Response& res) {
    html(res, "<html><head><title>Page one</title><link rel=canonical href=/canon-gone></head><body>"
              "<a href=/missing>m</a><a href=/late>l</a>"
              "<a href=http://localhost:" + std::to_string(server_.port()) + "/external-gone>x</a></body></html>");
  });
  s.Get("/p2", [&](const httplib::Request&, httplib::Response& res) {
    html(res, "<html><head>" + shared_title + "</head><body></body></html>");
  });
  // Once changed is set, the link is gone from the page itself, so the finding is fixed without
  // /missing-too being fetched.
  s.Get("/p3", [&](const httplib::Request&, httplib::Response& res) {
    html(res, page("Page three", changed ? "<p>Page three without its link</p>" : "<a href=/missing-too>m</a>"));
  });
  s.Get("/fixme", [&](const httplib::Request&, httplib::Response& res) {
    html(res, changed ? page("A title added before the second crawl", "<p>no title</p>") : "<p>no title</p>");
  });
  // Two redirects in a row make the chain that is reported on /r1 with /r3 as its end; a crawl
  // that stops before /r2 knows only the first hop.
  s.Get("/r1", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/r2", 301); });
  s.Get("/r2", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/r3", 301); });
  s.Get("/r3", [&](const httplib::Request&, httplib::Response& res) { html(res, page("Redirected", "")); });
  s.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    if (hold_slow) server_.wait_gate();
    html(res, page("Slow", ""));
  });
  // The second inlink of /p2, and its twin.
  s.Get("/late", [&](const httplib::Request&, httplib::Response& res) {
    // Until this page is fetched, /p2 seems to have a single inlink and a title of its own. The
    // stopped crawl must take neither as a finding or a fix.
    html(res, page("Late", "<a href=/p2>2</a><a href=/dup>d</a>"));
  });
  s.Get("/dup", [&](const httplib::Request&, httplib::Response& res) {
    html(res, "<html><head>" + shared_title + "</head><body></body></html>");
  });
  for (const char* path : {"/missing", "/missing-too", "/canon-gone", "/external-gone"}) {
    s.Get(path, [](const httplib::Request&, httplib::Response& res) {
      res.status = 404;
      html(res, "gone");
    });
  }
  server_.start();
  const std::string gone_external = "http://localhost:" + std::to_string(server_.port()) + "/external-gone";
  std::string config = config_json("", 1);
  // 22 is the length of the text being replaced, quotes included; the two must be changed
  // together.
  config.replace(config.find("\"check_external\":false"), 22, "\"check_external\":true");
  const std::int64_t p = add_project(config);

  const std::int64_t whole = crawl_to_end(p);
  // Each of these was found with the help of a URL that the stopped crawl will only queue, so
  // their status must survive it.
  const std::vector<std::tuple<std::string, std::string, std::string>> unfetched = {
      {"broken-internal-link", u("/p1"), u("/missing")},
      {"broken-external-link", u("/p1"), gone_external},
      {"canonical-target-bad", u("/p1"), u("/canon-gone")},
      {"redirect-chain", u("/r1"), u("/r3")},
      {"duplicate-title", u("/p2"), ""},
  };
  for (const auto& [rule, url, element] : unfetched) EXPECT_EQ(finding(p, rule, url, element).status, "open") << rule;
  EXPECT_EQ(finding(p, "missing-title", u("/fixme")).status, "open");
  EXPECT_EQ(finding(p, "broken-internal-link", u("/p3"), u("/missing-too")).status, "open");
  // Taken after the whole crawl and compared after the stopped one: fixed findings keep their
  // rows, so the number may neither grow nor shrink.
  const std::size_t found = findings(p).size();

  // Stopped while /slow is in flight: /missing, /canon-gone, the external
  // link, /r2, /late and /dup are queued, never fetched.
  changed = true;
  hold_slow = true;
  clear_log();
  const std::int64_t stopped = start(p);
  // Waits for the second hit, because the whole crawl already made one. The loop is bounded, and
  // the ASSERT after it tells if the page was never asked for.
  for (int i = 0; i < 60000 && server_.hits("/slow") < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(server_.hits("/slow"), 2);
  // Stopped before the gate opens, so that the crawl cannot start on the queued URLs between the
  // two calls.
  EXPECT_TRUE(call("stop_crawl", "{\"crawlId\":" + std::to_string(stopped) + "}").ok);
  server_.open_gate();
  wait_finished(stopped);
  expect_crawl_log(log(), "stopped");
  for (const char* path : {"/missing", "/canon-gone", "/external-gone", "/r2", "/late", "/dup"}) {
    EXPECT_EQ(server_.hits(path), 1) << path;  // the whole crawl's fetch only
  }
  const nlohmann::json summary = listed(p, stopped)["summary"];
  EXPECT_EQ(summary["findings_new"], 0);
  EXPECT_EQ(summary["findings_fixed"], 2);
  EXPECT_EQ(summary["findings_regressed"], 0);
  for (const auto& [rule, url, element] : unfetched) EXPECT_EQ(finding(p, rule, url, element).status, "open") << rule;
  // Fixed on pages the stopped crawl fetched: a title added, a link removed
  // whose target it never fetched.
  const FindingRow title = finding(p, "missing-title", u("/fixme"));
  EXPECT_EQ(title.status, "fixed");
  EXPECT_EQ(title.status_crawl, stopped);
  EXPECT_EQ(finding(p, "broken-internal-link", u("/p3"), u("/missing-too")).status, "fixed");
  EXPECT_EQ(findings(p).size(), found);

  // The whole site again: nothing new, fixed or regressed.
  const std::int64_t again = crawl_to_end(p);
  const nlohmann::json last = listed(p, again)["summary"];
  EXPECT_EQ(last["findings_new"], 0);
  EXPECT_EQ(last["findings_fixed"], 0);
  EXPECT_EQ(last["findings_regressed"], 0);
  EXPECT_NE(whole, again);
}

// A status that is not one of the known ones must survive a crawl in both directions: it is
// neither reopened when the issue is seen nor set to fixed when it is not. Only last_seen moves,
// and only for the finding that was seen.
TEST_F(CrawlCommandsTest, UnreadableFindingStatusKeepsItsRowAndStatus) {
  auto& s = server_.server;
  s.Get("/", [](const httplib::Request&, httplib::Response& res) { html(res, "<a href=/a>a</a>"); });
  s.Get("/a", [](const httplib::Request&, httplib::Response& res) { html(res, "<title>A</title>"); });
  server_.start();
  const std::int64_t p = add_project(config_json());
  add_finding(p, "missing-title", u("/"), "wontfix", 0);      // seen again
  // An open finding on this URL would be fixed by a completed crawl, as the pause test shows, so
  // an unchanged row here is due to its status.
  add_finding(p, "missing-title", u("/gone"), "wontfix", 0);  // not seen
  const std::int64_t id = crawl_to_end(p);
  const FindingRow seen = finding(p, "missing-title", u("/"));
  EXPECT_EQ(seen.status, "wontfix");
  EXPECT_EQ(seen.last_seen, id);
  EXPECT_EQ(seen.first_seen, 0);
  const FindingRow gone = finding(p, "missing-title", u("/gone"));
  EXPECT_EQ(gone.status, "wontfix");
  EXPECT_EQ(gone.last_seen, 0);
}

// Stopping or pausing a crawl that is not running is no error, so a click that comes after the
// crawl has ended does no harm. Starting a crawl for an unknown project is refused before any row
// is written.
TEST_F(CrawlCommandsTest, CommandsOnUnknownIds) {
  for (const char* command : {"stop_crawl", "pause_crawl"}) {
    LogEntry a = call(command, R"({"crawlId":42})");
    EXPECT_TRUE(a.ok) << command;
    EXPECT_EQ(a.body, "null");
  }
  EXPECT_EQ(call("list_crawls", R"({"projectId":42})").body, "[]");
  EXPECT_EQ(call("start_crawl", R"({"projectId":42})").body, kNoRowsMessage);
  EXPECT_EQ(one("SELECT count(*) FROM crawls"), "0");
}

// ---- failures ---------------------------------------------------------------

TEST_F(CrawlCommandsTest, CrawlFolderThatCannotBeCreatedFailsTheRow) {
  server_.start();
  const std::int64_t p = add_project(config_json());
  // A plain file where the folder of all crawls belongs makes creating a crawl's folder fail.
  write_file(dir_.path() / "crawls", "a file, not a folder");
  capture_stderr();
  LogEntry a = call("start_crawl", "{\"projectId\":" + std::to_string(p) + "}");
  // Waits before the captured output is read, so that nothing a task might still write is missed.
  wait_for_crawl_tasks();
  const std::string err = captured_stderr();
  EXPECT_FALSE(a.ok);
  EXPECT_THAT(a.body, HasSubstr("crawl folder"));
  // The row exists although the start failed: it is written first, because its id names the
  // folder, and is then marked as failed.
  const std::string id = one("SELECT id FROM crawls");
  // The text reads outcome, crawled, errors and whether a finish time is set: failed, with nothing
  // fetched, but closed.
  EXPECT_EQ(one("SELECT outcome || ' ' || crawled || ' ' || errors || ' ' || (finished_at IS NOT NULL) FROM crawls"),
            "failed 0 0 1");
  EXPECT_THAT(err, HasSubstr("crawl " + id + " failed: "));
  EXPECT_EQ(log().size(), 1u);  // the answer; no task, no event
  EXPECT_EQ(state_->running_count(), 0u);
}

// A new id must lie above the highest folder on disk as well as above the ids in the database, or
// a crawl would write into data left by another.
TEST_F(CrawlCommandsTest, CrawlFoldersTheDatabaseDoesNotKnowAreNeverReused) {
  server_.server.Get("/", [](const httplib::Request&, httplib::Response& res) { html(res, "<title>Home</title>"); });
  server_.start();
  const std::int64_t p = add_project(config_json());
  // What crawls of a lost application database left behind.
  write_file(crawl_db(1), "the first lost crawl");
  // This folder holds no crawl database, yet its number still counts as used, so the next id is 6
  // and not 2.
  write_file(crawl_db(5).parent_path() / "notes", "the second lost crawl");
  EXPECT_EQ(crawl_to_end(p), 6);
  EXPECT_EQ(crawl_to_end(p), 7);
  // Ids skip the folders found on disk, while numbers count the project's own crawls from 1.
  EXPECT_EQ(one("SELECT group_concat(id || ':' || number, ' ') FROM crawls"), "6:1 7:2");

  // Deleting the project removes the folders of its own crawls only.
  ASSERT_TRUE(call("delete_project", "{\"projectId\":" + std::to_string(p) + "}").ok);
  EXPECT_FALSE(std::filesystem::exists(crawl_db(6).parent_path()));
  EXPECT_FALSE(std::filesystem::exists(crawl_db(7).parent_path()));
  std::ifstream first(crawl_db(1));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(first), {}), "the first lost crawl");
  EXPECT_TRUE(std::filesystem::exists(crawl_db(5).parent_path() / "notes"));
}

TEST_F(CrawlCommandsTest, RenderingNeedsThePinnedBrowser) {
  server_.server.Get("/", [](const httplib::Request&, httplib::Response& res) { html(res, "<title>Home</title>"); });
  server_.start();
  const std::int64_t p = add_project(config_json("\"render\":true"));
  // Refused before the crawl gets a row, so the missing browser leaves no failed crawl in the
  // list.
  LogEntry refused = call("start_crawl", "{\"projectId\":" + std::to_string(p) + "}");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.body, kChromiumMissingMessage);
  EXPECT_EQ(one("SELECT count(*) FROM crawls"), "0");

  // A file at the pinned path counts as installed; the crawl then renders
  // with it (here a link to Debian's chromium).
  const auto exe = dir_.path() / "chromium" / PINNED_VERSION / "chrome-headless-shell-linux64" /
                   "chrome-headless-shell";
  std::filesystem::create_directories(exe.parent_path());
  std::filesystem::create_symlink("/usr/bin/chromium", exe);
  const std::int64_t id = crawl_to_end(p);
  EXPECT_EQ(one("SELECT outcome FROM crawls WHERE id = " + std::to_string(id)), "completed");
}

TEST_F(CrawlCommandsTest, ResumeRefusesCrawlsThatAreNotPaused) {
  server_.start();
  const std::int64_t p = add_project(config_json());
  const std::string pid = std::to_string(p);
  // Crawl 8 has no outcome at all, which the refusal below words as running.
  sql("INSERT INTO crawls (id, project_id, config_json, started_at, outcome, number) VALUES (7, " + pid +
      ", '{}', 0, 'completed', 1), (8, " + pid + ", '{}', 0, NULL, 2)");
  // Crawl 9 is paused, so it passes the check of its outcome and is refused only because its
  // settings ask for rendering and no browser is installed.
  sql("INSERT INTO crawls (id, project_id, config_json, started_at, outcome, number) VALUES (9, " + pid + ", '" +
      config_json("\"render\":true") + "', 0, 'paused', 3)");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"crawlId":7,"finish":false})", "crawl #7 is completed, not paused"},
      {R"({"crawlId":8,"finish":true})", "crawl #8 is running, not paused"},
      {R"({"crawlId":99,"finish":false})", std::string(kNoRowsMessage)},
      {R"({"crawlId":9,"finish":false})", std::string(kChromiumMissingMessage)},
  };
  for (const auto& [args, message] : cases) {
    LogEntry a = call("resume_crawl", args);
    EXPECT_FALSE(a.ok) << args;
    EXPECT_EQ(a.body, message) << args;
  }
  // The refusals must leave the rows as they were; above all, crawl 9 stays paused and can be
  // resumed later.
  EXPECT_EQ(one("SELECT group_concat(coalesce(outcome, 'NULL'), ',') FROM (SELECT outcome FROM crawls ORDER BY id)"),
            "completed,NULL,paused");
  wait_for_crawl_tasks();
  // One answer for each call and nothing else: no refused resume started a task that sent events.
  EXPECT_EQ(log().size(), cases.size());
}

TEST_F(CrawlCommandsTest, InvalidSettingsFailTheCrawlAtOnce) {
  server_.start();
  // A lone opening bracket is not a valid pattern. The start still succeeds, since the settings
  // are checked by the crawl's task.
  const std::int64_t p = add_project(config_json(R"("include":["("])"));
  capture_stderr();
  // Holds the answer back, which gives the quickly failing crawl time to finish first. The answer
  // must still come before crawl-finished, because the front end learns the crawl's id from it.
  answer_delay_ = std::chrono::milliseconds(300);
  const std::int64_t id = start(p);
  wait_finished(id);
  const std::string err = captured_stderr();
  const auto entries = log();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].kind, "answer");
  // Compared as a whole, so a field added to the event for a failed crawl shows up here.
  EXPECT_EQ(entries[1].body, R"({"crawl_id":)" + std::to_string(id) + R"(,"project_id":)" + std::to_string(p) +
                                 R"(,"outcome":"failed"})");
  EXPECT_EQ(one("SELECT outcome || ' ' || crawled || ' ' || errors || ' ' || (finished_at IS NOT NULL) FROM crawls"),
            "failed 0 0 1");
  EXPECT_TRUE(listed(p, id)["summary"].is_null());
  EXPECT_THAT(err, HasSubstr("crawl " + std::to_string(id) + " failed: "));
}

TEST_F(CrawlCommandsTest, FailedFindingsInsertRollsBackAndFailsWithRealCounts) {
  // Both pages lack a title, so the crawl has new findings to insert and is sure to set off the
  // trigger.
  server_.server.Get("/", [](const httplib::Request&, httplib::Response& res) { html(res, "<a href=/a>a</a>"); });
  server_.server.Get("/a", [](const httplib::Request&, httplib::Response& res) { html(res, "<p>a</p>"); });
  server_.start();
  const std::int64_t p = add_project(config_json());
  add_finding(p, "missing-title", u("/gone"), "open");
  // Created after add_finding, whose own insert it would refuse.
  sql("CREATE TRIGGER no_new_findings BEFORE INSERT ON findings BEGIN SELECT RAISE(ABORT, 'findings are "
      "frozen'); END");
  capture_stderr();
  const std::int64_t id = start(p);
  wait_finished(id);
  const std::string err = captured_stderr();
  expect_crawl_log(log(), "failed");
  EXPECT_THAT(err, HasSubstr("crawl " + std::to_string(id) + ": saving findings failed: findings are frozen"));
  const nlohmann::json row = listed(p, id);
  EXPECT_EQ(row["outcome"], "failed");
  // The crawl itself went well and only saving its findings failed, so the row keeps the real
  // count of two pages.
  EXPECT_EQ(row["crawled"], 2);
  EXPECT_TRUE(row["summary"].is_null());
  EXPECT_FALSE(row["finished_at"].is_null());
  // Rolled back: the finding that was not seen is still open, nothing new.
  ASSERT_EQ(findings(p).size(), 1u);
  EXPECT_EQ(findings(p)[0].status, "open");
  EXPECT_EQ(findings(p)[0].last_seen, 0);
}

// When the pause cannot be written to the crawl's row, the run still ends: the event says paused,
// the cause goes to standard error and the crawl leaves the running set, while the row keeps the
// outcome it had.
TEST_F(CrawlCommandsTest, FailedPausedUpdateIsReported) {
  const std::int64_t p = held_site_project();
  // Refuses only the change to paused, so the updates made when the crawl starts go through.
  sql("CREATE TRIGGER no_pause BEFORE UPDATE OF outcome ON crawls WHEN NEW.outcome = 'paused' BEGIN SELECT "
      "RAISE(ABORT, 'pausing is refused'); END");
  capture_stderr();
  const std::int64_t id = start_and_pause(p);
  const std::string err = captured_stderr();
  expect_crawl_log(log(), "paused");
  EXPECT_THAT(err, HasSubstr("crawl " + std::to_string(id) + ": recording the outcome failed: pausing is refused"));
  EXPECT_EQ(one("SELECT outcome FROM crawls"), "running");
  EXPECT_EQ(state_->running_count(), 0u);
}

// ---- storage and browser ---------------------------------------------------

TEST_F(CrawlCommandsTest, StorageUsageCountsTheCrawlFiles) {
  EXPECT_EQ(call("storage_usage").body, R"({"bytes":0,"warn_bytes":21474836480})");
  const auto crawls = dir_.path() / "crawls";
  // With the 24 bytes of the next file this gives the 1024 expected below; the second file lies
  // deeper, so the count has to go down through the folders.
  write_file(crawls / "1" / "crawl.duckdb", std::string(1000, 'x'));
  write_file(crawls / "2" / "deep" / "er" / "f", std::string(24, 'y'));
  write_file(dir_.path() / "outside" / "big", std::string(5000, 'z'));
  // Links are not followed: the 5000 bytes outside must not be added, neither through the linked
  // folder nor through the linked file.
  std::filesystem::create_directory_symlink(dir_.path() / "outside", crawls / "link-to-folder");
  std::filesystem::create_symlink(dir_.path() / "outside" / "big", crawls / "link-to-file");
  EXPECT_EQ(call("storage_usage").body, R"({"bytes":1024,"warn_bytes":21474836480})");
  // A folder that does not exist counts as empty and is no error, as on a fresh data folder before
  // the first crawl.
  EXPECT_EQ(dir_size(dir_.path() / "no-such-folder"), 0u);
}

TEST_F(CrawlCommandsTest, ChromiumStatusLooksForTheExecutableFile) {
  // The version is written out here and in the path below, so moving to another pinned build means
  // changing these texts too.
  const std::string missing = R"({"installed":false,"version":"155.0.8059.39","supported":true})";
  EXPECT_EQ(call("chromium_status").body, missing);
  const auto exe = dir_.path() / "chromium" / "155.0.8059.39" / "chrome-headless-shell-linux64" /
                   "chrome-headless-shell";
  std::filesystem::create_directories(exe);  // a folder does not count
  EXPECT_EQ(call("chromium_status").body, missing);
  std::filesystem::remove(exe);
  // An empty file is enough: the status looks only for a regular file at the path, not at what it
  // holds or whether it can be run.
  write_file(exe, "");
  EXPECT_EQ(call("chromium_status").body, R"({"installed":true,"version":"155.0.8059.39","supported":true})");
  EXPECT_EQ(headless_shell_pin(dir_.path() / "chromium"), exe);
}

TEST_F(CrawlCommandsTest, PinningWritesTheFlag) {
  server_.start();
  const std::int64_t p = add_project(config_json());
  // A row alone is enough, since pinning changes a flag in the application database and needs no
  // crawl file.
  sql("INSERT INTO crawls (id, project_id, config_json, started_at, outcome, number) VALUES (5, " +
      std::to_string(p) + ", '{}', 0, 'completed', 1)");
  EXPECT_EQ(call("set_crawl_pinned", "{\"projectId\":" + std::to_string(p) + R"(,"crawlId":5,"pinned":true})").body,
            "null");
  EXPECT_EQ(listed(p, 5)["pinned"], true);
  // Cleared again to show that the value sent is what gets stored, not just that a call sets the
  // flag.
  call("set_crawl_pinned", "{\"projectId\":" + std::to_string(p) + R"(,"crawlId":5,"pinned":false})");
  EXPECT_EQ(listed(p, 5)["pinned"], false);
}

}  // namespace
}  // namespace mlk::desktop_lib
