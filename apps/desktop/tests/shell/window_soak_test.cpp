// The real window kept busy as a user keeps it: the built front end in the
// web view, a project with two finished crawls of a loopback site and a
// second project crawling live, then thousands of calls through the page's
// message handler (small answers, URL grid pages of 500 rows, console results
// of 1,000 rows, errors) interleaved with clicks through every tab while the
// live crawl sends its progress events. The process must stay up, every
// answer must be right, and its resident size must settle.
//
// The work is fixed by count: 2,000 calls in batches of 100, and the live
// site lets the crawl have a fixed number of pages per batch, so a busy
// machine makes the soak slower but gives it no more to do.
//
// MLK_SOAK_SECONDS=N keeps it going for N seconds instead of a fixed number
// of calls and prints a line per batch (scripts/soak_window).
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's own count (g++ ships no header for it).
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

#include "core/commands.h"
#include "core/crawl_task.h"
#include "core/setup.h"
#include "engine/test_server.h"
#include "shell/desktop_shell.h"
#include "shell/embedded_files.h"
#include "support/gui_test.h"
#include "support/sql_worker.h"
#include "support/temp_dir.h"

// AddressSanitizer holds freed memory back (256 MiB by default) before it
// reuses it, which would hide whether the resident size settles; a small
// quarantine still catches a use after free of what the soak just freed.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace mlk::desktop_lib {
namespace {

using nlohmann::json;
using testing::page_call;

constexpr int kPages = 510;  // + the home page: more than a grid page of 500
constexpr int kLivePagesPerBatch = 40;  // about what 20 a second fetch in an unloaded batch

// Resident size of this process (the window's process) in MiB.
double rss_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// What the two jemalloc heaps hold resident, where they are linked: the
// program's (mallctl) and the one inside libduckdb (duckdb_je_mallctl); a
// negative value when there is none. The long soak prints them so that a
// growth of the resident size can be told apart.
extern "C" int mallctl(const char*, void*, std::size_t*, void*, std::size_t) __attribute__((weak));
extern "C" int duckdb_je_mallctl(const char*, void*, std::size_t*, void*, std::size_t) __attribute__((weak));

double jemalloc_resident_mib(int (*ctl)(const char*, void*, std::size_t*, void*, std::size_t)) {
  if (!ctl) return -1;
  std::uint64_t epoch = 1;
  std::size_t size = sizeof(epoch);
  ctl("epoch", &epoch, &size, &epoch, size);
  std::size_t resident = 0;
  size = sizeof(resident);
  if (ctl("stats.resident", &resident, &size, nullptr, 0) != 0) return -1;
  return static_cast<double>(resident) / (1024.0 * 1024.0);
}

// Resident size of the web view's content process (a child of this one).
double web_process_rss_mib() {
  const std::string parent = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream status(entry.path() / "status");
    std::string line, name, ppid, rss;
    while (std::getline(status, line)) {
      if (line.rfind("Name:", 0) == 0) name = line.substr(5);
      if (line.rfind("PPid:", 0) == 0) ppid = line.substr(5);
      if (line.rfind("VmRSS:", 0) == 0) rss = line.substr(6);
    }
    if (name.find("WebKitWebProces") != std::string::npos && std::stol(ppid.empty() ? "0" : ppid) == std::stol(parent) &&
        !rss.empty()) {
      return std::stod(rss) / 1024.0;
    }
  }
  return 0;
}

// What must settle. AddressSanitizer's allocator keeps freed memory resident
// in its own caches and quarantine, so there the resident size climbs for a
// while whatever the program does; its count of the bytes allocated and not
// freed stands in for it (the uninstrumented soak, scripts/soak_window,
// holds the resident size itself to the same bound).
#if defined(__SANITIZE_ADDRESS__)
constexpr const char* kSettling = "allocated";
#else
constexpr const char* kSettling = "RSS";
#endif
double settling_mib() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<double>(__sanitizer_get_current_allocated_bytes()) / (1024.0 * 1024.0);
#else
  return rss_mib();
#endif
}

// One batch of steps in the page, through the message handler the front end
// uses; a step is a large answer, an error, a click on a tab, or four small
// calls at once (answers come back in any order). Every answer is checked in
// the page; the batch answers {calls, errors: [first few], events, next}.
constexpr const char* kBatch = R"JS(
const h = window.webkit.messageHandlers.marrowlark;
const call = async (cmd, args) => {
  const answer = JSON.parse(await h.postMessage({ cmd, args }));
  calls++;
  return answer;
};
const sleep = (t) => new Promise((r) => setTimeout(r, t));
const tabs = ["Overview", "URLs", "Findings", "Compare", "SQL"];
const errors = [];
const bad = (what, answer) => { if (errors.length < 5) errors.push(what + ": " + JSON.stringify(answer).slice(0, 300)); };
let calls = 0;
let step = first;
for (; calls < count; step++) {
  const k = step % 40;
  if (k === 0) {
    const a = await call("crawl_resources", grid);
    if (!a.ok || a.value.rows.length !== 500 || a.value.total !== total) bad("grid page", a);
  } else if (k === 10) {
    const a = await call("run_sql", { crawlId: latest, sql: "SELECT i, 'row ' || i AS label FROM range(1000) t(i)" });
    if (!a.ok || a.value.rows.length !== 1000 || !JSON.stringify(a.value.rows[999]).includes("row 999")) bad("console", a);
  } else if (k === 20) {
    const [missing, detail] = await Promise.all([
      call("crawl_overview", { crawlId: 987654 }),
      call("crawl_resource_detail", { crawlId: latest, url: home }),
    ]);
    if (missing.ok || typeof missing.error !== "string" || missing.error === "") bad("error answer", missing);
    if (!detail.ok) bad("detail", detail);
  } else if (k === 30) {
    const a = await call("compare_summary", { base: previous, target: latest });
    if (!a.ok) bad("compare", a);
  } else if (k === 5 || k === 25) {
    // A user's click: the tab's view makes its own calls while ours go on.
    const name = tabs[(Math.floor(step / 20)) % tabs.length];
    const tab = [...document.querySelectorAll(".tabs [role=tab]")].find((b) => b.textContent.trim() === name);
    if (tab) tab.click(); else bad("tab " + name, document.querySelector(".tabs")?.textContent ?? "no tabs");
    await sleep(5);
  } else {
    const [projects, crawls, chromium, storage] = await Promise.all([
      call("list_projects", {}),
      call("list_crawls", { projectId: docs }),
      call("chromium_status", {}),
      call("storage_usage", {}),
    ]);
    if (!projects.ok || projects.value.length !== 2) bad("projects", projects);
    if (!crawls.ok || crawls.value.length !== 2) bad("crawls", crawls);
    if (!chromium.ok || typeof chromium.value !== "object") bad("chromium", chromium);
    if (!storage.ok || typeof storage.value.bytes !== "number") bad("storage", storage);
  }
}
return { calls, errors, events: window.__soakEvents ?? 0, next: step };
)JS";

class WindowSoakTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(testing::start_gui()) << "Xvfb and GTK must start";
    mlk::testing::use_built_sql_worker();
    const auto dir = tmp_.file("share") / "app.marrowlark.desktop";
    app_.resolve_data_dir = [dir]() -> Result<std::filesystem::path> { return dir; };
    register_commands(router_);

    site_.server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      std::string body = "<html><head><title>Home</title></head><body><h1>Home</h1>";
      for (int i = 0; i < kPages; ++i) body += "<a href=\"/p/" + std::to_string(i) + "\">page " + std::to_string(i) + "</a>";
      res.set_content(body + "</body></html>", "text/html");
    });
    site_.server.Get(R"(/p/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      const std::string i = req.matches[1];
      res.set_content("<html><head><title>Page " + i + "</title><meta name=description content='About " + i +
                          "'></head><body><h1>Page " + i + "</h1><p>Some words about page " + i +
                          ".</p><a href=\"/\">home</a></body></html>",
                      "text/html");
    });
    // An endless site for the crawl that stays live through the soak. A page
    // waits until the soak has allowed it (allow_live_pages), or at most
    // 100 seconds, below the live project's request time-out.
    site_.server.Get(R"(/live/(\d+))", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::unique_lock lock(live_mu_);
        live_cv_.wait_for(lock, std::chrono::seconds(100),
                          [this] { return live_open_ || live_served_ < live_allowed_; });
        ++live_served_;
      }
      const long long i = std::stoll(req.matches[1]);
      std::string body = "<html><head><title>Live " + std::to_string(i) + "</title></head><body>";
      for (long long j = 3 * i + 1; j <= 3 * i + 3; ++j) body += "<a href=\"/live/" + std::to_string(j) + "\">x</a>";
      res.set_content(body + "</body></html>", "text/html");
    });
    site_.start();
  }

  void TearDown() override {
    open_live_site();
    shell_.reset();
    wait_for_crawl_tasks();
  }

  void* view() { return shell_->window().web_view(); }

  // Lets the live site serve `n` more pages.
  void allow_live_pages(int n) {
    {
      std::lock_guard lock(live_mu_);
      live_allowed_ += n;
    }
    live_cv_.notify_all();
  }
  // Every live page is served at once from now on.
  void open_live_site() {
    {
      std::lock_guard lock(live_mu_);
      live_open_ = true;
    }
    live_cv_.notify_all();
  }

  // One call through the page's message handler: the envelope.
  json call(const std::string& cmd, const json& args = json::object()) {
    const std::string text = page_call(view(), "return JSON.parse(await window.webkit.messageHandlers.marrowlark."
                                               "postMessage({cmd: " + json(cmd).dump() + ", args: " + args.dump() + "}))");
    auto out = json::parse(text, nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << cmd << ": " << text;
    return out;
  }

  std::int64_t project(const std::string& name, const std::string& start, int rps, int max_urls = 10000,
                       int timeout_secs = 20) {
    json created = call("create_project", {{"startUrl", start}});
    EXPECT_TRUE(created.value("ok", false)) << created.dump();
    json config = json::parse(created["value"]["config_json"].get<std::string>());
    config["max_rps"] = rps;
    config["max_urls"] = max_urls;
    config["timeout_secs"] = timeout_secs;
    config["concurrency"] = 20;
    config["use_sitemaps"] = false;
    config["check_external"] = false;
    const std::int64_t id = created["value"]["id"];
    json updated = call("update_project", {{"projectId", id}, {"name", name}, {"config", config}, {"keepCrawls", 10}});
    EXPECT_TRUE(updated.value("ok", false)) << updated.dump();
    return id;
  }

  std::int64_t crawl_to_end(std::int64_t project_id) {
    json started = call("start_crawl", {{"projectId", project_id}});
    EXPECT_TRUE(started.value("ok", false)) << started.dump();
    const std::int64_t crawl_id = started["value"];
    EXPECT_TRUE(platform::wait_main_loop(
        [&] {
          json crawls = call("list_crawls", {{"projectId", project_id}});
          for (const json& c : crawls["value"]) {
            if (c["id"] == crawl_id) return c["outcome"] != "running";
          }
          return false;
        },
        std::chrono::seconds(120)));
    return crawl_id;
  }

  void click(const std::string& selector, const std::string& text) {
    EXPECT_EQ(page_call(view(), "const e = [...document.querySelectorAll(" + json(selector).dump() +
                                    ")].find((x) => x.textContent.includes(" + json(text).dump() +
                                    ")); if (!e) return false; e.click(); return true"),
              "true")
        << selector << " " << text;
  }

  testing::TempDir tmp_{"mlk-window-soak"};
  // The live site's allowance (declared before the server, whose handlers
  // use it until the server is gone).
  std::mutex live_mu_;
  std::condition_variable live_cv_;
  long long live_allowed_ = 0;
  long long live_served_ = 0;
  bool live_open_ = false;
  testing::TestServer site_;
  AppHandle app_;
  Router router_{app_};
  std::unique_ptr<DesktopShell> shell_;
};

TEST_F(WindowSoakTest, ThousandsOfCallsTabsAndALiveCrawlKeepTheWindowUpAndItsMemorySettled) {
  const char* seconds_text = std::getenv("MLK_SOAK_SECONDS");
  const int soak_seconds = seconds_text ? std::atoi(seconds_text) : 0;
  const int kCalls = std::getenv("MLK_SOAK_CALLS") ? std::atoi(std::getenv("MLK_SOAK_CALLS")) : 2000;
  constexpr int kBatchSize = 100;

  ShellOptions options;
  EmbeddedFiles files(frontend_files());
  options.files = &files;
  options.services.open_url = [](const std::string&) { return ok(); };
  auto shell = DesktopShell::create(app_, router_, std::move(options));
  ASSERT_TRUE(shell) << shell.error().to_string();
  shell_ = std::move(*shell);
  shell_->show();
  ASSERT_TRUE(setup_app(app_));
  shell_->serve();
  ASSERT_TRUE(platform::wait_main_loop(
      [&] { return page_call(view(), "return !!document.querySelector('.sidebar')") == "true"; },
      std::chrono::seconds(60)));

  const std::int64_t docs = project("Docs", site_.url("/"), 100);
  const std::int64_t previous = crawl_to_end(docs);
  const std::int64_t latest = crawl_to_end(docs);
  json listed = call("list_crawls", {{"projectId", docs}});
  for (const json& c : listed["value"]) ASSERT_EQ(c["outcome"], "completed") << listed.dump();
  const json grid = {{"crawlId", latest}, {"view", "all"},  {"kind", ""}, {"extract", json::array()},
                     {"search", ""},      {"sort", "url"}, {"desc", false},   {"offset", 0},
                     {"limit", 500}};
  json first_page = call("crawl_resources", grid);
  ASSERT_TRUE(first_page.value("ok", false)) << first_page.dump().substr(0, 500);
  const std::int64_t total = first_page["value"]["total"];
  ASSERT_GT(total, 500);

  // The live crawl sends progress all along: a crawl of 1,500 pages at 20 a
  // second, kLivePagesPerBatch of them per batch, and another when it has
  // ended (a long soak would otherwise measure one ever larger crawl). Its
  // requests may wait for their batch, hence the longest time-out.
  const std::int64_t live = project("Live", site_.url("/live/0"), 20, 1500, 120);
  allow_live_pages(kLivePagesPerBatch);
  std::int64_t live_crawl = 0;
  auto keep_crawling = [&] {
    if (live_crawl != 0) {
      json crawls = call("list_crawls", {{"projectId", live}});
      for (const json& c : crawls["value"]) {
        if (c["id"] == live_crawl && c["outcome"] == "running") return;
      }
    }
    json started = call("start_crawl", {{"projectId", live}});
    ASSERT_TRUE(started.value("ok", false)) << started.dump();
    live_crawl = started["value"];
  };
  keep_crawling();

  // The front end learns of both projects; the user opens the finished one.
  page_call(view(), "location.reload(); return 0");
  ASSERT_TRUE(platform::wait_main_loop(
      [&] { return page_call(view(), "return document.querySelectorAll('.project-list .project').length") == "2"; },
      std::chrono::seconds(60)));
  page_call(view(),
            "const f = window.__marrowlarkEvent; window.__marrowlarkEvent = (n, p) => {"
            " window.__soakEvents = (window.__soakEvents ?? 0) + 1; f(n, p); }; return 0");
  click(".project-list .project", "Docs");

  const std::string args_prefix = "const docs = " + std::to_string(docs) + ", grid = " + grid.dump() + ", latest = " + std::to_string(latest) + ", previous = " +
                                  std::to_string(previous) + ", total = " + std::to_string(total) +
                                  ", home = " + json(site_.url("/")).dump() + ";";
  const auto start = std::chrono::steady_clock::now();
  int calls = 0;
  int errors = 0;
  double settled_rss = 0;
  int step = 0;
  for (int batch = 0;; ++batch) {
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (soak_seconds > 0 ? elapsed >= std::chrono::seconds(soak_seconds) : calls >= kCalls) break;
    keep_crawling();
    allow_live_pages(kLivePagesPerBatch);
    // Now and then the user looks at the live crawl and comes back.
    if (batch % 4 == 3) {
      click(".project-list .project", "Live");
      testing::spin(std::chrono::milliseconds(50));
      click(".project-list .project", "Docs");
    }
    const std::string body = args_prefix + "const first = " + std::to_string(step) +
                             ", count = " + std::to_string(kBatchSize) + ";" + kBatch;
    const std::string text = page_call(view(), body, std::chrono::seconds(120));
    json out = json::parse(text, nullptr, false);
    ASSERT_FALSE(out.is_discarded()) << "batch " << batch << ": " << text;
    calls += out["calls"].get<int>();
    step = out["next"].get<int>();
    errors += static_cast<int>(out["errors"].size());
    EXPECT_TRUE(out["errors"].empty()) << "batch " << batch << ": " << out["errors"].dump();
    if (calls >= 200 && settled_rss == 0) settled_rss = settling_mib();
    if (soak_seconds > 0) {
      std::printf(
          "soak: %.0f s, %d calls, %d errors, %lld events, RSS %.1f MiB (%s %.1f, jemalloc %.1f, DuckDB's %.1f MiB), "
          "page RSS %.1f MiB\n",
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), calls, errors,
          out["events"].get<long long>(), rss_mib(), kSettling, settling_mib(), jemalloc_resident_mib(mallctl),
          jemalloc_resident_mib(duckdb_je_mallctl), web_process_rss_mib());
      std::fflush(stdout);
    }
  }
  const double final_rss = settling_mib();
  const long long events = std::stoll(page_call(view(), "return window.__soakEvents ?? 0"));
  std::printf("soak: %d calls, %d errors, %lld events, %s after 200 calls %.1f MiB, at the end %.1f MiB\n", calls,
              errors, events, kSettling, settled_rss, final_rss);
  EXPECT_GE(calls, kCalls);
  EXPECT_GT(events, 10) << "the live crawl's progress reached the page";
  EXPECT_LT(final_rss - settled_rss, 50.0);

  // What the user sees at the end: the URL grid of the finished crawl.
  click(".tabs [role=tab]", "URLs");
  testing::spin(std::chrono::milliseconds(1500));
  const auto png = std::filesystem::current_path() / "window-snapshots" / "soak.png";
  EXPECT_TRUE(testing::snapshot(png));

  json stopped = call("stop_crawl", {{"crawlId", live_crawl}});
  EXPECT_TRUE(stopped.value("ok", false)) << stopped.dump();
}

}  // namespace
}  // namespace mlk::desktop_lib
