#include "apperr/error.h"
#include "native/ied.h"
#include "runtime/coordinator.h"
#include "runtime/values/sample_writer.h"

namespace runtime::writer {

Sent SendBatches(Running& run, const pyjson::Object& pending, const std::vector<size_t>& groups,
                 const pyjson::ObjectPtr& guard) {
  Sent out;
  out.written = pyjson::NewObject();
  if (guard) {
    if (pending.Len() > kMaxBatch) {
      throw apperr::ValueError("A pulse writes too many attributes at once for one native batch");
    }
    out.reply =
        run.worker->UpdateGuarded(native::UpdateList(pending.entries(), 0, pending.Len()), guard);
    if (const pyjson::Value* values = out.reply->Find("values")) {
      if (values->IsObject()) out.written = values->AsObject();
    }
    return out;
  }
  // The entries [begin, end) wait for the next batch.
  size_t begin = 0;
  size_t end = 0;
  auto send = [&] {
    pyjson::ObjectPtr reply = run.worker->UpdateBatch(pending.entries(), begin, end);
    // The reply is the worker client's fresh object: the first one is taken as it is.
    if (out.written->Len() == 0) {
      out.written = std::move(reply);
    } else {
      for (const auto& e : reply->entries()) out.written->Set(e.key, e.value);
    }
    begin = end;
  };
  try {
    for (size_t size : groups) {
      if (end > begin && end - begin + size > kMaxBatch) send();
      end += size;
    }
    if (end > begin) send();
  } catch (...) {
    out.failure = std::current_exception();
  }
  return out;
}

}  // namespace runtime::writer
