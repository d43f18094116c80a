// The store's undo rules: the project id and network settings are never recorded, and an IED's
// lab address and the gateway's auto-start flag are maintained automatically, so they neither
// count as changes nor are rolled back by an undo or redo.
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "project/history/history.h"
#include "project/service/cow.h"

namespace project::service {

namespace {

using history::Slot;
using pyjson::Object;
using pyjson::Value;

history::SkipFunc AutomaticField(std::string_view key) {
  if (key == "ieds") return [](std::string_view k) { return k == "lab_ip"; };
  if (key == "gateway") return [](std::string_view k) { return k == "auto_start"; };
  return nullptr;
}

Value KeepField(const Value& restored, const Value* current, std::string_view key) {
  const Object* r = restored.GetObject();
  if (r == nullptr) return restored;
  const Object* c = current != nullptr ? current->GetObject() : nullptr;
  const Value* now = c != nullptr ? c->Find(key) : nullptr;
  const Value* had = r->Find(key);
  if ((had != nullptr && now != nullptr && history::Identical(*had, *now)) ||
      (had == nullptr && now == nullptr)) {
    return restored;
  }
  pyjson::ObjectPtr copy = Shallow(*r);
  if (now == nullptr) {
    copy->Delete(key);
  } else {
    copy->Set(key, *now);
  }
  return copy;
}

Value KeepLabAddresses(const Value& restored, const Slot& current) {
  if (!restored.IsList()) return restored;
  std::unordered_map<std::string, const Value*> by_id;
  if (current && current->IsList()) {
    for (const Value& e : *current->GetList()) {
      const Object* o = e.GetObject();
      const Value* id = o != nullptr ? o->Find("id") : nullptr;
      // Ids are compared by type and value; the compact text of a scalar tells both apart.
      if (id != nullptr) by_id[pyjson::Compact(*id)] = &e;
    }
  }
  auto out = pyjson::NewList();
  for (const Value& e : *restored.GetList()) {
    const Object* o = e.GetObject();
    const Value* id = o != nullptr ? o->Find("id") : nullptr;
    auto it = id != nullptr ? by_id.find(pyjson::Compact(*id)) : by_id.end();
    out->push_back(it != by_id.end() ? KeepField(e, it->second, "lab_ip") : e);
  }
  return out;
}

class UndoRules final : public history::Rules {
 public:
  Slot Keep(std::string_view key, const Slot& restored, const Slot& current) const override {
    if (!restored) return restored;
    if (key == "ieds") return KeepLabAddresses(*restored, current);
    if (key == "gateway") return KeepField(*restored, current ? &*current : nullptr, "auto_start");
    return restored;
  }
  bool Same(std::string_view key, const Slot& a, const Slot& b) const override {
    if (!a || !b) return !a && !b;
    return history::Equal(*a, *b, 3, AutomaticField(key));
  }
  bool Skip(std::string_view key) const override { return key == "id" || key == "network"; }
};

}  // namespace

std::unique_ptr<history::Rules> NewUndoRules() { return std::make_unique<UndoRules>(); }

}  // namespace project::service
