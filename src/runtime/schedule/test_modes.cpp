/*
 * Works out which mode, behaviour and simulation values have to be written to a simulated IED,
 * without writing them itself. ModePoints finds the relevant signals once per model and caches
 * them; ModeWrites turns a stored test mode into items, and BehaviourWrites derives behaviours
 * from the modes in force. WithBehaviour extends a batch of writes that contains modes with the
 * behaviours that follow. BehaviourOf holds the rule that combines a device's mode with a node's.
 */
#include "runtime/schedule/test_modes.h"

#include <re2/re2.h>

#include <algorithm>
#include <string_view>

#include "runtime/pyval/pyval.h"
#include "runtime/values/fixed_tables.h"

namespace runtime {

using pyjson::Value;

namespace {

constexpr std::string_view kBeh = ".Beh.stVal";
constexpr std::string_view kSim = ".Sim.stVal";
constexpr std::string_view kMod = ".Mod.stVal";

bool EndsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// The mode of a value: an integer from 1 to 5, else nullopt.
std::optional<int64_t> ModeValue(const std::optional<Value>& v) {
  if (!v) return std::nullopt;
  const int64_t* i = v->GetInt();
  if (!i || *i < 1 || *i > 5) return std::nullopt;
  return *i;
}

void FindModePoints(const IedModel& model, ModeCache& cache) {
  static const RE2 behaviour(kBehaviourPattern);
  static const RE2 simulation(kSimFlagPattern);
  std::vector<std::string_view> refs;
  for (const auto& s : model.signals()) {
    // The suffix test spares the other signals the regular expressions.
    if (EndsWith(s.ref, kBeh) || EndsWith(s.ref, kSim)) refs.push_back(s.ref);
  }
  // Sorting fixes the order of the resulting writes whatever the order in the model, and puts
  // duplicates side by side for unique.
  std::sort(refs.begin(), refs.end());
  refs.erase(std::unique(refs.begin(), refs.end()), refs.end());
  for (std::string_view ref : refs) {
    std::string device, node;
    if (RE2::FullMatch(ref, behaviour, &device, &node)) {
      // Each behaviour is paired with the mode of its own node: device D and node GGIO1 give
      // D/GGIO1.Mod.stVal, whether or not the model has that signal.
      cache.devices[device].beh.emplace_back(std::string(ref), device + "/" + node + ".Mod.stVal");
    } else if (RE2::FullMatch(ref, simulation, &device)) {
      cache.simulation.emplace_back(ref);
    }
  }
  for (auto& [name, device] : cache.devices) {
    const std::string mod = name + "/LLN0.Mod.stVal";
    // mod stays empty when the model has no such signal, and the functions below test for that.
    if (model.Position(mod) >= 0) device.mod = mod;
  }
}

}  // namespace

const ModeCache& ModePoints(const IedModel& model) {
  ModeCache& cache = model.modes();
  // Threads sharing a model wait for one search; afterwards the cache is only read.
  std::call_once(cache.once, [&] { FindModePoints(model, cache); });
  return cache;
}

// 5 on either side wins. Otherwise test and blocked add up: d = 2 with n = 3 gives 4, and d = 1
// with n = 3 gives 3.
int64_t BehaviourOf(int64_t d, int64_t n) {
  if (d == 5 || n == 5) return 5;
  const bool test = d == 3 || d == 4 || n == 3 || n == 4;
  const bool blocked = d == 2 || d == 4 || n == 2 || n == 4;
  if (test && blocked) return 4;
  if (test) return 3;
  if (blocked) return 2;
  return 1;
}

std::vector<SampleItem> ModeWrites(const IedModel& model, const pyjson::Object& test_mode,
                                   const ModeLookup& lookup) {
  const ModeCache& points = ModePoints(model);
  std::vector<SampleItem> out;
  if (auto devices = pyval::Map(&test_mode, "devices")) {
    for (const auto& [name, stored] : devices->entries()) {
      auto it = points.devices.find(name);
      // Devices the model lacks, and below them stored values that are not a mode from 1 to 5, are
      // skipped without an error.
      if (it == points.devices.end()) continue;
      const auto d = ModeValue(stored);
      if (!d) continue;
      const ModeDevice& device = it->second;
      if (!device.mod.empty()) out.push_back({device.mod, Value(*d), Value()});
      for (const auto& [beh, mod] : device.beh) {
        int64_t n = *d;
        // A node governed by the device's own mode signal uses *d, because that signal is only now
        // being written and lookup would give the old value. Others use their current mode, or 1
        // if none is usable: *d = 3 with a node at 2 gives 4.
        if (device.mod.empty() || mod != device.mod) n = ModeValue(lookup(mod)).value_or(1);
        out.push_back({beh, Value(BehaviourOf(*d, n)), Value()});
      }
    }
  }
  const Value simulation = test_mode.Get("simulation").value_or(Value());
  for (const auto& ref : points.simulation) out.push_back({ref, simulation, Value()});
  return out;
}

std::vector<SampleItem> BehaviourWrites(const IedModel& model, const ModeLookup& lookup,
                                        const std::unordered_map<std::string, Value>* pending,
                                        const std::unordered_set<std::string>* leave_out,
                                        bool only_changed) {
  auto mode_of = [&](const std::string& ref) -> std::optional<int64_t> {
    if (pending) {
      auto it = pending->find(ref);
      // A pending value hides the table even when it is not a valid mode.
      if (it != pending->end()) return ModeValue(it->second);
    }
    return ModeValue(lookup(ref));
  };
  std::vector<SampleItem> out;
  for (const auto& [name, device] : ModePoints(model).devices) {
    // A device without a mode signal counts as 1, so its nodes' modes decide alone. One whose
    // signal holds no valid mode is skipped.
    std::optional<int64_t> d = 1;
    if (!device.mod.empty()) d = mode_of(device.mod);
    if (!d) continue;
    for (const auto& [beh, mod] : device.beh) {
      if (leave_out && leave_out->count(beh)) continue;
      // A node without a usable mode follows its device: 3 gives 3.
      const int64_t g = BehaviourOf(*d, mode_of(mod).value_or(*d));
      if (only_changed) {
        const auto current = lookup(beh);
        // A behaviour with no current value does not count as unchanged and is written.
        if (current && pyval::Equal(*current, Value(g))) continue;
      }
      out.push_back({beh, Value(g), Value()});
    }
  }
  return out;
}

std::vector<SampleItem> WithBehaviour(const IedModel& model, const ValueTable& table,
                                      std::vector<SampleItem> items) {
  bool any = false;
  for (const auto& item : items) {
    if (EndsWith(item.ref, kMod)) {
      any = true;
      break;
    }
  }
  // Behaviours depend on modes alone, so a batch without one goes back as it came.
  if (!any) return items;
  std::unordered_map<std::string, Value> pending;
  std::unordered_set<std::string> leave_out;
  for (const auto& item : items) {
    // If a mode occurs twice in the batch, the later value counts.
    if (EndsWith(item.ref, kMod)) pending[item.ref] = item.value;
    // A behaviour the caller writes explicitly keeps the caller's value.
    if (EndsWith(item.ref, kBeh)) leave_out.insert(item.ref);
  }
  auto lookup = [&table](const std::string& ref) { return table.Get(ref); };
  // The table does not hold the batch yet, so pending supplies the new modes. Setting a device's
  // mode to 5 adds a 5 for each of its behaviours not there already, after the caller's items.
  for (auto& item : BehaviourWrites(model, lookup, &pending, &leave_out, true)) {
    items.push_back(std::move(item));
  }
  return items;
}

}  // namespace runtime
