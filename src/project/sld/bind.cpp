#include "project/sld/bind.h"

#include <optional>
#include <unordered_map>

namespace project::sld {

namespace {

using pyjson::Object;
using pyjson::Value;

const std::string& TextOf(const Object* o, std::string_view key) {
  static const std::string kEmpty;
  if (o == nullptr) return kEmpty;
  const Value* v = o->Find(key);
  return v != nullptr && v->IsString() ? v->AsString() : kEmpty;
}

// An imported IED's signal table is searched in place: only the element found is made.
pyjson::ObjectPtr FirstByRef(const Object& ied, std::string_view list_key, const std::string& ref) {
  const Value* list = ied.Find(list_key);
  if (list == nullptr || !list->IsList()) return nullptr;
  if (const pyjson::LazyListPtr& lazy = list->LazyListOf()) {
    if (std::shared_ptr<const pyjson::ListSource> source = lazy->Pending()) {
      const std::optional<size_t> at = source->FindText("ref", ref);
      return at ? source->Item(*at).AsObject() : nullptr;
    }
  }
  for (const Value& item : *list->AsList()) {
    const Object* o = item.GetObject();
    if (o == nullptr) continue;
    const Value* r = o->Find("ref");
    if (r != nullptr && r->IsString() && r->AsString() == ref) return item.AsObject();
  }
  return nullptr;
}

Value IEDID(const Object& ied) {
  const Value* id = ied.Find("id");
  return id != nullptr ? *id : Value();
}

Value State(const Object& ied, const std::string& ref) {
  const std::string st = ref + ".stVal";
  const pyjson::ObjectPtr signal = FirstByRef(ied, "signals", st);
  if (signal == nullptr || TextOf(signal.get(), "kind") != "Dbpos") return Value();
  const Value* writable = signal->Find("writable");
  if (writable == nullptr || !pyjson::Truthy(*writable)) return Value();
  const Value* fc = signal->Find("fc");
  if (fc != nullptr && fc->IsString() && fc->AsString() == "CF") return Value();
  auto source = pyjson::NewObjectSize(3);
  source->Set("ied_id", IEDID(ied));
  source->Set("ref", Value(st));
  source->Set("report_ref", Value());
  auto mapping = pyjson::NewObjectSize(2);
  mapping->Set("mode", Value("direct"));
  mapping->Set("source", Value(std::move(source)));
  return Value(std::move(mapping));
}

Value Control(const Object& ied, const std::string& ref) {
  const pyjson::ObjectPtr control = FirstByRef(ied, "controls", ref);
  if (control == nullptr || TextOf(control.get(), "cdc") != "DPC") return Value();
  auto binding = pyjson::NewObjectSize(2);
  binding->Set("ied_id", IEDID(ied));
  binding->Set("ref", Value(ref));
  return Value(std::move(binding));
}

}  // namespace

Binding Bind(std::string_view kind, const std::vector<scl::LNode>& lnodes, const pyjson::List& ieds,
             const std::map<scl::DomainKey, std::string>& domains,
             const std::map<std::string, std::string>& unloadable) {
  Binding out;
  std::string_view ln_class;
  if (kind == "CB") {
    ln_class = "XCBR";
  } else if (kind == "DS" || kind == "ES") {
    ln_class = "XSWI";
  } else {
    return out;
  }
  const scl::LNode* primary = nullptr;
  const scl::LNode* command = nullptr;
  for (const scl::LNode& n : lnodes) {
    if (n.ied_name.empty() || n.ied_name == "None") continue;
    if (primary == nullptr && n.ln_class == ln_class) primary = &n;
    if (command == nullptr && n.ln_class == "CSWI") command = &n;
  }
  if (primary == nullptr && command == nullptr) {
    out.notes.push_back("No IED is linked to this equipment in the SCD");
    return out;
  }
  std::unordered_map<std::string, const Object*> by_name;
  for (const Value& v : ieds) {
    const Object* o = v.GetObject();
    by_name[TextOf(o, "name")] = o;
  }
  auto loaded = [&](const scl::LNode* n) -> const Object* {
    auto it = by_name.find(n->ied_name);
    return it == by_name.end() || it->second == nullptr ? nullptr : it->second;
  };
  auto loaded_name = [&](const scl::LNode* n) { return by_name.count(n->ied_name) > 0; };
  for (const scl::LNode* n : {primary, command}) {
    if (n == nullptr || loaded_name(n)) continue;
    auto reason = unloadable.find(n->ied_name);
    if (reason != unloadable.end() && !reason->second.empty()) {
      out.notes.push_back("IED " + n->ied_name +
                          " is in the SCD but cannot be loaded: " + reason->second);
    } else {
      out.notes.push_back("IED " + n->ied_name + " is in the SCD but not loaded in this project");
    }
  }
  auto reference = [&](const scl::LNode* n) -> std::optional<std::string> {
    auto it = domains.find({n->ied_name, n->ld_inst});
    if (it == domains.end()) return std::nullopt;
    return it->second + "/" + n->prefix + n->ln_class + n->ln_inst + ".Pos";
  };
  static const Object kNoIED;
  if (primary != nullptr && loaded_name(primary)) {
    const Object* ied = loaded(primary);
    auto ref = reference(primary);
    if (ref) out.state_mapping = State(ied != nullptr ? *ied : kNoIED, *ref);
    if (out.state_mapping.IsNull()) {
      out.notes.push_back("No position signal found at " + (ref ? *ref : primary->ln_class));
    }
  }
  for (const scl::LNode* n : {command, primary}) {
    if (n == nullptr || !loaded_name(n)) continue;
    auto ref = reference(n);
    if (!ref) continue;
    const Object* ied = loaded(n);
    out.control_binding = Control(ied != nullptr ? *ied : kNoIED, *ref);
    if (!out.control_binding.IsNull()) break;
  }
  if (out.control_binding.IsNull()) {
    if (out.notes.empty()) {
      out.notes.push_back(
          "No controllable switch command is linked; choose the control in Properties");
    } else {
      out.notes.push_back("No control bound; choose the control in Properties");
    }
  }
  return out;
}

}  // namespace project::sld
