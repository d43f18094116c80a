/*
 * Keeps at most one pending pulse per IED and reference, in a map for lookup and a vector for
 * start order, both under mu_. Start reads, writes, registers and arms the timer within one job on
 * the IED; the timer then leads to Complete, which writes the old value back. Complete and Cancel
 * both take a pulse by erasing its map entry under the lock, so whichever comes first decides how
 * it ends.
 */
#include "runtime/schedule/pulses.h"

#include <algorithm>
#include <exception>

#include "apperr/error.h"
#include "runtime/pyval/pyval.h"
#include "runtime/schedule/failure_text.h"

namespace runtime {

using pyjson::ObjectPtr;
using pyjson::Value;

namespace {

// Both bounds are allowed: 100 passes, 99 does not. The refusal text in Start repeats the numbers
// and has to change with them.
constexpr int64_t kShortest = 100;
constexpr int64_t kLongest = 60000;

}  // namespace

Pulses::Pulses(Hooks hooks, base::TimerQueue* timers) : hooks_(std::move(hooks)), timers_(timers) {}

size_t Pulses::Pending() {
  std::lock_guard lock(mu_);
  return pending_.size();
}

ObjectPtr Pulses::Start(const std::string& ied_id, const std::string& ref, const Value& active,
                        const Value& duration_ms) {
  // GetInt gives null for other kinds, so 500.0 and true are refused, not converted.
  const int64_t* ms = duration_ms.GetInt();
  if (!active.IsBool() || !ms || *ms < kShortest || *ms > kLongest) {
    throw apperr::ValueError("Pulse requires a Boolean value and 100 to 60000 milliseconds");
  }
  if (!hooks_.live()) throw apperr::ValueError("Run the IED before triggering a pulse");
  if (!hooks_.simulated(ied_id)) {
    throw apperr::ValueError("Pulses can only be sent to simulated IEDs");
  }
  if (hooks_.kind_of(ied_id, ref) != "BOOLEAN") {
    throw apperr::ValueError("Pulses require a Boolean signal");
  }
  const int64_t duration = *ms;
  ObjectPtr answer;
  // The function refers to locals of Start, so the hook must finish it before returning.
  hooks_.job(ied_id, [&] {
    const ObjectPtr read = hooks_.read_versioned(ied_id, ref);
    const Value revision = read ? read->Get("revision").value_or(Value()) : Value();
    const ObjectPtr reply =
        hooks_.write(ied_id, ref, active, "pulse", pyval::Obj({"ref", ref, "revision", revision}));
    // Follows the write, so a refused write leaves the earlier pulse pending. Cancel takes mu_, so
    // it cannot move into the locked block below.
    Cancel(ied_id, ref, true, "Replaced by a newer pulse");
    auto pulse = std::make_shared<Pulse>();
    pulse->id = hooks_.new_id();
    pulse->ied_id = ied_id;
    pulse->ref = ref;
    pulse->previous = read ? read->Get("value").value_or(Value()) : Value();
    // Taken from the write's reply, not from the read: if the write moves revision 7 to 8, the
    // restore must guard on 8 or its own pulse would refuse it.
    pulse->revision = reply ? reply->Get("revision").value_or(Value()) : Value();
    // A stop that began while the pulse was written has already cancelled what was pending:
    // the run is checked again under the lock the stop's cancel takes, so that the written
    // pulse either is pending for that cancel or ends here as cancelled by the stop.
    bool stopped = false;
    {
      std::lock_guard lock(mu_);
      // Called with mu_ held, so the live hook must not call back into this class.
      stopped = !hooks_.live();
      if (!stopped) {
        const SourceKey key{ied_id, ref};
        order_.push_back(key);
        pending_[key] = pulse;
        // Armed under mu_, so the timer id is stored before Cancel can read it. The callback's own
        // pointer keeps the pulse alive after it leaves the map.
        pulse->timer = timers_->After(std::chrono::milliseconds(duration), [this, pulse] {
          if (hooks_.fired) hooks_.fired(pulse->id);
          Complete(pulse);
        });
      }
    }
    hooks_.emit("pulse_started", pyval::Obj({"correlation_id", pulse->id, "ied_id", ied_id, "ref",
                                             ref, "duration_ms", duration}));
    if (stopped) EmitEnd("pulse_cancelled", *pulse, "Simulation stopped");
    answer = pyval::Obj({"id", pulse->id, "value", active});
  });
  return answer;
}

void Pulses::EmitEnd(const std::string& event, const Pulse& p, const std::string& message) {
  hooks_.emit(event, pyval::Obj({"correlation_id", p.id, "ied_id", p.ied_id, "ref", p.ref,
                                 "message", message}));
}

void Pulses::Complete(const std::shared_ptr<Pulse>& pulse) {
  {
    std::lock_guard lock(mu_);
    const SourceKey key{pulse->ied_id, pulse->ref};
    auto it = pending_.find(key);
    // The same key may by now belong to a newer pulse, which this older timer must not end.
    if (it == pending_.end() || it->second != pulse) return;
    pending_.erase(it);
    auto at = std::find(order_.begin(), order_.end(), key);
    if (at != order_.end()) order_.erase(at);
  }
  std::string failure;
  if (!hooks_.simulated(pulse->ied_id)) {
    failure = "IED is not running";
  } else {
    try {
      hooks_.job(pulse->ied_id, [&] {
        hooks_.write(pulse->ied_id, pulse->ref, pulse->previous, "pulse_return",
                     pyval::Obj({"ref", pulse->ref, "revision", pulse->revision}));
      });
    } catch (...) {
      failure = FailureText(std::current_exception());
    }
  }
  if (failure.empty()) {
    EmitEnd("pulse_completed", *pulse, "Previous value restored");
  } else {
    EmitEnd("pulse_failed", *pulse, failure);
  }
}

void Pulses::Cancel(const std::string& ied_id, const std::string& ref, bool by_ref,
                    const std::string& message) {
  std::vector<std::shared_ptr<Pulse>> cancelled;
  {
    std::lock_guard lock(mu_);
    std::vector<SourceKey> kept;
    for (const auto& key : order_) {
      // An empty ied_id matches every IED, but an empty ref does not widen the match; by_ref
      // decides that.
      const bool match = (ied_id.empty() || ied_id == key.first) && (!by_ref || ref == key.second);
      if (!match) {
        kept.push_back(key);
        continue;
      }
      auto it = pending_.find(key);
      if (it == pending_.end()) continue;
      // Too late for a timer that has already fired; erasing the entry then makes Complete return
      // early.
      timers_->Cancel(it->second->timer);
      cancelled.push_back(it->second);
      pending_.erase(it);
    }
    order_ = std::move(kept);
  }
  for (const auto& p : cancelled) EmitEnd("pulse_cancelled", *p, message);
}

}  // namespace runtime
