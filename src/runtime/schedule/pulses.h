// Timed pulses: one Boolean signal of a running simulated IED set to an active value and, after
// 100 ms to 60 s, restored to the value it held just before. The restore is guarded by the
// attribute's revision, so a change made inside the IED simulator meanwhile refuses it; any
// later write of the signal through the runtime cancels the pending pulse instead.
//
// Every pulse ends with exactly one of "pulse_completed", "pulse_failed" or "pulse_cancelled"
// after its "pulse_started". All timers run on one thread (the queue's); a restore never runs
// under the pulses' lock, and no event is emitted under it. Thread-safe.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/timers.h"
#include "pyjson/value.h"
#include "runtime/values/items.h"

namespace runtime {

class Pulses {
 public:
  // What pulses need of the runtime. Failures are thrown (apperr::Error).
  struct Hooks {
    std::function<bool()> live;                                // running or paused
    std::function<bool(const std::string& ied_id)> simulated;  // a running simulated IED
    // The signal's value kind; throws "Unknown IED" / "Unknown signal reference".
    std::function<std::string(const std::string& ied_id, const std::string& ref)> kind_of;
    // Runs fn as one job on the IED's actor; throws the actor's refusal or fn's failure.
    std::function<void(const std::string& ied_id, const std::function<void()>& fn)> job;
    // Inside a job: {"value", "revision"} of the attribute.
    std::function<pyjson::ObjectPtr(const std::string& ied_id, const std::string& ref)>
        read_versioned;
    // Inside a job: one guarded sample write of the value under the source kind; the
    // simulator's reply (with "revision").
    std::function<pyjson::ObjectPtr(const std::string& ied_id, const std::string& ref,
                                    const pyjson::Value& value, const std::string& kind,
                                    const pyjson::ObjectPtr& guard)>
        write;
    std::function<void(const std::string& event, const pyjson::ObjectPtr& payload)> emit;
    std::function<std::string()> new_id;  // 32 lower-case hex digits
    // Optional: called on the timer's thread as soon as a pulse's timer has fired, before its
    // completion takes the pulses' lock; tests put a cancel into that window.
    std::function<void(const std::string& pulse_id)> fired;
  };

  // timers: where the restores are armed (not owned; outlives the pulses).
  Pulses(Hooks hooks, base::TimerQueue* timers);
  Pulses(const Pulses&) = delete;
  Pulses& operator=(const Pulses&) = delete;

  // Starts a pulse; {"id", "value"}. Throws the refusals of the checks, the actor, the read and
  // the guarded write (no pulse and no event then).
  pyjson::ObjectPtr Start(const std::string& ied_id, const std::string& ref,
                          const pyjson::Value& active, const pyjson::Value& duration_ms);
  // Cancels the pending pulses of the IED (every IED when empty), limited to ref when by_ref,
  // emitting "pulse_cancelled" with the message for each, in start order.
  void Cancel(const std::string& ied_id, const std::string& ref, bool by_ref,
              const std::string& message);
  size_t Pending();

 private:
  struct Pulse {
    std::string id;
    std::string ied_id;
    std::string ref;
    pyjson::Value previous;
    pyjson::Value revision;
    base::TimerQueue::Id timer = 0;
  };
  void Complete(const std::shared_ptr<Pulse>& pulse);
  void EmitEnd(const std::string& event, const Pulse& p, const std::string& message);

  Hooks hooks_;
  base::TimerQueue* timers_;
  std::mutex mu_;  // order_, pending_
  std::vector<SourceKey> order_;
  std::map<SourceKey, std::shared_ptr<Pulse>> pending_;
};

}  // namespace runtime
