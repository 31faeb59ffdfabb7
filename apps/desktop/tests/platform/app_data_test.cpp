// The data folder from the environment, private folder creation and the
// instance lock.
#include "platform/app_data.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace mlk::platform {
namespace {

// Checks how the data folder is chosen from two optional environment values, and how folder
// creation and the instance lock behave on a real temporary tree. The first test is a pure table
// over app_data_dir; the second calls create_private_dirs before lock_instance, because the lock
// file lies inside the folder just made.
TEST(AppDataDir, FromTheEnvironment) {
  struct Case {
    std::optional<std::string_view> xdg;
    std::optional<std::string_view> home;
    std::string want;  // "" for an error
  };
  // A first value that is empty or relative counts as unset: "relative/data" with "/home/u" falls
  // back to /home/u/.local/share, while "relative" with "" leaves nothing absolute and gives an
  // error.
  const Case cases[] = {
      {"/data", "/home/u", "/data/app.marrowlark.desktop"},
      {"/data/", "/home/u", "/data/app.marrowlark.desktop"},
      {std::nullopt, "/home/u", "/home/u/.local/share/app.marrowlark.desktop"},
      {"", "/home/u", "/home/u/.local/share/app.marrowlark.desktop"},
      {"relative/data", "/home/u", "/home/u/.local/share/app.marrowlark.desktop"},
      {"/data", std::nullopt, "/data/app.marrowlark.desktop"},
      {std::nullopt, std::nullopt, ""},
      {"relative", "", ""},
      {std::nullopt, "home/u", ""},
  };
  for (const Case& c : cases) {
    auto dir = app_data_dir(c.xdg, c.home);
    SCOPED_TRACE(std::string(c.xdg.value_or("<unset>")) + " | " + std::string(c.home.value_or("<unset>")));
    if (c.want.empty()) {
      EXPECT_FALSE(dir);
    } else {
      ASSERT_TRUE(dir) << dir.error().to_string();
      EXPECT_EQ(dir->lexically_normal(), std::filesystem::path(c.want));
    }
  }
}

TEST(AppDataDir, PrivateFoldersAndOneInstance) {
  testing::TempDir tmp("mlk-app-data");
  const auto dir = tmp.file("a") / "b" / kAppIdentifier;
  ASSERT_TRUE(create_private_dirs(dir));
  ASSERT_TRUE(create_private_dirs(dir));  // again: nothing to do
  for (const auto& p : {tmp.file("a"), tmp.file("a") / "b", dir}) {
    // The mask drops the file type bits. Parents made on the way must be 0700 too, not just the
    // last folder.
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
  }
  {
    auto first = lock_instance(dir);
    ASSERT_TRUE(first) << first.error().to_string();
    // Asked from the same process, so the lock has to conflict between two holders even there.
    auto second = lock_instance(dir);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().to_string(), "Marrowlark is already running with the data folder " + dir.string());
    // A file where a folder should be.
    auto blocked = create_private_dirs(dir / "instance.lock" / "sub");
    ASSERT_FALSE(blocked);
    EXPECT_NE(blocked.error().to_string().find("is not a folder"), std::string::npos);
  }
  EXPECT_TRUE(lock_instance(dir));  // released with its holder
}

}  // namespace
}  // namespace mlk::platform
