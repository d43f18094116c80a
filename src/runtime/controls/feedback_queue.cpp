/*
 * Carries control events from the threads that raise them to one consumer thread, stamping each
 * with the generation current on arrival. An index from IED id and control ref to diagram nodes
 * tells the process function what to move. Index and generation change together under mu_, so an
 * item queued before a Reset is recognised as stale and never matched against the new diagram.
 */
#include "runtime/controls/feedback.h"
#include "runtime/pyval/pyval.h"
#include "runtime/values/ied_model.h"

namespace runtime {

FeedbackQueue::FeedbackQueue(ProcessFunc process, EmitFunc emit, size_t capacity)
    : process_(std::move(process)), emit_(std::move(emit)), queue_(capacity) {
  // Started in the body, once the queue and the callbacks it uses have been built.
  consumer_ = std::thread([this] { Run(); });
}

FeedbackQueue::~FeedbackQueue() { Close(); }

// The index is built before the lock is taken, so Enqueue and Nodes wait only for the swap.
void FeedbackQueue::Reset(const pyjson::Object& diagram) {
  std::map<std::pair<std::string, std::string>, std::vector<pyjson::ObjectPtr>> index;
  for (const auto& entry : pyval::ListOf(&diagram, "nodes")) {
    const pyjson::ObjectPtr node = entry.IsObject() ? entry.AsObject() : nullptr;
    if (!node) continue;
    pyjson::ObjectPtr data = pyval::Map(node, "data");
    if (!data) continue;
    // A node with separate off and on controls is listed under each, so either one finds it.
    for (std::string_view key : {"control_binding", "off_control", "on_control"}) {
      pyjson::ObjectPtr binding = pyval::Map(data, key);
      if (!binding || binding->Len() == 0) continue;
      index[{pyval::Str(binding, "ied_id"), pyval::Str(binding, "ref")}].push_back(node);
    }
  }
  std::lock_guard lock(mu_);
  ++generation_;
  by_control_.swap(index);
}

void FeedbackQueue::Clear() {
  std::lock_guard lock(mu_);
  ++generation_;
  by_control_.clear();
}

void FeedbackQueue::Enqueue(const std::string& ied_id, const pyjson::ObjectPtr& event) {
  const pyjson::Value* ctl = event ? event->Find("ctl_value") : nullptr;
  const pyjson::Value ref = event && event->Find("ref") ? *event->Find("ref") : pyjson::Value();
  auto failed = [&](const char* message) {
    auto payload = pyjson::NewObject();
    payload->Set("ied_id", ied_id).Set("control_ref", ref).Set("message", message);
    emit_("equipment_feedback_failed", payload);
  };
  if (!ctl || ctl->IsNull()) {
    failed("Native control event has no Boolean ctlVal");
    return;
  }
  Item item;
  {
    std::lock_guard lock(mu_);
    item.generation = generation_;
  }
  item.ied_id = ied_id;
  item.event = pyval::Copy(event).AsObject();
  item.typed = !ctl->IsBool();
  if (!queue_.TryPush(std::move(item))) {
    // A push refused by a closed queue stays silent, as that is ordinary shutdown; only a full
    // queue is reported.
    if (!queue_.Closed())
      failed("Equipment feedback queue is full; this control's feedback was dropped");
  }
}

std::optional<std::vector<pyjson::ObjectPtr>> FeedbackQueue::Nodes(const Item& item) {
  std::lock_guard lock(mu_);
  if (item.generation != generation_) return std::nullopt;
  auto it = by_control_.find({item.ied_id, pyval::Str(item.event, "ref")});
  // An unbound control of the current generation gives an empty list, which the caller must tell
  // apart from nullopt.
  if (it == by_control_.end()) return std::vector<pyjson::ObjectPtr>{};
  return it->second;
}

bool FeedbackQueue::Current(int64_t generation) {
  std::lock_guard lock(mu_);
  return generation == generation_;
}

void FeedbackQueue::Run() {
  while (auto item = queue_.Pop()) {
    try {
      process_(*item);
    } catch (...) {
      // One item's fault never ends the consumer; its node failures were reported as events.
    }
  }
}

// Clear comes first so that items still queued turn stale, and the queue must close before the
// join so that Pop can end the loop. The join waits for the item in hand, so the caller must not
// hold a lock that the process function needs.
void FeedbackQueue::Close() {
  std::call_once(closed_, [this] {
    Clear();
    queue_.Close();
    if (consumer_.joinable()) consumer_.join();
  });
}

}  // namespace runtime
