// Tap changers of the diagram as the runtime reads them: one TAP_TRANSFORMER node with its
// settings, commands and signal bindings, its equipment state rows, the readings of its tap
// position and Auto/Manual signals, and the AVR status row it publishes (pure functions; the
// decisions themselves are runtime::tapchanger); then TapChangers, the live side of a run's tap
// changers: raise, lower, Auto and Manual requests and the voltage regulator on the tick.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "pyjson/value.h"
#include "runtime/controls/typed_command.h"
#include "runtime/equipment/point_panel.h"
#include "runtime/tapchanger/tapchanger.h"

namespace runtime {

struct TapNode {
  std::string id;
  std::string label;  // every message that names the tap changer uses it
  tapchanger::Settings settings;
  tapchanger::Commands commands;  // step_cdc empty until a raise or lower fills it
  tapchanger::Binding tap;        // the tap position signal
  tapchanger::Binding mode;       // the Auto/Manual status signal
  tapchanger::Binding voltage;    // the signal that receives the simulated LV voltage in kV
  tapchanger::Binding mode_ctrl;  // the control that switches Auto/Manual
  int64_t auto_value = 1;
  int64_t manual_value = 0;

  // The IED events about the tap changer name: the step control's in mode "step", else the
  // raise control's.
  const std::string& CommandIED() const;
};

// The binding object under key ("ied_id", "ref"; missing or non-text values read as empty).
tapchanger::Binding TapBinding(const pyjson::Object* object, const std::string& key);
// One node as a tap changer.
TapNode ReadTapNode(const pyjson::Object& node);
// The TAP_TRANSFORMER nodes of the diagram's "nodes", in order.
std::vector<TapNode> TapNodes(const pyjson::Object& diagram);

// The rows "<node id>:tap", ":mode" and ":lv" with {"mode": "direct", "source": <binding>} for
// each of "tap_source", "mode_source" and "voltage_source" that is a non-empty object.
// Of the shape of PlantStates::NodeRows; a null data adds nothing.
void AddTapChangerRows(const std::string& node_id, const pyjson::ObjectPtr& data,
                       const PlantStates::RowAdder& add);

// The tap position a signal value means: an integer within 64 bits, or a whole float below
// 1e15 in magnitude (truncated); anything else (a Boolean too) is unknown: (0, false).
std::pair<int64_t, bool> TapPosition(const pyjson::Value& value);
// Auto/Manual from a status value: a Boolean directly, a whole number Auto when it equals
// auto_value; anything else unknown: (false, false).
std::pair<bool, bool> AutoFromStatus(const pyjson::Value& value, int64_t auto_value);

// The AVR status row's value. blocked: the block reason ("" when not blocked); a decision of
// state "sending" is a regulator step being sent. lv_kv is given only when the position is
// known; remaining seconds are rounded up, the deviation to one decimal.
pyjson::ObjectPtr AvrStatus(bool auto_mode, const tapchanger::Settings& settings,
                            const std::string& blocked, const tapchanger::Decision& decision,
                            bool known, double lv);

// What the tap changers need of the runtime. Every member must be set.
struct TapHooks {
  std::function<pyjson::ObjectPtr()> project;  // the current project (null: none)
  // The current value of a point in a running IED's value table; null when none.
  std::function<pyjson::Value(const std::string& ied_id, const std::string& ref)> read;
  // The kind of the signal when the IED is a running simulated IED ("" when its model lacks the
  // signal); nullopt for any other IED.
  std::function<std::optional<std::string>(const std::string& ied_id, const std::string& ref)>
      simulated;
  // Writes one value through the sample writer under the source kind; failures are thrown.
  std::function<void(const std::string& ied_id, const std::string& ref, const pyjson::Value& value,
                     const std::string& kind)>
      apply;
  // A typed operate through the command path; the control worker's reply.
  std::function<pyjson::ObjectPtr(const TypedCommand& command)> operate_typed;
  // One Boolean command on a control of the project IED, under the runtime's command lock; the
  // command's result. Throws "IED is not running" when the IED has no worker.
  std::function<pyjson::ObjectPtr(const pyjson::Object& ied, const std::string& ref, bool value)>
      operate_spc;
  std::function<void(const std::string& event, const pyjson::ObjectPtr& payload)> emit;
  // The run time in seconds (it stands still while paused) and whether the run is "running".
  std::function<std::pair<double, bool>()> clock;
  std::function<std::string()> new_id;  // 32 lower-case hexadecimal digits
};

// The tap changers of the current run. Thread-safe: a pass (the tick's, or the one a mode switch
// runs) holds the cycle lock for its whole length; the state lock is held only for short reads
// and writes of the node list and the runs, never across a command, a write or an event.
// Regulator steps run on tasks of their own, so a pass never waits for an IED; Close joins them.
class TapChangers {
 public:
  explicit TapChangers(TapHooks hooks) : hooks_(std::move(hooks)) {}
  ~TapChangers() { Close(); }
  TapChangers(const TapChangers&) = delete;
  TapChangers& operator=(const TapChangers&) = delete;

  // A new run: the tap changers of the diagram (null: none), each in Manual with a fresh
  // regulator and nothing written or published.
  void Reset(const pyjson::ObjectPtr& diagram);
  // One regulator pass over every tap changer at the run time `now`. While the run is not
  // "running" (steps false) the status is published but no regulator moves or steps.
  void Advance(double now, bool steps = true);
  // {"node_id": "<node id>:avr", "value": status} of every tap changer that published one.
  std::vector<pyjson::ObjectPtr> States();
  // "raise", "lower", "auto" or "manual" of a TAP_TRANSFORMER node read afresh; the result
  // object. Throws apperr::Error with the messages of each refusal and failure.
  pyjson::ObjectPtr Operate(const pyjson::Object& node, const std::string& action);
  // Waits for every regulator step started so far.
  void Join();
  // Starts no more regulator steps and joins the running ones. Once; later calls return.
  void Close();

 private:
  struct Run {
    tapchanger::Regulator regulator;
    bool auto_mode = false;
    bool busy = false;
    std::optional<double> written;
    std::optional<double> retry_at;  // a failed LV write is tried again from this run time
    std::string blocked;
    pyjson::ObjectPtr last;
  };
  struct Position {
    int64_t tap = 0;
    bool known = false;
  };

  // tap_changer_route.cpp
  Position ReadTap(const TapNode& node);
  pyjson::ObjectPtr Step(const std::string& action, const std::string& origin,
                         const std::string& correlation_id, TapNode node);
  bool NeedsFeedback(const pyjson::Object& ied, const TapNode& node);
  pyjson::ObjectPtr SendSpc(const pyjson::ObjectPtr& ied, const std::string& ref, bool value);
  pyjson::ObjectPtr Ied(const std::string& ied_id);
  // tap_changer_mode.cpp
  std::pair<bool, bool> AutoMode(const TapNode& node);
  pyjson::ObjectPtr Mode(bool auto_mode, const TapNode& node);
  pyjson::Value ModeWire(bool auto_mode, const TapNode& node);
  void SetAuto(bool auto_mode, const std::string& correlation_id, const TapNode& node);
  // avr.cpp
  std::string BlockedReason(const TapNode& node, const pyjson::ObjectPtr& project);
  void Regulate(const TapNode& node, double now, bool steps, const pyjson::ObjectPtr& project);
  void WriteLV(Run& run, const TapNode& node, double now, double lv);
  void Decide(const tapchanger::Decision& decision, const Position& at, double lv,
              const TapNode& node);
  void Publish(const TapNode& node, const pyjson::ObjectPtr& status);

  TapHooks hooks_;
  std::mutex cycle_;  // one pass at a time; the regulators, written, retry_at and blocked
  std::mutex mu_;     // nodes_, runs_, generation_ and the auto_mode, busy and last of every run
  std::vector<TapNode> nodes_;
  std::map<std::string, Run> runs_;
  // Counts the Resets: a step started before a run start must not clear the busy flag of the
  // new run's step on the same node when it ends.
  uint64_t generation_ = 0;
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;  // tasks_, closed_
  std::vector<Task> tasks_;
  bool closed_ = false;
};

}  // namespace runtime
