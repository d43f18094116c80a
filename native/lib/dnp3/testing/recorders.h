// Test helpers: recorders for what the master stack reports (values, task callbacks, command
// results, channel states), each waitable with a generous time-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dnp3/channel.h"
#include "dnp3/master.h"

namespace dnp3::testing {

// A condition variable with the state it guards; Wait polls a predicate under the lock.
class Waitable {
 public:
  template <typename Fn>
  void Change(Fn fn) {
    std::lock_guard lock(mutex_);
    fn();
    cv_.notify_all();
  }
  template <typename Pred>
  bool Wait(Pred pred, std::chrono::milliseconds wait = std::chrono::seconds(15)) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, wait, pred);
  }
  std::mutex& mutex() { return mutex_; }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
};

struct Value {
  bool unsolicited;
  uint8_t group;
  uint8_t variation;
  bool is_event;
  std::string name;
  ObjectKind kind;
  ObjectValue value;
};

class ValueLog : public MeasurementHandler, public Waitable {
 public:
  void BeginFragment(const ResponseInfo& info) override {
    Change([&] { unsolicited_ = info.unsolicited; });
  }
  void Process(const HeaderInfo& header, ObjectKind kind,
               std::span<const ObjectValue> values) override {
    Change([&] {
      for (const ObjectValue& v : values) {
        values_.push_back({unsolicited_, header.group, header.variation, header.is_event,
                           std::string(header.name), kind, v});
      }
    });
  }
  void EndFragment(const ResponseInfo&) override {
    Change([&] { ++fragments_; });
  }

  std::vector<Value> values() {
    std::lock_guard lock(mutex());
    return values_;
  }
  // For predicates of Wait, which hold the lock already.
  const std::vector<Value>& values_unlocked() const { return values_; }
  size_t fragments() {
    std::lock_guard lock(mutex());
    return fragments_;
  }
  // Waits until some value satisfies `pred`.
  bool WaitValue(const std::function<bool(const Value&)>& pred) {
    return Wait([&] {
      for (const Value& v : values_) {
        if (pred(v)) return true;
      }
      return false;
    });
  }

 private:
  bool unsolicited_ = false;
  std::vector<Value> values_;
  size_t fragments_ = 0;
};

class TaskLog : public TaskCallback, public Waitable {
 public:
  void OnStart() override {
    Change([&] { events_.push_back("start"); });
  }
  void OnComplete(TaskCompletion result) override {
    Change([&] { events_.push_back(std::string(Name(result))); });
  }
  void OnDestroyed() override {
    Change([&] { events_.push_back("destroyed"); });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex());
    return events_;
  }
  bool WaitCount(size_t n) {
    return Wait([&] { return events_.size() >= n; });
  }

 private:
  std::vector<std::string> events_;
};

// Collects the results of commands; Callback() gives the function to hand to the master.
class CommandLog : public Waitable {
 public:
  CommandCallback Callback() {
    return [this](const CommandResult& r) { Change([&] { results_.push_back(r); }); };
  }
  bool WaitCount(size_t n) {
    return Wait([&] { return results_.size() >= n; });
  }
  std::vector<CommandResult> results() {
    std::lock_guard lock(mutex());
    return results_;
  }

 private:
  std::vector<CommandResult> results_;
};

class StateLog : public ChannelListener, public Waitable {
 public:
  void OnStateChange(ChannelState state) override {
    Change([&] { states_.push_back(state); });
  }
  bool WaitFor(ChannelState state) {
    return Wait([&] {
      for (ChannelState s : states_) {
        if (s == state) return true;
      }
      return false;
    });
  }
  std::vector<ChannelState> states() {
    std::lock_guard lock(mutex());
    return states_;
  }

 private:
  std::vector<ChannelState> states_;
};

// An outstation's command handler that accepts every control, with the status of analog
// operates to choose.
class AcceptingHandler : public CommandHandler {
 public:
  explicit AcceptingHandler(CommandStatus analog_operate = CommandStatus::kSuccess)
      : analog_operate_(analog_operate) {}
  CommandStatus Select(const Crob&, uint16_t) override { return CommandStatus::kSuccess; }
  CommandStatus Operate(const Crob&, uint16_t, UpdateHandler&, OperateType) override {
    return CommandStatus::kSuccess;
  }
  CommandStatus Select(const AnalogOutput&, uint16_t) override { return CommandStatus::kSuccess; }
  CommandStatus Operate(const AnalogOutput&, uint16_t, UpdateHandler&, OperateType) override {
    return analog_operate_;
  }

 private:
  CommandStatus analog_operate_;
};

}  // namespace dnp3::testing
