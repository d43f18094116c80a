#include "runtime/values/value_table.h"

namespace runtime {
namespace {

bool SameSignal(const signal::Signal& a, const signal::Signal& b) {
  return a.ref == b.ref && a.kind == b.kind && a.fc == b.fc && a.writable == b.writable &&
         a.quality_ref == b.quality_ref && a.timestamp_ref == b.timestamp_ref && a.enums == b.enums;
}

}  // namespace

ValueTable::ValueTable(std::shared_ptr<const IedModel> model, Hub* hub)
    : model_(std::move(model)),
      origin_(model_->raw()),
      signals_(model_->signals().size()),
      hub_(hub),
      slots_(signals_) {
  const IedModel& m = *model_;
  for (size_t i = 0; i < slots_.size(); i++) {
    slots_[i] = Slot{m.SignalKey(i, "value"), m.SignalKey(i, "quality"),
                     m.SignalKey(i, "timestamp"), m.SignalKey(i, "live_state")};
  }
}

void ValueTable::Announce(std::string_view ref) const {
  if (hub_) hub_->Notify(model_->id(), ref);
}

std::optional<pyjson::Value> ValueTable::Get(std::string_view ref) const {
  const int32_t i = model_->Position(ref);
  if (i < 0) return std::nullopt;
  std::shared_lock lock(mu_);
  return slots_[i].value;
}

std::optional<ValueTable::Live> ValueTable::GetLive(std::string_view ref) const {
  const int32_t i = model_->Position(ref);
  if (i < 0) return std::nullopt;
  std::shared_lock lock(mu_);
  return Live{slots_[i].value, slots_[i].live};
}

void ValueTable::Set(std::string_view ref, pyjson::Value value) {
  const int32_t i = model_->Position(ref);
  if (i < 0) return;
  {
    std::unique_lock lock(mu_);
    slots_[i].value = std::move(value);
  }
  Announce(ref);
}

void ValueTable::SetTQ(std::string_view ref, pyjson::Value timestamp, pyjson::Value quality) {
  const int32_t i = model_->Position(ref);
  if (i < 0) return;
  {
    std::unique_lock lock(mu_);
    slots_[i].timestamp = std::move(timestamp);
    slots_[i].quality = std::move(quality);
  }
  Announce(ref);
}

void ValueTable::SetValueTime(std::string_view ref, pyjson::Value value, pyjson::Value timestamp) {
  const int32_t i = model_->Position(ref);
  if (i < 0) return;
  {
    std::unique_lock lock(mu_);
    slots_[i].value = std::move(value);
    slots_[i].timestamp = std::move(timestamp);
  }
  Announce(ref);
}

void ValueTable::SetLive(const std::vector<RefValue>& items) {
  std::vector<int32_t> positions;
  positions.reserve(items.size());
  for (const auto& item : items) positions.push_back(model_->Position(item.ref));
  {
    std::unique_lock lock(mu_);
    for (size_t k = 0; k < items.size(); k++) {
      if (positions[k] < 0) continue;
      slots_[positions[k]].value = items[k].value;
      slots_[positions[k]].live = pyjson::Value("fresh");
    }
  }
  for (size_t k = 0; k < items.size(); k++) {
    if (positions[k] >= 0) Announce(items[k].ref);
  }
}

void ValueTable::SetSample(const std::vector<pyjson::Object::Entry>& values,
                           std::vector<Stamp>& stamps) {
  std::vector<int32_t> positions;
  positions.reserve(values.size());
  for (const auto& e : values) positions.push_back(model_->Position(e.key));
  SetSample(values, positions, stamps);
}

void ValueTable::SetSample(const std::vector<pyjson::Object::Entry>& values,
                           const std::vector<int32_t>& positions, std::vector<Stamp>& stamps) {
  // A position beyond the table (a caller's slip) counts as unknown.
  auto known = [&](size_t k) {
    return positions[k] >= 0 && static_cast<size_t>(positions[k]) < slots_.size();
  };
  {
    std::unique_lock lock(mu_);
    for (size_t k = 0; k < values.size(); k++) {
      if (known(k)) slots_[positions[k]].value = values[k].value;
    }
    auto current = [&](int32_t companion) {
      return companion < 0 ? pyjson::Value(0) : slots_[companion].value;
    };
    for (Stamp& s : stamps) {
      s.timestamp = current(s.t);
      s.quality = current(s.q);
      slots_[s.signal].timestamp = s.timestamp;
      slots_[s.signal].quality = s.quality;
    }
  }
  if (!hub_) return;
  std::vector<std::string_view> refs;
  refs.reserve(values.size() + stamps.size());
  for (size_t k = 0; k < values.size(); k++) {
    if (known(k)) refs.push_back(values[k].key);
  }
  for (const Stamp& s : stamps) refs.push_back(model_->signals()[s.signal].ref);
  hub_->NotifyAll(model_->id(), refs);
}

void ValueTable::MarkStale() {
  {
    std::unique_lock lock(mu_);
    for (Slot& s : slots_) {
      const std::string* live = s.live.GetString();
      if (live && *live == "fresh") s.live = pyjson::Value("stale");
    }
  }
  Announce("");
}

pyjson::ObjectPtr ValueTable::View(std::string_view ref) const {
  const int32_t i = model_->Position(ref);
  if (i < 0) return nullptr;
  Slot slot;
  {
    std::shared_lock lock(mu_);
    slot = slots_[i];
  }
  const pyjson::ObjectPtr made = model_->SignalObject(static_cast<size_t>(i));
  const pyjson::Object& entry = *made;
  auto view = pyjson::Object::FromEntries(entry.entries());
  view->Set("value", slot.value);
  const std::pair<const char*, const pyjson::Value*> extras[] = {
      {"timestamp", &slot.timestamp}, {"quality", &slot.quality}, {"live_state", &slot.live}};
  for (const auto& [key, value] : extras) {
    if (!value->IsNull() || entry.Has(key)) view->Set(key, *value);
  }
  return view;
}

std::optional<ValueTable::Record> ValueTable::RecordOf(std::string_view ref) const {
  const int32_t i = model_->Position(ref);
  if (i < 0) return std::nullopt;
  Record r;
  {
    std::shared_lock lock(mu_);
    r.value = slots_[i].value;
    if (const std::string* live = slots_[i].live.GetString()) r.live = *live;
  }
  const signal::Signal& s = model_->signals()[i];
  r.quality_ref = s.quality_ref;
  r.timestamp_ref = s.timestamp_ref;
  return r;
}

pyjson::Value ValueTable::Started() const {
  std::shared_lock lock(mu_);
  return started_;
}

void ValueTable::SetStarted(pyjson::Value stamp) {
  std::unique_lock lock(mu_);
  started_ = std::move(stamp);
}

bool ValueTable::SameModel(const IedModel& other) const {
  if (origin_ && origin_ == other.raw()) return true;
  if (other.signals().size() != signals_) return false;
  const auto& mine = model_->signals();
  for (size_t i = 0; i < signals_; i++) {
    if (!SameSignal(mine[i], other.signals()[i])) return false;
  }
  return true;
}

std::shared_ptr<ValueTable> Tables::ForModel(std::shared_ptr<const IedModel> model) {
  std::lock_guard lock(mu_);
  auto& slot = by_id_[model->id()];
  if (!slot || !slot->SameModel(*model))
    slot = std::make_shared<ValueTable>(std::move(model), hub_);
  return slot;
}

std::shared_ptr<const IedModel> Tables::ModelOf(const pyjson::ObjectPtr& ied) {
  {
    std::lock_guard lock(mu_);
    const pyjson::Value* id = ied ? ied->Find("id") : nullptr;
    const std::string* text = id ? id->GetString() : nullptr;
    auto it = text ? by_id_.find(*text) : by_id_.end();
    if (it != by_id_.end() && it->second->model().raw() == ied) {
      return it->second->shared_model();
    }
  }
  return std::make_shared<const IedModel>(ied);
}

void Tables::Reset(const std::string& ied_id) {
  {
    std::lock_guard lock(mu_);
    by_id_.erase(ied_id);
  }
  if (hub_) hub_->Notify(ied_id, "");
}

}  // namespace runtime
