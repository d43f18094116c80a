#include "platform/exec.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "platform/test_util.h"

namespace platform {
namespace {

// Runs body in a forked child and gives its wait status.
int InChild(const std::function<void()>& body) {
  pid_t pid = fork();
  if (pid == 0) {
    body();
    _exit(99);
  }
  int status = 0;
  EXPECT_EQ(waitpid(pid, &status, 0), pid);
  return status;
}

TEST(RunInPlaceTest, TheProgramTakesOverFolderArgumentsAndExitCode) {
  testing::TempFolder dir;
  int status = InChild([&] {
    RunInPlace("/bin/sh", {"-c", "pwd > out; printf '%s|' \"$@\" >> out; exit 3", "sh", "a b", ""},
               dir.path());
  });
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(testing::ReadFile(dir / "out"), dir.path() + "\na b||");

  // A death by signal stays a death by signal.
  status = InChild([&] { RunInPlace("/bin/sh", {"-c", "kill -TERM $$"}, dir.path()); });
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

TEST(RunInPlaceTest, FailuresThrowWithTheirReason) {
  testing::TempFolder dir;
  struct Case {
    std::string program, folder;
    int error;
    std::string prefix;
  } cases[] = {
      {dir / "missing", dir.path(), ENOENT, "exec " + dir / "missing"},
      {"/bin/sh", dir / "nowhere", ENOENT, "chdir " + dir / "nowhere"},
      {dir.path(), dir.path(), EACCES, "exec " + dir.path()},
  };
  for (const auto& c : cases) {
    int status = InChild([&] {
      try {
        RunInPlace(c.program, {}, c.folder);
      } catch (const std::system_error& e) {
        bool ok = e.code().value() == c.error && std::string(e.what()).rfind(c.prefix, 0) == 0;
        _exit(ok ? 42 : 1);
      }
    });
    ASSERT_TRUE(WIFEXITED(status)) << c.program;
    EXPECT_EQ(WEXITSTATUS(status), 42) << c.program << " in " << c.folder;
  }
}

}  // namespace
}  // namespace platform
