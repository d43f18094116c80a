#include "platform/show_event.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "platform/test_util.h"

namespace platform {
namespace {

// Runs each test without XDG_RUNTIME_DIR unless it sets one, so that the data folder is used.
class ShowEventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* v = getenv("XDG_RUNTIME_DIR");
    if (v) saved_ = v, had_ = true;
    unsetenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override {
    if (had_) setenv("XDG_RUNTIME_DIR", saved_.c_str(), 1);
  }
  std::string saved_;
  bool had_ = false;
};

mode_t Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

TEST_F(ShowEventTest, PathFollowsRuntimeFolderOrDataFolder) {
  EXPECT_EQ(ShowEventPath("Trevalinor-Show-abc", "/data"), "/data/run/Trevalinor-Show-abc");
  setenv("XDG_RUNTIME_DIR", "/run/user/7", 1);
  EXPECT_EQ(ShowEventPath("Trevalinor-Show-abc", "/data"),
            "/run/user/7/Trevalinor/Trevalinor-Show-abc");
  unsetenv("XDG_RUNTIME_DIR");
  std::string deep = "/" + std::string(120, 'd');
  EXPECT_EQ(ShowEventPath("N", deep), "/tmp/Trevalinor-" + std::to_string(geteuid()) + "/N");
}

TEST_F(ShowEventTest, AnotherProcessSetsTheEvent) {
  testing::TempFolder data;
  std::string path = ShowEventPath("Trevalinor-Show-1", data.path());
  EXPECT_FALSE(SetShowEvent(path));  // nobody listens yet
  auto event = ShowEvent::Create(path);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(Mode(data / "run"), 0700u);
  EXPECT_EQ(Mode(path), 0600u);

  auto waited = std::async(std::launch::async, [&] { return event->Wait(); });
  EXPECT_TRUE(SetShowEvent(path));
  EXPECT_TRUE(waited.get());

  // Two requests before a wait count as one (auto-reset event), and Set wakes a wait too.
  EXPECT_TRUE(SetShowEvent(path));
  EXPECT_TRUE(SetShowEvent(path));
  EXPECT_TRUE(event->Wait());
  event->Set();
  EXPECT_TRUE(event->Wait());

  event.reset();
  EXPECT_NE(access(path.c_str(), F_OK), 0);  // the socket file is gone
  EXPECT_FALSE(SetShowEvent(path));
}

TEST_F(ShowEventTest, StaleSocketIsReplacedButOtherFilesAndLiveListenersAreKept) {
  testing::TempFolder data;
  std::string path = ShowEventPath("Trevalinor-Show-2", data.path());
  ASSERT_EQ(mkdir((data / "run").c_str(), 0700), 0);
  {
    // A socket file whose process ended: bound, then closed without removing the file.
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    path.copy(addr.sun_path, path.size());
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    close(fd);
  }
  auto event = ShowEvent::Create(path);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(ShowEvent::Create(path), nullptr);  // the live listener keeps its event
  EXPECT_TRUE(SetShowEvent(path));
  event.reset();

  std::ofstream(path) << "not a socket";
  EXPECT_EQ(ShowEvent::Create(path), nullptr);
}

}  // namespace
}  // namespace platform
