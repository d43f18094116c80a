// The pool of spare IED simulators: pre-started, greeted tavrin_ied workers waiting while no
// simulation runs, so that a launch takes one instead of starting a process. Their events go
// nowhere until a spare is taken and pointed at its IED's consumer.
#pragma once

#include <sys/types.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "native/ied.h"
#include "pyjson/value.h"

namespace runtime {

// A file's size and modification time (nanoseconds).
struct FileStamp {
  off_t size = 0;
  int64_t modified_ns = 0;
  bool operator==(const FileStamp&) const = default;
};
// The stamp of a file; nullopt when it cannot be read or is a folder.
std::optional<FileStamp> StampOf(const std::string& path);

// The number of IEDs of the project that a simulator is started for: role "simulated" (an IED
// without "role" counts, one whose role is no text does not).
size_t SimulatedIeds(const pyjson::Object& project);

// Thread-safe. No lock is held while a worker is started, greeted or closed; at most one fill
// thread runs at a time.
class SpareIeds {
 public:
  explicit SpareIeds(std::string executable) : executable_(std::move(executable)) {}
  // Closes the pool.
  ~SpareIeds();
  SpareIeds(const SpareIeds&) = delete;
  SpareIeds& operator=(const SpareIeds&) = delete;

  // Starts the fill thread, which makes spares one at a time until `count` wait, unless the
  // pool is closed, a fill runs or enough wait already. A failure ends the fill silently.
  void Fill(size_t count);
  // The oldest spare, its events now going to on_event; nullptr when none waits. A spare whose
  // process has ended is closed and the next one tried; when the executable changed (or is
  // gone) since the spares were made, the whole pool is discarded and nullptr returned.
  std::unique_ptr<native::Ied> Take(native::EventFunc on_event);
  // Closes every waiting spare.
  void Discard();
  // No spare joins the pool any more; waits for a running fill, then discards. Idempotent.
  void Close();

  // The number of waiting spares.
  size_t Ready() const;
  // Waits for a running fill to end.
  void WaitFill();

 private:
  struct Route;
  struct Spare {
    std::unique_ptr<native::Ied> worker;
    std::shared_ptr<Route> route;
  };

  void RunFill(size_t count);
  std::optional<Spare> Start();
  static void CloseSpares(std::deque<Spare> spares);

  const std::string executable_;
  mutable std::mutex mu_;
  std::deque<Spare> ready_;
  std::optional<FileStamp> stamp_;
  bool filling_ = false;
  bool closed_ = false;
  std::thread fill_;
};

}  // namespace runtime
