// The platform area: the routes through which the front end reads and changes the PC's network
// set-up for the project (network mode, adapters, the address plan, the clean-up, leftover
// addresses, the gateway worker's firewall rule) and reads and steers the update check. It keeps
// no state: each route reads its request, checks the run state where it changes the project or
// the PC, calls one operation of its dependencies and answers the result as JSON.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api/route.h"
#include "netcfg/adapters.h"
#include "netcfg/service.h"
#include "pyjson/value.h"

namespace project::service {
class Service;
}

namespace platformapi {

// The update check.
class Updates {
 public:
  virtual ~Updates() = default;
  virtual pyjson::ObjectPtr Check(bool manual) = 0;
  virtual pyjson::ObjectPtr Configure(const pyjson::Value& value) = 0;
  virtual pyjson::ObjectPtr Status() = 0;
};

// The network set-up. Arguments are passed on as the request gave them (null when absent).
class Network {
 public:
  virtual ~Network() = default;
  virtual std::vector<netcfg::Adapter> Adapters(bool refresh) = 0;
  virtual pyjson::ObjectPtr Apply(const pyjson::Value& fingerprint,
                                  const pyjson::Value& confirm) = 0;
  virtual pyjson::ObjectPtr Cleanup(const pyjson::Value& fingerprint,
                                    const pyjson::Value& confirm) = 0;
  virtual pyjson::ObjectPtr CleanupPreview() = 0;
  virtual pyjson::ObjectPtr LeftoverAddresses() = 0;
  virtual pyjson::ObjectPtr Preview(const pyjson::Value& adapter_guid, const std::string& strategy,
                                    const pyjson::Value& manual) = 0;
  virtual pyjson::ObjectPtr RemoveLeftoverAddresses(const pyjson::Value& fingerprint,
                                                    const pyjson::Value& confirm) = 0;
  virtual pyjson::ObjectPtr PreviewProgress() = 0;
};

// The gateway worker's inbound rule.
class Firewall {
 public:
  virtual ~Firewall() = default;
  virtual pyjson::ObjectPtr Apply(const pyjson::Value& fingerprint,
                                  const pyjson::Value& confirm) = 0;
  virtual pyjson::ObjectPtr Preview() = 0;
};

// The project's network section.
class Projects {
 public:
  virtual ~Projects() = default;
  // The stored section, or null.
  virtual pyjson::Value Network() = 0;
  // One recorded edit of the section; gives the stored section. Throws the project's refusals.
  virtual pyjson::ObjectPtr UpdateNetwork(const pyjson::Value& change) = 0;
};

// The simulation runtime.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // The runtime's life lock (run start, run stop and each tick hold it).
  virtual std::mutex& CycleLock() = 0;
  virtual std::string State() = 0;
};

struct Deps {
  std::shared_ptr<Updates> updates;
  std::shared_ptr<Network> network;
  std::shared_ptr<Firewall> firewall;
  std::shared_ptr<Projects> projects;
  std::shared_ptr<Runtime> runtime;
  // The packet-capture library's state; empty: netcfg::NpcapStatus.
  std::function<pyjson::ObjectPtr()> npcap;
};

// A finished answer carried as an error: its status and body are written as they are.
class Answer : public std::exception {
 public:
  Answer(int status, pyjson::ObjectPtr body)
      : status_(status), body_(std::move(body)), text_("HTTP " + std::to_string(status)) {}
  int status() const { return status_; }
  const pyjson::ObjectPtr& body() const { return body_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  int status_;
  pyjson::ObjectPtr body_;
  std::string text_;
};

class Area final : public api::Area {
 public:
  explicit Area(Deps deps);
  // The 15 routes, none polled.
  std::vector<api::Route> Routes() override;

 private:
  Deps deps_;
};

// The project service seen by the platform routes and by the network set-up. Reads the current
// project without a lock; every change is one recorded edit that stores nothing when refused.
class ProjectNetwork final : public Projects, public netcfg::Projects {
 public:
  explicit ProjectNetwork(std::shared_ptr<project::service::Service> service)
      : service_(std::move(service)) {}

  pyjson::Value Network() override;
  pyjson::ObjectPtr UpdateNetwork(const pyjson::Value& change) override;

  // Every IED object whose role is "simulated" (or absent), in project order.
  std::vector<netcfg::PlanIED> SimulatedIEDs() override;
  // Each row's proposed address as its IED's lab_ip, then the section switched to the adapter;
  // an unknown IED or a refused section refuses the whole edit.
  void EnterLabMode(const std::vector<netcfg::Row>& rows, const netcfg::Adapter& adapter) override;
  // Back to "loopback" when the section is in "lab" mode; otherwise no edit at all.
  void LeaveLabMode() override;

 private:
  std::shared_ptr<project::service::Service> service_;
};

// The text of a value that should be one: a text unchanged, anything else in its repr form, a
// missing value as "".
std::string TextOf(const pyjson::Value* value);
// In a project edit's draft: each IED's lab_ip (an unknown id throws the not-found error), then
// the network section {"mode": "lab", "adapter_guid": card, "adapter_label": label}.
void PutOnCard(pyjson::Object& draft,
               const std::vector<std::pair<std::string, std::string>>& addresses,
               const std::string& card, const std::string& label);
// Whether an IED object is simulated: its role is the text "simulated" or absent.
bool IsSimulated(const pyjson::Object& ied);

}  // namespace platformapi
