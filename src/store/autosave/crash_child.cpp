// Child program of the crash tests: runs the store's persistence steps for a sequence of edits
// (or one fold) in a data folder and kills itself with SIGKILL at the N-th file-system step.
// Prints each revision once its journal line is synced.
//
//   store_autosave_crash_child DATA_DIR N edit|fold
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "store/autosave/crash_docs.h"
#include "store/autosave/fold.h"
#include "store/autosave/journal.h"
#include "store/autosave/snapshot_writer.h"
#include "store/fileio/fileio.h"

namespace {

std::atomic<long> g_kill_at{0};
std::atomic<long> g_steps{0};

void KillAtStep(const char*, const std::string&) {
  if (++g_steps == g_kill_at) ::kill(::getpid(), SIGKILL);
}

void Say(const std::string& line) {
  const std::string text = line + "\n";
  if (::write(1, text.data(), text.size()) < 0) std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace store::autosave;
  if (argc != 4) return 2;
  const std::string dir = argv[1];
  g_kill_at = std::atol(argv[2]);
  store::fileio::SetFaultHook(&KillAtStep);
  if (std::string(argv[3]) == "fold") {
    Fold(dir);
    Say("done");
    return 0;
  }
  auto enc = std::make_shared<store::archive::Encoder>();
  auto journal = Journal::Open(dir, enc);
  SnapshotWriter writer(dir, enc, journal);
  pyjson::ObjectPtr prev = crashdocs::First();  // the document of the autosave file on disk
  for (int n = 1; n <= crashdocs::kEdits; ++n) {
    pyjson::ObjectPtr doc = crashdocs::Next(prev, n);
    journal->Commit(static_cast<uint64_t>(n), prev, doc);
    Say(std::to_string(n));
    if (n % 2 == 0) writer.Request(static_cast<uint64_t>(n), doc);
    if (n % 4 == 0) writer.Flush();
    prev = doc;
  }
  writer.Request(crashdocs::kEdits, prev);
  writer.Close();
  Say("done");
  return 0;
}
