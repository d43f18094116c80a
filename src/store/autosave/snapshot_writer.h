// The background writer of the autosave file: writes the newest requested document at most
// once per interval, and at once when someone flushes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/clock.h"
#include "pyjson/value.h"
#include "store/archive/encoder.h"
#include "store/autosave/journal.h"

namespace store::autosave {

// A one-shot timer: After(d, fire) calls fire once, on another thread, d from now. The writer
// arms at most one at a time. Implementations must be thread-safe.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void After(std::chrono::nanoseconds d, std::function<void()> fire) = 0;
};

// One writer task per store. Each write encodes the document, writes "autosave.tmp" synced,
// marks the snapshot in the journal, renames the file over "autosave.trevalinor" and lets the
// journal drop the records the new file holds; at every moment the digest of the autosave file
// on disk is the journal's base or is named by a snapshot mark.
//
// A write that fails stays requested and is tried again kRetryDelay later (or after the
// interval when that is longer), unless a newer request has replaced it or the writer closes:
// a full disk that is cleared is caught up without another edit.
//
// Thread-safe. Request and SetInterval never wait for a write; Flush and Close block until the
// writes they wait for have ended. The error callback runs on the writer task after each write
// that fails; the recovered callback (SetOnRecovered) there after the first write that succeeds
// after a failure.
class SnapshotWriter {
 public:
  using OnError = std::function<void(uint64_t rev, std::exception_ptr error)>;
  static constexpr std::chrono::seconds kRetryDelay{5};
  struct Options {
    const base::Clock* clock = nullptr;  // monotonic time of write starts; the system's if null
    Timer* timer = nullptr;              // the interval's wake-up; a real timer if null
  };

  // Starts the task. A null encoder means a new one; a null journal means no marks.
  SnapshotWriter(std::string data_dir, std::shared_ptr<archive::Encoder> encoder,
                 std::shared_ptr<Journal> journal, OnError on_error, Options options);
  SnapshotWriter(std::string data_dir, std::shared_ptr<archive::Encoder> encoder,
                 std::shared_ptr<Journal> journal, OnError on_error = nullptr)
      : SnapshotWriter(std::move(data_dir), std::move(encoder), std::move(journal),
                       std::move(on_error), Options{}) {}
  // Closes, ignoring its error, when Close was not called.
  ~SnapshotWriter();
  SnapshotWriter(const SnapshotWriter&) = delete;
  SnapshotWriter& operator=(const SnapshotWriter&) = delete;

  // Asks for the document of revision rev to be written; replaces a request not yet taken.
  // Ignored after Close and for a revision below one already requested. The document must not
  // be changed afterwards.
  void Request(uint64_t rev, pyjson::ObjectPtr document);
  // The least time between the starts of two writes (0 until set).
  void SetInterval(std::chrono::nanoseconds interval);
  // Writes what is requested at once and waits until the newest request known at the call has
  // been written; rethrows the error of the most recent write that ended, if it failed.
  void Flush();
  // Flushes, ends the task after any last pending write, then closes the journal. Rethrows the
  // flush's error, else the journal's.
  void Close();
  // The failure of the most recent write that ended; null when it succeeded or none ended.
  std::exception_ptr LastError();
  // Calls recovered(rev) after the first write that succeeds after a failure; empty = nothing.
  void SetOnRecovered(std::function<void(uint64_t rev)> recovered);

 private:
  struct Pending {
    uint64_t rev;
    pyjson::ObjectPtr doc;
    bool retry = false;  // a write that failed, tried again after kRetryDelay
  };
  class RealTimer;

  void Run();
  void AwaitTurn(std::unique_lock<std::mutex>& lock);
  void Write(const Pending& request);

  const std::string data_dir_;
  const std::shared_ptr<archive::Encoder> enc_;
  const std::shared_ptr<Journal> journal_;
  const OnError on_error_;
  const base::Clock* clock_;

  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<Pending> pending_;
  uint64_t requested_ = 0;
  uint64_t finished_ = 0;
  std::exception_ptr last_err_;
  std::function<void(uint64_t rev)> on_recovered_;
  bool closed_ = false;
  std::chrono::nanoseconds interval_{0};
  base::Clock::MonoTime last_start_{};
  int urgent_ = 0;
  bool armed_ = false;

  std::unique_ptr<RealTimer> own_timer_;
  Timer* timer_;
  std::jthread task_;
};

}  // namespace store::autosave
