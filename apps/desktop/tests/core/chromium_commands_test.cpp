// install_chromium through the command router, against a loopback HTTPS
// store with a test CA: its answer (null, or the error with its whole chain),
// the chromium-progress events it emits, and a rendering crawl started after
// it with the build it installed.
#include "core/chromium_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/crawl_commands.h"
#include "core/crawl_fixture.h"
#include "support/archive_server.h"
#include "support/chromium_store.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/zip_writer.h"

namespace mlk::desktop_lib {
namespace {

namespace fs = std::filesystem;
using crawl_test::LogEntry;
using ::testing::HasSubstr;
using Mode = mlk::testing::ArchiveServer::Mode;

const mlk::testing::TestPki& pki() {
  static const mlk::testing::TempDir folder("mlk-chromium-pki");
  static const mlk::testing::TestPki made(folder.path());
  return made;
}

const std::string kBuildFolder = "chrome-headless-shell-" + std::string(PINNED_PLATFORM);

// A build whose executable is `script`, beside a large file so the download
// comes in many pieces.
std::string build_archive(const std::string& script) {
  return mlk::testing::build_zip({
      {kBuildFolder + "/filler", mlk::testing::incompressible_bytes(256 * 1024), 0},
      {kBuildFolder + "/" + std::string(HEADLESS_SHELL_EXECUTABLE), script, 8, 0100755},
  });
}

class ChromiumCommandTest : public crawl_test::CrawlFixture {
 protected:
  void TearDown() override {
    test_hooks::reset_chromium_store();
    CrawlFixture::TearDown();
  }

  std::unique_ptr<mlk::testing::ArchiveServer> serve(const std::string& body, Mode mode) {
    auto store = std::make_unique<mlk::testing::ArchiveServer>(body, mode, pki().server());
    test_hooks::set_chromium_store("127.0.0.1", store->port(), pki().ca_file());
    return store;
  }

  fs::path executable() const {
    return chromium_folder(*state_) / std::string(PINNED_VERSION) / kBuildFolder /
           std::string(HEADLESS_SHELL_EXECUTABLE);
  }
  fs::path part_file() const {
    return chromium_folder(*state_) / (std::string(PINNED_VERSION) + "-" + std::string(PINNED_PLATFORM) + ".zip.part");
  }

  std::vector<LogEntry> events(const std::string& name) {
    std::vector<LogEntry> out;
    for (const LogEntry& e : log()) {
      if (e.kind == "event" && e.name == name) out.push_back(e);
    }
    return out;
  }
};

TEST_F(ChromiumCommandTest, TheRegisteredCommandAnswersTheWholeChainOrNull) {
  {
    auto store = serve("", Mode::not_found);
    LogEntry a = call("install_chromium");
    EXPECT_FALSE(a.ok);
    EXPECT_EQ(a.body, "downloading Chromium failed: HTTP 404 Not Found");
    EXPECT_FALSE(fs::exists(part_file()));
  }
  {
    auto store = serve(build_archive("#!/bin/sh\n"), Mode::redirect_http);
    LogEntry a = call("install_chromium");
    EXPECT_FALSE(a.ok);
    EXPECT_THAT(a.body, ::testing::StartsWith("downloading Chromium: refused a redirect to http://"));
  }
  auto store = serve(build_archive("#!/bin/sh\n"), Mode::with_length);
  LogEntry a = call("install_chromium");
  EXPECT_TRUE(a.ok) << a.body;
  EXPECT_EQ(a.body, "null");
  EXPECT_TRUE(fs::is_regular_file(executable()));
  EXPECT_THAT(call("chromium_status").body, HasSubstr(R"("installed":true)"));

  // Installed: answered at once, without a request.
  a = call("install_chromium");
  EXPECT_TRUE(a.ok) << a.body;
  EXPECT_EQ(store->hits(), 1);
}

TEST_F(ChromiumCommandTest, ProgressEventsCarryDoneAndTotal) {
  auto store = serve(build_archive("#!/bin/sh\n"), Mode::without_length);
  ChromiumInstallOptions options;
  // Every clock read is a second later: each piece is reported.
  auto tick = std::make_shared<int>(0);
  options.now = [tick] { return std::chrono::steady_clock::time_point() + std::chrono::seconds(++*tick); };
  router_.set_handler("install_chromium", make_install_chromium_handler(options));

  LogEntry a = call("install_chromium");
  ASSERT_TRUE(a.ok) << a.body;
  const auto progress = events("chromium-progress");
  ASSERT_GT(progress.size(), 1u);
  EXPECT_EQ(progress.front().body.rfind("{\"done\":", 0), 0u) << progress.front().body;
  EXPECT_THAT(progress.back().body, ::testing::EndsWith(",\"total\":null}"));
  EXPECT_EQ(log().back().kind, "answer") << "no event after the answer";
}

// What the settings drawer leads to: the browser is installed, then a crawl
// with rendering on runs with the installed build. The build here starts
// Debian's chromium with the arguments the crawl gives it.
TEST_F(ChromiumCommandTest, ARenderingCrawlRunsWithTheInstalledBuild) {
  server_.server.Get("/", [](const httplib::Request&, httplib::Response& res) {
    crawl_test::html(res, "<title>Raw</title><script>document.title = 'Rendered';</script>");
  });
  server_.start();
  const std::int64_t project = add_project(config_json("\"render\":true"));
  EXPECT_EQ(call("start_crawl", "{\"projectId\":" + std::to_string(project) + "}").body,
            std::string(kChromiumMissingMessage));

  auto store = serve(build_archive("#!/bin/sh\nexec /usr/bin/chromium --headless \"$@\"\n"), Mode::with_length);
  LogEntry installed = call("install_chromium");
  ASSERT_TRUE(installed.ok) << installed.body;

  const std::int64_t id = crawl_to_end(project);
  const std::string crawl = "{\"crawlId\":" + std::to_string(id) + ",\"sql\":";
  LogEntry version = call("run_sql", crawl + "\"SELECT value FROM crawl_meta WHERE key = 'chromium_version'\"}");
  EXPECT_THAT(version.body, HasSubstr("Chrome/"));
  LogEntry pages = call("run_sql", crawl + "\"SELECT title, (SELECT raw_title FROM render_diff) FROM resources\"}");
  EXPECT_THAT(pages.body, HasSubstr(R"(["Rendered","Raw"])"));
}

TEST(ChromiumProgressPayload, KeysInOrderAndANullTotal) {
  EXPECT_EQ(chromium_progress_payload(ChromiumProgress{5, std::nullopt}), R"({"done":5,"total":null})");
  EXPECT_EQ(chromium_progress_payload(ChromiumProgress{5, 9}), R"({"done":5,"total":9})");
}

}  // namespace
}  // namespace mlk::desktop_lib
