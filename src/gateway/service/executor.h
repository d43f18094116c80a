// The command executor of the station gateway: carries out every command that SCADA masters
// send through the worker (queued, one at a time, answered with command_result) or that the
// gateway page sends (at once, on the caller's task). It logs each command, applies the
// refusal rules and routes it to an own point, the protocol converter, the typed controls of a
// simulated IED or the shared control client, then watches an operated status for 3 s.
//
// Made by its Manager and living as long as it. Submit never waits; Run never throws.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/queue.h"
#include "base/timers.h"
#include "gateway/service/phases.h"
#include "gateway/service/service.h"
#include "tools/worker/worker.h"

namespace gateway::service {

class Manager;

inline constexpr size_t kCommandQueue = 1024;
// How long the worker waits for an answer before it tells SCADA the command failed.
inline constexpr auto kWorkerWait = std::chrono::milliseconds(15'000);
inline constexpr auto kObserveTime = std::chrono::seconds(3);

struct Outcome {
  bool ok = false;
  std::string reason;
};

class Executor {
 public:
  Executor(Manager& manager, const base::Clock& clock, base::TimerQueue& timers);
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Queues a forwarded command of the worker process (null: no worker; the command is
  // recorded as refused). A full queue refuses it at once and answers it from the refusal task.
  void Submit(std::shared_ptr<tools::worker::Process> process, ObjectPtr event);
  // Refuses every queued command (answering each until one answer fails).
  void Drain();
  // Carries out one command; failures become ok false with their text.
  Outcome Run(const Object& event);
  // Ends the tasks and the observations; later submits are recorded as refused.
  void Close();

  // The rules shared with the typed road.
  std::string Refusal(const Object* point, const Object* ied, bool allowed);
  static ObjectPtr FindControl(const Object* ied, const Value& ref);
  static std::pair<Value, Value> RealEndpoint(const Object& ied);

 private:
  struct Job {
    std::shared_ptr<tools::worker::Process> process;
    ObjectPtr event;
    base::Clock::MonoTime arrived;
  };
  struct Observation;

  void Loop(std::stop_token stop);
  void RefusalLoop(std::stop_token stop);
  void RefuseUnrun(const Object& event, const std::string& reason);
  static void Answer(tools::worker::Process* process, const Object& event, bool ok,
                     const std::string& reason, std::chrono::milliseconds timeout);
  Outcome Execute(const Object& event);
  Outcome Typed(const Object& event, const ObjectPtr& point, const Phase& phase);
  Outcome SelectIED(const std::string& id, const std::string& kind, int64_t seq,
                    const std::string& label, const TypedRequest& request);
  Outcome CancelIED(const std::string& id, int64_t seq, const std::string& label,
                    const TypedRequest& request);
  Outcome OperateIED(const std::string& id, int64_t seq, const std::string& label,
                     const Object& ied, const Object& point, const TypedRequest& request);
  Outcome OwnCommand(const Object& point, bool on, int64_t seq, const std::string& label);
  Outcome OwnTyped(const Object& point, const std::string& phase, const Value& value, int64_t seq,
                   const std::string& label);
  std::optional<Value> OwnTarget(const std::string& kind, const ObjectPtr& target,
                                 const Value& value);

  int64_t AddEntry(const Object& event, const std::string& label, const std::string& request);
  void Update(int64_t seq, std::initializer_list<std::pair<const char*, Value>> fields);
  Outcome Refuse(int64_t seq, const std::string& label, const std::string& reason);
  Outcome Confirm(int64_t seq, const std::string& text);
  Outcome ControlFailed(int64_t seq, const std::string& label, const Object& ied,
                        const std::exception& error);
  std::pair<Value, Value> EndpointOf(const Object& ied);
  void Observe(int64_t seq, const std::string& ied_id, const std::string& ref, Value expected);
  void Check(const std::shared_ptr<Observation>& o);
  void Finish(const std::shared_ptr<Observation>& o, const std::string& observed);
  void Emit(const ObjectPtr& payload);

  Manager& m_;
  const base::Clock& clock_;
  base::TimerQueue& timers_;
  base::Queue<Job> jobs_{kCommandQueue};
  base::Queue<Job> refusals_{64};
  std::mutex obs_mu_;
  std::set<std::shared_ptr<Observation>> observations_;
  bool closed_ = false;
  std::jthread loop_;
  std::jthread refusal_loop_;
};

// A position or on/off value in words ("closed (ON)", "ON", ...).
std::string PositionText(const Value& v);
// Whether an observed value matches the expected one: Booleans with Booleans, integers with
// integers; floats never.
bool SameTypeAndValue(const Value& v, const Value& expected);

}  // namespace gateway::service
