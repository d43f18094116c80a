#include <algorithm>
#include <array>
#include <cmath>
#include <set>

#include "acquisition/modes/modes.h"
#include "acquisition/pyv/pyv.h"
#include "pycompat/unicode.h"
#include "pycompat/utf8.h"

namespace acquisition::modes {

namespace {

constexpr std::array<std::string_view, 5> kModeNames = {"on", "on-blocked", "test", "test/blocked",
                                                        "off"};

// Whether rest is exactly tail, or tail and one line feed.
bool IsTail(std::string_view rest, std::string_view tail) {
  return rest == tail ||
         (rest.size() == tail.size() + 1 && rest.starts_with(tail) && rest.back() == '\n');
}

}  // namespace

std::optional<std::string_view> ModeName(const Value& v) {
  auto i = pyv::Int64(v);
  if (!i || *i < 1 || *i > 5) return std::nullopt;
  return kModeNames[*i - 1];
}

std::optional<int> ModeKey(const Value& v) {
  if (const bool* b = v.GetBool()) return *b ? std::optional<int>(1) : std::nullopt;
  if (const double* f = v.GetFloat()) {
    if (*f >= 1.0 && *f <= 5.0 && std::floor(*f) == *f) return static_cast<int>(*f);
    return std::nullopt;
  }
  if (auto i = pyv::Int64(v); i && *i >= 1 && *i <= 5) return static_cast<int>(*i);
  return std::nullopt;
}

ListPtr ModeSignals(const Value& signals) {
  auto out = pyjson::NewList();
  if (!signals.IsList()) return out;
  // An imported IED's table is read in place through a holder of the two members read.
  const ObjectPtr holder = pyjson::NewObjectSize(1);
  holder->Set("signals", signals);
  const ListPtr list = pyv::SignalObjects(holder, {"ref", "fc"});
  for (const Value& s : *list) {
    const Object* signal = s.GetObject();
    if (signal == nullptr) continue;
    const std::string& ref = pyv::GetStr(signal, "ref");
    if (ref.ends_with(".Mod.stVal") || ref.ends_with(".Beh.stVal") || ref.ends_with(".Sim.stVal")) {
      out->push_back(pyv::O({"ref", pyv::GetOr(signal, "ref"), "fc", pyv::GetOr(signal, "fc")}));
    }
  }
  return out;
}

int DeriveBeh(const Value& device_mode, const Value& own_mode) {
  auto either = [&](int a, int b = 0) {
    for (const Value* v : {&device_mode, &own_mode}) {
      if (pyv::Equal(*v, a) || (b != 0 && pyv::Equal(*v, b))) return true;
    }
    return false;
  };
  if (either(5)) return 5;
  const bool test = either(3, 4);
  const bool blocked = either(2, 4);
  return test && blocked ? 4 : test ? 3 : blocked ? 2 : 1;
}

std::optional<std::pair<std::string_view, std::string_view>> SplitDomain(std::string_view ref) {
  const size_t slash = ref.find('/');
  if (slash == std::string_view::npos || slash == 0) return std::nullopt;
  return std::pair(ref.substr(0, slash), ref.substr(slash + 1));
}

std::optional<std::pair<std::string_view, std::string_view>> BehaviourRef(std::string_view ref) {
  auto split = SplitDomain(ref);
  if (!split) return std::nullopt;
  const std::string_view rest = split->second;
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  if (!IsTail(rest.substr(dot + 1), "Beh.stVal")) return std::nullopt;
  return std::pair(split->first, rest.substr(0, dot));
}

bool IsSimulationRef(std::string_view ref) {
  auto split = SplitDomain(ref);
  if (!split || !split->second.starts_with("LPHD")) return false;
  std::string_view rest = split->second.substr(4);
  while (!rest.empty()) {
    const auto rune = pycompat::DecodeRune(rest);
    if (pycompat::DecimalValue(rune.cp) < 0) break;
    rest.remove_prefix(rune.size);
  }
  return IsTail(rest, ".Sim.stVal");
}

Points ModePoints(const Object* ied) {
  std::set<std::string> refs;
  const ListPtr signals = pyv::SignalObjects(ied, {"ref"});
  for (const Value& s : *signals) {
    if (const Object* signal = s.GetObject()) refs.insert(pyv::GetStr(signal, "ref"));
  }
  Points points;
  for (const std::string& ref : refs) {
    auto beh = BehaviourRef(ref);
    if (!beh) continue;
    const std::string domain(beh->first);
    auto device = std::find_if(points.devices.begin(), points.devices.end(),
                               [&](const Device& d) { return d.domain == domain; });
    if (device == points.devices.end()) {
      points.devices.push_back({domain, "", {}});
      device = points.devices.end() - 1;
    }
    device->beh.push_back({ref, domain + "/" + std::string(beh->second) + ".Mod.stVal"});
  }
  for (Device& d : points.devices) {
    const std::string mod = d.domain + "/LLN0.Mod.stVal";
    if (refs.count(mod)) d.mod = mod;
  }
  for (const std::string& ref : refs) {
    if (IsSimulationRef(ref)) points.simulation.push_back(ref);
  }
  return points;
}

}  // namespace acquisition::modes
