// The compact signal table of one IED and its signal objects.
#include "scl/signals.h"

#include <algorithm>
#include <cstring>

#include "scl/model.h"

namespace scl {
namespace {

constexpr size_t kBlockSize = 64 * 1024;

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
  const Record* q = linked_ && r.quality >= 0 ? &records_[static_cast<size_t>(r.quality)] : nullptr;
  const Record* t =
      linked_ && r.timestamp >= 0 ? &records_[static_cast<size_t>(r.timestamp)] : nullptr;
  entries.push_back({"quality", q ? q->value : pyjson::Value(int64_t{0})});
  entries.push_back({"timestamp", t ? t->value : pyjson::Value(int64_t{0})});
  if (linked_) {
    entries.push_back({"quality_ref", q ? pyjson::Value(q->ref) : pyjson::Value()});
    entries.push_back({"timestamp_ref", t ? pyjson::Value(t->ref) : pyjson::Value()});
  }
  return pyjson::Value(pyjson::Object::FromEntries(std::move(entries)));
}

SignalList::SignalList(std::shared_ptr<const SignalTable> table) : size_(table->size()) {
  value_ = pyjson::Value::Lazy(std::make_shared<pyjson::LazyList>(std::move(table)));
}

}  // namespace scl
