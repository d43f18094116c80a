// Address changes of one simulated device (an IED or an SNMP device) while the project runs on a
// network card: on the lab card at once through the lab service, on a real card by a new address
// plan applied at once (used from the next start), never in loopback mode. Every answer is a
// one-sentence message; every refusal an apperr::Error written for the user. Keeps no state;
// safe from several request threads at once as far as its dependencies are.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "netcfg/adapters.h"
#include "pyjson/value.h"

namespace netaddr {

struct Device {
  std::string id;
  std::string name;
  std::string lab_ip;  // empty when the device has no address on the card
};

struct Deps {
  // The project's network mode and card GUID.
  std::function<std::pair<std::string, std::string>()> network;
  // The installed lab card's GUID; empty when there is none.
  std::function<std::string()> lab_card;
  // The ids of the IEDs of the current run.
  std::function<std::vector<std::string>()> running;
  std::function<std::vector<Device>()> ieds;  // the simulated IEDs; may throw
  std::function<std::vector<Device>()> snmp;  // the SNMP devices
  // Moves a simulated IED on the lab card (restarting it when it runs).
  std::function<void(const std::string& id, const std::string& address)> lab_set_ied;
  // Checks an address for another feature on the lab card; gives its normal form.
  std::function<std::string(const std::string& address, const std::string& owner)> lab_check_own;
  std::function<void(const std::string& id, const std::string& address)> set_snmp_lab;
  std::function<pyjson::ObjectPtr(const pyjson::Value& card, const std::string& strategy,
                                  const pyjson::Value& manual)>
      preview;
  std::function<pyjson::ObjectPtr(const pyjson::Value& fingerprint, const pyjson::Value& confirm)>
      apply;
  std::function<std::vector<netcfg::Adapter>()> adapters;  // read afresh
};

// What the address routes need.
class Addresses {
 public:
  virtual ~Addresses() = default;
  // {"message": text}; throws the refusals.
  virtual pyjson::ObjectPtr SetIED(const std::string& id, const std::string& address) = 0;
  virtual pyjson::ObjectPtr SetSNMP(const std::string& id, const std::string& address) = 0;
};

class Service final : public Addresses {
 public:
  explicit Service(Deps deps) : deps_(std::move(deps)) {}
  pyjson::ObjectPtr SetIED(const std::string& id, const std::string& address) override;
  pyjson::ObjectPtr SetSNMP(const std::string& id, const std::string& address) override;

 private:
  pyjson::ObjectPtr Real(const std::string& card, const std::string& key,
                         const std::string& address, const std::string& label,
                         const std::string& ending);
  Deps deps_;
};

// {"ip": address, "prefix": p}: p is the prefix length of the card's first address whose network
// holds the address (card addresses that do not parse or whose prefix is out of range are
// passed over), else 24.
pyjson::ObjectPtr Typed(const std::string& address, const netcfg::Adapter& card);

// The plan problem for the key: the first problem row of that key, else the first problem row,
// each as "name: hint"; else the general sentence.
std::string Problem(const pyjson::Object& preview, const std::string& key);

// Whether the text is a dotted IPv4 address (inet_pton's rule); the 32-bit value in host order.
bool ParseIPv4(const std::string& text, uint32_t& value);

}  // namespace netaddr
