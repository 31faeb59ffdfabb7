// install_chromium through the command router: its answer (null, or the
// error with its whole chain) and the chromium-progress events it emits.
#include "core/chromium_commands.h"

#include <sodium.h>

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "core/commands.h"
#include "support/archive_server.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace mlk::desktop_lib {
namespace {

namespace fs = std::filesystem;

CommandAnswer call(Router& router, const std::string& name) {
  std::promise<CommandAnswer> answered;
  auto future = answered.get_future();
  auto args = read_json("{}");
  EXPECT_TRUE(args);
  EXPECT_TRUE(router.invoke_handler(
      CommandCall{name, std::move(args).value(), [&answered](CommandAnswer a) { answered.set_value(std::move(a)); }}));
  return future.get();
}

class ChromiumCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = open_app_db(dir_.path());
    ASSERT_TRUE(db);
    state_ = std::make_shared<AppState>(dir_.path(), std::move(db).value(), platform::InstanceLock());
    app_.manage(state_);
    app_.listen([this](std::string_view name, const std::string& payload) {
      std::lock_guard lock(mu_);
      events_.push_back(std::string(name) + " " + payload);
    });
  }

  fs::path executable() const {
    return chromium_folder(*state_) / std::string(PINNED_VERSION) /
           ("chrome-headless-shell-" + std::string(PINNED_PLATFORM)) / std::string(HEADLESS_SHELL_EXECUTABLE);
  }

  testing::TempDir dir_{"mlk-chromium-cmd"};
  AppHandle app_;
  std::shared_ptr<AppState> state_;
  std::mutex mu_;
  std::vector<std::string> events_;
};

TEST_F(ChromiumCommandTest, TheRegisteredCommandAnswersTheWholeChain) {
  Router router(app_);
  register_commands(router);
  CommandAnswer a = call(router, "install_chromium");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.body, "downloading Chromium: no SHA-256 is pinned for this build");
  EXPECT_FALSE(fs::exists(chromium_folder(*state_)));

  fs::create_directories(executable().parent_path());
  std::ofstream(executable()) << "#!/bin/sh\n";
  a = call(router, "install_chromium");
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.body, "null");
}

TEST_F(ChromiumCommandTest, DownloadsIntoTheDataFolderWithProgressEvents) {
  const std::string filler = testing::incompressible_bytes(256 * 1024);
  const std::string body = testing::build_zip({
      testing::ZipWriterEntry("chrome-headless-shell-" + std::string(PINNED_PLATFORM) + "/filler", filler, 0),
      testing::ZipWriterEntry(
          "chrome-headless-shell-" + std::string(PINNED_PLATFORM) + "/" + std::string(HEADLESS_SHELL_EXECUTABLE),
          "#!/bin/sh\n", 8, 0100755),
  });
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
  char hex[sizeof digest * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);

  testing::ArchiveServer server(body, testing::ArchiveServer::Mode::without_length);
  ChromiumInstallOptions options;
  options.base_url = server.base();
  options.pins = {ArchivePin{std::string(PINNED_PLATFORM), body.size(), hex}};
  // Every clock read is a second later: each piece is reported.
  auto tick = std::make_shared<int>(0);
  options.now = [tick] { return std::chrono::steady_clock::time_point() + std::chrono::seconds(++*tick); };

  Router router(app_);
  router.set_handler("install_chromium", make_install_chromium_handler(options));
  CommandAnswer a = call(router, "install_chromium");
  ASSERT_TRUE(a.ok) << a.body;
  EXPECT_EQ(a.body, "null");
  EXPECT_TRUE(fs::is_regular_file(executable()));
  EXPECT_EQ(headless_shell_pin(chromium_folder(*state_)), executable());

  std::lock_guard lock(mu_);
  ASSERT_GT(events_.size(), 1u);
  EXPECT_EQ(events_.front().rfind("chromium-progress {\"done\":", 0), 0u) << events_.front();
  EXPECT_NE(events_.back().find(",\"total\":null}"), std::string::npos) << events_.back();
}

TEST(ChromiumProgressPayload, KeysInOrderAndANullTotal) {
  EXPECT_EQ(chromium_progress_payload(ChromiumProgress{5, std::nullopt}), R"({"done":5,"total":null})");
  EXPECT_EQ(chromium_progress_payload(ChromiumProgress{5, 9}), R"({"done":5,"total":9})");
}

}  // namespace
}  // namespace mlk::desktop_lib
