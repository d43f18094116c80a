// One read-only connection to a real IED: its own live worker per connection attempt, the
// status object the front end shows, reconnection with back-off (2, 4, 8, 16, 30, 30 ... s,
// never set back within one session), and a stop that gives every reserved report block back
// ("disconnect") before the worker is closed, or kills a worker that reserved nothing while a
// request is still in flight.
//
// Threads: one run thread per session (std::jthread, joined by the destructor); the worker's
// event thread (OnEvent); request threads of other areas (Status, Read, ReadOne,
// RefreshHealth, Controls); the manager (Start, Stop, Halt, MarkStopped). `mu_` guards the
// status, the control check, the worker and the reservation flags and is never held across a
// worker request, an event emission or a runtime call. Every wait runs on the steady clock of
// Deps (a fake in tests). Made only through Create (the worker's events hold a weak reference).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "acquisition/deps.h"
#include "acquisition/live_values.h"
#include "acquisition/reads.h"
#include "base/latch.h"

namespace acquisition {

// The stop texts: the first only when no block was asked for on the last worker or its
// "disconnect" succeeded.
inline constexpr std::string_view kStoppedReleased =
    "Disconnected; every report block Trevalinor used was given back";
inline constexpr std::string_view kStoppedMayHold =
    "Disconnected; the device may still hold a report block that Trevalinor reserved";

// A worker that counts its requests in flight, so a stop can tell whether one is.
class BusyWorker final : public Worker {
 public:
  explicit BusyWorker(WorkerPtr inner) : inner_(std::move(inner)) {}
  Value Request(std::string_view op, std::chrono::milliseconds timeout,
                const ObjectPtr& payload) override;
  Value RequestKept(std::string_view op, std::chrono::milliseconds timeout,
                    const ObjectPtr& payload, native::Lease& kept) override;
  void Close() override { inner_->Close(); }
  bool Idle();
  const WorkerPtr& inner() const { return inner_; }

 private:
  struct InFlight;
  WorkerPtr inner_;
  std::mutex mu_;
  int busy_ = 0;
};

class RealSession : public std::enable_shared_from_this<RealSession> {
 public:
  // Request time-outs of one attempt.
  static constexpr std::chrono::milliseconds kHelloTimeout{10'000};
  static constexpr std::chrono::milliseconds kConnectTimeout{15'000};
  static constexpr std::chrono::milliseconds kDiscoverTimeout{120'000};
  static constexpr std::chrono::milliseconds kBlockTimeout{30'000};
  static constexpr std::chrono::milliseconds kDisconnectTimeout{15'000};
  // How long Halt waits for the run thread.
  static constexpr std::chrono::seconds kHaltWait{20};
  static constexpr std::chrono::seconds kFirstDelay{2};
  static constexpr std::chrono::seconds kMaxDelay{30};
  static constexpr std::chrono::seconds kModeEvery{10};
  static constexpr std::chrono::milliseconds kDefaultPoll{1000};
  // A read sends at most this many points.
  static constexpr size_t kMaxReadPoints = 2000;

  // A new session in the state "starting"; starts nothing.
  static std::shared_ptr<RealSession> Create(std::shared_ptr<LiveValues> values,
                                             std::shared_ptr<ModeViews> views, ObjectPtr ied,
                                             ListPtr watched, Deps deps);
  ~RealSession();
  RealSession(const RealSession&) = delete;
  RealSession& operator=(const RealSession&) = delete;

  // The IED's "id" text ("" when it is not a text) and "name" text.
  std::string ID() const;
  std::string Name() const;
  const ObjectPtr& IED() const { return ied_; }
  // A shallow copy of the status object.
  ObjectPtr Status();
  // The status's "state" text.
  std::string State();
  // The last control check, or null before the first.
  ObjectPtr Controls();
  // The polls skipped because the poll before them was still running when they fell due.
  int64_t SkippedPolls() const { return skipped_polls_.load(); }

  // Starts the run thread; returns at once. Once.
  void Start();
  // Halt, then the state "stopped".
  void Stop();
  // Ends the session: stops it, closes (or kills) its worker and waits for the run thread (at
  // most kHaltWait after the worker's close).
  void Halt();
  // Sets the state "stopped" with the text that says whether the blocks were given back.
  void MarkStopped();

  // Reads the points (the first kMaxReadPoints) and applies the answers under the source: the
  // result of LiveValues::Apply. Throws kind 1 "<name> is not connected yet" unless live, the
  // worker's failure, or kind 3 for a silent device.
  ObjectPtr Read(const List& points, const std::string& source);
  // Reads one point and returns what the value table holds then (value, found).
  std::pair<Value, bool> ReadOne(const std::string& ref, const std::string& fc);
  // Reads the report blocks, GOOSE blocks and modes again and the control check; the health.
  ObjectPtr RefreshHealth();

  // Where the session connects: (host, port value, "override" | "scd" | "missing").
  struct Endpoint {
    Value host;
    Value port;
    std::string origin;
  };
  static Endpoint RealEndpoint(const Object& ied);

 private:
  RealSession(std::shared_ptr<LiveValues> values, std::shared_ptr<ModeViews> views, ObjectPtr ied,
              ListPtr watched, Deps deps);

  Value Get(std::string_view key);
  void Put(std::initializer_list<Value> pairs);
  void Set(const std::string& state, const std::string& message);
  void ResetLostLocked();
  std::shared_ptr<base::Latch> LostChannel();
  bool Wait(std::chrono::nanoseconds d);
  bool WillReserve();
  void CloseProcess();
  // Lets the comparison go with what it keeps of the device's model.
  void DropModel();
  std::string StoppedText();

  void Run();
  void Attempt(const std::string& host, const Value& port);
  ObjectPtr ReadBlocks(Worker& worker, const std::string& access);
  void ChooseAccess(Worker& worker, const ObjectPtr& blocks, const std::string& access);
  void Live();
  void RefreshMode();
  void CheckControls(Worker& worker);
  void OnEvent(const ObjectPtr& event, const std::shared_ptr<base::Latch>& lost);
  std::string Access() const;
  // The current worker of a live session; throws kind 1 "<name> is not connected yet".
  std::shared_ptr<BusyWorker> LiveProcess();
  void Emit(std::string_view name, const ObjectPtr& payload);

  const Deps deps_;
  // This device's share of the engine's device budget in transit, for every attempt's worker.
  const std::shared_ptr<native::DeviceBudget> share_;
  // This device's share of what the engine keeps of devices' models, for the comparison.
  const std::shared_ptr<native::DeviceBudget> kept_share_;
  const std::shared_ptr<LiveValues> values_;
  const std::shared_ptr<ModeViews> views_;
  const ObjectPtr ied_;
  const ListPtr watched_;

  std::mutex mu_;  // status_ .. released_
  ObjectPtr status_;
  ObjectPtr controls_;
  std::shared_ptr<BusyWorker> process_;
  // What the comparison in the status keeps of the device's model (livedom::DeviceBytes).
  native::Lease model_;
  bool reserved_ = false;
  std::shared_ptr<base::Latch> lost_;
  std::string lost_reason_;  // why the worker ended the association of lost_, when it says
  bool started_ = false;
  bool released_ = true;  // no block held by the last worker, or its disconnect succeeded

  base::Latch stopping_;
  std::atomic<int64_t> skipped_polls_{0};
  base::Latch done_;
  std::jthread run_;
};

using SessionPtr = std::shared_ptr<RealSession>;

}  // namespace acquisition
