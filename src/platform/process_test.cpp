#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <string>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

// Everything the descriptor gives until its end.
std::string ReadAll(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buffer, static_cast<size_t>(n));
  }
}

// One line from the descriptor, without its newline.
std::string ReadLine(int fd) {
  std::string out;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') out += c;
  return out;
}

// True when the process (not necessarily our child) ends within the time-out; a process that
// is already gone counts as ended.
bool EndsWithin(int pid, std::chrono::milliseconds timeout) {
  const int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
  ::close(fd);
  return r == 1;
}

std::unique_ptr<PipedChild> Shell(const std::string& script) {
  return PipedChild::Start({"/bin/sh", "-c", script});
}

TEST(PipedChildTest, ReportsExitCodesAndSignalDeathsApart) {
  const struct {
    std::string script;
    ExitStatus want;
  } cases[] = {
      {"exit 0", {0, 0}},
      {"exit 3", {3, 0}},
      {"kill -KILL $$", {0, SIGKILL}},
      {"kill -TERM $$", {0, SIGTERM}},
  };
  for (const auto& c : cases) {
    auto child = Shell(c.script);
    EXPECT_EQ(child->Wait(), c.want) << c.script;
    EXPECT_EQ(child->Exit(), c.want) << c.script;
    EXPECT_EQ(child->WaitFor(0ms), c.want) << c.script;
  }
}

TEST(PipedChildTest, CarriesTheThreeStreamsAndRunsInItsOwnGroup) {
  auto child = Shell("cat; echo oops >&2; exit 4");
  EXPECT_EQ(getpgid(child->PID()), child->PID());
  EXPECT_FALSE(child->Exit());
  EXPECT_EQ(child->WaitFor(50ms), std::nullopt);
  EXPECT_FALSE(child->WriteInput("hello\n"));
  child->CloseInput();
  child->CloseInput();  // idempotent
  EXPECT_EQ(child->WriteInput("x"), std::error_code(EBADF, std::generic_category()));
  EXPECT_EQ(ReadAll(child->OutputFD()), "hello\n");
  EXPECT_EQ(ReadAll(child->ErrorFD()), "oops\n");
  EXPECT_EQ(child->Wait(), (ExitStatus{4, 0}));
}

TEST(PipedChildTest, WriteToAGoneProgramIsEPIPE) {
  auto child = Shell("exec 0<&-; exit 0");
  child->Wait();
  std::error_code ec;
  // The first write may still fit into the pipe before the kernel notices no reader.
  for (int i = 0; i < 3 && !ec; i++) ec = child->WriteInput(std::string(100000, 'x'));
  EXPECT_EQ(ec, std::error_code(EPIPE, std::generic_category()));
}

TEST(PipedChildTest, ChildHoldsOnlyItsThreePipes) {
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);  // not close-on-exec: only the start keeps it from the child
  // Listed once the shell runs: while the loader starts it, it holds its libraries open.
  auto child = Shell("echo ready; read line");
  ASSERT_EQ(ReadLine(child->OutputFD()), "ready");
  std::set<std::string> fds;
  for (const auto& entry :
       std::filesystem::directory_iterator("/proc/" + std::to_string(child->PID()) + "/fd")) {
    fds.insert(entry.path().filename());
  }
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2"}));
  child->CloseInput();
  child->Wait();
  ::close(leaked[0]);
  ::close(leaked[1]);
}

TEST(PipedChildTest, ChildStartsWithDefaultSignalsAndNothingBlocked) {
  // SIGPIPE is ignored in this process (Start sees to it), and a blocked SIGTERM here must not
  // be blocked there.
  sigset_t term, old;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, &old);
  auto child = Shell("grep -E '^(SigBlk|SigIgn)' /proc/self/status");
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  EXPECT_EQ(ReadAll(child->OutputFD()), "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");
  child->Wait();
}

TEST(PipedChildTest, StartFailuresAreSystemErrors) {
  const struct {
    std::string path;
    int code;
  } cases[] = {
      {"/nonexistent/program", ENOENT},
      {"/etc/passwd", EACCES},  // not executable
      {"/", EACCES},
  };
  for (const auto& c : cases) {
    try {
      PipedChild::Start({c.path});
      ADD_FAILURE() << c.path << " started";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), c.code) << c.path << ": " << e.what();
    }
  }
  EXPECT_THROW(PipedChild::Start({}), std::system_error);
}

TEST(PipedChildTest, KillReachesTheWholeGroup) {
  auto child = Shell("sleep 1000 & echo $!; wait");
  const int grandchild = std::stoi(ReadLine(child->OutputFD()));
  child->Kill();
  EXPECT_EQ(child->Wait(), (ExitStatus{0, SIGKILL}));
  EXPECT_TRUE(EndsWithin(grandchild, 10s));
  child->Kill();  // after reaping: nothing is signalled
}

TEST(PipedChildTest, DestructionKillsARunningProgram) {
  int pid;
  {
    auto child = Shell("sleep 1000");
    pid = child->PID();
  }
  EXPECT_TRUE(EndsWithin(pid, 1ms));  // reaped by the destructor: gone already
}

TEST(PipedChildTest, AStartFromAThreadThatEndsKeepsRunning) {
  std::unique_ptr<PipedChild> child;
  std::thread([&] { child = Shell("sleep 1000"); }).join();
  // Were the death signal tied to the ended thread, the child would be gone by now.
  EXPECT_EQ(child->WaitFor(500ms), std::nullopt);
  EXPECT_EQ(::kill(child->PID(), 0), 0);
}

TEST(PipedChildTest, AParentKilledWithSigkillTakesItsWorker) {
  auto parent = PipedChild::Start({TRV_PROCESS_HELPER, "/bin/sleep", "1000"});
  const int worker = std::stoi(ReadLine(parent->OutputFD()));
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, worker, 0));
  ASSERT_GE(pidfd, 0);
  EXPECT_EQ(getpgid(worker), worker);  // its own group: the parent's group kill is not the cause
  ::kill(parent->PID(), SIGKILL);
  parent->Wait();
  pollfd p{pidfd, POLLIN, 0};
  // The death signal acts at once; the limit only allows for a loaded machine.
  EXPECT_EQ(::poll(&p, 1, 10000), 1);
  ::close(pidfd);
}

// The start shares the parent's memory until the exec instead of copying it; a parent holding a
// gigabyte must still give its worker the death signal, only the three pipes and clean signals.
TEST(PipedChildTest, AStartFromALargeProcessKeepsEveryGuarantee) {
  auto parent = PipedChild::Start({TRV_PROCESS_HELPER, "--hold-mib", "1024", "/bin/sleep", "1000"});
  const std::string line = ReadLine(parent->OutputFD());
  ASSERT_FALSE(line.empty()) << "the helper could not hold its memory";
  const int worker = std::stoi(line);
  const std::string proc = "/proc/" + std::to_string(worker);
  // The loader holds the program's libraries open for a moment after the exec; a leaked
  // descriptor would stay.
  const std::set<std::string> pipes{"0", "1", "2"};
  std::set<std::string> fds;
  for (int i = 0; i < 100 && fds != pipes; i++) {
    if (i) std::this_thread::sleep_for(20ms);
    fds.clear();
    for (const auto& entry : std::filesystem::directory_iterator(proc + "/fd")) {
      fds.insert(entry.path().filename());
    }
  }
  EXPECT_EQ(fds, pipes);
  std::ifstream status(proc + "/status");
  std::string status_line, blocked;
  while (std::getline(status, status_line)) {
    if (status_line.rfind("SigBlk:", 0) == 0) blocked = status_line;
  }
  EXPECT_EQ(blocked, "SigBlk:\t0000000000000000");
  EXPECT_EQ(getpgid(worker), worker);
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, worker, 0));
  ASSERT_GE(pidfd, 0);
  ::kill(parent->PID(), SIGKILL);
  parent->Wait();
  pollfd p{pidfd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1);
  ::close(pidfd);
}

// ---- the memory ceiling

constexpr uint64_t kMiB = uint64_t{1} << 20;
// Small enough for a test, well above what the helper holds at its start.
constexpr uint64_t kTestCeiling = 96 * kMiB;

std::unique_ptr<PipedChild> Grower(int step_mib, int gap_ms, int max_mib, bool exit_after = false) {
  std::vector<std::string> args = {TRV_PROCESS_HELPER, "--grow", std::to_string(step_mib),
                                   std::to_string(gap_ms), std::to_string(max_mib)};
  if (exit_after) args.push_back("exit");
  return PipedChild::Start(args, kTestCeiling);
}

TEST(PipedChildMemoryTest, AChildPastItsCeilingIsKilledAndSaysWhy) {
  const struct {
    const char* form;
    int step_mib, gap_ms, max_mib;
    // How far past the ceiling the last sample may have found it.
    uint64_t over;
  } cases[] = {
      {"slow growth", 4, 10, 512, 32 * kMiB},
      // As fast as the machine faults pages in: the watcher looks more often near the ceiling.
      {"fast growth", 32, 0, 1536, 512 * kMiB},
  };
  for (const auto& c : cases) {
    auto child = Grower(c.step_mib, c.gap_ms, c.max_mib);
    const std::optional<ExitStatus> end = child->WaitFor(60s);
    ASSERT_TRUE(end) << c.form;
    EXPECT_EQ(*end, (ExitStatus{0, SIGKILL})) << c.form;
    const std::optional<MemoryStop> stop = child->MemoryStopped();
    ASSERT_TRUE(stop) << c.form;
    EXPECT_EQ(stop->ceiling, kTestCeiling) << c.form;
    EXPECT_GT(stop->seen, kTestCeiling) << c.form;
    EXPECT_LE(stop->seen, kTestCeiling + c.over) << c.form << ": " << (stop->seen >> 20) << " MiB";
    std::cout << c.form << ": stopped at " << (stop->seen >> 20) << " MiB\n";
  }
}

TEST(PipedChildMemoryTest, AChildBelowItsCeilingOrWithoutOneRunsOn) {
  auto below = Grower(4, 1, 32, true);
  EXPECT_EQ(below->Wait(), (ExitStatus{0, 0}));
  EXPECT_FALSE(below->MemoryStopped());
  // Without a ceiling nothing watches the child.
  auto unwatched = PipedChild::Start({TRV_PROCESS_HELPER, "--grow", "32", "0", "160", "exit"});
  EXPECT_EQ(unwatched->Wait(), (ExitStatus{0, 0}));
  EXPECT_FALSE(unwatched->MemoryStopped());
}

TEST(PipedChildMemoryTest, SeveralChildrenAtOnceAreEachWatched) {
  std::vector<std::unique_ptr<PipedChild>> growing, below;
  for (int i = 0; i < 6; i++) growing.push_back(Grower(16, i % 2 ? 0 : 5, 1024));
  for (int i = 0; i < 3; i++) below.push_back(Grower(8, 5, 40, true));
  for (auto& child : growing) {
    EXPECT_EQ(child->WaitFor(60s), (ExitStatus{0, SIGKILL}));
    ASSERT_TRUE(child->MemoryStopped());
    EXPECT_EQ(child->MemoryStopped()->ceiling, kTestCeiling);
  }
  for (auto& child : below) {
    EXPECT_EQ(child->WaitFor(60s), (ExitStatus{0, 0}));
    EXPECT_FALSE(child->MemoryStopped());
  }
}

// A child that passes its ceiling and ends by itself at the same moment, beside children that
// come and go at once: each is reaped once, and a stop is only ever said of one that really
// held more than its ceiling (never of a reused process id).
TEST(PipedChildMemoryTest, AChildEndingByItselfAtTheCeilingIsReapedOnce) {
  int stopped = 0;
  for (int round = 0; round < 12; round++) {
    auto racer = Grower(100, 0, 100, true);
    std::vector<std::unique_ptr<PipedChild>> brief;
    for (int i = 0; i < 8; i++) brief.push_back(PipedChild::Start({"/bin/true"}, kTestCeiling));
    const std::optional<ExitStatus> end = racer->WaitFor(60s);
    ASSERT_TRUE(end);
    const std::optional<MemoryStop> stop = racer->MemoryStopped();
    if (stop) {
      stopped++;
      EXPECT_GT(stop->seen, kTestCeiling);
    } else {
      EXPECT_EQ(*end, (ExitStatus{0, 0}));
    }
    for (auto& child : brief) {
      EXPECT_EQ(child->WaitFor(60s), (ExitStatus{0, 0}));
      EXPECT_FALSE(child->MemoryStopped());
    }
    racer.reset();
  }
  std::cout << stopped << " of 12 racers were stopped\n";
}

TEST(PipedChildMemoryTest, TheCeilingIsASettingWithADefault) {
  EXPECT_EQ(WorkerMemoryCeiling(), kDefaultWorkerMemoryCeiling);
  EXPECT_EQ(kDefaultWorkerMemoryCeiling, uint64_t{1} << 30);
  SetWorkerMemoryCeiling(kTestCeiling);
  EXPECT_EQ(WorkerMemoryCeiling(), kTestCeiling);
  SetWorkerMemoryCeiling(0);
  EXPECT_EQ(WorkerMemoryCeiling(), kDefaultWorkerMemoryCeiling);
}

}  // namespace
}  // namespace platform
