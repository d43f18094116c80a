#include "project/gateway/gateway.h"

#include <arpa/inet.h>

#include <cstdint>
#include <span>
#include <vector>

#include "apperr/error.h"
#include "project/netset/netset.h"
#include "project/pyval/pyval.h"

namespace project::gateway {
namespace {

namespace pv = project::pyval;
using pyjson::Object;

// One setting of a protocol: an integer within [low, high], or an on/off flag.
struct Setting {
  std::string_view name;
  int64_t fallback;  // 0 or 1 for a flag
  int64_t low;
  int64_t high;
  bool flag;
};

struct ProtocolRules {
  std::string_view protocol;
  std::span<const Setting> rules;
};

constexpr Setting kGateway104[] = {
    {"port", 2404, 1, 65535, false}, {"common_address", 1, 1, 65534, false},
    {"t1", 15, 1, 255, false},       {"t2", 10, 1, 255, false},
    {"t3", 20, 1, 3600, false},      {"k", 12, 1, 32767, false},
    {"w", 8, 1, 32767, false},
};
constexpr Setting kGatewayModbus[] = {
    {"port", 502, 1, 65535, false},
    {"unit_id", 1, 0, 255, false},
};
constexpr Setting kGatewayDNP3[] = {
    {"port", 20000, 1, 65535, false},
    {"outstation_address", 10, 0, 65519, false},
    {"master_address", 1, 0, 65519, false},
    {"unsolicited", 1, 0, 0, true},
};
constexpr Setting kMaster104[] = {
    {"port", 2404, 1, 65535, false},
    {"common_address", 1, 1, 65534, false},
    {"originator_address", 0, 0, 255, false},
    {"t0", 10, 1, 255, false},
    {"t1", 15, 1, 255, false},
    {"t2", 10, 1, 255, false},
    {"t3", 20, 1, 3600, false},
    {"k", 12, 1, 32767, false},
    {"w", 8, 1, 32767, false},
    {"time_tagged_commands", 0, 0, 0, true},
    {"gi_minutes", 15, 0, 1440, false},
};
constexpr Setting kMasterDNP3[] = {
    {"port", 20000, 1, 65535, false},       {"outstation_address", 10, 0, 65519, false},
    {"master_address", 1, 0, 65519, false}, {"integrity_minutes", 15, 0, 1440, false},
    {"event_seconds", 5, 0, 3600, false},   {"unsolicited", 1, 0, 0, true},
};
constexpr Setting kMasterModbus[] = {
    {"port", 502, 1, 65535, false},
    {"unit_id", 1, 0, 255, false},
    {"poll_ms", 1000, 200, 60000, false},
};

const ProtocolRules kGatewayRules[] = {
    {"iec104", kGateway104}, {"modbus", kGatewayModbus}, {"dnp3", kGatewayDNP3}};
const ProtocolRules kMasterRules[] = {
    {"iec104", kMaster104}, {"dnp3", kMasterDNP3}, {"modbus", kMasterModbus}};

constexpr std::string_view kGatewayProtocols[] = {"iec104", "modbus", "dnp3"};
constexpr std::string_view kMasterProtocols[] = {"iec104", "dnp3", "modbus"};
constexpr std::string_view kMasterProtocolNames[] = {"IEC 104", "DNP3", "Modbus"};
constexpr std::string_view kRoles[] = {"gateway", "master", "converter"};
constexpr std::string_view kListens[] = {"this_pc", "network"};

struct ReadLimit {
  std::string_view table;
  int64_t limit;
  bool bits;  // coils and discrete inputs are read as bool
};
constexpr ReadLimit kReadLimits[] = {{"coils", 2000, true},
                                     {"discrete_inputs", 2000, true},
                                     {"holding_registers", 125, false},
                                     {"input_registers", 125, false}};
constexpr std::string_view kTables[] = {"coils", "discrete_inputs", "holding_registers",
                                        "input_registers"};
struct TypeWidth {
  std::string_view type;
  int64_t width;
};
constexpr TypeWidth kTypeWidths[] = {{"bool", 1},   {"uint16", 1}, {"int16", 1},
                                     {"uint32", 2}, {"int32", 2},  {"float32", 2}};
constexpr std::string_view kTypeNames[] = {"bool", "uint16", "int16", "uint32", "int32", "float32"};
constexpr std::string_view kPointKinds[] = {"single",        "double",         "float",
                                            "integer",       "command_single", "command_double",
                                            "step_position", "command_step",   "command_setpoint"};
constexpr std::string_view kRouteKinds[] = {"single", "double", "binary_output", "coil"};

constexpr size_t kMaxPoints = 5000;
constexpr size_t kMaxUnticked = 20000;
constexpr size_t kMaxLabels = 20000;
constexpr size_t kMaxLabelKeyChars = 40;
constexpr size_t kMaxLabelChars = 80;
constexpr size_t kMaxRanges = 20;
constexpr size_t kMaxRoutes = 500;
constexpr int64_t kMaxRouteAddress = 16777215;

[[noreturn]] void Refuse(std::string message) { throw apperr::ValueError(std::move(message)); }

bool IsText(const Value& v, std::span<const std::string_view> texts) {
  const std::string* s = v.GetString();
  if (s == nullptr) return false;
  for (std::string_view t : texts) {
    if (*s == t) return true;
  }
  return false;
}
bool IsText(const Value& v, std::initializer_list<std::string_view> texts) {
  return IsText(v, std::span<const std::string_view>(texts.begin(), texts.size()));
}

// An integer that is not a boolean, within [low, high].
bool IntegerIn(const Value& v, int64_t low, int64_t high) {
  const int64_t* i = v.GetInt();
  return i != nullptr && *i >= low && *i <= high;
}

// The stored object's entry for a key, read from the object under section_key when that is
// truthy (else from an empty object).
Value SubEntry(const Value& section, std::string_view section_key, std::string_view key,
               Value def) {
  Value holder = pv::Get(section, section_key);
  if (!pv::Truthy(holder)) return def;
  return pv::Get(holder, key, std::move(def));
}

std::string SettingLabel(std::string_view name) {
  std::string spaced(name);
  for (char& c : spaced) {
    if (c == '_') c = ' ';
  }
  return pv::Capitalize(spaced);
}

std::string UnsolicitedText(std::string_view) { return "Unsolicited reporting is on or off"; }
std::string MasterFlagText(std::string_view name) { return SettingLabel(name) + " is on or off"; }

using FlagText = std::string (*)(std::string_view);

ObjectPtr ValidateSettings(std::string_view protocol, std::span<const Setting> rules,
                           const Value& value, FlagText flag_text) {
  ObjectPtr out = pyjson::NewObjectSize(rules.size());
  for (const Setting& s : rules) {
    out->Set(s.name, s.flag ? Value(s.fallback != 0) : Value(s.fallback));
  }
  const Value stored = pv::Truthy(value) ? value : Value(pyjson::NewObject());
  for (const auto& e : pv::Items(stored)->entries()) {
    const Setting* rule = nullptr;
    for (const Setting& s : rules) {
      if (s.name == e.key) rule = &s;
    }
    if (rule == nullptr) {
      Refuse("Unknown " + std::string(protocol) + " setting '" + e.key + "'");
    }
    if (rule->flag) {
      if (!e.value.IsBool()) Refuse(flag_text(e.key));
    } else if (!IntegerIn(e.value, rule->low, rule->high)) {
      Refuse(SettingLabel(e.key) + " must be a whole number from " + std::to_string(rule->low) +
             " to " + std::to_string(rule->high));
    }
    out->Set(e.key, e.value);
  }
  if (protocol == "iec104") {
    auto num = [&](std::string_view k) { return out->Find(k)->AsInt(); };
    if (num("t2") >= num("t1")) Refuse("t2 must be shorter than t1 (IEC 60870-5-104)");
    if (num("w") > num("k")) Refuse("w must not be larger than k (IEC 60870-5-104)");
  }
  return out;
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
        Refuse("The saved " + std::string(kMasterProtocolNames[i]) +
               " master point list: " + e.message());
      }
    }
    out.Set("point_list", Value(std::move(clean)));
  }
  if (const Value* check = master.Find("check_ied")) {
    out.Set("check_ied", check->IsBool() && check->AsBool());
  }
}

ObjectPtr EmptySettings(std::span<const ProtocolRules> table) {
  ObjectPtr out = pyjson::NewObject();
  for (const auto& p : table) {
    ObjectPtr s = pyjson::NewObjectSize(p.rules.size());
    for (const Setting& r : p.rules)
      s->Set(r.name, r.flag ? Value(r.fallback != 0) : Value(r.fallback));
    out->Set(p.protocol, Value(std::move(s)));
  }
  return out;
}

template <typename Make>
ObjectPtr PerProtocol(std::span<const std::string_view> protocols, Make make) {
  ObjectPtr out = pyjson::NewObject();
  for (std::string_view p : protocols) out->Set(p, make());
  return out;
}

Value NewListValue() { return Value(pyjson::NewList()); }

std::string RangeFailure(size_t n, std::string_view text) {
  return "Range " + std::to_string(n) + std::string(text);
}

}  // namespace

ObjectPtr EmptyMaster() {
  ObjectPtr o = pyjson::NewObjectSize(8);
  o->Set("protocol", "iec104")
      .Set("host", "")
      .Set("auto_connect", false)
      .Set("settings", Value(EmptySettings(kMasterRules)))
      .Set("modbus_ranges", NewListValue())
      .Set("routes", NewListValue())
      .Set("unticked", Value(PerProtocol(kMasterProtocols, NewListValue)))
      .Set("labels",
           Value(PerProtocol(kMasterProtocols, [] { return Value(pyjson::NewObject()); })));
  return o;
}

ObjectPtr EmptyGateway() {
  ObjectPtr o = pyjson::NewObjectSize(11);
  o->Set("role", "gateway")
      .Set("master", Value(EmptyMaster()))
      .Set("protocol", "iec104")
      .Set("listen", "this_pc")
      .Set("real_commands", true)
      .Set("auto_start", false)
      .Set("settings", Value(EmptySettings(kGatewayRules)))
      .Set("points", Value(PerProtocol(kGatewayProtocols, NewListValue)));
  return o;
}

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
    Value entry = SubEntry(value, "settings", p.protocol, Value());
    settings.Set(p.protocol, Value(ValidateSettings(p.protocol, p.rules, entry, UnsolicitedText)));
    point_lists.Set(p.protocol, StoredPoints(value, p.protocol));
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
    Value entry = SubEntry(value, "settings", p.protocol, Value());
    settings.Set(p.protocol, Value(ValidateSettings(p.protocol, p.rules, entry, MasterFlagText)));
    unticked.Set(p.protocol, Value(UntickedKeys(value, p.protocol)));
    labels.Set(p.protocol, Value(CleanLabels(SubEntry(value, "labels", p.protocol, Value()))));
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
  if (!pv::InStrings(value, kListens)) Refuse("Choose 'This PC only' or 'All network adapters'");
  return value.AsString() == "network" ? "0.0.0.0" : "127.0.0.1";
}

std::string ValidateHost(const Value& value) {
  const std::string* s = value.GetString();
  std::string_view host = s ? pv::TrimSpace(*s) : std::string_view();
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  bool ok = !host.empty() && host.size() <= 253 && alnum(host.front()) && alnum(host.back());
  for (size_t i = 0; ok && i < host.size(); ++i) {
    ok = alnum(host[i]) || host[i] == '.' || host[i] == '-';
  }
  if (!ok) Refuse("Type the device address, for example 192.168.1.20 or rtu1.station.local");
  return std::string(host);
}

ListPtr ValidateRanges(const Value& value) {
  const pyjson::List* list = value.GetList();
  if (list == nullptr || list->size() > kMaxRanges) Refuse("Send at most 20 Modbus ranges");
  ListPtr out = pyjson::NewList();
  for (size_t i = 0; i < list->size(); ++i) {
    const size_t n = i + 1;
    const Value& entry = (*list)[i];
    const Object* o = entry.GetObject();
    if (o == nullptr || !pv::InStrings(pv::Get(entry, "table"), kTables)) {
      Refuse(
          RangeFailure(n, ": choose coils, discrete inputs, holding registers or input registers"));
    }
    const std::string table = o->Find("table")->AsString();
    const ReadLimit* limit = nullptr;
    for (const auto& l : kReadLimits) {
      if (l.table == table) limit = &l;
    }
    const Value data_type = pv::Get(entry, "data_type", limit->bits ? "bool" : "uint16");
    if (!pv::InStrings(data_type, kTypeNames) || (data_type.AsString() == "bool") != limit->bits) {
      Refuse(RangeFailure(
          n,
          ": coils and inputs are read as bool, registers as uint16, int16, uint32, int32 or "
          "float32"));
    }
    int64_t width = 1;
    for (const auto& t : kTypeWidths) {
      if (t.type == data_type.AsString()) width = t.width;
    }
    const Value start = pv::Get(entry, "start");
    if (!IntegerIn(start, 0, 65535)) {
      Refuse(RangeFailure(n, ": the start address is a whole number from 0 to 65535"));
    }
    const int64_t max_count = limit->limit / width;
    const Value count = pv::Get(entry, "count");
    if (!IntegerIn(count, 1, max_count)) {
      Refuse(RangeFailure(
          n, ": read 1 to " + std::to_string(max_count) + " values of this type in one range"));
    }
    if (start.AsInt() + width * count.AsInt() > 65536) {
      Refuse(RangeFailure(n, ": the range runs past address 65535"));
    }
    const Value order = pv::Get(entry, "word_order", "big");
    if (!IsText(order, {"big", "little"})) {
      Refuse(RangeFailure(n, ": the word order is big (high word first) or little"));
    }
    ObjectPtr clean = pyjson::NewObjectSize(5);
    clean->Set("table", table)
        .Set("start", start)
        .Set("count", count)
        .Set("data_type", data_type)
        .Set("word_order", order);
    out->push_back(Value(std::move(clean)));
  }
  return out;
}

ListPtr ValidateRoutes(const Value& value) {
  const pyjson::List* list = value.GetList();
  if (list == nullptr || list->size() > kMaxRoutes) {
    Refuse("Send at most 500 command routes as a list");
  }
  ListPtr out = pyjson::NewList();
  for (size_t i = 0; i < list->size(); ++i) {
    const std::string prefix = "Route " + std::to_string(i + 1);
    const Value& entry = (*list)[i];
    if (!entry.IsObject() || !pv::InStrings(pv::Get(entry, "kind"), kRouteKinds)) {
      Refuse(prefix + ": the device command is single, double, binary_output or coil");
    }
    const Value upstream_kind = pv::Get(entry, "upstream_kind");
    if (!IsText(upstream_kind, {"command_single", "command_double"})) {
      Refuse(prefix + ": the upstream command is a single or double command");
    }
    for (std::string_view key : {"upstream", "address"}) {
      if (!IntegerIn(pv::Get(entry, key), 0, kMaxRouteAddress)) {
        Refuse(prefix + ": " + std::string(key) + " must be a whole number");
      }
    }
    const Value select = pv::Get(entry, "select", true);
    ObjectPtr clean = pyjson::NewObjectSize(5);
    clean->Set("upstream", pv::Get(entry, "upstream"))
        .Set("upstream_kind", upstream_kind)
        .Set("kind", pv::Get(entry, "kind"))
        .Set("address", pv::Get(entry, "address"))
        .Set("select", select.IsBool() && select.AsBool());
    out->push_back(Value(std::move(clean)));
  }
  return out;
}

std::string PointID(const Value& ied, const Value& ref, const Value& kind) {
  return pv::TextOrRepr(ied) + ":" + pv::TextOrRepr(ref) + ":" + pv::TextOrRepr(kind);
}

}  // namespace project::gateway
