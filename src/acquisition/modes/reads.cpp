#include <algorithm>

#include "acquisition/modes/modes.h"
#include "acquisition/pyv/pyv.h"

namespace acquisition::modes {

namespace {

ObjectPtr Item(std::string ref, std::string_view fc) { return pyv::O({"ref", ref, "fc", fc}); }

}  // namespace

std::vector<std::string> ModeRefs(const Object* ied) {
  // Sorted views of the IED's own texts: a station's health asks this of every IED.
  std::vector<std::string_view> status;
  for (const Value& s : pyv::GetList(ied, "signals")) {
    const Object* signal = s.GetObject();
    if (signal == nullptr) continue;
    const Value* fc = signal->Find("fc");
    const std::string* fc_text = fc ? fc->GetString() : nullptr;
    if (fc_text == nullptr || *fc_text != "ST") continue;
    status.push_back(pyv::GetStr(signal, "ref"));
  }
  std::sort(status.begin(), status.end());
  status.erase(std::unique(status.begin(), status.end()), status.end());
  std::vector<std::string_view> domains;
  domains.reserve(status.size());
  for (std::string_view ref : status) domains.push_back(ref.substr(0, ref.find('/')));
  std::sort(domains.begin(), domains.end());
  domains.erase(std::unique(domains.begin(), domains.end()), domains.end());
  std::vector<std::string> refs;
  for (std::string_view domain : domains) {
    for (std::string_view tail : {"/LLN0.Mod.stVal", "/LLN0.Beh.stVal"}) {
      std::string ref;
      ref.reserve(domain.size() + tail.size());
      ref.append(domain).append(tail);
      if (std::binary_search(status.begin(), status.end(), std::string_view(ref))) {
        refs.push_back(std::move(ref));
      }
    }
  }
  for (std::string_view ref : status) {
    if (IsSimulationRef(ref)) refs.emplace_back(ref);
  }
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
