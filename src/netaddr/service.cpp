#include "netaddr/service.h"

#include <arpa/inet.h>

#include <cctype>
#include <string_view>

#include "apperr/error.h"
#include "netcfg/texts.h"

namespace netaddr {
namespace {

using pyjson::ObjectPtr;
using pyjson::Value;

constexpr char kLabEnding[] = " on Trevalinor Lab.";

std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

apperr::Error LoopbackRefusal(const std::string& name) {
  return apperr::New(name +
                     " runs on this PC only, at an address Trevalinor picks. To give it an address "
                     "of your own, put the project on a network first (Settings \xe2\x80\xba "
                     "Network).");
}

const Device* FindDevice(const std::vector<Device>& devices, const std::string& id) {
  for (const Device& d : devices) {
    if (d.id == id) return &d;
  }
  return nullptr;
}

std::string TextOr(const pyjson::Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  return v && v->IsString() ? v->AsString() : "";
}

}  // namespace

bool ParseIPv4(const std::string& text, uint32_t& value) {
  in_addr a{};
  if (inet_pton(AF_INET, text.c_str(), &a) != 1) return false;
  value = ntohl(a.s_addr);
  return true;
}

ObjectPtr Typed(const std::string& address, const netcfg::Adapter& card) {
  int64_t prefix = 24;
  uint32_t ip = 0;
  if (ParseIPv4(address, ip)) {
    for (const netcfg::Address& a : card.addresses) {
      uint32_t base = 0;
      if (a.prefix < 0 || a.prefix > 32 || !ParseIPv4(a.ip, base)) continue;
      const uint32_t mask = a.prefix == 0 ? 0 : ~uint32_t{0} << (32 - a.prefix);
      if ((base & mask) == (ip & mask)) {
        prefix = a.prefix;
        break;
      }
    }
  }
  auto o = pyjson::NewObjectSize(2);
  o->Set("ip", address).Set("prefix", prefix);
  return o;
}

std::string Problem(const pyjson::Object& preview, const std::string& key) {
  std::string first;
  bool have_first = false;
  const Value* rows = preview.Find("rows");
  if (const pyjson::List* list = rows ? rows->GetList() : nullptr) {
    for (const Value& item : *list) {
      const pyjson::Object* row = item.GetObject();
      if (!row) continue;
      const Value* status = row->Find("status");
      const bool fine = status && status->IsString() &&
                        (status->AsString() == "ok" || status->AsString() == "already_on_adapter");
      if (fine) continue;
      const std::string text = TextOr(*row, "name") + ": " + TextOr(*row, "hint");
      const Value* id = row->Find("ied_id");
      if (id && id->IsString() && id->AsString() == key) return text;
      if (!have_first) {
        first = text;
        have_first = true;
      }
    }
  }
  if (have_first) return first;
  return "The address plan is not ready. Open Settings \xe2\x80\xba Network to see why.";
}

ObjectPtr Service::SetIED(const std::string& id, const std::string& raw) {
  const std::string address = Trim(raw);
  const std::vector<Device> ieds = deps_.ieds();
  const Device* device = FindDevice(ieds, id);
  if (!device) throw apperr::Coded("not_found", "That IED is not simulated in this project.");
  const auto [mode, card] = deps_.network();
  if (mode != "lab" || card.empty()) throw LoopbackRefusal(device->name);
  if (EqualFold(card, deps_.lab_card())) {
    deps_.lab_set_ied(id, address);
    auto o = pyjson::NewObjectSize(1);
    o->Set("message", device->name + " now answers at " + address + kLabEnding);
    return o;
  }
  if (!deps_.running().empty()) throw apperr::New(netcfg::texts::kStopFirstIED);
  return Real(card, id, address, device->name, "from the next Start");
}

ObjectPtr Service::SetSNMP(const std::string& id, const std::string& raw) {
  const std::string address = Trim(raw);
  const std::vector<Device> devices = deps_.snmp();
  const Device* device = FindDevice(devices, id);
  if (!device) throw apperr::Coded("not_found", "That SNMP device is not in this project.");
  const std::string name = device->name;
  const auto [mode, card] = deps_.network();
  if (mode != "lab" || card.empty()) throw LoopbackRefusal(name);
  if (EqualFold(card, deps_.lab_card())) {
    const std::string checked = deps_.lab_check_own(address, "SNMP \xc2\xb7 " + name);
    for (const Device& other : deps_.snmp()) {
      if (other.id != id && other.lab_ip == checked) {
        throw apperr::New("SNMP device " + other.name + " uses " + checked +
                          ". Type another address.");
      }
    }
    deps_.set_snmp_lab(id, checked);
    auto o = pyjson::NewObjectSize(1);
    o->Set("message", name + " now answers at " + checked + kLabEnding);
    return o;
  }
  if (!deps_.running().empty()) throw apperr::New(netcfg::texts::kStopFirstSNMP);
  return Real(card, "snmp:" + id, address, name, "when the SNMP devices start");
}

ObjectPtr Service::Real(const std::string& card_guid, const std::string& key,
                        const std::string& address, const std::string& label,
                        const std::string& ending) {
  const netcfg::Adapter* card = nullptr;
  const std::vector<netcfg::Adapter> adapters = deps_.adapters();
  for (const netcfg::Adapter& a : adapters) {
    if (EqualFold(a.guid, card_guid)) card = &a;  // the last one wins
  }
  if (!card) {
    throw apperr::New(
        "The project's network card is not on this PC now. Open Settings \xe2\x80\xba Network "
        "and choose a card.");
  }
  auto manual = pyjson::NewObject();
  for (const Device& d : deps_.ieds()) {
    if (!d.lab_ip.empty()) manual->Set(d.id, Typed(d.lab_ip, *card));
  }
  for (const Device& d : deps_.snmp()) {
    if (!d.lab_ip.empty()) manual->Set("snmp:" + d.id, Typed(d.lab_ip, *card));
  }
  manual->Set(key, Typed(address, *card));  // in place of the device's old entry

  const ObjectPtr preview = deps_.preview(Value(card_guid), "scd", Value(manual));
  const Value* ready = preview->Find("ready");
  if (!(ready && ready->IsBool() && ready->AsBool())) {
    throw apperr::New(Problem(*preview, key));
  }
  const Value* fingerprint = preview->Find("fingerprint");
  const ObjectPtr result = deps_.apply(fingerprint ? *fingerprint : Value(), Value(true));
  const Value* applied = result->Find("applied");
  if (applied && applied->IsBool() && applied->AsBool()) {
    auto o = pyjson::NewObjectSize(1);
    o->Set("message",
           label + " will answer at " + address + " on " + card->name + " " + ending + ".");
    return o;
  }
  throw apperr::New(TextOr(*result, "message"));
}

}  // namespace netaddr
