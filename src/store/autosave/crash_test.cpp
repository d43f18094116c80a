// Crash points: a child process runs edits (or a fold) and is killed with SIGKILL at each
// file-system step in turn; then the next start's fold must succeed and the autosave file must
// hold every edit whose journal line was synced.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "store/archive/decode.h"
#include "store/autosave/crash_docs.h"
#include "store/autosave/fold.h"
#include "store/autosave/journal.h"
#include "store/autosave/test_util.h"

namespace store::autosave {
namespace {

using testing::Exists;
using testing::ReadFile;
using testing::TempFolder;

struct ChildRun {
  bool killed = false;  // by SIGKILL
  bool done = false;    // ran to its end
  std::vector<std::string> lines;
};

ChildRun RunChild(const std::string& dir, long kill_at, const char* mode) {
  int out[2];
  EXPECT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    const std::string n = std::to_string(kill_at);
    ::execl(TRV_CRASH_CHILD, TRV_CRASH_CHILD, dir.c_str(), n.c_str(), mode,
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[256];
  for (ssize_t r; (r = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) break;
    text.append(buf, static_cast<size_t>(r));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ChildRun run;
  run.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    run.lines.push_back(text.substr(start, end - start));
  }
  run.done = WIFEXITED(status) && WEXITSTATUS(status) == 0 && !run.lines.empty() &&
             run.lines.back() == "done";
  return run;
}

// Folds as the next start does and gives the revision the autosave file then holds.
int64_t Recover(const std::string& dir) {
  try {
    Fold(dir);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "fold failed: " << e.what();
    return -1;
  }
  EXPECT_FALSE(Exists(dir + "/autosave.journal"));
  auto doc = archive::Decode(ReadFile(dir + "/autosave.trevalinor"));
  const int64_t rev = doc->Find("rev")->AsInt();
  EXPECT_EQ(pyjson::Dumps(doc), pyjson::Dumps(crashdocs::At(static_cast<int>(rev))));
  // The store can start on the recovered folder.
  EXPECT_NO_THROW(Journal::Open(dir, nullptr));
  return rev;
}

TEST(CrashPoints, EveryCommittedEditSurvivesAKillAtAnyStep) {
  long step = 1;
  for (;; ++step) {
    ASSERT_LT(step, 5000) << "the child never ran to its end";
    TempFolder dir;
    WriteAutosave(dir.path(), archive::Encoder().Encode(*crashdocs::First()));
    const ChildRun run = RunChild(dir.path(), step, "edit");
    if (run.done) break;
    ASSERT_TRUE(run.killed) << "step " << step;
    int64_t synced = 0;
    for (const auto& l : run.lines) synced = std::stoll(l);
    const int64_t rev = Recover(dir.path());
    // Every reported commit is there; at most the one being written when the kill came more.
    EXPECT_GE(rev, synced) << "step " << step;
    EXPECT_LE(rev, synced + 1) << "step " << step;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(step, 50);  // the run went through many steps
}

TEST(CrashPoints, AFoldKilledAtAnyStepFoldsAgain) {
  TempFolder base;
  {
    auto enc = std::make_shared<archive::Encoder>();
    WriteAutosave(base.path(), enc->Encode(*crashdocs::First()));
    auto j = Journal::Open(base.path(), enc);
    pyjson::ObjectPtr prev = crashdocs::First();
    for (int n = 1; n <= crashdocs::kEdits; ++n) {
      auto doc = crashdocs::Next(prev, n);
      j->Commit(static_cast<uint64_t>(n), prev, doc);
      prev = doc;
    }
    // Cut the last line in half, as a crash in the middle of an append leaves it.
    const std::string journal = ReadFile(base / "autosave.journal");
    // Member records and records of whole values alike.
    EXPECT_NE(journal.find("\"snmp\":{\"{}\":{\"put\":{\"devices\":"), std::string::npos);
    EXPECT_NE(journal.find("\"set\":{\"rev\":"), std::string::npos);
    std::filesystem::resize_file(base / "autosave.journal", journal.size() - 10);
  }
  long step = 1;
  for (;; ++step) {
    ASSERT_LT(step, 1000);
    TempFolder dir;
    std::filesystem::copy(base.path(), dir.path(), std::filesystem::copy_options::recursive);
    const ChildRun run = RunChild(dir.path(), step, "fold");
    if (run.done) {
      EXPECT_EQ(Recover(dir.path()), crashdocs::kEdits - 1);
      break;
    }
    ASSERT_TRUE(run.killed) << "step " << step;
    EXPECT_EQ(Recover(dir.path()), crashdocs::kEdits - 1) << "step " << step;
    if (::testing::Test::HasFailure()) break;
  }
  EXPECT_GT(step, 5);
}

}  // namespace
}  // namespace store::autosave
