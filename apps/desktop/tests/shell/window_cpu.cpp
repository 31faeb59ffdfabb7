// How much processor time the window takes while a crawl runs: the built
// front end in the program's own window (GTK and WebKitGTK under a private X
// server, which draws in software), one project crawling an endless loopback
// site, first idle and then live at each rate asked for. For every phase it
// samples /proc and prints the share of one core that the page's process
// (WebKitWebProcess), the program itself and the X server used. A crawl asks
// at most 100 requests a second of one host, so a faster rate spreads the site
// over as many host names below window-cpu.localhost (all on 127.0.0.1) as it
// needs, each a project of its own.
//
//   shell_window_cpu [SECONDS] [RATE...]     (default 30 s; rates 5 and 100 URLs/s)
//
// The site runs in a child process so that the program's figure holds the
// program alone. A screenshot of each live phase lands in window-cpu/ of the
// current folder (WINDOW_CPU_SHOTS names another).
//
// To find where the time goes: WINDOW_CPU_THREADS=1 adds a line per phase
// with the page process's busiest threads (its main thread, the painting
// workers, Mesa's software renderer llvmpipe ...); WINDOW_CPU_CSS, when set,
// is added to the page as a style sheet, to see what a style costs (e.g.
// ".live-table-wrap { display: none }"). scripts/window_cpu builds and runs it.
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/commands.h"
#include "core/crawl_task.h"
#include "core/router.h"
#include "core/setup.h"
#include "engine/test_server.h"
#include "platform/app_data.h"
#include "shell/app_context.h"
#include "shell/desktop_shell.h"
#include "shell/embedded_files.h"
#include "support/gui_test.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using namespace mlk;
using namespace mlk::desktop_lib;
using mlk::testing::page_call;

constexpr std::chrono::seconds kWarmUp{5};

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "window_cpu: %s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// The endless site: /live/H/N links to three deeper pages, on its own host
// when H is 1, else spread over the hosts h0 to h(H-1).window-cpu.localhost;
// now and then to a page that is gone (404) or moved (301), so every status
// class shows.
void serve_site(int port_fd) {
  mlk::testing::TestServer site(64);  // a thread per open connection
  std::atomic<int> port{0};
  site.server.Get(R"(/live/(\d+)/(\d+))", [&port](const httplib::Request& req, httplib::Response& res) {
    const long long hosts = std::max(1LL, std::stoll(req.matches[1]));
    const long long i = std::stoll(req.matches[2]);
    const std::string here = "/live/" + std::to_string(hosts) + "/";
    std::string body = "<!doctype html><html><head><title>Live page " + std::to_string(i) +
                       " of the endless test site</title><meta name=description content='About page " +
                       std::to_string(i) + "'></head><body><h1>Page " + std::to_string(i) + "</h1>";
    for (int p = 0; p < 5; ++p) body += "<p>Some words about this page, enough to look like one.</p>";
    for (long long j = 3 * i + 1; j <= 3 * i + 3; ++j) {
      const std::string host =
          hosts == 1 ? "" : "http://h" + std::to_string(j % hosts) + ".window-cpu.localhost:" + std::to_string(port.load());
      body += "<a href=\"" + host + here + std::to_string(j) + "\">page " + std::to_string(j) + "</a>";
    }
    if (i % 7 == 3) body += "<a href=\"/gone/" + std::to_string(i) + "\">gone</a>";
    if (i % 11 == 5) body += "<a href=\"/moved/" + std::to_string(hosts) + "/" + std::to_string(i) + "\">moved</a>";
    res.set_content(body + "</body></html>", "text/html; charset=utf-8");
  });
  site.server.Get(R"(/moved/(\d+)/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
    res.set_redirect("/live/" + std::string(req.matches[1]) + "/" + std::to_string(std::stoll(req.matches[2]) * 1000 + 7),
                     301);
  });
  site.start();
  const int bound = site.port();
  port = bound;
  if (write(port_fd, &bound, sizeof bound) != static_cast<ssize_t>(sizeof bound)) std::_Exit(1);
  close(port_fd);
  for (;;) pause();  // until the parent goes (PR_SET_PDEATHSIG)
}

// Started before any thread of this process exists, so the fork is safe.
int start_site_process() {
  int fds[2];
  if (pipe(fds) != 0) fail("pipe failed");
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) fail("fork failed");
  if (pid == 0) {
    close(fds[0]);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) std::_Exit(0);
    serve_site(fds[1]);
  }
  close(fds[1]);
  int port = 0;
  if (read(fds[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) fail("the site did not start");
  close(fds[0]);
  return port;
}

// User and system time in seconds from a /proc stat file (of a process or
// of one of its threads); none once it is gone.
std::optional<double> stat_seconds(const std::filesystem::path& stat) {
  std::ifstream in(stat);
  std::string text;
  if (!std::getline(in, text)) return std::nullopt;
  // The name (field 2) is in parentheses and may hold spaces: read after it.
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  unsigned long long ticks = 0;
  for (int n = 3; n <= 15 && rest >> field; ++n) {
    if (n == 14 || n == 15) ticks += std::stoull(field);
  }
  return static_cast<double>(ticks) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::optional<double> cpu_seconds(pid_t pid) { return stat_seconds("/proc/" + std::to_string(pid) + "/stat"); }

std::string status_field(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(key + ":", 0) == 0) {
      const auto start = line.find_first_not_of(" \t", key.size() + 1);
      return start == std::string::npos ? "" : line.substr(start);
    }
  }
  return "";
}

// The web view's content processes: WebKitWebProcess below this process
// (directly, or through the sandbox's launcher).
std::vector<pid_t> page_processes() {
  const pid_t self = getpid();
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (status_field(pid, "Name").rfind("WebKitWebProces", 0) != 0) continue;
    pid_t up = pid;
    for (int depth = 0; depth < 8 && up > 1 && up != self; ++depth) {
      const std::string ppid = status_field(up, "PPid");
      up = ppid.empty() ? 0 : std::stoi(ppid);
    }
    if (up == self) out.push_back(pid);
  }
  return out;
}

// Processor time of each thread of one process, summed by thread name.
std::map<std::string, double> thread_seconds(pid_t pid) {
  std::map<std::string, double> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out[name] += stat_seconds(entry.path() / "stat").value_or(0);
  }
  return out;
}

struct Sample {
  std::chrono::steady_clock::time_point at;
  double page = 0, program = 0, xserver = 0;
  std::vector<pid_t> pages;
  std::map<std::string, double> page_threads;
};

Sample sample() {
  Sample s;
  s.at = std::chrono::steady_clock::now();
  s.pages = page_processes();
  for (pid_t p : s.pages) {
    s.page += cpu_seconds(p).value_or(0);
    for (const auto& [name, t] : thread_seconds(p)) s.page_threads[name] += t;
  }
  s.program = cpu_seconds(getpid()).value_or(0);
  s.xserver = cpu_seconds(mlk::testing::xvfb_pid()).value_or(0);
  return s;
}

// What a crawl may ask of one host, in requests a second.
constexpr int kMaxRate = 100;

struct Project {
  std::int64_t id;
  std::string name;
  json config;
};

class Probe {
 public:
  Probe(int site_port, std::filesystem::path shots) : site_port_(site_port), shots_(std::move(shots)) {}

  void open_window() {
    if (!mlk::testing::start_gui()) fail("Xvfb and GTK must start (is xvfb installed?)");
    setenv("XDG_DATA_HOME", tmp_.path().c_str(), 1);
    const auto dir = platform::app_data_dir_from_env();
    if (!dir) fail(dir.error().to_string());
    if (Status st = platform::create_private_dirs(*dir); !st) fail(st.error().to_string());
    register_commands(router_);
    // As the program builds its window (shell/desktop_app.cpp), less the
    // updater and the second-start socket.
    ShellOptions options;
    options.files = &context_.files;
    options.window = context_.windows.front();
    options.icon_png = context_.default_window_icon;
    options.web_data_dir = *dir / "webview";
    options.services.open_url = [](const std::string&) { return ok(); };
    auto shell = DesktopShell::create(app_, router_, std::move(options));
    if (!shell) fail(shell.error().to_string());
    shell_ = std::move(*shell);
    shell_->show();
    if (Status st = setup_app(app_); !st) fail(st.error().to_string());
    shell_->serve();
    wait_for("the page", "return !!document.querySelector('.sidebar')");
  }

  // The project crawling the site spread over `hosts` host names, made when
  // first asked for and shown in the window.
  void show_project(int hosts) {
    auto found = projects_.find(hosts);
    if (found == projects_.end()) {
      const std::string start = hosts == 1 ? "http://127.0.0.1:" + std::to_string(site_port_) + "/live/1/0"
                                           : "http://h0.window-cpu.localhost:" + std::to_string(site_port_) +
                                                 "/live/" + std::to_string(hosts) + "/0";
      json created = call("create_project", {{"startUrl", start}});
      if (!created.value("ok", false)) fail("create_project: " + created.dump());
      Project made{created["value"]["id"], hosts == 1 ? "Endless" : "Endless on " + std::to_string(hosts) + " hosts",
                   json::parse(created["value"]["config_json"].get<std::string>())};
      made.config["scope"] = "domain";
      made.config["max_urls"] = 1000000;
      made.config["use_sitemaps"] = false;
      made.config["check_external"] = false;
      // The default 5 fetches at a time keep a crawl near 100 a second here.
      if (hosts > 1) made.config["concurrency"] = 50;
      found = projects_.emplace(hosts, std::move(made)).first;
      set_rate(found->second, 5);
      page_call(view(), "location.reload(); return 0");
      wait_for("the project", "return document.querySelectorAll('.project-list .project').length === " +
                                  std::to_string(projects_.size()));
      if (const char* css = std::getenv("WINDOW_CPU_CSS"); css && *css) {
        page_call(view(), "const s = new CSSStyleSheet(); s.replaceSync(" + json(std::string(css)).dump() +
                              "); document.adoptedStyleSheets = [...document.adoptedStyleSheets, s]; return 0");
      }
    }
    click(".project-list .project", found->second.name);
    wait_for("the project's page",
             "return document.querySelector('.toolbar h1')?.textContent === " + json(found->second.name).dump());
  }

  void set_rate(Project& project, int rate) {
    project.config["max_rps"] = rate;
    json updated = call("update_project", {{"projectId", project.id},
                                           {"name", project.name},
                                           {"config", project.config},
                                           {"keepCrawls", 10}});
    if (!updated.value("ok", false)) fail("update_project: " + updated.dump());
  }

  void idle(std::chrono::seconds seconds) {
    mlk::testing::spin(std::chrono::seconds(2));
    measure("idle", seconds);
    screenshot("idle.png");
  }

  void screenshot(const std::string& name) {
    const auto png = shots_ / name;
    if (mlk::testing::snapshot(png)) std::printf("window_cpu: screenshot %s\n", png.c_str());
  }

  void crawl(int rate, std::chrono::seconds seconds) {
    const int hosts = (rate + kMaxRate - 1) / kMaxRate;
    show_project(hosts);
    set_rate(projects_.at(hosts), (rate + hosts - 1) / hosts);
    click(".toolbar .btn-primary", "Crawl");
    wait_for("the live view", "return !!document.querySelector('.live-big')");
    mlk::testing::spin(kWarmUp);
    const long long before = crawled();
    const std::string label = "crawling at " + std::to_string(rate) + " URLs/s";
    measure(label, seconds, [&] { return crawled() - before; });
    screenshot("live-" + std::to_string(rate) + ".png");
    click(".toolbar .btn", "Stop");
    wait_for("the crawl's end", "return !document.querySelector('.live-big') && !document.querySelector('.live-dot')",
             std::chrono::seconds(300));
  }

  void close() {
    shell_.reset();
    wait_for_crawl_tasks();
  }

 private:
  void* view() { return shell_->window().web_view(); }

  json call(const std::string& cmd, const json& args) {
    const std::string text = page_call(view(), "return JSON.parse(await window.webkit.messageHandlers.marrowlark."
                                               "postMessage({cmd: " + json(cmd).dump() + ", args: " + args.dump() + "}))");
    json out = json::parse(text, nullptr, false);
    if (out.is_discarded()) fail(cmd + ": " + text);
    return out;
  }

  void wait_for(const std::string& what, const std::string& script,
                std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    if (!platform::wait_main_loop([&] { return page_call(view(), script) == "true"; }, timeout)) {
      fail("timed out waiting for " + what);
    }
  }

  void click(const std::string& selector, const std::string& text) {
    const std::string done = page_call(view(), "const e = [...document.querySelectorAll(" + json(selector).dump() +
                                                   ")].find((x) => x.textContent.trim() === " + json(text).dump() +
                                                   "); if (!e) return false; e.click(); return true");
    if (done != "true") fail("no " + selector + " \"" + text + "\" to click");
  }

  // The count the live view shows, digit grouping removed.
  long long crawled() {
    const std::string text = page_call(view(), "return Number((document.querySelector('.live-big')?.textContent ?? '0')"
                                               ".replace(/[^0-9]/g, ''))");
    return std::atoll(text.c_str());
  }

  // Runs the window for `seconds` and prints what each process used.
  void measure(const std::string& label, std::chrono::seconds seconds,
               const std::function<long long()>& fetched = nullptr) {
    const Sample a = sample();
    mlk::testing::spin(seconds);
    const Sample b = sample();
    if (a.pages.empty() || a.pages != b.pages) fail(label + ": the page's process was not found or changed");
    const double wall = std::chrono::duration<double>(b.at - a.at).count();
    const auto share = [&](double from, double to) { return 100.0 * (to - from) / wall; };
    std::printf("window_cpu: %-26s %3.0f s: page %6.1f%% of one core, program %5.1f%%, X server %5.1f%%", label.c_str(),
                wall, share(a.page, b.page), share(a.program, b.program), share(a.xserver, b.xserver));
    if (fetched) std::printf(", %lld URLs crawled", fetched());
    std::printf("\n");
    if (std::getenv("WINDOW_CPU_THREADS")) {
      std::vector<std::pair<double, std::string>> threads;
      for (const auto& [name, t] : b.page_threads) {
        const auto before = a.page_threads.find(name);
        threads.emplace_back(share(before == a.page_threads.end() ? 0 : before->second, t), name);
      }
      std::sort(threads.rbegin(), threads.rend());
      std::printf("window_cpu:   page threads:");
      for (std::size_t i = 0; i < threads.size() && i < 8 && threads[i].first >= 0.5; ++i) {
        std::printf(" %s %.1f%%", threads[i].second.c_str(), threads[i].first);
      }
      std::printf("\n");
    }
    std::fflush(stdout);
  }

  int site_port_;
  std::filesystem::path shots_;
  mlk::testing::TempDir tmp_{"mlk-window-cpu"};
  AppContext context_ = build_context(frontend_files());
  AppHandle app_;
  Router router_{app_};
  std::unique_ptr<DesktopShell> shell_;
  std::map<int, Project> projects_;  // by the number of hosts
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 30;
  std::vector<int> rates;
  for (int i = 1; i < argc; ++i) {
    const int n = std::atoi(argv[i]);
    if (n <= 0) {
      std::fprintf(stderr, "usage: shell_window_cpu [SECONDS] [RATE...]\n");
      return 2;
    }
    if (i == 1) seconds = n;
    else rates.push_back(n);
  }
  if (rates.empty()) rates = {5, 100};

  const int port = start_site_process();
  const char* shots = std::getenv("WINDOW_CPU_SHOTS");
  Probe probe(port, shots && *shots ? std::filesystem::path(shots) : std::filesystem::current_path() / "window-cpu");
  probe.open_window();
  probe.show_project(1);
  probe.idle(std::chrono::seconds(seconds));
  for (int rate : rates) probe.crawl(rate, std::chrono::seconds(seconds));
  probe.close();
  return 0;
}
