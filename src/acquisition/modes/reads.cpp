#include <set>

#include "acquisition/modes/modes.h"
#include "acquisition/pyv/pyv.h"

namespace acquisition::modes {

namespace {

ObjectPtr Item(std::string ref, std::string_view fc) { return pyv::O({"ref", ref, "fc", fc}); }

}  // namespace

ListPtr ModeItems(const Object* ied) {
  std::set<std::string> status;
  std::set<std::string> domains;
  for (const Value& s : pyv::GetList(ied, "signals")) {
    const Object* signal = s.GetObject();
    if (signal == nullptr || !pyv::Equal(pyv::GetOr(signal, "fc"), Value("ST"))) continue;
    const std::string& ref = pyv::GetStr(signal, "ref");
    status.insert(ref);
    domains.insert(ref.substr(0, ref.find('/')));
  }
  auto items = pyjson::NewList();
  for (const std::string& domain : domains) {
    for (const char* tail : {"/LLN0.Mod.stVal", "/LLN0.Beh.stVal"}) {
      std::string ref = domain + tail;
      if (status.count(ref)) items->push_back(Item(std::move(ref), "ST"));
    }
  }
  for (const std::string& ref : status) {
    if (IsSimulationRef(ref)) items->push_back(Item(ref, "ST"));
  }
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
