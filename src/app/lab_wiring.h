// The engine's glue between the lab network service and the rest: the project as the lab
// service sees it, the SNMP devices as the network set-up sees them, the follow-up of project
// changes that releases lab addresses no longer asked for, and the release at exit.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/services.h"
#include "netcfg/service.h"

namespace app {

// The lab network service as the shell calls it.
class LabSetup {
 public:
  virtual ~LabSetup() = default;
  // Takes the program's addresses off the cards except those other features hold, running IEDs'
  // and (unless forget_session) the session's. Throws what was left.
  virtual void Release(bool forget_session) = 0;
  virtual bool RealCardsReady(const std::string& card) = 0;
  // Makes sure the run's addresses are on the lab card or the approved real card.
  virtual void EnsureForRun(const std::string& card, const std::vector<std::string>& ids) = 0;
  virtual void SetAddress(const std::string& ied_id, const std::string& address) = 0;
  virtual std::string CheckOwn(const std::string& address, const std::string& owner) = 0;
  virtual void EnsureOwn(const std::string& address, const std::string& owner) = 0;
  virtual void EnsureRealOwn(const std::string& card, const std::string& address,
                             const std::string& owner) = 0;
  // The installed lab card's GUID, "" when there is none.
  virtual std::string InstalledCard() = 0;
  // The approved real-card addresses as the lab network service reads them.
  virtual netcfg::Approved Approvals() = 0;
  // The names of the firewall table's rules as the lab network service (root) lists them;
  // nullopt when it is not installed or running or cannot answer. Throws a kind-3
  // apperr::Error "The firewall could not be read: ..." when it could not read the table.
  virtual std::optional<std::vector<std::string>> FirewallRules() { return std::nullopt; }
  // The gateway's and master's view of it; null when it offers none.
  virtual std::shared_ptr<LabAddresses> ForOwners() { return nullptr; }
};

// A simulated IED as the lab service sees it.
struct LabIED {
  std::string id, name, scl_ip, lab_ip;
};

// The project, gateway, master and SNMP service as the lab service sees them. Reads the current
// project without a lock; edits are the project service's. The services are held weakly: they
// hold the lab service, which holds this.
class LabProjects {
 public:
  LabProjects(std::shared_ptr<project::service::Service> service, std::shared_ptr<Gateway> gateway,
              std::shared_ptr<Master> master, std::shared_ptr<SNMPService> snmp)
      : service_(std::move(service)),
        gateway_(std::move(gateway)),
        master_(std::move(master)),
        snmp_(std::move(snmp)) {}

  // (mode, card GUID) of the network section; ("", "") when it is no object.
  std::pair<std::string, std::string> Network() const;
  // Every IED whose role is "simulated" or absent, in project order.
  std::vector<LabIED> SimulatedIEDs() const;
  // Own addresses of the gateway, then the master, then the SNMP devices' card addresses (a
  // later owner wins).
  std::map<std::string, std::string> Reserved() const;
  // The addresses the gateway, the master and the SNMP devices hold on the card now.
  std::map<std::string, std::string> InUse() const;
  // One edit: each IED's lab_ip, then the section {"mode": "lab", card, label}. Any failure
  // stores nothing.
  void UseCard(const std::map<std::string, std::string>& addresses, const std::string& card,
               const std::string& label);
  void SetLabIP(const std::string& id, const std::string& address);

  // mode, one space, the card in upper case, one space, the simulated IEDs' lab_ip values
  // sorted and joined with ",".
  std::string Key() const;

 private:
  std::shared_ptr<project::service::Service> service_;
  std::weak_ptr<Gateway> gateway_;
  std::weak_ptr<Master> master_;
  std::weak_ptr<SNMPService> snmp_;
};

// The SNMP devices for the network set-up.
class SNMPNetwork final : public netcfg::SNMPProjects {
 public:
  explicit SNMPNetwork(std::shared_ptr<SNMPService> snmp) : snmp_(std::move(snmp)) {}
  std::vector<netcfg::SNMPDevice> SNMPDevices() override;
  void SetSNMPLabIPs(const std::map<std::string, std::string>& addresses) override;

 private:
  std::shared_ptr<SNMPService> snmp_;
};

// The shell's lab functions. Without a lab service every one does nothing (Addresses gives the
// card's addresses). FollowUp returns at once: a release waits in one task of its own, at most
// one pending however many changes arrive; the task is joined by EndSession.
class LabWiring final : public Lab {
 public:
  struct Parts {
    std::shared_ptr<LabSetup> lab;     // null: no lab service
    std::function<std::string()> key;  // the lab key of the current project
    // Runs the function under the runtime's life lock only while stopped (else throws).
    std::function<void(const std::function<void()>&)> stopped;
    Publish emit;
    Logf logf;
  };
  explicit LabWiring(Parts parts) : p_(std::move(parts)) {}
  ~LabWiring() override;

  void ReleaseLeft() override { Release(); }
  void FollowUp() override;
  void EndSession() override;
  std::vector<std::string> Addresses(const std::string& card,
                                     const std::vector<std::string>& ids) override;
  // Releases what the project no longer asks for; a failure is the event lab_address_left.
  void Release() override;

 private:
  void Worker();

  Parts p_;
  std::mutex mu_;  // guards last_, pending_, closing_ and the worker's start
  std::condition_variable cv_;
  std::string last_;
  bool pending_ = false;
  bool closing_ = false;
  std::thread worker_;
};

// The card's IPv4 addresses, sorted; a reading error is thrown with "[WinError " as "[Errno ".
std::vector<std::string> CardAddresses(const std::string& card);

}  // namespace app
