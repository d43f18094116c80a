// The engine's neighbours as the composer sees them: one small interface per service, holding
// only what composition, wiring and shutdown call. Each service's own package implements it
// and hands a factory to Providers (providers.h); a service without a factory is simply absent,
// and every step that would use it is skipped.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "api/route.h"
#include "pyjson/value.h"

namespace project::service {
class Service;
}

namespace app {

// A change hook: receives a push topic name ("gateway.status", "explorer", ...).
using ChangeHook = std::function<void(const std::string& topic)>;
// The engine's warning log: receives a formatted message.
using Logf = std::function<void(const std::string& message)>;
// Publishes an event on the engine's bus (a refused event is logged and dropped).
using Publish = std::function<void(const std::string& kind, pyjson::ObjectPtr payload)>;

// The schema validator with its tavrin_xsd worker.
class SchemaValidator {
 public:
  virtual ~SchemaValidator() = default;
  // Decodes one verdict seed file and stores its verdicts; throws what decoding or storing
  // refuses.
  virtual void ImportSeed(std::string_view file_bytes) = 0;
  // Stops the worker; later validations fail as unavailable. Safe without a worker.
  virtual void Close() = 0;
};

// The project service with its autosave writer.
class ProjectService {
 public:
  virtual ~ProjectService() = default;
  // The current project document; read-only.
  virtual pyjson::ObjectPtr Current() = 0;
  virtual void SetAutoSave(bool on) = 0;
  // Sets the flag that says a simulation runs.
  virtual void SetRunning(bool running) = 0;
  // The start-up recovery of the data folder: the recovery's result object (null when there
  // was no autosave), or its failure thrown.
  virtual pyjson::ObjectPtr RecoverStartup() = 0;
  // Closes the autosave writer; throws its failure.
  virtual void Close() = 0;
  // The project store itself, for the project HTTP area; null in builds without it.
  virtual std::shared_ptr<project::service::Service> Store() { return nullptr; }
};

// The start warmer of the runtime: pre-computes model data of changed IEDs ahead of a run.
class StartWarmer {
 public:
  virtual ~StartWarmer() = default;
  // Wakes the warmer without waiting (a pending wake-up absorbs it).
  virtual void Signal() = 0;
  virtual void SetAfterWarm(std::function<void()> after) = 0;
  // Runs until stop is requested.
  virtual void Run(std::stop_token stop) = 0;
};

// The simulation runtime's coordinator.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // "stopped", "starting", "running", "paused" or "stopping".
  virtual std::string State() = 0;
  // Runs fn under the run's life lock only while the state is "stopped"; otherwise throws the
  // coded refusal. Gives fn's failure.
  virtual void Stopped(const std::function<void()>& fn) = 0;
  // Adds a value-change subscriber (IED id, reference); gives the cancel function.
  virtual std::function<void()> Subscribe(
      std::function<void(const std::string& ied_id, const std::string& ref)> callback) = 0;
  // Pre-starts spare simulator workers while stopped.
  virtual void PrepareSpares() = 0;
  virtual void Close() = 0;
};

// Live mode's manager with its GOOSE engine driver.
class LiveManager {
 public:
  virtual ~LiveManager() = default;
  virtual void PrepareGooseSpare() = 0;
  virtual void DiscardGooseSpare() = 0;
  virtual void Stop() = 0;
  // The runtime's calls: Start at Run with the run's IED ids, Connect and Disconnect of real
  // IEDs while running, and the GOOSE bus interface of each publishing IED. Failures are
  // thrown; without live mode they do nothing.
  virtual void Start(const pyjson::ObjectPtr& /*project*/,
                     const std::vector<std::string>& /*ids*/) {}
  virtual void Connect(const pyjson::ObjectPtr& /*project*/,
                       const std::vector<pyjson::ObjectPtr>& /*ieds*/) {}
  virtual void Disconnect(const std::string& /*id*/) {}
  virtual std::map<std::string, std::string> BusFor(
      const std::vector<pyjson::ObjectPtr>& /*ieds*/) {
    return {};
  }
};

// The runtime's view of live mode; the manager is given once live mode is made.
class LiveAdapter {
 public:
  void SetManager(std::shared_ptr<LiveManager> manager);
  std::shared_ptr<LiveManager> Manager() const;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<LiveManager> manager_;
};

// The shared control client of the tools (one tavrin_control worker).
class ControlClient {
 public:
  virtual ~ControlClient() = default;
  virtual void Close() = 0;
};

class Explorer {
 public:
  virtual ~Explorer() = default;
  virtual void OnChange(ChangeHook hook) = 0;
  virtual void Close() = 0;
};

class Scanner {
 public:
  virtual ~Scanner() = default;
  virtual void OnChange(ChangeHook hook) = 0;
  virtual bool Scanning() = 0;
  virtual void Stop() = 0;
};

// The lab service as the gateway and the master place their own addresses with it.
class LabAddresses {
 public:
  virtual ~LabAddresses() = default;
  virtual bool Ready() = 0;
  virtual std::string CheckOwn(const std::string& address, const std::string& owner) = 0;
  virtual void EnsureOwn(const std::string& address, const std::string& owner) = 0;
  // Takes the address off again when it was put there for this owner; reports nothing.
  virtual void RemoveOwn(const std::string& address, const std::string& owner) = 0;
};

// The station gateway.
class Gateway {
 public:
  virtual ~Gateway() = default;
  virtual void OnChange(ChangeHook hook) = 0;
  // Starts the gateway when its section asks for it.
  virtual void Autostart() = 0;
  // Marks every point for resending after a project change.
  virtual void ProjectChanged() = 0;
  // Stops; with user set it first clears the automatic start.
  virtual void Stop(bool user) = 0;
  // The lab view: the own addresses it may take (address -> owner label), the one it holds on
  // the card now, and the lab service that places them (null: none).
  virtual std::map<std::string, std::string> OwnAddresses() { return {}; }
  virtual std::map<std::string, std::string> CardAddresses() { return {}; }
  virtual void SetLab(std::shared_ptr<LabAddresses> /*lab*/) {}
};

// The SCADA master.
class Master {
 public:
  virtual ~Master() = default;
  virtual void OnChange(ChangeHook hook) = 0;
  virtual void Autoconnect() = 0;
  virtual void Disconnect(bool user) = 0;
  // As the gateway's.
  virtual std::map<std::string, std::string> OwnAddresses() { return {}; }
  virtual std::map<std::string, std::string> CardAddresses() { return {}; }
  virtual void SetLab(std::shared_ptr<LabAddresses> /*lab*/) {}
};

class SNMPService {
 public:
  virtual ~SNMPService() = default;
  virtual void OnChange(ChangeHook hook) = 0;
  virtual void Autostart() = 0;
  virtual void AutoListen() = 0;
  // Re-checks the addresses of running devices after a project change.
  virtual void NetworkChanged() = 0;
  virtual void Close() = 0;

  // The lab side. Every configured device in configuration order.
  struct LabDevice {
    std::string id, name, lab_ip;
    int64_t port = 161;
  };
  virtual std::vector<LabDevice> LabDevices() { return {}; }
  // Stores the devices' lab addresses (others keep theirs); throws a failed save.
  virtual void SetLabIPs(const std::map<std::string, std::string>& /*addresses*/) {}
  // The card addresses of devices that run or start: address -> "SNMP · " + name.
  virtual std::map<std::string, std::string> CardAddresses() { return {}; }
  // The test whether the project is on a network card.
  virtual void SetNetwork(std::function<bool()> /*on_card*/) {}
  // Ensure (address, owner label) before a device starts on a card; Release after they stop.
  struct LabCard {
    std::function<void(const std::string& address, const std::string& owner)> ensure;
    std::function<void()> release;
  };
  virtual void SetLabCard(LabCard /*card*/) {}
};

// The lab-network wiring.
class Lab {
 public:
  virtual ~Lab() = default;
  // Takes lab addresses left from an earlier run off the card.
  virtual void ReleaseLeft() = 0;
  // The follow-up of a project change (compares the lab key).
  virtual void FollowUp() = 0;
  // Ends the lab session at exit.
  virtual void EndSession() = 0;
  // The runtime's hooks: makes sure a run's addresses are on the card and gives the addresses
  // the card holds (sorted); releases what no run needs. Without lab service: the card's
  // addresses, and nothing released.
  virtual std::vector<std::string> Addresses(const std::string& card,
                                             const std::vector<std::string>& ids);
  virtual void Release() {}
};

// The background update check.
class Updates {
 public:
  virtual ~Updates() = default;
  // Runs the check until it is done or stop is requested.
  virtual void Run(std::stop_token stop) = 0;
};

// The push channel's area.
class PushArea {
 public:
  virtual ~PushArea() = default;
  // Marks the topic stale.
  virtual void Changed(const std::string& topic) = 0;
  virtual std::vector<api::Route> Routes() = 0;
  virtual void Close() = 0;
};

}  // namespace app
