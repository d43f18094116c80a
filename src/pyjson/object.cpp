// The insertion-ordered object: a plain entry list, with a key index once it grows past 16.
#include <algorithm>

#include "pyjson/internal.h"
#include "pyjson/value.h"

namespace pyjson {

ptrdiff_t Object::Position(std::string_view key) const {
  if (index_) {
    auto it = index_->find(key);
    return it == index_->end() ? -1 : static_cast<ptrdiff_t>(it->second);
  }
  for (size_t i = 0; i < entries_.size(); ++i) {
    if (entries_[i].key == key) return static_cast<ptrdiff_t>(i);
  }
  return -1;
}

void Object::Reindex() {
  auto index = std::make_unique<std::unordered_map<std::string, size_t, Hash, std::equal_to<>>>();
  index->reserve(entries_.size());
  for (size_t i = 0; i < entries_.size(); ++i) index->emplace(entries_[i].key, i);
  index_ = std::move(index);
}

Object& Object::Set(std::string_view key, Value value) {
  ptrdiff_t pos = Position(key);
  if (pos >= 0) {
    entries_[static_cast<size_t>(pos)].value = std::move(value);
    return *this;
  }
  if (entries_.capacity() == 0) entries_.reserve(4);
  entries_.push_back(Entry{std::string(key), std::move(value)});
  if (index_) {
    index_->emplace(entries_.back().key, entries_.size() - 1);
  } else if (entries_.size() > kIndexAfter) {
    Reindex();
  }
  return *this;
}

std::optional<Value> Object::Get(std::string_view key) const {
  const Value* v = Find(key);
  if (!v) return std::nullopt;
  return *v;
}

const Value* Object::Find(std::string_view key) const {
  ptrdiff_t pos = Position(key);
  return pos < 0 ? nullptr : &entries_[static_cast<size_t>(pos)].value;
}

Value* Object::Find(std::string_view key) {
  ptrdiff_t pos = Position(key);
  return pos < 0 ? nullptr : &entries_[static_cast<size_t>(pos)].value;
}

void Object::Delete(std::string_view key) {
  ptrdiff_t found = Position(key);
  if (found < 0) return;
  auto pos = static_cast<size_t>(found);
  if (index_) {
    auto it = index_->find(key);
    index_->erase(it);
  }
  entries_.erase(entries_.begin() + found);
  if (index_) {
    for (size_t i = pos; i < entries_.size(); ++i) index_->find(entries_[i].key)->second = i;
  }
}

std::vector<std::string> Object::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const auto& e : entries_) keys.push_back(e.key);
  return keys;
}

ObjectPtr Object::FromEntries(std::vector<Entry> entries) {
  auto o = std::make_shared<Object>();
  o->entries_ = std::move(entries);
  if (o->entries_.size() > kIndexAfter) o->Reindex();
  return o;
}

std::string Object::MarshalJSON() const {
  std::string out;
  detail::AppendObject(out, *this, kStyleCompact);
  return out;
}

Value Value::FromBigInt(BigInt b) {
  static const BigInt kMin(INT64_MIN);
  static const BigInt kMax(INT64_MAX);
  if (b >= kMin && b <= kMax) return Value(static_cast<int64_t>(b));
  Value v;
  v.v_ = BigIntBox(std::move(b));
  return v;
}

Value Value::Shared(SharedText text) {
  if (!text) return Value(std::string());
  Value v;
  v.v_ = std::move(text);
  return v;
}

Value Value::Lazy(LazyListPtr list) {
  if (!list) return Value(NewList());
  Value v;
  v.v_ = std::move(list);
  return v;
}

const ListPtr& Value::LazyItems() const { return std::get<LazyListPtr>(v_)->Items(); }

const ListPtr& LazyList::Items() {
  if (made_.load(std::memory_order_acquire)) return items_;
  std::lock_guard lock(mu_);
  if (!made_.load(std::memory_order_relaxed)) {
    auto items = NewList();
    const size_t n = source_->Size();
    items->reserve(n);
    for (size_t i = 0; i < n; ++i) items->push_back(source_->Item(i));
    items_ = std::move(items);
    source_.reset();
    made_.store(true, std::memory_order_release);
  }
  return items_;
}

std::shared_ptr<const ListSource> LazyList::Pending() const {
  if (made_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(mu_);
  return source_;
}

size_t LazyList::Size() const {
  if (made_.load(std::memory_order_acquire)) return items_->size();
  std::lock_guard lock(mu_);
  return made_.load(std::memory_order_relaxed) ? items_->size() : source_->Size();
}

size_t ListSize(const Value& v) {
  if (const LazyListPtr& lazy = v.LazyListOf()) return lazy->Size();
  const List* l = v.GetList();
  return l ? l->size() : 0;
}

const char* TypeName(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return "NoneType";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
    case Kind::kBigInt:
      return "int";
    case Kind::kFloat:
      return "float";
    case Kind::kString:
      return "str";
    case Kind::kList:
      return "list";
    case Kind::kObject:
      return "dict";
  }
  return "int";
}

bool Truthy(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return false;
    case Kind::kBool:
      return v.AsBool();
    case Kind::kInt:
      return v.AsInt() != 0;
    case Kind::kBigInt:
      return v.AsBigInt() != 0;
    case Kind::kFloat:
      return v.AsFloat() != 0.0;  // NaN compares unequal, so it is true
    case Kind::kString:
      return !v.AsString().empty();
    case Kind::kList:
      if (const LazyListPtr& lazy = v.LazyListOf()) return lazy->Size() != 0;
      return v.GetList() && !v.GetList()->empty();
    case Kind::kObject:
      return v.GetObject() && v.GetObject()->Len() != 0;
  }
  return true;
}

}  // namespace pyjson
