// The SCADA master's network settings: the local address a connection leaves from, the note
// that explains when the route disagrees with that choice, and the own lab addresses the master
// claims while it is connected. The Master holds one and hands it its section accessors.
#pragma once

#include <exception>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "gateway/service/network.h"

namespace gateway::service {

class MasterNetwork {
 public:
  // The Master's section accessors; each may be called from any thread.
  struct Parts {
    std::function<ObjectPtr()> config;           // the master section
    std::function<void(const ObjectPtr&)> save;  // stores a master section; throws
    std::function<bool()> busy;                  // a worker is attached
    std::function<ListPtr()> ieds;               // the project's IEDs
  };
  explicit MasterNetwork(Parts parts) : p_(std::move(parts)) {}

  NetworkNeighbours& Neighbours() { return net_; }

  // This PC's addresses a connection may leave from.
  std::vector<NetworkChoice> Choices();
  // {local, choices, source, source_adapter, note, own_addresses, own, lab_ready}, computed
  // afresh on every call (the route question may take up to 2 s for a name).
  ObjectPtr Network();
  // Chooses the local address (empty: all networks). Throws the kind-1 refusals (also while a
  // worker is attached) and the store's error.
  void SaveNetwork(const std::string& local);
  // Records an own lab address checked by the lab service and chooses it; throws as
  // SaveNetwork and the lab service's refusal.
  void AddOwnAddress(const std::string& address);
  // Claims the section's local address on the lab card when it is an own one; throws the
  // kind-1 refusal without a lab service and the lab service's error (nothing held then).
  void EnsureOwn(const Object& section);
  // Gives the claimed address back.
  void GiveBack() { claim_.Give(net_.Lab().get(), kMasterHolder); }
  // What the master holds on the lab card now: {address: "SCADA master"} or empty.
  std::map<std::string, std::string> CardAddresses();
  // The section's local address when it is an own one: {address: "SCADA master"} or empty.
  std::map<std::string, std::string> OwnAddresses();
  // A failed connection's apperr::Error with the view's note added (same kind, code and
  // details); anything else, an empty note, or a message that already says the device
  // "cannot reach"... unchanged.
  std::exception_ptr WithNetworkNote(std::exception_ptr error);

 private:
  struct View {
    std::string source, note;
    std::map<std::string, std::string> lookup;
    std::vector<NetworkChoice> choices;
    bool own = false, lab_ready = false;
  };
  View Compute(const Object& section);

  Parts p_;
  NetworkNeighbours net_;
  OwnClaim claim_;
};

}  // namespace gateway::service
