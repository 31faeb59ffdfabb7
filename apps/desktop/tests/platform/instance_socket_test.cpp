// The raise socket beside the instance lock: a second start reaches the
// first, a stale socket file is replaced, a path too long is an error.
#include "platform/instance_socket.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "support/temp_dir.h"

namespace mlk::platform {
namespace {

TEST(RaiseSocketTest, ASecondStartReachesTheListener) {
  testing::TempDir dir("mlk-raise");
  EXPECT_FALSE(ask_to_raise(dir.path()));
  std::ofstream(dir.file("instance.sock")) << "left by a dead process";
  {
    auto socket = RaiseSocket::listen(dir.path());
    ASSERT_TRUE(socket) << socket.error().to_string();
    EXPECT_EQ(socket->take_requests(), 0);
    EXPECT_TRUE(ask_to_raise(dir.path()));
    EXPECT_TRUE(ask_to_raise(dir.path()));
    EXPECT_EQ(socket->take_requests(), 2);
    EXPECT_EQ(socket->take_requests(), 0);
  }
  EXPECT_FALSE(std::filesystem::exists(dir.file("instance.sock")));
  EXPECT_FALSE(ask_to_raise(dir.path()));
}

TEST(RaiseSocketTest, APathTooLongForASocketIsAnError) {
  testing::TempDir dir("mlk-raise-long");
  const auto deep = dir.path() / std::string(120, 'd');
  std::filesystem::create_directories(deep);
  auto socket = RaiseSocket::listen(deep);
  ASSERT_FALSE(socket);
  EXPECT_NE(socket.error().to_string().find("is too long"), std::string::npos);
  EXPECT_FALSE(ask_to_raise(deep));
}

}  // namespace
}  // namespace mlk::platform
