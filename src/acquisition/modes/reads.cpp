#include <algorithm>
#include <cstdint>
#include <utility>

#include "acquisition/modes/modes.h"
#include "acquisition/pyv/pyv.h"

namespace acquisition::modes {

namespace {

ObjectPtr Item(std::string ref, std::string_view fc) { return pyv::O({"ref", ref, "fc", fc}); }

constexpr std::string_view kLln0Mod = "LLN0.Mod.stVal";
constexpr std::string_view kLln0Beh = "LLN0.Beh.stVal";

// The mode or behaviour reference "domain/LLN0.Mod.stVal" or "domain/LLN0.Beh.stVal" of a
// logical device, with the first eight bytes of its domain as a number that orders as the bytes
// do, so that most comparisons of a sort are one integer comparison.
struct DeviceRef {
  uint64_t key;
  std::string_view domain;
  std::string_view ref;
  bool behaviour;
};

// The first eight bytes of text, unsigned and big-endian, padded with zero bytes: a shorter text
// never orders after a longer one it begins, and texts that differ there order as their bytes.
uint64_t OrderKey(std::string_view text) {
  uint64_t key = 0;
  for (size_t i = 0; i < 8; ++i) {
    key = key << 8 | (i < text.size() ? static_cast<unsigned char>(text[i]) : 0u);
  }
  return key;
}

// The "fc" and "ref" members of a signal (null when absent): a signal has a few members, so one
// walk over them finds both.
std::pair<const Value*, const Value*> FcAndRef(const Object& signal) {
  if (signal.HasIndex()) return {signal.Find("fc"), signal.Find("ref")};
  const Value* fc = nullptr;
  const Value* ref = nullptr;
  for (const Object::Entry& e : signal.entries()) {
    if (e.key == "fc") {
      fc = &e.value;
    } else if (e.key == "ref") {
      ref = &e.value;
    }
  }
  return {fc, ref};
}

// Byte order of the domains (as std::string_view compares, unsigned), then mode before
// behaviour.
bool Before(const DeviceRef& a, const DeviceRef& b) {
  if (a.key != b.key) return a.key < b.key;
  if (const int c = a.domain.compare(b.domain); c != 0) return c < 0;
  return a.behaviour < b.behaviour;
}

}  // namespace

std::vector<std::string> ModeRefs(const Object* ied) {
  // A station's health asks this of every IED, so one pass over the signals keeps views of
  // the only two kinds of reference that can answer, and sorts just those.
  std::vector<DeviceRef> devices;
  std::vector<std::string_view> simulation;
  // Held for the views kept below; an imported IED's table stays compact.
  const ListPtr held = pyv::SignalObjects(ied, {"ref", "fc"});
  const List& signals = *held;
  devices.reserve(signals.size());
  for (const Value& s : signals) {
    const Object* signal = s.GetObject();
    if (signal == nullptr) continue;
    const auto [fc, ref_value] = FcAndRef(*signal);
    const std::string* fc_text = fc ? fc->GetString() : nullptr;
    if (fc_text == nullptr || *fc_text != "ST") continue;
    const std::string* ref_text = ref_value ? ref_value->GetString() : nullptr;
    const std::string_view ref = ref_text ? std::string_view(*ref_text) : std::string_view();
    // A reference without a "/" is neither; its text as a domain is only met again in a
    // reference that has one.
    const size_t slash = ref.find('/');
    if (slash == std::string_view::npos) continue;
    const std::string_view rest = ref.substr(slash + 1);
    if (rest == kLln0Mod || rest == kLln0Beh) {
      const std::string_view domain = ref.substr(0, slash);
      devices.push_back({OrderKey(domain), domain, ref, rest == kLln0Beh});
    } else if (rest.starts_with("LPHD") && IsSimulationRef(ref)) {
      simulation.push_back(ref);
    }
  }
  // Devices in byte order of their domain, each mode before its behaviour; a signal listed
  // twice reads once.
  if (!std::is_sorted(devices.begin(), devices.end(), Before)) {
    std::sort(devices.begin(), devices.end(), Before);
  }
  devices.erase(std::unique(devices.begin(), devices.end(),
                            [](const DeviceRef& a, const DeviceRef& b) {
                              return a.behaviour == b.behaviour && a.domain == b.domain;
                            }),
                devices.end());
  std::sort(simulation.begin(), simulation.end());
  simulation.erase(std::unique(simulation.begin(), simulation.end()), simulation.end());
  std::vector<std::string> refs;
  refs.reserve(devices.size() + simulation.size());
  for (const DeviceRef& d : devices) refs.emplace_back(d.ref);
  for (std::string_view ref : simulation) refs.emplace_back(ref);
  return refs;
}

ListPtr ModeItems(const Object* ied) {
  auto items = pyjson::NewList();
  for (std::string& ref : ModeRefs(ied)) items->push_back(Item(std::move(ref), "ST"));
  return items;
}

ListPtr GocbItems(const Object* ied) {
  auto items = pyjson::NewList();
  for (const Value& b : pyv::GetList(pyv::GetObj(ied, "goose"), "publishes")) {
    const Object* block = b.GetObject();
    if (block == nullptr) continue;
    std::string ref = pyv::GetStr(block, "gocb_ref");
    if (size_t at = ref.find("$GO$"); at != std::string::npos) ref.replace(at, 4, ".");
    for (const char* attr : {".GoEna", ".GoID", ".DatSet", ".ConfRev"}) {
      items->push_back(Item(ref + attr, "GO"));
    }
  }
  return items;
}

Answer ParseAnswer(const Object* reply) {
  Answer answer{pyjson::NewObject(), pyjson::NewObject()};
  const Value* values = reply ? reply->Find("values") : nullptr;
  const List* list = values ? values->GetList() : nullptr;
  if (list == nullptr) return answer;
  for (const Value& e : *list) {
    const Object* entry = e.GetObject();
    if (entry == nullptr) continue;
    const std::string& ref = pyv::GetStr(entry, "ref");
    if (const Value* value = entry->Find("value")) {
      answer.values->Set(ref, *value);
    } else if (const Value* structure = entry->Find("structure")) {
      if (const Object* leaves = structure->GetObject()) pyv::Update(*answer.values, *leaves);
    } else {
      answer.errors->Set(ref, pyv::GetOr(entry, "error"));
    }
  }
  return answer;
}

}  // namespace acquisition::modes
