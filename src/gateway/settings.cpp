/*
 * Builds the default gateway and master sections and checks the settings, listen choice and host
 * sent for them. Defaults and checks read the same rule tables, so a setting added to a table gets
 * both at once. The two validators only pick a protocol's rules; CheckSettings then lays the sent
 * pairs over the defaults and tests the merged result. A failed check throws, so no partly checked
 * object is returned.
 */
#include "gateway/settings.h"

#include "apperr/error.h"
#include "project/pyval/pyval.h"
#include "tools/pytext/pytext.h"

namespace gateway {
namespace {

namespace pv = project::pyval;

// Because this never returns, code after a check may rely on it: ValidateSettings dereferences its
// rules right after refusing an empty lookup.
[[noreturn]] void Refuse(std::string message) { throw apperr::ValueError(std::move(message)); }

// An integer that is not a Boolean, within [low, high].
bool IntegerIn(const Value& v, int64_t low, int64_t high) {
  return !v.IsBool() && tools::pytext::IntIn(v, low, high);
}

// Keys follow the table's order, so the gateway's settings run iec104, modbus, dnp3 and the
// master's iec104, dnp3, modbus.
template <typename Table>
ObjectPtr EmptySettings(const Table& table) {
  ObjectPtr out = pyjson::NewObjectSize(table.size());
  for (const auto& p : table) out->Set(p.key, Value(SettingsObject(p.value)));
  return out;
}

// Calls make once per protocol, so each key starts with a container of its own instead of one made
// beforehand for them all.
template <size_t N, typename Make>
ObjectPtr PerProtocol(const std::array<std::string_view, N>& protocols, Make make) {
  ObjectPtr out = pyjson::NewObjectSize(N);
  for (std::string_view p : protocols) out->Set(p, make());
  return out;
}

Value NewList() { return Value(pyjson::NewList()); }

}  // namespace

ObjectPtr EmptyMaster() {
  ObjectPtr o = pyjson::NewObjectSize(8);
  o->Set("protocol", "iec104")
      .Set("host", "")
      .Set("auto_connect", false)
      .Set("settings", Value(EmptySettings(kMasterRules)))
      .Set("modbus_ranges", NewList())
      .Set("routes", NewList())
      .Set("unticked", Value(PerProtocol(kMasterProtocols, NewList)))
      .Set("labels", Value(PerProtocol(kMasterProtocols, [] { return Value(pyjson::NewObject()); })));
  return o;
}

ObjectPtr EmptyGateway() {
  ObjectPtr o = pyjson::NewObjectSize(8);
  o->Set("role", "gateway")
      .Set("master", Value(EmptyMaster()))
      .Set("protocol", "iec104")
      .Set("listen", "this_pc")
      .Set("real_commands", true)
      .Set("auto_start", false)
      .Set("settings", Value(EmptySettings(kGatewayRules)))
      .Set("points", Value(PerProtocol(kGatewayProtocols, NewList)));
  return o;
}

ObjectPtr SettingsObject(std::span<const Setting> rules) {
  ObjectPtr out = pyjson::NewObjectSize(rules.size());
  // The table stores a flag's default as a number. It must become a Boolean here, or the default
  // for "unsolicited" would be 1, a value CheckSettings itself refuses.
  for (const Setting& s : rules) out->Set(s.name, s.flag ? Value(s.fallback != 0) : Value(s.fallback));
  return out;
}

std::string SettingLabel(std::string_view key) {
  std::string spaced(key);
  for (char& c : spaced) {
    if (c == '_') c = ' ';
  }
  return tools::pytext::Capitalize(spaced);
}

int64_t Number(const Object& settings, std::string_view key) {
  const Value* v = settings.Find(key);
  // Even a whole float such as 2.0 gives 0. A caller can't tell that 0 from a stored one;
  // CheckSettings isn't affected, since it reads integers that are defaults or have passed their
  // check.
  if (v == nullptr || v->IsFloat()) return 0;
  return tools::pytext::Int64(*v).value_or(0);
}

ObjectPtr CheckSettings(std::string_view protocol, std::span<const Setting> rules,
                        const Value& sent, Tool tool) {
  // Starting from the full defaults fills in keys that were not sent and keeps the table's key
  // order, whatever order the sender used.
  ObjectPtr out = SettingsObject(rules);
  const ObjectPtr pairs = Pairs(sent);
  for (const auto& e : pairs->entries()) {
    const Setting* rule = nullptr;
    for (const Setting& s : rules) {
      if (s.name == e.key) rule = &s;
    }
    // Names match exactly, case included. This must come before the rule is dereferenced below.
    if (rule == nullptr) Refuse("Unknown " + std::string(protocol) + " setting '" + e.key + "'");
    if (rule->flag) {
      if (!e.value.IsBool()) {
        // The gateway's wording is fixed because "unsolicited" is its one flag; another flag in
        // its tables would be refused with this same sentence.
        Refuse(tool == Tool::kGateway ? std::string("Unsolicited reporting is on or off")
                                      : SettingLabel(e.key) + " is on or off");
      }
    } else if (!IntegerIn(e.value, rule->low, rule->high)) {
      Refuse(SettingLabel(e.key) + " must be a whole number from " + std::to_string(rule->low) +
             " to " + std::to_string(rule->high));
    }
    out->Set(e.key, e.value);
  }
  // These comparisons need the merged object, since a sent value may clash with a default: k = 5
  // alone is refused because w stays at 8. They run after the loop so that the order of the sent
  // keys doesn't matter.
  if (protocol == "iec104") {
    if (Number(*out, "t2") >= Number(*out, "t1")) {
      Refuse("t2 must be shorter than t1 (IEC 60870-5-104)");
    }
    if (Number(*out, "w") > Number(*out, "k")) {
      Refuse("w must not be larger than k (IEC 60870-5-104)");
    }
  }
  return out;
}

ObjectPtr ValidateSettings(std::string_view protocol, const Value& sent) {
  auto rules = Lookup(kGatewayRules, protocol);
  if (!rules) Refuse("Choose IEC 104, Modbus TCP or DNP3");
  return CheckSettings(protocol, *rules, sent, Tool::kGateway);
}

ObjectPtr ValidateMasterSettings(const Value& protocol, const Value& sent) {
  const std::string* p = protocol.GetString();
  if (p == nullptr || !Contains(kMasterProtocols, *p)) {
    Refuse("Choose IEC 104 (iec104), DNP3 (dnp3) or Modbus TCP (modbus)");
  }
  // The lookup is dereferenced unchecked, which relies on kMasterRules having an entry for each
  // name in kMasterProtocols. Extend both together.
  return CheckSettings(*p, *Lookup(kMasterRules, *p), sent, Tool::kMaster);
}

std::string ListenAddress(const Value& choice) {
  // Containers are sorted out first so that they end in a TypeError; other values that are no
  // known choice, null included, get the ordinary refusal below.
  if (choice.IsObject() || choice.IsList()) {
    throw Crash("TypeError", std::string("unhashable type: '") + pyjson::TypeName(choice) + "'");
  }
  const std::string* s = choice.GetString();
  auto address = s ? Lookup(kListenAddresses, *s) : std::nullopt;
  if (!address) Refuse("Choose 'This PC only' or 'All network adapters'");
  return std::string(*address);
}

std::string ValidateHost(const Value& value) {
  const std::string* s = value.GetString();
  // A value that is no text becomes an empty host and so meets the same refusal as a blank one.
  std::string_view host = s ? tools::pytext::Trim(*s) : std::string_view();
  // Plain ranges keep the test to ASCII whatever the locale, so accented letters are refused.
  auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // The empty test must stay first, because front() and back() are undefined on an empty view. The
  // length is measured after trimming.
  bool ok = !host.empty() && host.size() <= 253 && alnum(host.front()) && alnum(host.back());
  for (size_t i = 0; ok && i < host.size(); ++i) {
    ok = alnum(host[i]) || host[i] == '.' || host[i] == '-';
  }
  if (!ok) Refuse("Type the device address, for example 192.168.1.20 or rtu1.station.local");
  return std::string(host);
}

}  // namespace gateway
