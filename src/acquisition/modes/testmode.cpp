#include "acquisition/modes/modes.h"
#include "acquisition/pyv/pyv.h"

namespace acquisition::modes {

namespace {

constexpr size_t kMaxDevices = 100;
constexpr const char* kModeText = "Each logical device mode must be 1 (on) to 5 (off)";

}  // namespace

ObjectPtr ValidateTestMode(const Value& request) {
  const Value req = pyv::Truthy(request) ? request : Value(pyjson::NewObject());
  const Object* r = req.GetObject();
  if (r == nullptr) {
    throw TestModeError(std::string("'") + pyjson::TypeName(req) +
                        "' object has no attribute 'get'");
  }
  Value devices = pyv::GetOr(r, "devices");
  if (!pyv::Truthy(devices)) devices = pyjson::NewObject();
  const Object* d = devices.GetObject();
  if (d == nullptr || d->Len() > kMaxDevices) {
    throw TestModeError("Test mode needs one mode per logical device");
  }
  auto kept = pyjson::NewObject();
  for (const auto& e : d->entries()) {
    if (e.value.IsBool()) throw TestModeError(kModeText);
    if (e.value.IsList() || e.value.IsObject()) {
      throw TestModeError(std::string("unhashable type: '") + pyjson::TypeName(e.value) + "'");
    }
    if (!ModeKey(e.value)) throw TestModeError(kModeText);
    kept->Set(e.key, e.value);
  }
  const Value simulation = pyv::GetOr(r, "simulation", false);
  if (!simulation.IsBool()) throw TestModeError("Simulation must be on or off");
  return pyv::O({"devices", kept, "simulation", simulation});
}

std::vector<Write> ModeWrites(const Object* ied, const Object* test_mode, const Object* current) {
  const Points points = ModePoints(ied);
  std::vector<Write> writes;
  if (const ObjectPtr devices = pyv::GetObj(test_mode, "devices")) {
    for (const auto& e : devices->entries()) {
      for (const Device& d : points.devices) {
        if (d.domain != e.key) continue;
        const Value& v = e.value;
        if (!d.mod.empty()) writes.push_back({d.mod, v});
        for (const Behaviour& b : d.beh) {
          Value own = b.own_mod == d.mod ? v : pyv::GetOr(current, b.own_mod, 1);
          if (!ModeKey(own)) own = 1;
          writes.push_back({b.ref, Value(DeriveBeh(v, own))});
        }
      }
    }
  }
  for (const std::string& ref : points.simulation) {
    writes.push_back({ref, pyv::GetOr(test_mode, "simulation")});
  }
  return writes;
}

}  // namespace acquisition::modes
