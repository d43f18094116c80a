// The actor of one running IED: one thread that runs the jobs given to it one after the other,
// in the order they were given, so the worker operations of one IED never overlap while
// different IEDs proceed in parallel.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "base/queue.h"

namespace runtime {

inline constexpr size_t kActorJobs = 16;

class Actor {
 public:
  // A job reports its failure by throwing. An apperr::Error is its error and reaches the caller
  // as it is; any other exception is a fault of the job and reaches the caller as a
  // std::runtime_error "internal error: <text>" with the original nested (std::nested_exception),
  // so type tests still find it. Either way the actor goes on with the next job.
  using Job = std::function<void()>;

  Actor() = default;
  // Stops the actor (after the jobs already accepted) unless that has happened.
  ~Actor();
  Actor(const Actor&) = delete;
  Actor& operator=(const Actor&) = delete;

  // Makes the job queue (room for 16) and starts the thread. Once.
  void Start();
  // Runs the job on the actor's thread and returns once it has run, waiting for room while 16
  // jobs are queued; rethrows its failure as above. Throws the kind-1 apperr::Error "IED is not
  // running" at once when the actor was never started or has been stopped. A job must not call
  // Do of its own actor. Thread-safe.
  void Do(Job job);
  // Lets every accepted job run and its caller be answered, then ends the thread; later Do calls
  // fail. Any thread but the actor's own; more than once.
  void Stop();

 private:
  struct Slot;

  std::mutex mu_;  // queue_ (its creation), closed_, inflight_
  std::condition_variable idle_;
  std::unique_ptr<base::Queue<std::shared_ptr<Slot>>> queue_;
  bool closed_ = false;
  int inflight_ = 0;
  std::thread thread_;
};

}  // namespace runtime
