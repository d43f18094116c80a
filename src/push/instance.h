// Topic instances: one topic with one query text, shared by every client that follows it. An
// instance reads its route, numbers each change with a revision and turns it into a full or a
// delta frame; a throttle spaces its rebuilds and an optional timer refreshes it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "push/clock.h"
#include "push/frames.h"
#include "push/topic.h"

namespace push {

// A frame as handed to clients: shared, never changed.
using Frame = std::shared_ptr<const std::string>;

namespace detail {

class Instance;

// What an instance needs from its area.
class Sink {
 public:
  virtual ~Sink() = default;
  // Queues the instance for a build on the build task. Never blocks.
  virtual void Queue(std::shared_ptr<Instance> instance) = 0;
  // Hands a new frame to the instance's clients. Called by Build without any instance lock.
  virtual void Publish(Instance& instance, const Frame& frame, int64_t revision) = 0;
};

// Spaces the builds of one instance: fires start at least `gap` apart, at most one build is
// queued or running at a time, marks during a build cause exactly one more, and a mark while a
// delayed fire is pending is absorbed by it. Thread-safe; `fire` runs without the lock.
class Throttle : public std::enable_shared_from_this<Throttle> {
 public:
  // A gap of zero or less means 100 ms.
  static std::shared_ptr<Throttle> Make(std::shared_ptr<Clock> clock, Clock::Duration gap,
                                        std::function<void()> fire);
  void Mark();
  // The end of every build.
  void Done();
  void Close();

  // Public for make_shared only; use Make.
  Throttle(std::shared_ptr<Clock> clock, Clock::Duration gap, std::function<void()> fire);

 private:
  void Expired();

  const std::shared_ptr<Clock> clock_;
  const Clock::Duration gap_;
  const std::function<void()> fire_;
  std::mutex mu_;
  std::optional<Clock::Time> last_;
  TimerPtr timer_;
  bool running_ = false;
  bool again_ = false;
  bool closed_ = false;
};

class Instance : public std::enable_shared_from_this<Instance> {
 public:
  // Revision 0, nothing built. The throttle fires into sink->Queue.
  static std::shared_ptr<Instance> Make(TopicPtr topic, std::string query,
                                        std::shared_ptr<Clock> clock, std::weak_ptr<Sink> sink);

  // Reads the route once and publishes a frame when the answer changed. Runs only on the build
  // task (one call at a time); ends with the throttle's Done in every case.
  void Build();
  // The full frame of the current revision (built once and cached) and that revision; nothing
  // while the instance was never built.
  std::pair<Frame, int64_t> FullFrame();
  // Arms the periodic refresh when the topic has one, its condition holds and none is pending.
  void ArmRefresh();
  void Mark() { throttle_->Mark(); }
  // Ignores marks from now on, stops the timers; a queued build returns at once.
  void Close();

  const Topic& topic() const { return *topic_; }
  const std::string& key() const { return key_; }
  const std::string& query() const { return query_; }
  bool closed() const { return closed_.load(); }
  int64_t Revision();

  // Public for make_shared only; use Make.
  Instance(TopicPtr topic, std::string query, std::shared_ptr<Clock> clock,
           std::weak_ptr<Sink> sink);

 private:
  const TopicPtr topic_;
  const std::string key_;
  const std::string query_;
  const std::shared_ptr<Clock> clock_;
  const std::weak_ptr<Sink> sink_;
  std::shared_ptr<Throttle> throttle_;
  std::atomic<bool> closed_{false};

  // Written only by Build (one task) under mu_; read by other tasks under mu_, and by Build
  // without it.
  std::mutex mu_;
  int64_t rev_ = 0;
  int status_ = 0;
  std::string body_;
  // The body before the current one (or one that changed nothing), handed to the route as the
  // buffer of its next answer. Build's own.
  std::string spare_;
  // The body without the topic's ignored member; unused (the body itself) when it has none.
  std::string compare_;
  Rows parsed_;
  Frame full_;
  TimerPtr refresh_;
};

}  // namespace detail
}  // namespace push
