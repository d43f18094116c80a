/*
 * Checks network, live-connection, test-mode and per-IED settings, and works out which address and
 * port to use from stored ones. The validators fill gaps from defaults, throw a ValueError at the
 * first bad field and otherwise return a new object built from the fields they know, so other keys
 * are dropped. ValidateIEDSettings runs the live and test-mode validators as part of its own
 * check. The functions that read stored settings afterwards refuse nothing: they fall back when a
 * field is absent or of the wrong kind.
 */
#include "project/netset/netset.h"

#include "apperr/error.h"
#include "project/pyval/pyval.h"

namespace project::netset {
namespace {

namespace pv = project::pyval;

constexpr std::string_view kModes[] = {"loopback", "lab"};
constexpr std::string_view kReaches[] = {"inside", "outside"};
constexpr std::string_view kAccess[] = {"auto_reports", "polling"};
constexpr std::string_view kRoles[] = {"simulated", "real", "off"};
// The two limits act differently: a longer label is cut to 100 characters, while more than 100
// devices are refused.
constexpr size_t kMaxLabelChars = 100;
constexpr size_t kMaxDevices = 100;

// Because this never returns, callers can use a value straight after the check that would have
// refused it, such as the octets in CheckedIPv4 or the device object in ValidateTestMode.
[[noreturn]] void Refuse(std::string message) { throw apperr::ValueError(std::move(message)); }

bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// An opening brace, 8-4-4-4-12 upper-case hexadecimal digits, a closing brace, optionally one
// line feed, and nothing else.
bool IsGUID(std::string_view s) {
  if (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  if (s.size() != 38 || s.front() != '{' || s.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    // With the brace at index 0, the groups of 8, 4, 4 and 4 digits put the dashes at 9, 14, 19
    // and 24; the closing brace is at 37.
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? s[i] != '-' : !IsUpperHex(s[i])) return false;
  }
  return true;
}

// An absent or falsy field becomes empty text, which the callers take as no adapter chosen.
// Upper-casing comes before IsGUID, which accepts upper-case digits only, so a GUID typed in lower
// case still passes.
std::string GuidText(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  if (v == nullptr || !pv::Truthy(*v)) return "";
  return pv::Upper(pv::TextOrRepr(*v));
}

bool IsModeName(const Value& v) {
  pv::CheckHashable(v);
  for (int mode = 1; mode <= 5; ++mode) {
    if (pv::Equal(v, Value(mode))) return true;
  }
  return false;
}

}  // namespace

// Null and empty text both mean that no address is set and give an empty result instead of an
// error. Anything else must parse as four octets.
std::string CheckedIPv4(const Value& value, std::string_view label, bool allow_loopback) {
  if (value.IsNull()) return "";
  if (const std::string* s = value.GetString(); s != nullptr && s->empty()) return "";
  auto octets = ParseIPv4(pv::TextOrRepr(value));
  if (!octets) Refuse(std::string(label) + " must be an IPv4 address such as 192.168.1.20");
  const auto& o = *octets;
  std::string text = std::to_string(o[0]) + "." + std::to_string(o[1]) + "." +
                     std::to_string(o[2]) + "." + std::to_string(o[3]);
  if ((o[0] == 127 && !allow_loopback) || (o[0] >= 224 && o[0] <= 239) ||
      (o[0] == 0 && o[1] == 0 && o[2] == 0 && o[3] == 0)) {
    Refuse(std::string(label) + " must be a normal device address, not " + text);
  }
  return text;
}

// Returns a reference to the caller's own value, not a copy, so the argument must outlive the use
// of the result.
const Value& CheckedPort(const Value& value, std::string_view label) {
  const int64_t* i = value.GetInt();
  if (i == nullptr || *i < 1 || *i > 65535) {
    Refuse(std::string(label) + " must be a whole number from 1 to 65535 (MMS normally uses 102)");
  }
  return value;
}

std::optional<std::array<int, 4>> ParseIPv4(std::string_view text) {
  if (text.empty() || text.find('/') != std::string_view::npos) return std::nullopt;
  std::array<int, 4> out{};
  size_t part = 0;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    std::string_view p = text.substr(start, dot == std::string_view::npos ? dot : dot - start);
    // The part count is tested before anything is stored, so a fifth part cannot write past the
    // array. A trailing dot leaves an empty last part and fails here. At most three digits keep n
    // below 1000, so it cannot overflow.
    if (part >= 4 || p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) {
      return std::nullopt;
    }
    int n = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return std::nullopt;
      n = n * 10 + (c - '0');
    }
    if (n > 255) return std::nullopt;
    out[part++] = n;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (part != 4) return std::nullopt;
  return out;
}

ObjectPtr DefaultNetwork() {
  ObjectPtr o = pyjson::NewObjectSize(7);
  o->Set("mode", "loopback")
      .Set("adapter_guid", "")
      .Set("adapter_label", "")
      .Set("nominal_hz", 50)
      .Set("goose_reach", "inside")
      .Set("goose_uplink_guid", "")
      .Set("goose_share_guid", "");
  return o;
}

ObjectPtr ValidateNetwork(const Value& value) {
  // A falsy value counts as an empty section and yields the defaults. The Find results below are
  // dereferenced without a null test, which relies on DefaultNetwork supplying every key read
  // here; a new field needs a default there first.
  ObjectPtr section =
      pv::Merge({Value(DefaultNetwork()), pv::Truthy(value) ? value : Value(pyjson::NewObject())});
  const Value mode = *section->Find("mode");
  if (!pv::InStrings(mode, kModes)) {
    Refuse("Network mode must be 'loopback' (this PC only) or 'lab' (network adapter)");
  }
  std::string adapter = GuidText(*section, "adapter_guid");
  // Lab mode needs an adapter, so empty text fails here. In loopback mode the adapter may be
  // empty, but the next check still refuses a malformed one.
  if (mode.AsString() == "lab" && !IsGUID(adapter)) {
    Refuse("Choose a network adapter before switching to lab network mode");
  }
  if (!adapter.empty() && !IsGUID(adapter)) {
    Refuse("Adapter identifier is not a Windows adapter GUID");
  }
  const Value hz = *section->Find("nominal_hz");
  pv::CheckHashable(hz);
  if (!pv::Equal(hz, Value(50)) && !pv::Equal(hz, Value(60))) {
    Refuse("Nominal frequency must be 50 Hz or 60 Hz");
  }
  const Value reach = *section->Find("goose_reach");
  const std::string* reach_text = reach.GetString();
  if (reach_text == nullptr || (*reach_text != kReaches[0] && *reach_text != kReaches[1])) {
    Refuse("GOOSE must stay 'inside' Trevalinor or be shared 'outside' with the network");
  }
  std::string uplink = GuidText(*section, "goose_uplink_guid");
  std::string share = GuidText(*section, "goose_share_guid");
  // Both GOOSE adapters are optional in either reach: empty text passes, and only a non-empty
  // value must be a GUID.
  for (const std::string* g : {&uplink, &share}) {
    if (!g->empty() && !IsGUID(*g))
      Refuse("GOOSE adapter identifier is not a Windows adapter GUID");
  }
  const Value label_value = *section->Find("adapter_label");
  std::string label;
  if (pv::Truthy(label_value)) {
    label = std::string(pv::FirstChars(pv::TextOrRepr(label_value), kMaxLabelChars));
  }
  ObjectPtr out = pyjson::NewObjectSize(7);
  out->Set("mode", mode)
      .Set("adapter_guid", std::move(adapter))
      .Set("adapter_label", std::move(label))
      .Set("nominal_hz", hz)
      .Set("goose_reach", reach)
      .Set("goose_uplink_guid", std::move(uplink))
      .Set("goose_share_guid", std::move(share));
  return out;
}

// True when the restored network is in lab mode but the stored section has no goose_reach, or is
// no object at all. A stored {"mode":"lab"} gives true; a section written by ValidateNetwork
// carries goose_reach and gives false.
bool LabNotice(const Value& stored, const Object& restored) {
  const Value* mode = restored.Find("mode");
  if (mode == nullptr || !mode->IsString() || mode->AsString() != "lab") return false;
  const Object* o = stored.GetObject();
  return o == nullptr || !o->Has("goose_reach");
}

ObjectPtr DefaultLive() {
  ObjectPtr o = pyjson::NewObjectSize(6);
  // The optional fields local and allow_commands have no default here, so ValidateLive must read
  // them with a fallback.
  o->Set("ip", "").Set("port", 102).Set("access", "auto_reports").Set("poll_ms", 1000);
  return o;
}

ObjectPtr ValidateLive(const Value& value) {
  ObjectPtr live =
      pv::Merge({Value(DefaultLive()), pv::Truthy(value) ? value : Value(pyjson::NewObject())});
  const Value access = *live->Find("access");
  if (!pv::InStrings(access, kAccess)) {
    Refuse("Access must be 'auto_reports' (use a free report block) or 'polling'");
  }
  const Value poll = *live->Find("poll_ms");
  if (!poll.IsInteger() || !pv::Between(poll, 250, 60000)) {
    Refuse("Polling interval must be between 250 ms and 60 s");
  }
  std::string ip = CheckedIPv4(*live->Find("ip"), "Real IED address", true);
  const Value port = CheckedPort(*live->Find("port"), "Real IED port");
  std::string local =
      CheckedIPv4(pv::FieldOr(*live, "local", ""), "Monitoring network card address", true);
  const Value allow = pv::FieldOr(*live, "allow_commands", false);
  if (!allow.IsBool()) Refuse("Allow commands must be on or off");

  ObjectPtr out = pyjson::NewObjectSize(6);
  out->Set("ip", std::move(ip)).Set("port", port).Set("access", access).Set("poll_ms", poll);
  // Written only when on, and local only when set, so absence stands for off or unset.
  // AllowsCommands reads a missing field the same way.
  if (allow.AsBool()) out->Set("allow_commands", true);
  if (!local.empty()) out->Set("local", std::move(local));
  return out;
}

ObjectPtr ValidateTestMode(const Value& value) {
  const Value test_mode = pv::Truthy(value) ? value : Value(pyjson::NewObject());
  Value devices = pv::Get(test_mode, "devices");
  if (!pv::Truthy(devices)) devices = Value(pyjson::NewObject());
  // This pointer looks into devices, which must stay alive and unchanged until the loop has copied
  // the entries.
  const Object* dev = devices.GetObject();
  if (dev == nullptr || dev->Len() > kMaxDevices) {
    Refuse("Test mode needs one mode per logical device");
  }
  ObjectPtr out_devices = pyjson::NewObjectSize(dev->Len());
  for (const auto& e : dev->entries()) {
    // Booleans are turned away first, so true cannot pass as mode 1 however the comparison treats
    // it.
    if (e.value.IsBool() || !IsModeName(e.value)) {
      Refuse("Each logical device mode must be 1 (on) to 5 (off)");
    }
    out_devices->Set(e.key, e.value);
  }
  const Value simulation = pv::Get(test_mode, "simulation", false);
  if (!simulation.IsBool()) Refuse("Simulation must be on or off");
  ObjectPtr out = pyjson::NewObjectSize(2);
  out->Set("devices", Value(std::move(out_devices))).Set("simulation", simulation);
  return out;
}

// Nothing is written to ied: the caller gets all five settings together, or an exception and no
// partial result.
ObjectPtr ValidateIEDSettings(const Object& ied) {
  const Value role = pv::FieldOr(ied, "role", "simulated");
  if (!pv::InStrings(role, kRoles)) Refuse("IED role must be simulated, real or off");
  const Value publish = pv::FieldOr(ied, "goose_publish", true);
  if (!publish.IsBool()) Refuse("GOOSE publishing must be on or off");
  ObjectPtr live = ValidateLive(pv::Field(ied, "live"));
  std::string lab_ip = CheckedIPv4(pv::FieldOr(ied, "lab_ip", ""), "Lab network address", false);
  ObjectPtr test_mode = ValidateTestMode(pv::Field(ied, "test_mode"));
  ObjectPtr out = pyjson::NewObjectSize(5);
  out->Set("role", role)
      .Set("live", Value(std::move(live)))
      .Set("lab_ip", std::move(lab_ip))
      .Set("goose_publish", publish)
      .Set("test_mode", Value(std::move(test_mode)));
  return out;
}

Endpoint EffectiveEndpoint(const Object& ied, const Value& network) {
  Endpoint out{pv::Field(ied, "ip"), pv::FieldOr(ied, "port", 102)};
  const Object* net = network.GetObject();
  const Value* mode = net ? net->Find("mode") : nullptr;
  if (mode != nullptr && mode->IsString() && mode->AsString() == "lab") {
    const Value lab = pv::Field(ied, "lab_ip");
    if (pv::Truthy(lab)) out.host = lab;
  }
  return out;
}

// Only a stored boolean true allows commands; a missing live section, a missing field, the number
// 1 or the text "true" all give false.
bool AllowsCommands(const Object& ied) {
  const Value* live = ied.Find("live");
  const Object* o = live ? live->GetObject() : nullptr;
  const Value* allow = o ? o->Find("allow_commands") : nullptr;
  return allow != nullptr && allow->IsBool() && allow->AsBool();
}

RealAddress RealEndpoint(const Object& ied) {
  Value live = pv::Field(ied, "live");
  // The defaults replace only a falsy live section as a whole. One that is present but lacks a
  // port does not get 102 from here.
  if (!pv::Truthy(live)) live = Value(DefaultLive());
  Value scl_address = pv::Field(ied, "scl_address");
  // A truthy address value that is no object (which the import never writes) reads as having
  // no keys.
  const Object* live_o = live.GetObject();
  const Object* scl_o = pv::Truthy(scl_address) ? scl_address.GetObject() : nullptr;
  Value live_ip = live_o ? pv::Field(*live_o, "ip") : Value();
  Value scl_ip = scl_o ? pv::FieldOr(*scl_o, "ip", "") : Value("");
  Value port = live_o ? pv::Field(*live_o, "port") : Value();
  if (pv::Truthy(live_ip)) return {live_ip, port, "override"};
  return {scl_ip, port, pv::Truthy(scl_ip) ? "scd" : "missing"};
}

}  // namespace project::netset
