// The voltage regulator of the run's tap changers: one pass per tick (and one right after a mode
// switch without a control) that writes the simulated LV voltage, takes the regulator's decision,
// starts a regulator step on a task of its own and publishes the AVR status row.
#include "apperr/error.h"
#include "runtime/controls/equipment.h"
#include "runtime/equipment/tap_changer.h"
#include "runtime/pyval/pyval.h"
#include "runtime/values/ied_model.h"

namespace runtime {

using pyjson::ObjectPtr;
using pyjson::Value;

namespace {

// A failed LV write is tried again on a later pass, but not more often than this (run time).
constexpr double kRetryS = 1.0;

}  // namespace

void TapChangers::Reset(const ObjectPtr& diagram) {
  std::lock_guard cycle(cycle_);
  std::lock_guard lock(mu_);
  nodes_ = diagram ? TapNodes(*diagram) : std::vector<TapNode>{};
  runs_.clear();
  ++generation_;
  for (const TapNode& node : nodes_) runs_[node.id];
}

void TapChangers::Advance(double now, bool steps) {
  std::lock_guard cycle(cycle_);
  std::vector<TapNode> nodes;
  {
    std::lock_guard lock(mu_);
    nodes = nodes_;
  }
  if (nodes.empty()) return;
  ObjectPtr project = hooks_.project();
  for (const TapNode& node : nodes) Regulate(node, now, steps, project);
}

std::vector<ObjectPtr> TapChangers::States() {
  std::lock_guard lock(mu_);
  std::vector<ObjectPtr> out;
  for (const TapNode& node : nodes_) {
    auto it = runs_.find(node.id);
    if (it == runs_.end() || !it->second.last) continue;
    out.push_back(Payload({{"node_id", node.id + ":avr"}, {"value", it->second.last}}));
  }
  return out;
}

std::string TapChangers::BlockedReason(const TapNode& node, const ObjectPtr& project) {
  for (const tapchanger::Binding* b : {&node.tap, &node.commands.step, &node.commands.raise,
                                       &node.commands.lower, &node.voltage}) {
    if (!b->Set()) continue;
    ObjectPtr ied = project ? FindIed(*project, b->ied_id) : nullptr;
    if (ied && RoleOf(*ied) == "real") return "real_ied";
    if (!hooks_.simulated(b->ied_id, b->ref)) return "not_running";
  }
  return "";
}

void TapChangers::Regulate(const TapNode& node, double now, bool steps, const ObjectPtr& project) {
  // The regulator, written, retry_at and blocked are the pass's own (the cycle lock is held);
  // the map's nodes stay where they are until the next Reset, which waits for the pass.
  Run* run = nullptr;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(node.id);
    if (it == runs_.end()) return;
    run = &it->second;
  }
  const bool auto_mode = AutoMode(node).first;
  const tapchanger::Settings& settings = node.settings;
  if (!settings.enabled) {
    Publish(node, AvrStatus(auto_mode, settings, "", {}, false, 0));
    return;
  }
  if (std::string reason = BlockedReason(node, project); !reason.empty()) {
    if (reason != run->blocked) {
      run->blocked = reason;
      hooks_.emit("avr_decision", Payload({{"node_id", node.id},
                                           {"ied_id", node.CommandIED()},
                                           {"event", "blocked"},
                                           {"reason", reason},
                                           {"correlation_id", hooks_.new_id()},
                                           {"origin", "avr"},
                                           {"message", node.label}}));
    }
    Publish(node, AvrStatus(auto_mode, settings, reason, {}, false, 0));
    return;
  }
  run->blocked.clear();
  const Position at = ReadTap(node);
  const double lv = settings.LVVoltage(at.tap);
  if (at.known && node.voltage.Set()) WriteLV(*run, node, now, lv);

  bool busy = false;
  {
    std::lock_guard lock(mu_);
    busy = run->busy;
  }
  tapchanger::Decision decision;
  if (busy) {
    decision.state = "sending";
  } else if (steps) {
    decision = run->regulator.Step(settings, now, at.tap, at.known, lv, auto_mode);
  } else {
    // Regulation stands still while the run is paused: the status shows what the regulator
    // would say, but its delay does not start and nothing is decided or sent.
    tapchanger::Regulator copy = run->regulator;
    decision = copy.Step(settings, now, at.tap, at.known, lv, auto_mode);
    decision.event.clear();
    decision.action.clear();
  }
  if (!decision.event.empty()) Decide(decision, at, lv, node);
  Publish(node, AvrStatus(auto_mode, settings, "", decision, at.known, lv));
}

void TapChangers::WriteLV(Run& run, const TapNode& node, double now, double lv) {
  const bool retry = run.retry_at && now >= *run.retry_at;
  if (run.written == lv && !retry) return;
  run.written = lv;
  try {
    hooks_.apply(node.voltage.ied_id, node.voltage.ref, Value(lv), "tap_changer");
    run.retry_at.reset();
  } catch (const std::exception& e) {
    // Without a retry the simulated voltage would stay wrong until the tap moves.
    run.retry_at = now + kRetryS;
    hooks_.emit("avr_decision", Payload({{"node_id", node.id},
                                         {"ied_id", node.voltage.ied_id},
                                         {"event", "voltage_write_failed"},
                                         {"ref", node.voltage.ref},
                                         {"lv_kv", lv},
                                         {"correlation_id", hooks_.new_id()},
                                         {"origin", "avr"},
                                         {"message", node.label + ": " + e.what()}}));
  }
}

void TapChangers::Decide(const tapchanger::Decision& decision, const Position& at, double lv,
                         const TapNode& node) {
  const std::string correlation_id = hooks_.new_id();
  // Without a position there is no simulated voltage to report.
  hooks_.emit("avr_decision", Payload({{"node_id", node.id},
                                       {"ied_id", node.CommandIED()},
                                       {"event", decision.event},
                                       {"state", decision.state},
                                       {"action", decision.action},
                                       {"tap", at.known ? Value(at.tap) : Value()},
                                       {"lv_kv", at.known ? Value(lv) : Value()},
                                       {"target_kv", node.settings.target_kv},
                                       {"deviation_pct", decision.deviation_pct},
                                       {"correlation_id", correlation_id},
                                       {"origin", "avr"},
                                       {"message", node.label}}));
  if (decision.action.empty()) return;
  std::lock_guard tasks(tasks_mu_);
  if (closed_) return;
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  uint64_t generation = 0;
  {
    std::lock_guard lock(mu_);
    generation = generation_;
    if (auto it = runs_.find(node.id); it != runs_.end()) it->second.busy = true;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, action = decision.action, correlation_id, node, done, generation] {
    try {
      Step(action, "avr", correlation_id, node);
    } catch (...) {
      // a failed step shows as its tap_command_failed event
    }
    {
      std::lock_guard lock(mu_);
      auto it = runs_.find(node.id);
      if (generation == generation_ && it != runs_.end()) it->second.busy = false;
    }
    done->store(true);
  });
  tasks_.push_back({std::move(thread), std::move(done)});
}

void TapChangers::Publish(const TapNode& node, const ObjectPtr& status) {
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(node.id);
    if (it == runs_.end()) return;
    if (it->second.last && pyval::Equal(Value(it->second.last), Value(status))) return;
    it->second.last = status;
  }
  hooks_.emit("equipment_state", Payload({{"node_id", node.id + ":avr"}, {"value", status}}));
}

void TapChangers::Join() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  for (Task& t : tasks) t.thread.join();
}

void TapChangers::Close() {
  {
    std::lock_guard lock(tasks_mu_);
    if (closed_) return;
    closed_ = true;
  }
  Join();
}

}  // namespace runtime
