// Restarting pauses every live crawl and waits until each has recorded its
// pause (buffers flushed, frontier kept) before the exec.
#include "update/restart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "engine/test_server.h"
#include "state/app_db.h"
#include "store/duckdb.h"
#include "support/query_rows.h"
#include "support/temp_dir.h"

namespace mlk::update {
namespace {

using desktop_lib::AppState;

// Runs restart_program against an application state with crawls registered in it, using a lambda
// in place of the real exec. The lambda inspects the state and the crawl's database at the moment
// the program would be replaced, which is how the order "pause, record, then exec" is proved. A
// crawl is known to the state from set_running until end_running, and its shared CrawlControl
// carries the pause request. The second test registers controls that no crawl serves, so the wait
// has to time out.
std::unique_ptr<AppState> make_state(const testing::TempDir& dir) {
  auto db = desktop_lib::open_app_db(dir.path());
  EXPECT_TRUE(db) << db.error().to_string();
  return std::make_unique<AppState>(dir.path(), std::move(db).value(), platform::InstanceLock());
}

// Only compared and passed along; the exec lambdas never start this program.
const platform::ProgramImage kImage{"/opt/marrowlark/marrowlark", {"marrowlark", "--flag"}};

// A slow site: every page takes a while and links to two more.
void serve_slow_tree(testing::TestServer& server, int size) {
  // The pages form a binary tree numbered like a heap: page 0 links to 1 and 2, page 1 to 3 and 4.
  // With size 200, page 99 links to 199 but not to 200.
  server.server.Get(R"(/n/(\d+))", [size](const httplib::Request& req, httplib::Response& res) {
    // The delay keeps the crawl alive long enough to be interrupted. At three pages at a time, 200
    // pages need about 200 / 3 * 150 ms, or 10 seconds, while the restart is asked for after
    // three.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    const int i = std::stoi(req.matches[1]);
    std::string body = "<title>n</title>";
    for (int child : {2 * i + 1, 2 * i + 2}) {
      if (child < size) body += "<a href=/n/" + std::to_string(child) + ">c</a>";
    }
    res.set_content(body, "text/html");
  });
}

TEST(Restart, PausesLiveCrawlsBeforeTheExec) {
  testing::TempDir dir("mlk-restart");
  auto state = make_state(dir);
  testing::TestServer server;
  serve_slow_tree(server, 200);
  server.start();

  CrawlConfig config = default_crawl_config(*parse_url(server.url("/n/0")));
  config.scope = ScopeMode::subdomain;
  config.concurrency = 3;
  config.max_rps = 100;
  config.use_sitemaps = false;
  const auto db_path = dir.file("crawl.duckdb");

  // The crawl task: the engine run, then the map entry goes.
  auto control = std::make_shared<CrawlControl>(kControlRun);
  // Registered before the thread starts, so restart_program cannot find an empty map and go
  // straight to the exec.
  state->set_running(1, control);
  // Atomic because the crawl's callback writes it while the test thread polls it to learn that the
  // crawl is under way.
  std::atomic<std::uint64_t> crawled{0};
  std::optional<Result<CrawlRunResult>> result;
  std::thread task([&] {
    CrawlRunOptions options;
    options.on_result = [&](const CrawlProgress& p) { crawled = p.crawled; };
    // The result must be stored before end_running. The exec lambda reads it once the running
    // count is zero, so the opposite order would let it look at a result not yet written.
    result.emplace(run_crawl(config, std::nullopt, nullptr, false, db_path, control, options));
    state->end_running(1, control);
  });
  while (crawled < 3) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  int execs = 0;
  auto exec = [&](const platform::ProgramImage& image) -> Status {
    ++execs;
    EXPECT_EQ(image.path, kImage.path);
    EXPECT_EQ(image.args, kImage.args);
    // By now the crawl has ended paused and its rows are in its file.
    EXPECT_EQ(state->running_count(), 0u);
    EXPECT_TRUE(result.has_value());
    // ASSERT macros need a function returning void, so the lambda records the failure and returns
    // early instead of dereferencing an absent or failed result.
    if (!result || !*result) return ok();
    EXPECT_EQ((*result)->outcome, RunOutcome::paused);
    DatabaseOptions read_only;
    read_only.access = DbAccess::read_only;
    auto db = open_database(db_path, read_only);
    EXPECT_TRUE(db) << db.error().to_string();
    if (!db) return ok();
    auto con = (*db)->connect();
    EXPECT_TRUE(con);
    EXPECT_EQ(testing::query_rows(*con, "SELECT count(*) FROM resources")[0][0],
              std::to_string((*result)->final_progress.crawled));
    EXPECT_EQ(testing::query_rows(*con, "SELECT value FROM crawl_meta WHERE key = 'outcome'")[0][0], "paused");
    // A non-empty frontier shows that pages were still waiting when the crawl paused, and that
    // they were kept for resuming.
    EXPECT_NE(testing::query_rows(*con, "SELECT count(*) FROM frontier")[0][0], "0");
    return ok();
  };
  const Status st = restart_program(state.get(), kImage, exec);
  task.join();
  EXPECT_TRUE(st) << st.error().to_string();
  EXPECT_EQ(execs, 1);
  ASSERT_TRUE(result && *result);
  // Fewer than the 200 pages of the site means the crawl was really cut short and did not simply
  // finish first.
  EXPECT_LT((*result)->final_progress.crawled, 200u);
}

// A crawl that does not end in time keeps the program running; a crawl told
// to stop keeps stopping; without an application state the exec comes at once.
TEST(Restart, GivesUpWithoutExecWhenCrawlsDoNotEnd) {
  testing::TempDir dir("mlk-restart");
  auto state = make_state(dir);
  auto running = std::make_shared<CrawlControl>(kControlRun);
  auto stopping = std::make_shared<CrawlControl>(kControlStop);
  state->set_running(1, running);
  state->set_running(2, stopping);
  int execs = 0;
  auto exec = [&](const platform::ProgramImage&) -> Status {
    ++execs;
    return ok();
  };
  // Nothing calls end_running for either entry, so the count stays at two and the 300 ms limit
  // runs out.
  const Status st = restart_program(state.get(), kImage, exec, std::chrono::milliseconds(300));
  ASSERT_FALSE(st);
  // The limit is printed in whole seconds, so 300 ms appears as 0.
  EXPECT_EQ(st.error().to_string(), "the running crawls did not pause within 0 seconds; the program was not restarted");
  EXPECT_EQ(execs, 0);
  // The pause request replaces a run but must not overwrite a stop, which would turn a crawl being
  // stopped into a paused one.
  EXPECT_EQ(running->load(), kControlPause);
  EXPECT_EQ(stopping->load(), kControlStop);

  EXPECT_TRUE(restart_program(nullptr, kImage, exec));
  EXPECT_EQ(execs, 1);
  // The error from the exec comes back unchanged, without a prefix.
  const Status failed = restart_program(nullptr, kImage, [](const platform::ProgramImage&) -> Status {
    return Error("restarting /opt/marrowlark/marrowlark: No such file or directory");
  });
  EXPECT_EQ(failed.error().to_string(), "restarting /opt/marrowlark/marrowlark: No such file or directory");
}

}  // namespace
}  // namespace mlk::update
