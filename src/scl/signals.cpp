// The compact signal table of one IED and its signal objects.
#include "scl/signals.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <unordered_map>

#include "scl/model.h"

namespace scl {
namespace {

constexpr size_t kBlockSize = 64 * 1024;

// The floors below follow the encoder: every byte of a string is written as one byte or as an
// escape of more; a number takes a digit at least; items and entries are joined by ", ", keys
// and values by ": ".
constexpr int64_t kSeparator = 2;

int64_t StringFloor(std::string_view text) { return static_cast<int64_t>(text.size()) + 2; }

// Brackets plus the separators between n items or entries.
int64_t Joined(size_t n) { return 2 + (n > 1 ? static_cast<int64_t>(n - 1) * kSeparator : 0); }

int64_t EntryFloor(std::string_view key) { return StringFloor(key) + kSeparator; }

}  // namespace

std::string_view SignalTable::Store(std::string_view text) {
  if (text.size() > block_left_) {
    const size_t size = std::max(kBlockSize, text.size());
    blocks_.push_back(std::make_unique<char[]>(size));
    block_next_ = blocks_.back().get();
    block_left_ = size;
  }
  if (!text.empty()) std::memcpy(block_next_, text.data(), text.size());
  const std::string_view stored(block_next_, text.size());
  block_next_ += text.size();
  block_left_ -= text.size();
  return stored;
}

const std::string* SignalTable::Intern(std::string_view text) {
  auto it = texts_.find(text);
  if (it == texts_.end()) it = texts_.emplace(text).first;
  return &*it;
}

size_t SignalTable::Add(std::string_view ref, int fc_index, std::string_view kind,
                        pyjson::Value value, std::string_view description,
                        const pyjson::ObjectPtr& enums, bool writable) {
  Record r;
  r.ref = Store(ref);
  r.kind = Intern(kind);
  // The attributes of one data object, built one after the other, mostly share their text.
  if (last_description_ == nullptr || *last_description_ != description) {
    last_description_ = Intern(description);
  }
  r.description = last_description_;
  r.value = std::move(value);
  auto [it, fresh] = enum_index_.try_emplace(enums.get(), static_cast<uint32_t>(enums_.size()));
  if (fresh) enums_.push_back(enums);
  r.enums = it->second;
  r.fc = static_cast<uint8_t>(fc_index);
  r.writable = writable;
  records_.push_back(std::move(r));
  return records_.size() - 1;
}

std::string_view SignalTable::fc(const Record& r) const { return kFunctionalConstraints[r.fc]; }

void SignalTable::Shrink() {
  records_.shrink_to_fit();
  enum_index_ = {};
}

pyjson::Value SignalTable::Item(size_t i) const {
  const Record& r = records_[i];
  // Keys in their fixed order, the two companion references last, as the builder made them.
  std::vector<pyjson::Object::Entry> entries;
  entries.reserve(11);
  entries.push_back({"ref", pyjson::Value(r.ref)});
  entries.push_back({"fc", pyjson::Value(fc(r))});
  entries.push_back({"kind", *r.kind});
  entries.push_back({"value", r.value});
  entries.push_back({"description", *r.description});
  entries.push_back({"enums", enums_[r.enums]});
  entries.push_back({"writable", r.writable});
  const Record* q = QualityOf(r);
  const Record* t = TimestampOf(r);
  entries.push_back({"quality", q ? q->value : pyjson::Value(int64_t{0})});
  entries.push_back({"timestamp", t ? t->value : pyjson::Value(int64_t{0})});
  if (linked_) {
    entries.push_back({"quality_ref", q ? pyjson::Value(q->ref) : pyjson::Value()});
    entries.push_back({"timestamp_ref", t ? pyjson::Value(t->ref) : pyjson::Value()});
  }
  return pyjson::Value(pyjson::Object::FromEntries(std::move(entries)));
}

pyjson::Value SignalTable::Field(size_t i, std::string_view key) const {
  const Record& r = records_[i];
  if (key == "ref") return pyjson::Value(r.ref);
  if (key == "fc") return pyjson::Value(fc(r));
  if (key == "kind") return *r.kind;
  if (key == "value") return r.value;
  if (key == "description") return *r.description;
  if (key == "enums") return enums_[r.enums];
  if (key == "writable") return r.writable;
  if (key == "quality" || key == "timestamp") {
    const Record* c = key == "quality" ? QualityOf(r) : TimestampOf(r);
    return c ? c->value : pyjson::Value(int64_t{0});
  }
  if (linked_ && (key == "quality_ref" || key == "timestamp_ref")) {
    const Record* c = key == "quality_ref" ? QualityOf(r) : TimestampOf(r);
    return c ? pyjson::Value(c->ref) : pyjson::Value();
  }
  return pyjson::Value();
}

std::optional<size_t> SignalTable::FindText(std::string_view key, std::string_view text) const {
  if (key != "ref") return ListSource::FindText(key, text);
  for (size_t i = 0; i < records_.size(); ++i) {
    if (records_[i].ref == text) return i;
  }
  return std::nullopt;
}

int64_t SignalTable::MinTextBytes() const {
  // Each enumeration object is written once per signal that names it: count it once.
  std::vector<int64_t> enum_floor(enums_.size());
  for (size_t i = 0; i < enums_.size(); ++i) {
    enum_floor[i] = enums_[i] ? scl::MinTextBytes(pyjson::Value(enums_[i])) : 0;
  }
  // The keys of Item's objects, the companion references only once linked.
  static const int64_t kFixedKeys = EntryFloor("ref") + EntryFloor("fc") + EntryFloor("kind") +
                                    EntryFloor("value") + EntryFloor("description") +
                                    EntryFloor("enums") + EntryFloor("writable") +
                                    EntryFloor("quality") + EntryFloor("timestamp");
  static const int64_t kLinkedKeys = EntryFloor("quality_ref") + EntryFloor("timestamp_ref");
  const int64_t keys = linked_ ? kFixedKeys + kLinkedKeys + Joined(11) : kFixedKeys + Joined(9);
  int64_t total = Joined(records_.size());
  for (const Record& r : records_) {
    total += keys + StringFloor(r.ref) + StringFloor(fc(r)) + StringFloor(*r.kind) +
             scl::MinTextBytes(r.value) + StringFloor(*r.description) + enum_floor[r.enums] +
             (r.writable ? 4 : 5);
    const Record* q =
        linked_ && r.quality >= 0 ? &records_[static_cast<size_t>(r.quality)] : nullptr;
    const Record* t =
        linked_ && r.timestamp >= 0 ? &records_[static_cast<size_t>(r.timestamp)] : nullptr;
    total += q ? scl::MinTextBytes(q->value) : 1;
    total += t ? scl::MinTextBytes(t->value) : 1;
    if (linked_) total += (q ? StringFloor(q->ref) : 4) + (t ? StringFloor(t->ref) : 4);
  }
  return total;
}

int64_t MinTextBytes(const pyjson::Value& v) {
  switch (v.kind()) {
    case pyjson::Kind::kNull:
      return 4;
    case pyjson::Kind::kBool:
      return v.AsBool() ? 4 : 5;
    case pyjson::Kind::kInt:
    case pyjson::Kind::kBigInt:
    case pyjson::Kind::kFloat:
      return 1;
    case pyjson::Kind::kString:
      return StringFloor(*v.GetString());
    case pyjson::Kind::kList: {
      if (const pyjson::LazyListPtr& lazy = v.LazyListOf()) {
        if (std::shared_ptr<const pyjson::ListSource> source = lazy->Pending()) {
          if (auto table = dynamic_cast<const SignalTable*>(source.get())) {
            return table->MinTextBytes();
          }
          return Joined(source->Size());  // another source: its items are not made here
        }
      }
      const pyjson::List* l = v.GetList();
      if (l == nullptr) return 0;
      int64_t total = Joined(l->size());
      for (const pyjson::Value& item : *l) total += MinTextBytes(item);
      return total;
    }
    case pyjson::Kind::kObject: {
      const pyjson::Object* o = v.GetObject();
      if (o == nullptr) return 0;
      int64_t total = Joined(o->Len());
      for (const auto& e : o->entries()) total += EntryFloor(e.key) + MinTextBytes(e.value);
      return total;
    }
  }
  return 0;
}

pyjson::Value CompactSignals(const pyjson::Value& signals) {
  const pyjson::LazyListPtr& lazy = signals.LazyListOf();
  if (lazy && lazy->Pending()) return signals;
  const pyjson::List* list = signals.GetList();
  if (list == nullptr || list->empty()) return signals;
  static constexpr std::string_view kKeys[] = {
      "ref",      "fc",      "kind",      "value",       "description",  "enums",
      "writable", "quality", "timestamp", "quality_ref", "timestamp_ref"};
  auto text = [](const pyjson::Value& v) { return v.GetString(); };
  const pyjson::Object* first = (*list)[0].GetObject();
  const bool linked = first != nullptr && first->Len() == std::size(kKeys);
  const size_t keys = linked ? std::size(kKeys) : std::size(kKeys) - 2;
  auto table = std::make_shared<SignalTable>();
  std::unordered_map<std::string_view, int32_t> by_ref;
  // Equal enumeration objects are held once, as the import holds them.
  std::unordered_map<std::string, pyjson::ObjectPtr> enums;
  for (const pyjson::Value& item : *list) {
    const pyjson::Object* o = item.GetObject();
    if (o == nullptr || o->Len() != keys) return signals;
    const auto& e = o->entries();
    for (size_t k = 0; k < keys; ++k) {
      if (e[k].key != kKeys[k]) return signals;
    }
    const std::string* ref = text(e[0].value);
    const std::string* fc = text(e[1].value);
    const std::string* kind = text(e[2].value);
    const std::string* description = text(e[4].value);
    const int fc_index = fc ? FunctionalConstraintIndex(*fc) : -1;
    if (!ref || fc_index < 0 || !kind || !description || !e[5].value.IsObject() ||
        !e[6].value.IsBool()) {
      return signals;
    }
    pyjson::ObjectPtr& shared = enums[pyjson::Compact(e[5].value)];
    if (!shared) shared = e[5].value.AsObject();
    const size_t at =
        table->Add(*ref, fc_index, *kind, e[3].value, *description, shared, e[6].value.AsBool());
    by_ref.try_emplace((*table)[at].ref, static_cast<int32_t>(at));
  }
  // The companions, found by the references the objects name, must give the values they hold.
  for (size_t i = 0; i < list->size(); ++i) {
    const auto& e = (*list)[i].GetObject()->entries();
    SignalTable::Record& r = (*table)[i];
    for (int c = 0; c < 2; ++c) {
      const pyjson::Value& held = e[7 + c].value;
      int32_t found = -1;
      if (linked && !e[9 + c].value.IsNull()) {
        const std::string* name = text(e[9 + c].value);
        auto it = name ? by_ref.find(*name) : by_ref.end();
        if (it == by_ref.end()) return signals;
        found = it->second;
      }
      const pyjson::Value expected =
          found >= 0 ? (*table)[static_cast<size_t>(found)].value : pyjson::Value(int64_t{0});
      if (pyjson::Compact(held) != pyjson::Compact(expected)) return signals;
      (c == 0 ? r.quality : r.timestamp) = found;
    }
  }
  if (linked) table->SetLinked();
  table->Shrink();
  return SignalList(std::move(table)).value();
}

SignalList::SignalList(std::shared_ptr<const SignalTable> table) : size_(table->size()) {
  value_ = pyjson::Value::Lazy(std::make_shared<pyjson::LazyList>(std::move(table)));
}

}  // namespace scl
