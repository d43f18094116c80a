// A bounded in-memory log of JSON entries, each stamped with a running sequence number ("seq")
// and the time of adding ("at", Unix seconds), so that a reader asks for everything newer than
// the last number it saw. Every operation may run on any thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "pyjson/value.h"

namespace tools::numlog {

using pyjson::Object;
using pyjson::ObjectPtr;

// The current wall-clock time as Unix seconds.
double Now();

// What a log's entries may come to together as JSON text unless the log is given its own
// budget: a log fed by peers stays small in memory and in every page read from it.
inline constexpr size_t kDefaultBytes = size_t{16} << 20;

class Log {
 public:
  // Keeps the newest `capacity` entries (0 keeps none) whose compact JSON texts come to at most
  // `max_bytes` together; the oldest go first. The newest entry always stays, whatever its size,
  // so a producer that adds entries bounds each one itself.
  explicit Log(size_t capacity, size_t max_bytes = kDefaultBytes)
      : capacity_(capacity), max_bytes_(max_bytes) {}
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // Stamps `seq` and `at` on the entry itself and keeps it (the log owns it from now on);
  // returns a shallow copy for the producer.
  ObjectPtr Add(ObjectPtr entry);
  // Sets each field, in order, into the kept entry with that number (nothing when it has left
  // the log). The hook runs either way.
  void Update(int64_t seq, const Object& fields);
  // {entries: copies of the newest `limit` entries above seq, oldest first, last: the last
  // number handed out, dropped: how many newer entries did not fit the limit}.
  ObjectPtr After(int64_t seq, size_t limit) const;
  int64_t Sequence() const;
  // The number of kept entries and what their texts come to.
  size_t Size() const;
  size_t Bytes() const;
  // Forgets every entry; the numbering goes on.
  void Clear();
  // Sets the change hook (an empty function removes it). It runs after each Add, Update and
  // Clear, on the changing thread, after the log's lock is released, so it may read the log.
  void Watch(std::function<void()> hook);

 private:
  void Notify() const;
  void Trim();  // under mu_

  struct Kept {
    ObjectPtr entry;
    size_t bytes;
  };
  const size_t capacity_;
  const size_t max_bytes_;
  mutable std::mutex mu_;
  std::deque<Kept> entries_;
  size_t bytes_ = 0;
  int64_t sequence_ = 0;
  std::atomic<std::shared_ptr<const std::function<void()>>> watch_;
};

}  // namespace tools::numlog
