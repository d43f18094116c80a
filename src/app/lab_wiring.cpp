#include "app/lab_wiring.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "netcfg/adapters.h"
#include "platformapi/area.h"
#include "project/document.h"
#include "project/service/service.h"

namespace app {
namespace {

using pyjson::Value;

void Copy(std::map<std::string, std::string>& to, const std::map<std::string, std::string>& from) {
  for (const auto& [address, owner] : from) to[address] = owner;
}

}  // namespace

std::vector<std::string> Lab::Addresses(const std::string& card,
                                        const std::vector<std::string>& /*ids*/) {
  return CardAddresses(card);
}

std::vector<std::string> CardAddresses(const std::string& card) {
  std::set<std::string> on;
  try {
    on = netcfg::AddressesOn(card);
  } catch (const std::exception& e) {
    std::string text = e.what();
    const std::string from = "[WinError ";
    if (size_t at = text.find(from); at != std::string::npos)
      text.replace(at, from.size(), "[Errno ");
    throw std::runtime_error(text);
  }
  return {on.begin(), on.end()};
}

// ---- LabProjects ----

std::pair<std::string, std::string> LabProjects::Network() const {
  pyjson::ObjectPtr project = service_->Project();
  const Value* network = project ? project->Find("network") : nullptr;
  const pyjson::Object* section = network ? network->GetObject() : nullptr;
  if (!section) return {"", ""};
  return {platformapi::TextOf(section->Find("mode")),
          platformapi::TextOf(section->Find("adapter_guid"))};
}

std::vector<LabIED> LabProjects::SimulatedIEDs() const {
  std::vector<LabIED> out;
  pyjson::ObjectPtr project = service_->Project();
  const Value* ieds = project ? project->Find("ieds") : nullptr;
  const pyjson::List* list = ieds ? ieds->GetList() : nullptr;
  if (!list) return out;
  for (const Value& item : *list) {
    const pyjson::Object* ied = item.GetObject();
    if (!ied || !platformapi::IsSimulated(*ied)) continue;
    LabIED d;
    d.id = platformapi::TextOf(ied->Find("id"));
    d.name = platformapi::TextOf(ied->Find("name"));
    d.lab_ip = platformapi::TextOf(ied->Find("lab_ip"));
    if (const Value* scl = ied->Find("scl_address"); scl && scl->IsObject()) {
      d.scl_ip = platformapi::TextOf(scl->AsObject()->Find("ip"));
    }
    out.push_back(std::move(d));
  }
  return out;
}

std::map<std::string, std::string> LabProjects::Reserved() const {
  std::map<std::string, std::string> out;
  if (auto g = gateway_.lock()) Copy(out, g->OwnAddresses());
  if (auto m = master_.lock()) Copy(out, m->OwnAddresses());
  if (auto s = snmp_.lock()) Copy(out, s->CardAddresses());
  return out;
}

std::map<std::string, std::string> LabProjects::InUse() const {
  std::map<std::string, std::string> out;
  if (auto g = gateway_.lock()) Copy(out, g->CardAddresses());
  if (auto m = master_.lock()) Copy(out, m->CardAddresses());
  if (auto s = snmp_.lock()) Copy(out, s->CardAddresses());
  return out;
}

void LabProjects::UseCard(const std::map<std::string, std::string>& addresses,
                          const std::string& card, const std::string& label) {
  const std::vector<std::pair<std::string, std::string>> pairs(addresses.begin(), addresses.end());
  service_->Update([&](pyjson::Object& draft) -> Value {
    platformapi::PutOnCard(draft, pairs, card, label);
    return Value();
  });
}

void LabProjects::SetLabIP(const std::string& id, const std::string& address) {
  service_->Update([&](pyjson::Object& draft) -> Value {
    project::FindIED(draft, id)->Set("lab_ip", address);
    return Value();
  });
}

std::string LabProjects::Key() const {
  auto [mode, card] = Network();
  for (char& c : card) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::vector<std::string> ips;
  for (const LabIED& ied : SimulatedIEDs()) ips.push_back(ied.lab_ip);
  std::sort(ips.begin(), ips.end());
  std::string key = mode + " " + card + " ";
  for (size_t i = 0; i < ips.size(); ++i) key += (i ? "," : "") + ips[i];
  return key;
}

// ---- SNMPNetwork ----

std::vector<netcfg::SNMPDevice> SNMPNetwork::SNMPDevices() {
  std::vector<netcfg::SNMPDevice> out;
  for (const auto& d : snmp_->LabDevices()) out.push_back({d.id, d.name, d.lab_ip, d.port});
  return out;
}

void SNMPNetwork::SetSNMPLabIPs(const std::map<std::string, std::string>& addresses) {
  snmp_->SetLabIPs(addresses);
}

// ---- LabWiring ----

LabWiring::~LabWiring() { EndSession(); }

std::vector<std::string> LabWiring::Addresses(const std::string& card,
                                              const std::vector<std::string>& ids) {
  if (p_.lab) p_.lab->EnsureForRun(card, ids);
  return CardAddresses(card);
}

void LabWiring::Release() {
  if (!p_.lab) return;
  try {
    p_.lab->Release(false);
  } catch (const std::exception& e) {
    auto payload = pyjson::NewObjectSize(1);
    payload->Set("message", e.what());
    if (p_.emit) p_.emit("lab_address_left", payload);
  }
}

void LabWiring::FollowUp() {
  if (!p_.lab || !p_.stopped || !p_.key) return;
  const std::string key = p_.key();
  std::lock_guard lock(mu_);
  const bool changed = key != last_;
  last_ = key;
  if (!changed || pending_ || closing_) return;
  pending_ = true;
  if (!worker_.joinable()) worker_ = std::thread([this] { Worker(); });
  cv_.notify_one();
}

void LabWiring::Worker() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [this] { return pending_ || closing_; });
    if (closing_) return;
    pending_ = false;
    lock.unlock();
    try {
      p_.stopped([this] { Release(); });
    } catch (const std::exception&) {
      // A run is on: nothing is released now; a later change after the stop releases.
    }
    lock.lock();
  }
}

void LabWiring::EndSession() {
  std::thread worker;
  {
    std::lock_guard lock(mu_);
    if (closing_) return;
    closing_ = true;
    worker.swap(worker_);
  }
  cv_.notify_all();
  if (worker.joinable()) worker.join();
  if (!p_.lab) return;
  try {
    p_.lab->Release(true);
  } catch (const std::exception& e) {
    if (p_.logf) p_.logf(std::string("Lab addresses left at exit: ") + e.what());
  }
}

}  // namespace app
