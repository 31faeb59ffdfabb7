// The real window under a private X server: the fixture front end
// (tests/data/dist) in the web view, calls through the bridge to the real
// router, events of a real loopback crawl, a snapshot of the screen; the
// origin locks, each also alone; the grants and plug-ins, the save dialog,
// and one update run through the bridge (check, download and install with its
// channel, restart with a stand-in exec).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/commands.h"
#include "core/crawl_task.h"
#include "core/setup.h"
#include "engine/test_server.h"
#include "shell/desktop_shell.h"
#include "support/gui_test.h"
#include "support/temp_dir.h"
#include "update/minisign_signer.h"

namespace mlk::desktop_lib {

// Runs the desktop window end to end: a web page in it calls commands through the bridge, and the
// tests read the results back by running script in that page. The window is opened first, then
// setup_app runs and serve lets waiting calls through; calls made before that are held. GTK work
// advances only while the main loop runs, so the tests wait with wait_main_loop or spin instead of
// sleeping. The page's links go to a recording callback rather than a real browser, and loopback
// servers count requests, so a test can prove both what was loaded and what was not.
const EmbeddedTable& fixture_files();

namespace {

using nlohmann::json;
using testing::page_call;
using testing::spin;

// Holds one application, router and window per test. The callbacks given to the window capture
// this fixture, so it must outlive the window.
class WindowTest : public ::testing::Test {
 protected:
  // Commands are registered before a window exists, so the page cannot call into an empty router.
  void SetUp() override {
    ASSERT_TRUE(testing::start_gui()) << "Xvfb and GTK must start";
    // The data folder lies inside the test's own temporary folder, so each test starts with no
    // projects and leaves the user's data alone.
    const auto dir = tmp_.file("share") / "app.marrowlark.desktop";
    app_.resolve_data_dir = [dir]() -> Result<std::filesystem::path> { return dir; };
    register_commands(router_);
  }
  // The window goes first, because its callbacks use mu_, opened_ and closed_, which are declared
  // after shell_ and would be destroyed before it. Crawl tasks are then waited for while app_ and
  // router_ still exist.
  void TearDown() override {
    shell_.reset();
    wait_for_crawl_tasks();
  }

  // Opens the window on the fixture page and waits for its module script.
  void open(ShellLocks locks = {}, BridgeServices services = {}) {
    // With no arguments the window gets the default locks and a link opener that only records. The
    // function returns after a fatal assertion without stopping the calling test, as gtest's
    // ASSERT macros leave only the function they stand in.
    ShellOptions options;
    options.files = &files_;
    options.locks = locks;
    options.services = std::move(services);
    options.on_close = [this] { ++closed_; };
    // A test may bring its own opener; otherwise links are noted in opened_ and reported as
    // opened, so no browser starts.
    if (!options.services.open_url) {
      options.services.open_url = [this](const std::string& url) {
        std::lock_guard lock(mu_);
        opened_.push_back(url);
        return ok();
      };
    }
    auto shell = DesktopShell::create(app_, router_, std::move(options));
    ASSERT_TRUE(shell) << shell.error().to_string();
    shell_ = std::move(*shell);
    shell_->show();
    // The script turns the flag into a plain boolean, since page_call hands back text and the
    // comparison is with the word true. Calling the page's helpers before the flag is set would
    // fail.
    ASSERT_TRUE(platform::wait_main_loop(
        [&] { return page_call(view(), "return !!(window.mlk && window.mlk.ready)") == "true"; },
        std::chrono::seconds(60)));
  }

  // Setup must succeed before serve, which releases the calls the page has already made.
  void set_up_and_serve() {
    ASSERT_TRUE(setup_app(app_));
    shell_->serve();
  }

  void* view() { return shell_->window().web_view(); }

  // window.mlk.invoke(cmd, args) -> {ok, value} or {ok: false, error}.
  json invoke(const std::string& cmd, const json& args = json::object()) {
    // The command name is written as a JSON string, which is also a valid script literal, so
    // quotes or bars in a name such as plugin:dialog|save cannot break the script.
    const std::string text =
        page_call(view(), "return await window.mlk.invoke(" + json(cmd).dump() + ", " + args.dump() + ")");
    // Parsing with exceptions off gives a discarded value for bad text, so the failure message can
    // show what the page really returned.
    auto out = json::parse(text, nullptr, false);
    EXPECT_FALSE(out.is_discarded()) << text;
    return out;
  }

  // Returns a copy made under the lock, so the caller can walk it while the callback may still add
  // to the list.
  std::vector<std::string> opened() {
    std::lock_guard lock(mu_);
    return opened_;
  }

  bool shows_app_page() { return is_app_address(shell_->window().page_uri()); }

  testing::TempDir tmp_{"mlk-window"};
  EmbeddedFiles files_{fixture_files()};
  AppHandle app_;
  Router router_{app_};
  std::unique_ptr<DesktopShell> shell_;
  std::mutex mu_;
  std::vector<std::string> opened_;
  // A count rather than a flag, so that a second close notice would be seen as 2.
  int closed_ = 0;
};

TEST_F(WindowTest, ThePageCallsCommandsAndReceivesTheEventsOfACrawl) {
  testing::TestServer site;
  site.server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("<html><head><title>Home</title></head><body><h1>Hi</h1></body></html>", "text/html");
  });
  // The route is in place before the server starts, so the first request already finds it.
  site.start();

  open();
  GtkWindow* window = GTK_WINDOW(shell_->window().gtk_window());
  EXPECT_STREQ(gtk_window_get_title(window), "Marrowlark");
  int w = 0, h = 0;
  gtk_window_get_size(window, &w, &h);
  EXPECT_EQ(w, 1360);
  EXPECT_EQ(h, 860);
  // The policy stops the page's inline script; its module, style and image
  // come from the embedded files.
  EXPECT_EQ(page_call(view(), "return window.inlineRan === undefined"), "true");
  // A natural width of 64 means the image was loaded and decoded; an image that failed to load
  // would give 0.
  EXPECT_EQ(page_call(view(), "return document.querySelector('.mark').naturalWidth"), "64");

  // A call before setup_app has returned waits for it.
  page_call(view(), "window.mlk.invoke('list_projects', {}).then(r => { window.mlk.early = r; }); return 0");
  // Nothing signals that a call is still waiting, so the loop runs for a fixed time to give a
  // wrong early answer the chance to show.
  spin(std::chrono::milliseconds(300));
  EXPECT_EQ(page_call(view(), "return window.mlk.early === undefined"), "true");
  set_up_and_serve();
  ASSERT_TRUE(platform::wait_main_loop(
      [&] { return page_call(view(), "return window.mlk.early !== undefined") == "true"; }, std::chrono::seconds(30)));
  // The held call gets a normal answer, here an empty list because the data folder is new.
  EXPECT_EQ(json::parse(page_call(view(), "return window.mlk.early")), json({{"ok", true}, {"value", json::array()}}));

  // Errors arrive as their text.
  EXPECT_EQ(invoke("list_crawls"), json({{"ok", false}, {"error", "command list_crawls: missing argument projectId"}}));
  EXPECT_EQ(invoke("no_such_command"), json({{"ok", false}, {"error", "command no_such_command not found"}}));

  // A one-page crawl of a loopback site: the answer, then its events.
  json project = invoke("create_project", {{"startUrl", site.url("/")}});
  // Fatal, because the lines below read the id out of the answer and a refused call has no value.
  ASSERT_TRUE(project["ok"].get<bool>()) << project.dump();
  const std::int64_t project_id = project["value"]["id"];
  json started = invoke("start_crawl", {{"projectId", project_id}});
  ASSERT_TRUE(started["ok"].get<bool>()) << started.dump();
  const std::int64_t crawl_id = started["value"];
  // start_crawl answers with the crawl's id before the crawl is done; the end is known only from
  // the event.
  ASSERT_TRUE(platform::wait_main_loop(
      [&] {
        return page_call(view(), "return window.mlk.events.some(e => e.name === 'crawl-finished')") == "true";
      },
      std::chrono::seconds(120)));
  // Order matters here: progress must come first and the finish last, so at least two events are
  // needed. Event payloads use names such as crawl_id, while command arguments use names such as
  // projectId.
  const json events = json::parse(page_call(view(), "return window.mlk.events"));
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events.front()["name"], "crawl-progress");
  EXPECT_EQ(events.front()["payload"]["crawl_id"], crawl_id);
  EXPECT_EQ(events.back(), json({{"name", "crawl-finished"},
                                 {"payload", {{"crawl_id", crawl_id}, {"project_id", project_id}, {"outcome", "completed"}}}}));
  // The start page is fetched exactly once, so the crawl does not request its only page again.
  EXPECT_EQ(site.hits("/"), 1);

  const auto png = std::filesystem::current_path() / "window-snapshots" / "window.png";
  ASSERT_TRUE(testing::snapshot(png));
  // A window that painted nothing would show fewer colours, so three is a low bar that still
  // catches a blank screen.
  EXPECT_GE(testing::distinct_colours(png), 3u) << png;

  // The window cannot be made smaller than its minimum size.
  gtk_window_resize(window, 300, 200);
  // The resize takes effect only as the main loop runs. Asking for 300 by 200 must leave at least
  // 960 by 600.
  spin(std::chrono::milliseconds(300));
  gtk_window_get_size(window, &w, &h);
  EXPECT_GE(w, 960);
  EXPECT_GE(h, 600);

  // Closing the window hides it and tells the program, which then ends.
  gtk_window_close(window);
  ASSERT_TRUE(platform::wait_main_loop([&] { return closed_ == 1; }, std::chrono::seconds(10)));
  // The widget is hidden and not destroyed, which is why the pointer can still be queried after
  // the close.
  EXPECT_FALSE(gtk_widget_get_visible(GTK_WIDGET(window)));
}

// A loopback server that counts what reaches it, and serves a foreign page
// that calls the bridge and reports the answer.
class LockTest : public WindowTest {
 protected:
  // The base setup runs first, so the counting list_projects handler is set after the real
  // commands and takes the place of the real one.
  void SetUp() override {
    WindowTest::SetUp();
    // The foreign page posts to the bridge directly, without the fixture's helpers, and turns each
    // outcome into a request to /report: an answer, a refusal or a rejected promise.
    site_.server.Get("/foreign", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(
          "<html><body><script>"
          "window.webkit.messageHandlers.marrowlark.postMessage({cmd: 'list_projects', args: {}})"
          ".then(t => JSON.parse(t))"
          ".then(r => fetch(r.ok ? '/report?ok=' + encodeURIComponent(JSON.stringify(r.value))"
          "                      : '/report?error=' + encodeURIComponent(r.error)),"
          "      e => fetch('/report?error=' + encodeURIComponent('the bridge failed: ' + String(e))));"
          "</script></body></html>",
          "text/html");
    });
    site_.server.Get("/report", [this](const httplib::Request& req, httplib::Response& res) {
      // The server runs handlers on its own threads, so report_ shares mu_ with the test that
      // reads it.
      std::lock_guard lock(mu_);
      report_ = req.has_param("error") ? "error: " + req.get_param_value("error") : "ok: " + req.get_param_value("ok");
      res.set_content("", "text/plain");
    });
    site_.start();
    router_.set_handler("list_projects", [this](CommandContext&) -> Result<Json> {
      ++list_projects_runs_;
      return Json::array();
    });
  }

  // Adds up the hits of the listed paths, so one comparison with 0 covers them. /popup is not in
  // the list and is checked by itself.
  int hits() {
    int n = 0;
    for (const char* p : {"/", "/located", "/plain", "/blank", "/ctrl", "/frame", "/foreign", "/report"}) {
      n += site_.hits(p);
    }
    return n;
  }

  // Points an existing link of the fixture page at href and clicks it. The control key needs a
  // hand-made mouse event, because the plain click() method carries no modifier keys.
  void click(const std::string& id, const std::string& href, bool ctrl = false) {
    const std::string body = "const a = document.getElementById(" + json(id).dump() + "); a.href = " +
                             json(href).dump() + ";" +
                             (ctrl ? "a.dispatchEvent(new MouseEvent('click', {bubbles: true, cancelable: true, "
                                     "ctrlKey: true, button: 0}));"
                                   : "a.click();") +
                             "return 0";
    page_call(view(), body);
  }

  void add_frame(const std::string& src) {
    page_call(view(), "const f = document.createElement('iframe'); f.src = " + json(src).dump() +
                          "; document.body.appendChild(f); return 0");
  }

  testing::TestServer site_;
  // Atomic, so the test can read the count whichever thread the handler runs on.
  std::atomic<int> list_projects_runs_{0};
  std::string report_;
};

TEST_F(LockTest, NothingLeavesTheWindowButUserLinksToTheBrowser) {
  open();
  set_up_and_serve();
  // A navigation started by script, not by a link: it must neither load nor reach the browser,
  // which the last check of this test confirms.
  page_call(view(), "location.href = " + json(site_.url("/located")).dump() + "; return 0");
  click("plain", site_.url("/plain"));
  click("blank", site_.url("/blank"));
  click("plain", site_.url("/ctrl"), true);
  click("plain", "file:///etc/hostname");
  click("blank", "file:///etc/hostname");
  click("plain", "mailto:someone@example.com");
  add_frame(site_.url("/frame"));
  page_call(view(), "window.open(" + json(site_.url("/popup")).dump() + "); return 0");
  // Every attempt is made first and then given one shared wait, since a blocked request produces
  // nothing to wait for.
  spin(std::chrono::milliseconds(1500));

  EXPECT_EQ(hits(), 0);
  EXPECT_EQ(site_.hits("/popup"), 0);
  EXPECT_TRUE(shows_app_page()) << shell_->window().page_uri();
  const auto urls = opened();
  // The file links must not appear among the opened addresses; only web, mail and telephone
  // schemes may be handed on.
  for (const std::string& u : urls) {
    EXPECT_TRUE(u.starts_with("http://") || u.starts_with("https://") || u.starts_with("mailto:") ||
                u.starts_with("tel:"))
        << u;
  }
  for (const std::string& expected : {site_.url("/plain"), site_.url("/blank"), site_.url("/ctrl"),
                                      std::string("mailto:someone@example.com")}) {
    EXPECT_NE(std::find(urls.begin(), urls.end(), expected), urls.end()) << expected;
  }
  EXPECT_EQ(std::count(urls.begin(), urls.end(), site_.url("/located")), 0);
}

TEST_F(LockTest, TheNavigationLockAloneKeepsFramesOut) {
  // The inline script running is the proof that the policy is really off, so the blocked frame can
  // be credited to the navigation lock alone.
  open({.navigation = true, .content_policy = false});
  EXPECT_EQ(page_call(view(), "return window.inlineRan === true"), "true");  // the policy is off
  add_frame(site_.url("/frame"));
  page_call(view(), "location.href = " + json(site_.url("/located")).dump() + "; return 0");
  spin(std::chrono::milliseconds(1500));
  EXPECT_EQ(hits(), 0);
  EXPECT_TRUE(shows_app_page());
}

TEST_F(LockTest, ThePolicyAloneKeepsFramesOut) {
  open({.navigation = false, .content_policy = true});
  // Only a frame is tried here: with the navigation lock off, a change of location would really
  // leave the page, as the next test relies on.
  add_frame(site_.url("/frame"));
  spin(std::chrono::milliseconds(1500));
  EXPECT_EQ(hits(), 0);
}

TEST_F(LockTest, TheBridgeAloneAnswersNoForeignPage) {
  open({.navigation = false, .content_policy = true});
  // Serving starts before the page leaves, so the foreign call meets a bridge that is ready to
  // answer. Otherwise it might only be waiting for setup.
  set_up_and_serve();
  page_call(view(), "location.href = " + json(site_.url("/foreign")).dump() + "; return 0");
  // The report's hit is counted before its handler records it: wait for the
  // record itself.
  ASSERT_TRUE(platform::wait_main_loop(
      [&] {
        std::lock_guard lock(mu_);
        return !report_.empty();
      },
      std::chrono::seconds(60)));
  // Confirms that the foreign page was really shown, so the refusal was given to it and not to the
  // application's page.
  EXPECT_FALSE(shows_app_page());
  std::lock_guard lock(mu_);
  EXPECT_EQ(report_, "error: this page may not call the application");
  // The error text alone would not prove that the command stayed unrun; the count does.
  EXPECT_EQ(list_projects_runs_, 0);
}

class PluginTest : public WindowTest {};

TEST_F(PluginTest, GrantsScopeAndTheSaveDialog) {
  open();
  set_up_and_serve();
  // These commands lack a grant and the error names them. The next group gets a different text,
  // not available, so the two refusals stay distinct.
  for (const char* refused : {"plugin:dialog|message", "plugin:dialog|open", "plugin:process|exit",
                              "plugin:fs|read_file", "plugin:shell|open"}) {
    EXPECT_EQ(invoke(refused), json({{"ok", false}, {"error", std::string(refused) + " is not allowed"}}));
  }
  for (const char* unoffered : {"plugin:menu|new", "plugin:event|listen", "plugin:updater|download"}) {
    EXPECT_EQ(invoke(unoffered), json({{"ok", false}, {"error", "not available"}}));
  }
  EXPECT_EQ(invoke("plugin:opener|open_url", {{"url", "file:///etc/passwd"}}),
            json({{"ok", false}, {"error", "opening file:///etc/passwd is not allowed"}}));
  EXPECT_EQ(invoke("plugin:opener|open_url", {{"url", "javascript:alert(1)"}})["ok"], false);
  // The address is normalised before it is opened: scheme and host become lower case and the space
  // becomes %20, while the path and query keep their form.
  EXPECT_EQ(invoke("plugin:opener|open_url", {{"url", "HTTPS://Example.COM/a b?q=1"}}),
            json({{"ok", true}, {"value", nullptr}}));
  // Exactly one entry, so the refused file and javascript addresses never reached the opener.
  EXPECT_EQ(opened(), std::vector<std::string>{"https://example.com/a%20b?q=1"});

  // alert and confirm show nothing; confirm answers false.
  GList* before = gtk_window_list_toplevels();
  EXPECT_EQ(page_call(view(), "alert('x'); return confirm('y')"), "false");
  GList* after = gtk_window_list_toplevels();
  // Equal counts of top-level windows show that neither call left a dialog open.
  EXPECT_EQ(g_list_length(after), g_list_length(before));
  // Frees the lists only; the windows in them belong to GTK.
  g_list_free(before);
  g_list_free(after);

  // The save dialog: cancelled, then a file chosen.
  auto find_chooser = []() -> GtkWidget* {
    GtkWidget* found = nullptr;
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next) {
      // Visibility matters on the second round, when an answered dialog that is hidden but still
      // listed must not be taken for the new one.
      if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
        found = GTK_WIDGET(l->data);
      }
    }
    g_list_free(all);
    return found;
  };
  // The script stores the answer instead of returning it, because the dialog stays open until the
  // test responds to it. Clearing the old value first keeps the second round from reading the
  // first round's answer.
  const std::string save =
      "window.mlk.saved = undefined; window.mlk.invoke('plugin:dialog|save', {options: {defaultPath: 'crawl.csv', "
      "filters: [{name: 'CSV', extensions: ['csv']}]}}).then(r => { window.mlk.saved = r; }); return 0";
  auto saved = [&] {
    platform::wait_main_loop([&] { return page_call(view(), "return window.mlk.saved !== undefined") == "true"; },
                             std::chrono::seconds(30));
    return json::parse(page_call(view(), "return window.mlk.saved"));
  };
  page_call(view(), save);
  GtkWidget* chooser = nullptr;
  // The assignment inside the condition keeps the dialog that ended the wait for the lines below.
  ASSERT_TRUE(platform::wait_main_loop([&] { return (chooser = find_chooser()) != nullptr; }, std::chrono::seconds(30)));
  EXPECT_STREQ(gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(chooser)), "crawl.csv");
  // A bare file name opens in the user's download folder (or home), never in
  // the program's working folder.
  gchar* folder = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
  ASSERT_NE(folder, nullptr);
  EXPECT_EQ(std::filesystem::path(folder), platform::default_save_folder());
  EXPECT_NE(std::filesystem::path(folder), std::filesystem::current_path());
  g_free(folder);
  EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(GTK_FILE_CHOOSER(chooser)));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
  // Cancelling is a success with a null value, not an error, so the page can tell it from a failed
  // call.
  EXPECT_EQ(saved(), json({{"ok", true}, {"value", nullptr}}));

  page_call(view(), save);
  ASSERT_TRUE(platform::wait_main_loop([&] { return (chooser = find_chooser()) != nullptr; }, std::chrono::seconds(30)));
  const auto target = tmp_.file("exports") / "findings.csv";
  // The folder has to exist before the dialog can be pointed at it.
  std::filesystem::create_directories(target.parent_path());
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), target.parent_path().c_str());
  gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(chooser), "findings.csv");
  // Lets the dialog take in the new folder and name before it is accepted.
  spin(std::chrono::milliseconds(200));
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  EXPECT_EQ(saved(), json({{"ok", true}, {"value", target.string()}}));
}

TEST_F(PluginTest, AnUpdateIsCheckedDownloadedInstalledAndRestarted) {
  testing::MinisignSigner signer;
  // Its 200,000 bytes are the length that the Started message must announce and the chunks must
  // add up to.
  const std::string new_program(200'000, 'n');
  const auto program = tmp_.file("marrowlark");
  // The stream is a temporary, so the old program is written and closed by the end of this
  // statement.
  std::ofstream(program, std::ios::binary) << "#!/bin/sh\necho old\n";
  testing::TestServer server;
  // The pattern accepts whatever the updater puts in place of the endpoint's target, arch and
  // version marks. The download address is built when the request arrives, after the server has
  // started.
  server.server.Get(R"(/api/v1/updates/.*)", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(json({{"version", "1.1.0"},
                          {"notes", "Faster crawls"},
                          {"pub_date", "2025-03-01T10:00:00Z"},
                          {"url", server.url("/files/new.bin")},
                          {"signature", signer.sign(new_program)}})
                        .dump(),
                    "application/json");
  });
  server.server.Get("/files/new.bin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(new_program, "application/octet-stream");
  });
  server.start();

  update::UpdaterSettings settings;
  settings.endpoint = server.url("/api/v1/updates/{{target}}/{{arch}}/{{current_version}}");
  // The updater gets the public half of the same key pair that signs the new program.
  settings.pubkey = signer.public_key_base64();
  settings.current_version = "1.0.0";
  settings.target = "linux";
  settings.arch = "x86_64";
  // Installation replaces this file in the temporary folder, not the running test program.
  settings.program = program;
  auto updater = update::Updater::create(settings);
  ASSERT_TRUE(updater) << updater.error().to_string();
  BridgeServices services;
  services.updater = std::move(*updater);
  services.program = {program, {program.string(), "--from-test"}};
  std::vector<platform::ProgramImage> execs;
  // Records the request and returns, where a real exec would replace the test process.
  services.exec = [&](const platform::ProgramImage& image) {
    execs.push_back(image);
    return ok();
  };
  open({}, std::move(services));
  set_up_and_serve();

  const json found = invoke("plugin:updater|check");
  ASSERT_TRUE(found["ok"].get<bool>()) << found.dump();
  EXPECT_EQ(found["value"]["version"], "1.1.0");
  EXPECT_EQ(found["value"]["body"], "Faster crawls");
  // The check's answer carries an id that the page must hand back, which ties the download to the
  // update just found.
  const json rid = found["value"]["rid"];

  // Every channel message is in the page before the answer.
  const std::string text = page_call(
      view(), "const r = await window.mlk.invoke('plugin:updater|download_and_install', {rid: " + rid.dump() +
                  ", onEvent: 7}); return {r, channel: window.mlk.channel}");
  const json result = json::parse(text);
  EXPECT_EQ(result["r"], json({{"ok", true}, {"value", nullptr}}));
  const json& channel = result["channel"];
  // At least a start, one piece of progress and a finish. This also makes the loop below run at
  // least once.
  ASSERT_GE(channel.size(), 3u) << text;
  EXPECT_EQ(channel.front(), json({{"id", 7}, {"message", {{"event", "Started"}, {"data", {{"contentLength", 200000}}}}}}));
  EXPECT_EQ(channel.back(), json({{"id", 7}, {"message", {{"event", "Finished"}}}}));
  std::uint64_t received = 0;
  // Skips the first and last messages. With chunks of 120,000 and 80,000 bytes there would be four
  // messages, and indexes 1 and 2 would add up to 200,000.
  for (std::size_t i = 1; i + 1 < channel.size(); ++i) {
    EXPECT_EQ(channel[i]["message"]["event"], "Progress");
    received += channel[i]["message"]["data"]["chunkLength"].get<std::uint64_t>();
  }
  EXPECT_EQ(received, new_program.size());
  // Reads the file back from disk, so the check covers what was installed and not just what the
  // page was told.
  std::ifstream in(program, std::ios::binary);
  std::ostringstream installed;
  installed << in.rdbuf();
  EXPECT_EQ(installed.str(), new_program);

  EXPECT_EQ(invoke("plugin:process|restart"), json({{"ok", true}, {"value", nullptr}}));
  // Fatal, because the next lines read the first entry. One restart call must lead to exactly one
  // exec.
  ASSERT_EQ(execs.size(), 1u);
  EXPECT_EQ(execs[0].path, program);
  // The restarted program keeps the original arguments, with its own path first.
  EXPECT_EQ(execs[0].args, (std::vector<std::string>{program.string(), "--from-test"}));
}

}  // namespace
}  // namespace mlk::desktop_lib
