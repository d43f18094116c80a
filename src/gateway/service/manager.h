// The station gateway of the engine: runs one tavrin_gateway worker that serves the project's
// gateway point list to SCADA masters, keeps its values current through the value syncer,
// watches its listen address and shows status, point table and mapping.
//
// Locks: `lifecycle_` (Start, Stop) is always taken before `mu_` (the run's fields); `mu_` is
// never held across a worker request, a project store, a log call or the change hook. Every
// public method may be called from any thread. The Manager owns its worker, syncer and address
// watch and ends them in Stop; the destructor stops a run that is still held.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/timers.h"
#include "gateway/masterpoints/records.h"
#include "gateway/service/executor.h"
#include "gateway/service/network.h"
#include "gateway/service/own.h"
#include "gateway/service/service.h"
#include "gateway/service/syncer.h"
#include "tools/control/control.h"
#include "tools/numlog/numlog.h"
#include "tools/worker/worker.h"

namespace gateway::service {

inline constexpr auto kWatchTick = std::chrono::seconds(2);

struct ManagerOptions {
  const base::Clock* clock = nullptr;  // null: the system's clocks
  base::TimerQueue* timers = nullptr;  // null: an own queue with its thread (syncer, watch)
  tools::worker::Spawner spawn;        // empty: tools::worker::Spawn
};

class Manager {
 public:
  using ChangeHook = std::function<void(const std::string& topic)>;
  using HasAddressFn = std::function<bool(const std::string& address)>;  // throws on failure

  // control: the shared control client (may be null in tests that send no IED command).
  Manager(Projects& projects, Runtime& runtime, tools::control::Operator* control,
          std::string executable, ManagerOptions options = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Set by the composer before requests are served.
  void SetConverter(Converter* converter) { converter_.store(converter); }
  void SetTyped(TypedCommands* typed) { typed_.store(typed); }
  void SetHasAddress(HasAddressFn fn);
  void OnChange(ChangeHook hook);
  void SetAdapters(AdaptersFn fn) { net_.SetAdapters(std::move(fn)); }
  void SetLab(std::shared_ptr<LabAddresses> lab) { net_.SetLab(std::move(lab)); }
  // Replaces the route question (tests); by default the system's routing table answers.
  void SetSource(SourceFn fn) { net_.SetSource(std::move(fn)); }

  // Starts the gateway; the status. Throws the kind-1 and kind-3 refusals, the errors of the
  // point model, the spawner and the worker.
  ObjectPtr Start();
  // Starts when the section's auto_start is set and no worker is held; a failure becomes the
  // "failed" state with its message.
  void Autostart();
  // Stops; user: a person pressed Stop (clears auto_start). Throws a failed halt (the gateway
  // is then stopped all the same) or a failed store of auto_start (nothing stopped).
  ObjectPtr Stop(bool user);
  void ProjectChanged();
  void MarkRemote();

  // A command typed on the gateway page, run at once: {ok, reason}.
  ObjectPtr Send(const std::string& point_id, const Value& value);
  // The value typed in for an own status point; the point's table row. Throws the kind-1
  // refusals and the project's store error (the running gateway then serves the value already).
  ObjectPtr SetOwnValue(const std::string& point_id, const Value& value);
  // The one write path of own values: the running store, the syncer and the saved list.
  // Throws the store's error; "gateway.points" is raised on every way out.
  void ApplyOwn(const std::map<std::string, Value>& values);
  // The first own point of the saved list of the current protocol with that id, or null.
  ObjectPtr SavedPoint(const std::string& id);

  // The views.
  ObjectPtr Status();
  ListPtr Table(const std::string& protocol);
  masterpoints::Mapped Mapped(const std::string& protocol, int64_t address,
                              const std::string& kind);

  // The network settings: where the gateway listens and which SCADA address it admits.
  // {choice, choices, connect_to, connect_adapter, others, port, allowed, allowed_works, note,
  // own_addresses, own, lab_ready}, computed afresh from the PC's adapters on every call.
  ObjectPtr Network();
  // Saves the listen choice ("this_pc", "network", an own address or one of this PC) and the
  // admitted SCADA address; throws the kind-1 refusals (also while running) and the store's
  // error.
  void SaveNetwork(const std::string& choice, const std::string& allowed);
  // Records an own lab address checked by the lab service and chooses it; throws as SaveNetwork
  // and the lab service's refusal.
  void AddOwnAddress(const std::string& address);
  // What the gateway holds on the lab card now: {address: "Station gateway"} or empty.
  std::map<std::string, std::string> CardAddresses();
  // The own address the gateway is set to listen on, running or not: {address: holder} or empty.
  std::map<std::string, std::string> OwnAddresses();

  // The shared accessors.
  ObjectPtr Config();
  ObjectPtr IED(const Value& id);
  std::map<std::string, ObjectPtr> IEDIndex();
  ObjectPtr Point(const Value& id);
  std::string State();
  void SetMessage(const std::string& message);

  tools::numlog::Log& Traffic() { return traffic_; }
  tools::numlog::Log& Commands() { return commands_; }
  OwnStore& Own() { return own_; }
  Selections& Selected() { return selected_; }
  Runtime& RuntimeRef() { return runtime_; }
  tools::control::Operator* Control() { return control_; }
  Converter* ConverterPtr() { return converter_.load(); }
  TypedCommands* TypedPtr() { return typed_.load(); }
  // Whether the process is the worker that the Manager holds now.
  bool Serving(const std::shared_ptr<tools::worker::Process>& process);

  // The worker's events (the spawner's callback).
  void Event(const ObjectPtr& event);

 private:
  struct Opened {
    ObjectPtr answer;
    ListPtr points;
    std::vector<std::string> problems;
    std::string protocol;
  };
  struct Watch;

  Opened Launch(std::shared_ptr<tools::worker::Process>& process);
  ObjectPtr Prepare(ObjectPtr section, const std::string& protocol);
  ObjectPtr Open(tools::worker::Process& process, const std::string& protocol,
                 const ObjectPtr& settings, const ListPtr& points);
  // Releases the held run (Stop's steps 3 to 8); throws a failed halt after recording it.
  void Release();
  // The worker's settings with bind and allowed; claims an own address when one is chosen.
  ObjectPtr NetworkSettings(const Object& section, const ObjectPtr& settings, std::string bind);
  void EnsureOwn(const std::string& address);
  void GiveClaim() { claim_.Give(net_.Lab().get(), kGatewayHolder); }
  std::shared_ptr<Watch> WatchAddress(const std::shared_ptr<tools::worker::Process>& process,
                                      const std::string& address, const std::string& listen);
  void AddressChanged(const std::shared_ptr<tools::worker::Process>& process,
                      const std::string& address, const std::string& listen, bool present);
  void Info(const std::string& text);
  void Changed(const std::string& topic);
  void Emit(const std::string& name, const ObjectPtr& payload);
  ObjectPtr OwnRow(const Object& point);
  bool Available() const;

  Projects& projects_;
  Runtime& runtime_;
  tools::control::Operator* const control_;
  const std::string executable_;
  const tools::worker::Spawner spawn_;
  base::RealClock real_clock_;
  const base::Clock& clock_;
  std::unique_ptr<base::TimerQueue> own_timers_;
  base::TimerQueue& timers_;

  tools::numlog::Log traffic_{1000};
  tools::numlog::Log commands_{200};
  std::atomic<Converter*> converter_{nullptr};
  std::atomic<TypedCommands*> typed_{nullptr};
  std::atomic<std::shared_ptr<const HasAddressFn>> has_address_;
  std::atomic<std::shared_ptr<const ChangeHook>> changes_;
  OwnStore own_;
  Selections selected_;
  NetworkNeighbours net_;
  OwnClaim claim_;
  std::mutex persist_;

  std::mutex lifecycle_;
  std::mutex mu_;
  std::shared_ptr<tools::worker::Process> process_;
  std::map<std::string, ObjectPtr> points_;
  std::vector<std::string> order_;
  std::string state_ = "stopped";
  std::string message_;
  ObjectPtr opened_;
  std::vector<std::string> problems_;
  std::set<std::string> clients_;
  std::shared_ptr<Syncer> sync_;
  std::shared_ptr<Watch> watch_;
  bool gone_ = false;
  // Last, so that it ends first: its tasks use the members above.
  std::unique_ptr<Executor> executor_;
};

// Whether SCADA commands at the point must be refused.
bool MonitorOnly(const Object& point, const Object& section, const Object* ied);
// The section's points under the protocol when they form a list; an empty list otherwise.
ListPtr PointsOf(const Object& section, const std::string& protocol);
// True when real_commands is absent, else its truth.
bool RealCommands(const Object& section);
// The IED's role as stored; "off" for none or no role.
Value RoleOf(const Object* ied);
// Whether the listen address is one the watch follows: IPv4, neither 0.0.0.0 nor 127.0.0.1.
bool Watched(const std::string& address);

}  // namespace gateway::service
