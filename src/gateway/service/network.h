// The network side shared by the station gateway and the SCADA master: the addresses of this PC
// that a service may listen on or connect from, the own lab addresses of a section, the lab
// address service as both see it, and the claim with which a service holds one own address on
// the lab card while it runs.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "gateway/service/service.h"
#include "netcfg/adapters.h"

namespace gateway::service {

// The holder names under which the two services place own addresses on the lab card.
inline constexpr char kGatewayHolder[] = "Station gateway";
inline constexpr char kMasterHolder[] = "SCADA master";
// The lab card's adapter name and kind; its addresses are offered as own addresses only.
inline constexpr char kLabAdapter[] = "Trevalinor Lab";
inline constexpr char kLabKind[] = "virtual_lab";

// The lab set-up's own-address service. Every call names the holder; the service checks holders
// and clashes, so nothing here changes a network setting itself.
class LabAddresses {
 public:
  virtual ~LabAddresses() = default;
  // The lab card exists and is installed.
  virtual bool Ready() = 0;
  // The address in its normal form; throws the service's refusal.
  virtual std::string CheckOwn(const std::string& address, const std::string& holder) = 0;
  // Puts the address on the lab card when it is not there; throws when it cannot.
  virtual void EnsureOwn(const std::string& address, const std::string& holder) = 0;
  // Takes an address put there for the holder off the card again; reports nothing.
  virtual void RemoveOwn(const std::string& address, const std::string& holder) = 0;
};

// One address of this PC that a connection may use.
struct NetworkChoice {
  std::string address;
  std::string adapter;
  bool operator==(const NetworkChoice&) const = default;
};

// The PC's adapters, read from the system; throws when they cannot be read.
using AdaptersFn = std::function<std::vector<netcfg::Adapter>()>;
// The local address this PC sends from towards a host; empty when unknown. Never throws.
using SourceFn = std::function<std::string(const std::string& host)>;

// Every IED's ip, lab_ip and scl_address.ip that is a non-empty text.
std::set<std::string> IEDAddresses(const List& ieds);
// The usable addresses in adapter order, then address order: adapters that are up (any letter
// case), not the lab card (by name or kind); addresses that are not empty, not deprecated
// (skip_as_source), not link-local (169.254.) and no IED's.
std::vector<NetworkChoice> NetworkChoices(const std::vector<netcfg::Adapter>& adapters,
                                          const std::set<std::string>& ied_addresses);
// NetworkChoices of the listed adapters and of the IEDs' addresses; empty without a function
// or when the listing fails.
std::vector<NetworkChoice> PCChoices(const AdaptersFn* adapters, const ListPtr& ieds);
// The choices as [{address, adapter}].
ListPtr ChoiceObjects(const std::vector<NetworkChoice>& choices);
// Address -> adapter name (a later duplicate wins).
std::map<std::string, std::string> AdapterLookup(const std::vector<NetworkChoice>& choices);

// The section's own_addresses that are non-empty texts, in order; empty when it is no list.
std::vector<std::string> OwnAddressesOf(const Object& section);
// The texts as a list.
ListPtr TextList(const std::vector<std::string>& texts);
// Whether the address is not empty and one of the section's own addresses.
bool IsOwnAddress(const Object& section, const std::string& address);

// Whether one of the choices has the address.
bool Listed(const std::vector<NetworkChoice>& choices, const std::string& address);
// The adapter name of the address, empty when none.
std::string AdapterOf(const std::map<std::string, std::string>& lookup, const std::string& address);

// The refusals and notes both services share.
inline constexpr char kCreateLabCardFirst[] =
    "Create the lab network card first (Network > This PC lab network). An own address lives on "
    "that card.";
// "The Trevalinor Lab card is missing, so <address> cannot be used. Create it on ...".
std::string LabCardMissing(const std::string& address);
// The kind-1 error of an own address without a lab service.
apperr::Error LabUnavailable(const std::string& address);

// Whether an admitted SCADA address is written as an IPv4 address, dotted or IPv4-mapped IPv6.
bool AdmittedForm(const std::string& text);
// The dotted form the gateway worker compares with its peers: a mapped address unwrapped,
// anything else as it is (surrounding blanks dropped).
std::string AdmittedDotted(const std::string& text);

// The own lab address that one service holds on the lab card now. Thread-safe; the lab service
// is only called with the claim's lock released.
class OwnClaim {
 public:
  // Holds the address: gives back a different one held before, then puts this one on the card.
  // When that fails the claim is given back (the failed address removed) and the error thrown.
  void Take(LabAddresses& lab, const std::string& address, const std::string& holder);
  // Clears the claim and removes the address it held; lab may be null (nothing removed).
  void Give(LabAddresses* lab, const std::string& holder);
  std::string Held() const;

 private:
  mutable std::mutex mu_;
  std::string address_;
};

// The neighbours both services read for their network views, set by the shell at any time.
class NetworkNeighbours {
 public:
  NetworkNeighbours();
  void SetAdapters(AdaptersFn fn);
  void SetLab(std::shared_ptr<LabAddresses> lab);
  // Replaces the route question (tests); by default platform::SourceAddress.
  void SetSource(SourceFn fn);

  std::shared_ptr<LabAddresses> Lab() const { return lab_.load(); }
  bool LabReady() const;
  std::vector<NetworkChoice> Choices(const ListPtr& ieds) const;
  std::string Source(const std::string& host) const;

 private:
  std::atomic<std::shared_ptr<const AdaptersFn>> adapters_;
  std::atomic<std::shared_ptr<LabAddresses>> lab_;
  std::atomic<std::shared_ptr<const SourceFn>> source_;
};

// The first steps of adding an own address: the lab card must be ready (else the kind-1
// kCreateLabCardFirst), the lab service checks the address for the holder (its refusal passes
// through), and a copy of the section with the checked form appended to own_addresses is saved
// unless it is own already. The checked form.
std::string RecordOwnAddress(const NetworkNeighbours& net, const char* holder,
                             const std::string& address, const std::function<ObjectPtr()>& section,
                             const std::function<void(const ObjectPtr&)>& save);

}  // namespace gateway::service
