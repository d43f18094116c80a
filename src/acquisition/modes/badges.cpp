/*
 * Reduces the operating modes of IEDs to display summaries, and from these to at most one badge
 * per diagram node. ModeBadges drives this: it first fills a summary per IED, taken from the
 * configured test mode when the IED is simulated and from the values of the last read when it is
 * real, and only then walks the diagram, because each node's badge is looked up in the finished
 * summaries. SimulationSources stands apart and turns GOOSE and Sampled Values snapshots into
 * texts. Nothing is kept between calls.
 */
#include <array>

#include "acquisition/modes/modes.h"
#include "acquisition/pyv/pyv.h"

namespace acquisition::modes {

namespace {

// Stands in a summary for a device without a usable mode. ModeBadges compares against the same
// constant to leave such a device without a badge of its own, and it is not handed to Worsen, so
// it does not count as a worst mode.
constexpr std::string_view kNotAvailable = "not available";

// The position of a mode name in the table (on first, off last).
int Rank(std::string_view name) {
  // Same order as the mode values 1 to 5, so a rank is the value less one: "test" is 3 and ranks
  // 2.
  constexpr std::array<std::string_view, 5> kOrder = {"on", "on-blocked", "test", "test/blocked",
                                                      "off"};
  for (size_t i = 0; i < kOrder.size(); ++i) {
    if (kOrder[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Keeps the later-ranked of the current worst and a device's name (a tie keeps the current).
void Worsen(Value& worst, std::string_view name) {
  // A worst that is still null gives no text, so the first name is taken whatever its rank. From
  // there "on", "off", "test" goes on, off, off.
  const std::string* current = worst.GetString();
  if (current == nullptr || Rank(name) > Rank(*current)) worst = Value(name);
}

using pyv::TextOf;

}  // namespace

ObjectPtr SimulatedSummary(const Object* ied) {
  const ObjectPtr test_mode = pyv::GetObj(ied, "test_mode");
  const ObjectPtr devices = pyv::GetObj(test_mode, "devices");
  auto names = pyjson::NewObject();
  Value worst;
  for (const Device& d : ModePoints(ied).devices) {
    // Only a device without an entry defaults to 1 (on). An entry that is present but unusable,
    // such as 7, is kept and ends as not available.
    const Value requested = devices ? pyv::GetOr(devices, d.domain, 1) : Value(1);
    // ModeKey is more lenient than ModeName: a configured 2.0 or true becomes the integer 2 or 1,
    // which ModeName then accepts.
    if (auto mode = ModeKey(requested)) {
      const std::string_view name = *ModeName(*mode);
      names->Set(d.domain, name);
      Worsen(worst, name);
    } else {
      names->Set(d.domain, kNotAvailable);
    }
  }
  return pyv::O({"devices", names, "simulation",
                 pyv::Truthy(pyv::GetOr(test_mode, "simulation", false)), "worst", worst});
}

ObjectPtr ModeSummary(const Object* ied, const Object* values) {
  const Points points = ModePoints(ied);
  auto names = pyjson::NewObject();
  Value worst;
  for (const Device& d : points.devices) {
    const std::string beh = d.domain + "/LLN0.Beh.stVal";
    // Presence decides, not the value: a behaviour that was read as null hides a mode of 3, and
    // the device shows as not available.
    const Value v = values && values->Has(beh)
                        ? pyv::GetOr(values, beh)
                        : pyv::GetOr(values, d.domain + "/LLN0.Mod.stVal");
    if (auto name = ModeName(v)) {
      names->Set(d.domain, *name);
      Worsen(worst, *name);
    } else {
      names->Set(d.domain, kNotAvailable);
    }
  }
  // Two flags keep three outcomes apart: null when no simulation flag was read as a boolean,
  // otherwise true if one of them is true, else false. A numeric 1 does not count.
  bool any = false, on = false;
  for (const std::string& ref : points.simulation) {
    const Value v = pyv::GetOr(values, ref);
    if (const bool* b = v.GetBool()) {
      any = true;
      on = on || *b;
    }
  }
  return pyv::O({"devices", names, "simulation", any ? Value(on) : Value(), "worst", worst});
}

std::optional<Bound> BoundIED(const Object* data) {
  const ObjectPtr mapping = pyv::GetObj(data, "state_mapping");
  const Value source = pyv::GetOr(mapping, "source");
  // An empty source falls back to the open binding. A non-empty source that later proves unusable
  // does not, since only one of the two becomes a candidate.
  const Value mapped = pyv::Truthy(source) ? source : pyv::GetOr(mapping, "open");
  for (const Value& candidate : {pyv::GetOr(data, "control_binding"), mapped}) {
    const Object* binding = candidate.GetObject();
    // Each failed check moves on to the next candidate, so a control binding with a ref like
    // "noslash" still lets the state mapping bind the node.
    if (binding == nullptr || binding->Len() == 0) continue;
    const Value ied_id = pyv::GetOr(binding, "ied_id");
    if (!pyv::Truthy(ied_id)) continue;
    const Value ref = pyv::GetOr(binding, "ref", "");
    const std::string* text = ref.GetString();
    if (text == nullptr) continue;
    const size_t slash = text->find('/');
    if (slash == std::string::npos) continue;
    return Bound{ied_id, text->substr(0, slash)};
  }
  return std::nullopt;
}

ObjectPtr ModeBadges(const List& ieds, const Sessions& sessions, const Object* diagram,
                     bool running) {
  auto summaries = pyjson::NewObject();
  for (const Value& v : ieds) {
    const Object* ied = v.GetObject();
    if (ied == nullptr) continue;
    const std::string& id = pyv::GetStr(ied, "id");
    const Value role = pyv::GetOr(ied, "role");
    if (pyv::Equal(role, Value("simulated"))) {
      summaries->Set(id, SimulatedSummary(ied));
    } else if (pyv::Equal(role, Value("real")) && running) {
      auto session = sessions.find(id);
      // Leaving the IED out, instead of adding an empty summary, means that nodes bound to it get
      // no badge.
      if (session == sessions.end() || !session->second) continue;
      const Value health = pyv::GetOr(session->second, "health");
      if (!pyv::Truthy(health)) continue;
      const ObjectPtr mode = pyv::GetObj(health.GetObject(), "mode");
      summaries->Set(id, ModeSummary(ied, pyv::GetObj(mode, "values").get()));
    }
  }
  auto equipment = pyjson::NewObject();
  for (const Value& n : pyv::GetList(diagram, "nodes")) {
    const Object* node = n.GetObject();
    if (node == nullptr) continue;
    ObjectPtr summary;
    Value badge;
    if (auto bound = BoundIED(pyv::GetObj(node, "data").get())) {
      if (const std::string* id = bound->ied_id.GetString()) {
        summary = pyv::GetObj(summaries, *id);
        badge = pyv::GetOr(pyv::GetObj(summary, "devices"), bound->domain);
      }
    }
    const std::string key = TextOf(pyv::GetOr(node, "id"));
    const std::string* text = badge.GetString();
    // A device mode other than on takes precedence over the IED's simulation flag: a device in
    // "test" shows "test" even when simulation is set. The flag shows only where the device is on
    // or not available.
    if (pyv::Truthy(badge) && !(text && (*text == "on" || *text == kNotAvailable))) {
      equipment->Set(key, badge);
    } else if (summary && pyv::Truthy(pyv::GetOr(summary, "simulation"))) {
      equipment->Set(key, "simulation");
    }
  }
  return pyv::O({"ieds", summaries, "equipment", equipment});
}

bool Contains(const Value& v, std::string_view text) {
  if (const List* list = v.GetList()) {
    for (const Value& e : *list) {
      if (pyv::Equal(e, Value(text))) return true;
    }
    return false;
  }
  if (const std::string* s = v.GetString()) return s->find(text) != std::string::npos;
  if (const Object* o = v.GetObject()) return o->Has(text);
  return false;
}

ListPtr SimulationSources(const Object* goose, const Object* sv) {
  auto out = pyjson::NewList();
  // Passes on object entries only, so the callbacks can use their pointer without a null check.
  auto each = [](const Object* snapshot, std::string_view key, auto&& f) {
    for (const Value& e : pyv::GetList(snapshot, key)) {
      if (const Object* o = e.GetObject()) f(o);
    }
  };
  each(goose, "watches", [&](const Object* w) {
    const Value state = pyv::GetOr(w, "state");
    // A watch in another state, such as "timeout", is left out even if it once received test
    // traffic.
    if (!pyv::Truthy(pyv::GetOr(w, "received_test")) ||
        !(pyv::Equal(state, Value("receiving")) || pyv::Equal(state, Value("problem")))) {
      return;
    }
    const Value name = pyv::GetOr(pyv::GetObj(w, "publisher"), "name");
    out->push_back("GOOSE " + TextOf(pyv::GetOr(w, "gocb_ref")) + " from " +
                   (pyv::Truthy(name) ? TextOf(name) : "unknown"));
  });
  each(goose, "unknown", [&](const Object* u) {
    if (pyv::Truthy(pyv::GetOr(u, "test"))) {
      out->push_back("GOOSE " + TextOf(pyv::GetOr(u, "gocb_ref")) + " (not in project)");
    }
  });
  each(sv, "watches", [&](const Object* w) {
    if (!Contains(pyv::GetOr(w, "problems", pyjson::NewList()), "simulation")) return;
    const Value sv_id = pyv::GetOr(w, "sv_id");
    // An empty sv_id counts as missing, so the key names the stream instead.
    const Value name = pyv::Truthy(sv_id) ? sv_id : pyv::GetOr(w, "key");
    out->push_back("Sampled Values " + TextOf(name) + " from " +
                   TextOf(pyv::GetOr(w, "publisher")));
  });
  each(sv, "unknown", [&](const Object* u) {
    if (!pyv::Truthy(pyv::GetOr(u, "simulate"))) return;
    const Value sv_id = pyv::GetOr(u, "sv_id");
    const Value name = pyv::Truthy(sv_id) ? sv_id : pyv::GetOr(u, "app_id");
    out->push_back("Sampled Values " + TextOf(name) + " (not in project)");
  });
  return out;
}

}  // namespace acquisition::modes
