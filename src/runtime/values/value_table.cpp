#include "runtime/values/value_table.h"

#include <algorithm>

namespace runtime {
namespace {

bool SameSignal(const signal::Signal& a, const signal::Signal& b) {
  return a.ref == b.ref && a.kind == b.kind && a.fc == b.fc && a.writable == b.writable &&
         a.quality_ref == b.quality_ref && a.timestamp_ref == b.timestamp_ref &&
         std::ranges::equal(a.enums, b.enums);
}

}  // namespace

ValueTable::ValueTable(std::shared_ptr<const IedModel> model, Hub* hub)
    : model_(std::move(model)),
      origin_(model_->raw()),
      signals_(model_->signals().size()),
      hub_(hub),
      values_(signals_),
      extra_at_(signals_, 0) {
  const IedModel& m = *model_;
  for (size_t i = 0; i < signals_; i++) {
    values_[i] = m.SignalKey(i, "value");
    pyjson::Value quality = m.SignalKey(i, "quality");
    pyjson::Value timestamp = m.SignalKey(i, "timestamp");
    pyjson::Value live = m.SignalKey(i, "live_state");
    if (quality.IsNull() && timestamp.IsNull() && live.IsNull()) continue;
    ExtraAt(i) = Extra{std::move(quality), std::move(timestamp), std::move(live)};
  }
}

ValueTable::Extra& ValueTable::ExtraAt(size_t i) {
  if (extra_at_[i] == 0) {
    extras_.emplace_back();
    extra_at_[i] = static_cast<uint32_t>(extras_.size());
  }
  return extras_[extra_at_[i] - 1];
}

const ValueTable::Extra* ValueTable::FindExtra(size_t i) const {
  return extra_at_[i] == 0 ? nullptr : &extras_[extra_at_[i] - 1];
}

Slot ValueTable::SlotAt(size_t i) const {
  Slot slot;
  slot.value = values_[i];
  if (const Extra* e = FindExtra(i)) {
    slot.quality = e->quality;
    slot.timestamp = e->timestamp;
    slot.live = e->live;
  }
  return slot;
}

void ValueTable::Announce(std::string_view ref) const {
  if (hub_) hub_->Notify(model_->id(), ref);
}

std::optional<pyjson::Value> ValueTable::Get(std::string_view ref) const {
  const int32_t i = model_->Position(ref);
  if (i < 0) return std::nullopt;
  std::shared_lock lock(mu_);
  return values_[i];
}

std::optional<ValueTable::Live> ValueTable::GetLive(std::string_view ref) const {
  const int32_t i = model_->Position(ref);
  if (i < 0) return std::nullopt;
  std::shared_lock lock(mu_);
  const Extra* e = FindExtra(static_cast<size_t>(i));
  return Live{values_[i], e ? e->live : pyjson::Value()};
}

void ValueTable::Set(std::string_view ref, pyjson::Value value) {
  const int32_t i = model_->Position(ref);
  if (i < 0) return;
  {
    std::unique_lock lock(mu_);
    values_[i] = std::move(value);
  }
  Announce(ref);
}

void ValueTable::SetTQ(std::string_view ref, pyjson::Value timestamp, pyjson::Value quality) {
  const int32_t i = model_->Position(ref);
  if (i < 0) return;
  {
    std::unique_lock lock(mu_);
    Extra& e = ExtraAt(static_cast<size_t>(i));
    e.timestamp = std::move(timestamp);
    e.quality = std::move(quality);
  }
  Announce(ref);
}

void ValueTable::SetValueTime(std::string_view ref, pyjson::Value value, pyjson::Value timestamp) {
  const int32_t i = model_->Position(ref);
  if (i < 0) return;
  {
    std::unique_lock lock(mu_);
    values_[i] = std::move(value);
    ExtraAt(static_cast<size_t>(i)).timestamp = std::move(timestamp);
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
      values_[positions[k]] = items[k].value;
      ExtraAt(static_cast<size_t>(positions[k])).live = pyjson::Value("fresh");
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
    return positions[k] >= 0 && static_cast<size_t>(positions[k]) < values_.size();
  };
  {
    std::unique_lock lock(mu_);
    for (size_t k = 0; k < values.size(); k++) {
      if (known(k)) values_[positions[k]] = values[k].value;
    }
    auto current = [&](int32_t companion) {
      return companion < 0 ? pyjson::Value(0) : values_[companion];
    };
    for (Stamp& s : stamps) {
      s.timestamp = current(s.t);
      s.quality = current(s.q);
      Extra& e = ExtraAt(static_cast<size_t>(s.signal));
      e.timestamp = s.timestamp;
      e.quality = s.quality;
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
    for (Extra& e : extras_) {
      const std::string* live = e.live.GetString();
      if (live && *live == "fresh") e.live = pyjson::Value("stale");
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
    slot = SlotAt(static_cast<size_t>(i));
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
    r.value = values_[i];
    const Extra* e = FindExtra(static_cast<size_t>(i));
    if (const std::string* live = e ? e->live.GetString() : nullptr) r.live = *live;
  }
  const signal::Signal& s = model_->signals()[i];
  r.quality_ref = std::string(s.quality_ref);
  r.timestamp_ref = std::string(s.timestamp_ref);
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
