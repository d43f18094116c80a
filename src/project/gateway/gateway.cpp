#include "project/gateway/gateway.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "apperr/error.h"
#include "gateway/points.h"
#include "gateway/ranges.h"
#include "gateway/settings.h"
#include "gateway/tables.h"
#include "project/netset/netset.h"
#include "project/pyval/pyval.h"

namespace project::gateway {
namespace {

namespace pv = project::pyval;
using pyjson::Object;

using ::gateway::kGatewayProtocols;
using ::gateway::kGatewayRules;
using ::gateway::kMasterProtocols;
using ::gateway::kMasterRules;
using ::gateway::kPointKinds;
using ::gateway::Setting;

constexpr std::string_view kRoles[] = {"gateway", "master", "converter"};

constexpr size_t kMaxPoints = 5000;
constexpr size_t kMaxUnticked = 20000;
constexpr size_t kMaxLabels = 20000;
constexpr size_t kMaxLabelKeyChars = 40;
constexpr size_t kMaxLabelChars = 80;

[[noreturn]] void Refuse(std::string message) { throw apperr::ValueError(std::move(message)); }

bool IsText(const Value& v, std::span<const std::string_view> texts) {
  const std::string* s = v.GetString();
  if (s == nullptr) return false;
  for (std::string_view t : texts) {
    if (*s == t) return true;
  }
  return false;
}

// The stored object's entry for a key, read from the object under section_key when that is
// truthy (else from an empty object).
Value SubEntry(const Value& section, std::string_view section_key, std::string_view key,
               Value def) {
  Value holder = pv::Get(section, section_key);
  if (!pv::Truthy(holder)) return def;
  return pv::Get(holder, key, std::move(def));
}

// The gateway model's rules, with its Crash failures given back as the value rules' errors
// that this package's callers expect.
template <typename F>
auto Rules(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const ::gateway::Crash& e) {
    throw pv::Error(e.Class(), e.Text());
  }
}

ObjectPtr ValidateSettings(std::string_view protocol, std::span<const Setting> rules,
                           const Value& value, ::gateway::Tool tool) {
  return Rules([&] { return ::gateway::CheckSettings(protocol, rules, value, tool); });
}

Value StoredPoints(const Value& section, std::string_view protocol) {
  Value points = SubEntry(section, "points", protocol, Value(pyjson::NewList()));
  const pyjson::List* list = points.GetList();
  if (list == nullptr || list->size() > kMaxPoints) {
    Refuse("The " + std::string(protocol) + " point list must be a list of at most 5000 points");
  }
  for (const Value& p : *list) {
    const Object* o = p.GetObject();
    const Value* kind = o ? o->Find("kind") : nullptr;
    const Value* address = o ? o->Find("address") : nullptr;
    if (kind == nullptr || !IsText(*kind, kPointKinds) || address == nullptr ||
        !(address->IsInteger() || address->IsBool())) {
      Refuse("A stored " + std::string(protocol) + " gateway point has no valid type or address");
    }
  }
  for (const Value& p : *list) {
    Object* o = p.GetObject();
    if (o->Has("id")) continue;
    const Value* ied = o->Find("ied");
    const Value* ref = o->Find("ref");
    o->Set("id", PointID(ied ? *ied : Value(""), ref ? *ref : Value(""), *o->Find("kind")));
  }
  return points;
}

ListPtr UntickedKeys(const Value& master, std::string_view protocol) {
  ListPtr items = pv::Iter(SubEntry(master, "unticked", protocol, Value(pyjson::NewList())));
  ListPtr out = pyjson::NewList();
  for (const Value& v : *items) {
    if (out->size() >= kMaxUnticked) break;
    if (v.IsString()) out->push_back(v);
  }
  return out;
}

ObjectPtr CleanLabels(const Value& value) {
  ObjectPtr out = pyjson::NewObject();
  const Object* o = value.GetObject();
  if (o == nullptr) return out;
  size_t seen = 0;
  for (const auto& e : o->entries()) {
    if (seen++ >= kMaxLabels) break;
    const std::string* text = e.value.GetString();
    if (pv::CharCount(e.key) > kMaxLabelKeyChars || text == nullptr ||
        pv::TrimSpace(*text).empty()) {
      continue;
    }
    out->Set(e.key, std::string(pv::FirstChars(*text, kMaxLabelChars)));
  }
  return out;
}

// A dotted IPv4 address, or an IPv6 text of an IPv4-mapped address.
bool IsAddress(std::string_view text) {
  if (netset::ParseIPv4(text)) return true;
  if (text.find(':') == std::string_view::npos) return false;
  unsigned char bytes[16];
  std::string copy(text);
  if (inet_pton(AF_INET6, copy.c_str(), bytes) != 1) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

void KeepAddresses(const Object& section, Object& out, std::span<const std::string_view> keys) {
  for (std::string_view key : keys) {
    const Value* v = section.Find(key);
    if (v == nullptr) continue;
    const std::string* s = v->GetString();
    if (s == nullptr || (!s->empty() && !IsAddress(*s))) {
      Refuse("The saved network address " + std::string(key) + " must be an IPv4 address or empty");
    }
    out.Set(key, *s);
  }
}

void KeepAddressList(const Object& section, Object& out, std::string_view key) {
  const Value* v = section.Find(key);
  if (v == nullptr) return;
  const pyjson::List* list = v->GetList();
  bool ok = list != nullptr;
  for (size_t i = 0; ok && i < list->size(); ++i) {
    const std::string* s = (*list)[i].GetString();
    ok = s != nullptr && IsAddress(*s);
  }
  if (!ok) {
    Refuse("The saved network addresses " + std::string(key) + " must be a list of IPv4 addresses");
  }
  out.Set(key, Value(pyjson::NewList(*list)));
}

void KeepPointList(const Object& master, Object& out, const MasterPoints& points) {
  if (const Value* stored = master.Find("point_list")) {
    const Object* lists = stored->GetObject();
    if (lists == nullptr)
      Refuse("The master point list must be an object with one list per protocol");
    ObjectPtr clean = pyjson::NewObject();
    for (size_t i = 0; i < std::size(kMasterProtocols); ++i) {
      const Value* list = lists->Find(kMasterProtocols[i]);
      if (list == nullptr) continue;
      try {
        clean->Set(kMasterProtocols[i], points.Validate(kMasterProtocols[i], *list));
      } catch (const apperr::Error& e) {
        Refuse("The saved " + std::string(*::gateway::Lookup(::gateway::kProtocolLabels,
                                                           kMasterProtocols[i])) +
               " master point list: " + e.message());
      }
    }
    out.Set("point_list", Value(std::move(clean)));
  }
  if (const Value* check = master.Find("check_ied")) {
    out.Set("check_ied", check->IsBool() && check->AsBool());
  }
}

Value NewListValue() { return Value(pyjson::NewList()); }

}  // namespace

ObjectPtr EmptyMaster() { return ::gateway::EmptyMaster(); }

ObjectPtr EmptyGateway() { return ::gateway::EmptyGateway(); }

ObjectPtr NormalizeGateway(const Value& value, const MasterPoints& points) {
  if (value.IsNull()) return EmptyGateway();
  const Object* section = value.GetObject();
  if (section == nullptr) Refuse("The gateway section must be an object");
  ObjectPtr out = EmptyGateway();

  const Value protocol = pv::Get(value, "protocol", "iec104");
  if (!IsText(protocol, kGatewayProtocols)) {
    Refuse("Unknown gateway protocol '" + pv::TextOrRepr(protocol) + "'");
  }
  const Value listen = pv::Get(value, "listen", "this_pc");
  ListenAddress(listen);
  const Value role = pv::Get(value, "role", "gateway");
  if (!IsText(role, kRoles)) {
    Refuse(
        "Choose Station gateway (gateway), SCADA master (master) or Protocol converter "
        "(converter)");
  }
  ObjectPtr master = NormalizeMaster(pv::Get(value, "master"), points);
  out->Set("protocol", protocol)
      .Set("listen", listen)
      .Set("role", role)
      .Set("master", Value(std::move(master)));
  for (std::string_view key : {"real_commands", "auto_start"}) {
    const Value* v = section->Find(key);
    if (v != nullptr && v->IsBool()) out->Set(key, *v);
  }
  Object& settings = *out->Find("settings")->GetObject();
  Object& point_lists = *out->Find("points")->GetObject();
  for (const auto& p : kGatewayRules) {
    Value entry = SubEntry(value, "settings", p.key, Value());
    settings.Set(p.key, Value(ValidateSettings(p.key, p.value, entry, ::gateway::Tool::kGateway)));
    point_lists.Set(p.key, StoredPoints(value, p.key));
  }
  KeepAddressList(*section, *out, "own_addresses");
  constexpr std::string_view kAddressKeys[] = {"listen_address", "allowed_scada"};
  KeepAddresses(*section, *out, kAddressKeys);
  return out;
}

ObjectPtr NormalizeMaster(const Value& value, const MasterPoints& points) {
  if (value.IsNull()) return EmptyMaster();
  const Object* master = value.GetObject();
  if (master == nullptr) Refuse("The master section must be an object");
  ObjectPtr out = EmptyMaster();

  const Value protocol = pv::Get(value, "protocol", "iec104");
  if (!IsText(protocol, kMasterProtocols)) {
    Refuse("Choose IEC 104 (iec104), DNP3 (dnp3) or Modbus TCP (modbus)");
  }
  out->Set("protocol", protocol);
  const Value host = pv::Get(value, "host");
  out->Set("host", pv::Truthy(host) ? ValidateHost(host) : std::string());
  const Value auto_connect = pv::Get(value, "auto_connect");
  out->Set("auto_connect", auto_connect.IsBool() && auto_connect.AsBool());

  Object& settings = *out->Find("settings")->GetObject();
  Object& unticked = *out->Find("unticked")->GetObject();
  Object& labels = *out->Find("labels")->GetObject();
  for (const auto& p : kMasterRules) {
    Value entry = SubEntry(value, "settings", p.key, Value());
    settings.Set(p.key, Value(ValidateSettings(p.key, p.value, entry, ::gateway::Tool::kMaster)));
    unticked.Set(p.key, Value(UntickedKeys(value, p.key)));
    labels.Set(p.key, Value(CleanLabels(SubEntry(value, "labels", p.key, Value()))));
  }
  ListPtr ranges = ValidateRanges(pv::Get(value, "modbus_ranges", NewListValue()));
  ListPtr routes = ValidateRoutes(pv::Get(value, "routes", NewListValue()));
  out->Set("modbus_ranges", Value(std::move(ranges))).Set("routes", Value(std::move(routes)));
  KeepPointList(*master, *out, points);
  KeepAddressList(*master, *out, "own_addresses");
  constexpr std::string_view kAddressKeys[] = {"local"};
  KeepAddresses(*master, *out, kAddressKeys);
  return out;
}

std::string ListenAddress(const Value& value) {
  return Rules([&] { return ::gateway::ListenAddress(value); });
}

std::string ValidateHost(const Value& value) { return ::gateway::ValidateHost(value); }

ListPtr ValidateRanges(const Value& value) {
  return Rules([&] { return ::gateway::ValidateRanges(value); });
}

ListPtr ValidateRoutes(const Value& value) {
  return Rules([&] { return ::gateway::ValidateRoutes(value); });
}

std::string PointID(const Value& ied, const Value& ref, const Value& kind) {
  return ::gateway::PointIDOf(ied, ref, kind);
}

}  // namespace project::gateway
