// The engine's event bus: every published event gets the next sequence id and its final JSON
// record once; the newest 5000 stay in a ring, and readers wait for events newer than a cursor.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/route.h"
#include "pyjson/value.h"

namespace events {

// One published event; never changed after publication and shared by all readers.
struct Event {
  int64_t id = 0;
  std::string kind;
  double timestamp = 0;
  // The very object that was published.
  pyjson::ObjectPtr payload;
  // The event record: {"id": .., "kind": .., "timestamp": .., payload members...} in the
  // spaced style, one line.
  std::string data;
};
using EventPtr = std::shared_ptr<const Event>;

// Thread-safe: any task may publish and read at once.
class Bus {
 public:
  static constexpr size_t kRingSize = 5000;
  // The records of the kept events come to at most this many bytes (the newest one always
  // stays): events carry what peers sent, and a few large ones must not hold the engine's memory
  // or a reader's first answer at hundreds of megabytes. The oldest go first, as they do when the
  // ring is full.
  static constexpr size_t kMaxBytes = size_t{32} << 20;
  using Clock = std::function<double()>;

  // An empty bus with the wall clock.
  Bus();

  // Publishes an event; a null payload means an empty object. The bus keeps the payload object
  // itself: the publisher must not change it afterwards. Throws pyjson::Error for a payload the
  // encoder refuses; nothing is kept and no id is used then.
  EventPtr Publish(std::string_view kind, pyjson::ObjectPtr payload = nullptr);

  // The kept events newer than cursor, waiting up to `wait` for one when there is none (ended
  // early by `done`). A cursor whose next event is gone gives one "resync" event instead.
  std::vector<EventPtr> After(int64_t cursor, std::chrono::nanoseconds wait,
                              std::stop_token done = {});

  // The last id given out (0 before the first event).
  int64_t Sequence() const;

  // Replaces the clock (Unix seconds); only before the bus is shared.
  void SetClock(Clock clock) { now_ = std::move(clock); }

 private:
  EventPtr MakeResync() const;  // under mu_
  void DropOldest();            // under mu_, with an event kept

  mutable std::mutex mu_;
  std::condition_variable_any changed_;
  uint64_t generation_ = 0;
  std::vector<EventPtr> ring_;
  size_t start_ = 0;
  size_t count_ = 0;
  size_t bytes_ = 0;  // of the kept records
  int64_t sequence_ = 0;
  Clock now_;
};

// The route area of the event stream GET /api/v1/events.
class Area : public api::Area {
 public:
  // A heartbeat of zero or less means 10 s.
  explicit Area(std::shared_ptr<Bus> bus, std::chrono::milliseconds heartbeat = {})
      : bus_(std::move(bus)), heartbeat_(heartbeat) {}
  std::vector<api::Route> Routes() override;

 private:
  std::shared_ptr<Bus> bus_;
  std::chrono::milliseconds heartbeat_;
};

}  // namespace events
