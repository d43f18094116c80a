/*
 * Repeats one master command on a timer, with an optional address step and on/off flip, until it
 * is stopped or a send fails. Start replaces a running cycle and queues the first Send, and each
 * Send that succeeds queues the next. A cycle carries its own cancel latch; comparing it with
 * cancel_ under mu_ tells a late send from the current cycle. OnCyclicChange is called with mu_
 * released, because Snapshot locks it.
 */
#include "apperr/error.h"
#include "gateway/masterpoints/points.h"
#include "gateway/service/master.h"
#include "tools/pytext/pytext.h"

namespace gateway::service {

namespace pt = tools::pytext;

struct CyclicSender::Cycle {
  std::shared_ptr<base::Latch> cancel;
  ObjectPtr command;
  int64_t every = 0, step = 0;
  bool toggle = false;
  int64_t base_address = 0;
  double base_value = 0;
  std::string kind;
};

// Flips 0 and 1 by 1 - x, and 1 and 2 by 3 - x, so a double at 2 becomes 1. Other kinds keep x.
Value ToggledValue(std::string_view kind, bool flip, double x) {
  if (flip) {
    if (kind == "coil" || kind == "single" || kind == "binary_output") {
      x = 1 - x;
    } else if (kind == "double" || kind == "regulating") {
      x = 3 - x;
    }
  }
  return masterpoints::Whole(x);
}

ObjectPtr CyclicSender::Start(const ObjectPtr& command, int64_t every_ms, int64_t step,
                              bool toggle) {
  if (every_ms < 100 || every_ms > 600000)
    throw apperr::Error(apperr::Kind::kInvalid,
                        "The cycle time is milliseconds from 100 to 600000");
  if (step < 0 || step > 65535)
    throw apperr::Error(apperr::Kind::kInvalid,
                        "The address step is a whole number from 0 to 65535");
  // Comes before Stop, so an error here leaves the running cycle alone.
  master_.ActiveProcess();
  Stop();
  auto cycle = std::make_shared<Cycle>();
  cycle->cancel = std::make_shared<base::Latch>();
  cycle->command = command;
  cycle->every = every_ms;
  cycle->step = step;
  cycle->toggle = toggle;
  const Value* address = command->Find("address");
  cycle->base_address = address && address->IsInt() ? address->AsInt() : 0;
  const Value* value = command->Find("value");
  cycle->base_value = value ? pt::Float(*value).value_or(0) : 0;
  cycle->kind = Text(command, "kind");
  {
    std::lock_guard lock(mu_);
    cancel_ = cycle->cancel;
    run_ = true;
    sends_ = 0;
    every_ = every_ms;
    timer_ = timers_.After(std::chrono::nanoseconds(0), [this, cycle] { Send(cycle, 0); });
  }
  master_.OnCyclicChange();
  return Snapshot();
}

void CyclicSender::Send(const std::shared_ptr<Cycle>& cycle, int64_t n) {
  if (cycle->cancel->IsSet()) return;
  // Counted from the base and not from the last address: base 10 and step 2 give 16 for n = 3.
  auto command = With(*cycle->command, "address", cycle->base_address + cycle->step * n);
  command->Set("value", ToggledValue(cycle->kind, n % 2 == 1 && cycle->toggle, cycle->base_value));
  try {
    master_.Command(command, "Cyclic · this page");
  } catch (const std::exception&) {
    // One failed send ends the cycle. The latch makes sure a newer cycle is not stopped in its
    // place.
    StopOwn(cycle->cancel);
    return;
  }
  {
    std::lock_guard lock(mu_);
    // A send that finishes after a newer Start counts for its own cycle, not the new one.
    if (cancel_ == cycle->cancel) ++sends_;
  }
  master_.OnCyclicChange();
  std::lock_guard lock(mu_);
  // Stop sets the latch under the same lock, so no timer is queued after it.
  if (cycle->cancel->IsSet()) return;
  // The interval starts when the send is done, so a slow command stretches the period.
  timer_ = timers_.After(std::chrono::milliseconds(cycle->every),
                         [this, cycle, n] { Send(cycle, n + 1); });
}

void CyclicSender::Stop() {
  {
    std::lock_guard lock(mu_);
    if (run_) {
      run_ = false;
      cancel_->Set();
      if (timer_) timers_.Cancel(timer_);
    }
  }
  master_.OnCyclicChange();
}

void CyclicSender::StopOwn(const std::shared_ptr<base::Latch>& signal) {
  {
    std::lock_guard lock(mu_);
    if (!run_ || cancel_ != signal) return;
    run_ = false;
    cancel_->Set();
  }
  master_.OnCyclicChange();
}

ObjectPtr CyclicSender::Snapshot() {
  std::lock_guard lock(mu_);
  auto s = pyjson::NewObject();
  s->Set("running", run_).Set("sends", sends_).Set("interval_ms", every_);
  return s;
}

// Unlike Stop, it tells the master nothing.
void CyclicSender::Close() {
  std::lock_guard lock(mu_);
  if (run_) {
    run_ = false;
    cancel_->Set();
  }
  if (timer_) timers_.Cancel(timer_);
  timer_ = 0;
}

}  // namespace gateway::service
