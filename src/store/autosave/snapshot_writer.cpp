#include "store/autosave/snapshot_writer.h"

#include <algorithm>
#include <stop_token>

namespace store::autosave {

// A timer thread that fires the armed callback when its moment comes.
class SnapshotWriter::RealTimer final : public Timer {
 public:
  RealTimer() : thread_([this](std::stop_token stop) { Loop(stop); }) {}
  ~RealTimer() override {
    thread_.request_stop();
    cv_.notify_all();
  }

  void After(std::chrono::nanoseconds d, std::function<void()> fire) override {
    {
      std::lock_guard lock(mu_);
      at_ = std::chrono::steady_clock::now() + d;
      fire_ = std::move(fire);
    }
    cv_.notify_all();
  }

 private:
  void Loop(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (!fire_) {
        cv_.wait(lock, stop, [&] { return fire_ != nullptr; });
        continue;
      }
      if (cv_.wait_until(lock, stop, at_, [] { return false; })) continue;
      if (stop.stop_requested()) break;
      if (std::chrono::steady_clock::now() < at_) continue;
      auto fire = std::move(fire_);
      fire_ = nullptr;
      lock.unlock();
      fire();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable_any cv_;
  std::chrono::steady_clock::time_point at_;
  std::function<void()> fire_;
  std::jthread thread_;  // last: stopped and joined first
};

SnapshotWriter::SnapshotWriter(std::string data_dir, std::shared_ptr<archive::Encoder> encoder,
                               std::shared_ptr<Journal> journal, OnError on_error, Options options)
    : data_dir_(std::move(data_dir)),
      enc_(encoder ? std::move(encoder) : std::make_shared<archive::Encoder>()),
      journal_(std::move(journal)),
      on_error_(std::move(on_error)),
      clock_(options.clock ? options.clock : &base::SystemClock()),
      own_timer_(options.timer ? nullptr : std::make_unique<RealTimer>()),
      timer_(options.timer ? options.timer : own_timer_.get()),
      task_([this] { Run(); }) {}

SnapshotWriter::~SnapshotWriter() {
  try {
    Close();
  } catch (...) {
  }
  // The task has ended; the timer may still hold a wake-up that takes mu_.
  own_timer_.reset();
}

void SnapshotWriter::Request(uint64_t rev, pyjson::ObjectPtr document) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || rev < requested_) return;
    requested_ = rev;
    pending_ = Pending{rev, std::move(document)};
  }
  changed_.notify_all();
}

void SnapshotWriter::SetInterval(std::chrono::nanoseconds interval) {
  {
    std::lock_guard lock(mu_);
    interval_ = interval;
  }
  changed_.notify_all();
}

void SnapshotWriter::Flush() {
  std::unique_lock lock(mu_);
  const uint64_t target = requested_;
  ++urgent_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return finished_ >= target; });
  std::exception_ptr err = last_err_;
  --urgent_;
  lock.unlock();
  if (err) std::rethrow_exception(err);
}

void SnapshotWriter::Close() {
  std::exception_ptr flush_err;
  try {
    Flush();
  } catch (...) {
    flush_err = std::current_exception();
  }
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  changed_.notify_all();
  if (task_.joinable()) task_.join();
  std::exception_ptr journal_err;
  if (journal_) {
    try {
      journal_->Close();
    } catch (...) {
      journal_err = std::current_exception();
    }
  }
  if (flush_err) std::rethrow_exception(flush_err);
  if (journal_err) std::rethrow_exception(journal_err);
}

std::exception_ptr SnapshotWriter::LastError() {
  std::lock_guard lock(mu_);
  return last_err_;
}

void SnapshotWriter::SetOnRecovered(std::function<void(uint64_t rev)> recovered) {
  std::lock_guard lock(mu_);
  on_recovered_ = std::move(recovered);
}

void SnapshotWriter::AwaitTurn(std::unique_lock<std::mutex>& lock) {
  for (;;) {
    if (pending_ || closed_) {
      // A retry keeps its delay even while someone flushes: the flush does not wait for it.
      if (!pending_ || closed_ || (urgent_ > 0 && !pending_->retry)) return;
      const auto now = clock_->Monotonic();
      const auto wait =
          pending_->retry ? std::max<std::chrono::nanoseconds>(interval_, kRetryDelay) : interval_;
      const auto due = last_start_ + wait;
      if (now >= due) return;
      if (!armed_) {
        armed_ = true;
        timer_->After(due - now, [this] {
          {
            std::lock_guard l(mu_);
            armed_ = false;
          }
          changed_.notify_all();
        });
      }
    }
    changed_.wait(lock);
  }
}

void SnapshotWriter::Run() {
  for (;;) {
    std::optional<Pending> request;
    {
      std::unique_lock lock(mu_);
      AwaitTurn(lock);
      request = std::move(pending_);
      pending_.reset();
      last_start_ = clock_->Monotonic();
    }
    if (!request) return;
    const uint64_t rev = request->rev;
    std::exception_ptr err;
    try {
      Write(*request);
    } catch (...) {
      err = std::current_exception();
    }
    std::function<void(uint64_t)> recovered;
    {
      std::lock_guard lock(mu_);
      finished_ = rev;
      if (!err && last_err_) recovered = on_recovered_;
      last_err_ = err;
      if (err && !closed_ && !pending_) {
        request->retry = true;
        pending_ = std::move(*request);
      }
    }
    changed_.notify_all();
    if (err && on_error_) on_error_(rev, err);
    if (recovered) recovered(rev);
  }
}

void SnapshotWriter::Write(const Pending& request) {
  const std::string bytes = enc_->Encode(*request.doc);
  const std::string tmp = data_dir_ + "/" + std::string(kAutosaveTmp);
  fileio::WriteSynced(tmp, bytes);
  const std::string digest = Digest(bytes);
  if (journal_) journal_->MarkSnapshot(request.rev, digest);
  fileio::RenameSynced(tmp, data_dir_ + "/" + std::string(kAutosaveFile));
  if (journal_) journal_->Snapshotted(request.rev, digest);
}

}  // namespace store::autosave
