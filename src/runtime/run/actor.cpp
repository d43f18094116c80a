/*
 * Runs jobs one at a time on a single thread while each caller of Do blocks until its own job has
 * run. Do counts itself in inflight_, pushes a Slot and waits on its latch; the thread runs the
 * job, keeps a failure in the Slot and sets the latch. Stop first refuses new callers, then waits
 * for the count to reach zero before it closes the queue and joins the thread.
 */
#include "runtime/run/actor.h"

#include <stdexcept>

#include "apperr/error.h"
#include "base/latch.h"

namespace runtime {

struct Actor::Slot {
  Job job;
  std::exception_ptr error;
  base::Latch done;
};

namespace {

// The error a job's failure reaches its caller as.
std::exception_ptr JobError(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const apperr::Error&) {
    return failure;
  } catch (const std::exception& e) {
    try {
      std::throw_with_nested(std::runtime_error(std::string("internal error: ") + e.what()));
    } catch (...) {
      return std::current_exception();
    }
  } catch (...) {
    try {
      std::throw_with_nested(std::runtime_error("internal error: unknown exception"));
    } catch (...) {
      return std::current_exception();
    }
  }
}

}  // namespace

Actor::~Actor() {
  Stop();
  if (thread_.joinable()) thread_.join();
}

void Actor::Start() {
  std::lock_guard lock(mu_);
  if (queue_) return;
  queue_ = std::make_unique<base::Queue<std::shared_ptr<Slot>>>(kActorJobs);
  thread_ = std::thread([q = queue_.get()] {
    // The latch is set last: by then the error is stored and the job's captures, which may refer
    // to the caller's stack, are gone.
    while (auto slot = q->Pop()) {
      try {
        (*slot)->job();
      } catch (...) {
        (*slot)->error = JobError(std::current_exception());
      }
      (*slot)->job = nullptr;
      (*slot)->done.Set();
    }
  });
}

void Actor::Do(Job job) {
  base::Queue<std::shared_ptr<Slot>>* queue;
  {
    std::lock_guard lock(mu_);
    if (closed_ || !queue_) throw apperr::ValueError("IED is not running");
    // Counted under the same lock as the closed_ check, so Stop cannot close the queue between the
    // check and the push.
    inflight_++;
    queue = queue_.get();
  }
  auto slot = std::make_shared<Slot>();
  slot->job = std::move(job);
  queue->Push(slot);  // the queue closes only when no caller is counted
  slot->done.Wait();
  {
    std::lock_guard lock(mu_);
    if (--inflight_ == 0) idle_.notify_all();
  }
  if (slot->error) std::rethrow_exception(slot->error);
}

void Actor::Stop() {
  std::unique_lock lock(mu_);
  const bool open = !closed_ && queue_;
  closed_ = true;
  if (!open) return;
  // The wait gives up mu_, which finishing callers need to lower the count.
  idle_.wait(lock, [&] { return inflight_ == 0; });
  queue_->Close();
  lock.unlock();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace runtime
