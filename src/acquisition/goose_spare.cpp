// The spare GOOSE engine: one process started and greeted ahead of need, so that Run does not
// wait for the engine's start. It is handed over only while the executable is unchanged and the
// process has not ended.
#include <utility>

#include "acquisition/goose_engine.h"

namespace acquisition {

void GooseEngine::Prepare() {
  std::thread finished;
  {
    std::lock_guard lock(mu_);
    if (closed_ || spare_ || preparing_ || process_) return;
    std::optional<runtime::FileStamp> stamp = runtime::StampOf(executable_);
    if (!stamp) return;
    preparing_ = true;
    finished = std::move(prepare_thread_);  // the last task has ended its work
    prepare_thread_ = std::thread([this, s = *stamp] { PrepareTask(s); });
  }
  if (finished.joinable()) finished.join();
}

void GooseEngine::PrepareTask(runtime::FileStamp stamp) {
  std::optional<Process> p;
  try {
    p = Greet();
  } catch (...) {
    // A failed spare is dropped silently: the next start greets anew and reports its failure.
  }
  bool kept = false;
  {
    std::lock_guard lock(mu_);
    if (p && !closed_ && !spare_) {
      spare_ = p;
      spare_stamp_ = stamp;
      kept = true;
    }
  }
  if (p && !kept) p->worker->Close();
  {
    std::lock_guard lock(mu_);
    preparing_ = false;
  }
  prepared_.notify_all();
}

std::optional<GooseEngine::Process> GooseEngine::TakeSpare() {
  std::optional<Process> spare;
  runtime::FileStamp stamp;
  {
    std::unique_lock lock(mu_);
    prepared_.wait(lock, [this] { return !preparing_; });
    spare = std::exchange(spare_, std::nullopt);
    stamp = spare_stamp_;
  }
  if (!spare) return std::nullopt;
  std::optional<runtime::FileStamp> now = runtime::StampOf(executable_);
  // A spare that ended while it waited would fail every request of the run: greet a fresh one.
  if (now && *now == stamp && !spare->ended->load()) return spare;
  spare->worker->Close();
  return std::nullopt;
}

void GooseEngine::Discard() {
  std::optional<Process> spare;
  std::thread task;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    spare = std::exchange(spare_, std::nullopt);
    prepared_.wait(lock, [this] { return !preparing_; });
    task = std::move(prepare_thread_);
  }
  if (task.joinable()) task.join();
  if (spare) spare->worker->Close();
}

}  // namespace acquisition
