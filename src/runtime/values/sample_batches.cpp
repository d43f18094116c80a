#include "apperr/error.h"
#include "runtime/coordinator.h"
#include "runtime/values/sample_writer.h"

namespace runtime::writer {

pyjson::ListPtr BatchOf(const pyjson::Object& pending, const std::vector<std::string>& refs) {
  auto out = pyjson::NewList();
  out->reserve(refs.size());
  for (const auto& ref : refs) {
    auto item = pyjson::NewObjectSize(2);
    const pyjson::Value* v = pending.Find(ref);
    item->Set("ref", ref).Set("value", v ? *v : pyjson::Value());
    out->push_back(std::move(item));
  }
  return out;
}

Sent SendBatches(Running& run, const pyjson::Object& pending,
                 const std::vector<std::vector<std::string>>& groups,
                 const pyjson::ObjectPtr& guard) {
  Sent out;
  out.written = pyjson::NewObject();
  if (guard) {
    if (pending.Len() > kMaxBatch) {
      throw apperr::ValueError("A pulse writes too many attributes at once for one native batch");
    }
    std::vector<std::string> refs;
    refs.reserve(pending.Len());
    for (const auto& e : pending.entries()) refs.push_back(e.key);
    out.reply = run.worker->UpdateGuarded(BatchOf(pending, refs), guard);
    if (const pyjson::Value* values = out.reply->Find("values")) {
      if (values->IsObject()) out.written = values->AsObject();
    }
    return out;
  }
  std::vector<std::string> waiting;
  auto send = [&] {
    auto reply = run.worker->UpdateBatch(BatchOf(pending, waiting));
    for (const auto& e : reply->entries()) out.written->Set(e.key, e.value);
    waiting.clear();
  };
  try {
    for (const auto& group : groups) {
      if (!waiting.empty() && waiting.size() + group.size() > kMaxBatch) send();
      waiting.insert(waiting.end(), group.begin(), group.end());
    }
    if (!waiting.empty()) send();
  } catch (...) {
    out.failure = std::current_exception();
  }
  return out;
}

}  // namespace runtime::writer
