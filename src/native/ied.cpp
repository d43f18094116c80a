#include "native/ied.h"

#include "platform/paths.h"

namespace native {
namespace {

// The payload with further keys set on a copy, so the caller's object stays as it was.
pyjson::ObjectPtr With(std::initializer_list<std::pair<std::string_view, pyjson::Value>> keys) {
  auto payload = pyjson::NewObjectSize(keys.size());
  for (const auto& [key, value] : keys) payload->Set(key, value);
  return payload;
}

}  // namespace

std::string IedProgram() { return platform::ProgramFile("tavrin_ied"); }
std::string ControlProgram() { return platform::ProgramFile("tavrin_control"); }

bool HasCapabilities(const pyjson::Object& reply, const std::vector<std::string_view>& names) {
  const pyjson::Value* caps = reply.Find("capabilities");
  const pyjson::List* list = caps ? caps->GetList() : nullptr;
  for (std::string_view name : names) {
    bool found = false;
    if (list) {
      for (const auto& entry : *list) {
        const std::string* text = entry.GetString();
        if (text && *text == name) {
          found = true;
          break;
        }
      }
    }
    if (!found) return false;
  }
  return true;
}

pyjson::ListPtr UpdateList(const std::vector<pyjson::Object::Entry>& entries, size_t begin,
                           size_t end) {
  auto out = pyjson::NewList();
  out->reserve(end - begin);
  for (size_t i = begin; i < end; i++) {
    auto item = pyjson::NewObjectSize(2);
    item->Set("ref", entries[i].key).Set("value", entries[i].value);
    out->push_back(std::move(item));
  }
  return out;
}

pyjson::ObjectPtr WorkerHandle::ObjectResult(std::string_view op, Duration timeout,
                                             const pyjson::ObjectPtr& payload) {
  std::optional<pyjson::Value> result = worker_->Request(op, timeout, payload);
  if (result && result->IsObject()) return result->AsObject();
  return pyjson::NewObject();
}

pyjson::ObjectPtr Ied::StartModel(const pyjson::ObjectPtr& payload) {
  pyjson::ObjectPtr result = ObjectResult("start", kIedTimeout, payload);
  if (!HasCapabilities(*result,
                       {kRequiredIedCapabilities.begin(), kRequiredIedCapabilities.end()})) {
    throw apperr::ValueError(
        "Native engine is outdated. Use the rebuilt portable application or rebuild the native "
        "worker before Run");
  }
  compact_batches_ = HasCapabilities(*result, {kCompactBatchCapability});
  return result;
}

std::optional<pyjson::Value> Ied::Update(const std::string& ref, const pyjson::Value& value) {
  return worker_->Request("update", kIedTimeout, With({{"ref", ref}, {"value", value}}));
}

pyjson::ObjectPtr Ied::UpdateBatch(const pyjson::ListPtr& updates) {
  return ObjectResult("update_batch", kIedTimeout, With({{"updates", updates}}));
}

pyjson::ObjectPtr Ied::UpdateBatch(const std::vector<pyjson::Object::Entry>& entries, size_t begin,
                                   size_t end) {
  if (!compact_batches_) return UpdateBatch(UpdateList(entries, begin, end));
  auto refs = pyjson::NewList();
  auto values = pyjson::NewList();
  refs->reserve(end - begin);
  values->reserve(end - begin);
  for (size_t i = begin; i < end; i++) {
    // The references are shared with the caller's entries, not copied, while the frame is made.
    refs->push_back(pyjson::Value::Shared(
        std::shared_ptr<const std::string>(std::shared_ptr<void>(), &entries[i].key)));
    values->push_back(entries[i].value);
  }
  std::optional<pyjson::Value> result =
      worker_->Request("update_batch", kIedTimeout, With({{"refs", refs}, {"values", values}}));
  // The values come back in the order sent; a reply of another shape wrote nothing we know of.
  const pyjson::List* read = result ? result->GetList() : nullptr;
  if (read == nullptr || read->size() != end - begin) return pyjson::NewObject();
  std::vector<pyjson::Object::Entry> out;
  out.reserve(read->size());
  for (size_t i = begin; i < end; i++) out.push_back({entries[i].key, (*read)[i - begin]});
  return pyjson::Object::FromEntries(std::move(out));
}

pyjson::ObjectPtr Ied::UpdateGuarded(const pyjson::ListPtr& updates,
                                     const pyjson::ObjectPtr& guard) {
  return ObjectResult("update_guarded", kIedTimeout,
                      With({{"updates", updates}, {"guard", guard}}));
}

std::optional<pyjson::Value> Ied::Read(const std::string& ref) {
  return worker_->Request("read", kIedTimeout, With({{"ref", ref}}));
}

Call Ied::SendRead(const std::string& ref) {
  return worker_->Send("read", kIedTimeout, With({{"ref", ref}}));
}

pyjson::ObjectPtr Ied::ReadVersioned(const std::string& ref) {
  return ObjectResult("read_versioned", kIedTimeout, With({{"ref", ref}}));
}

pyjson::ObjectPtr Control::Hello() { return ObjectResult("hello", kIedTimeout, nullptr); }

pyjson::ObjectPtr Control::Operate(const pyjson::ObjectPtr& payload) {
  return ObjectResult("operate", kControlTimeout, payload);
}

pyjson::ObjectPtr Control::CanvasOperate(const std::string& ip, int port, const std::string& ref,
                                         bool value, Duration keep, Duration timeout) {
  const int64_t keep_ms = std::chrono::duration_cast<std::chrono::milliseconds>(keep).count();
  return ObjectResult(
      "canvas_operate", timeout,
      With({{"ip", ip}, {"port", port}, {"ref", ref}, {"value", value}, {"keep_ms", keep_ms}}));
}

pyjson::ObjectPtr Control::Typed(std::string_view op, const pyjson::ObjectPtr& payload) {
  return ObjectResult(op, kControlTimeout, payload);
}

std::unique_ptr<Ied> StartIed(const std::string& executable, EventFunc on_event, LogFunc log) {
  return std::make_unique<Ied>(Worker::Start(executable, std::move(on_event), std::move(log)));
}

std::unique_ptr<Control> StartControl(const std::string& executable) {
  return std::make_unique<Control>(Worker::Start(executable));
}

}  // namespace native
