// The insertion-ordered object: a plain entry list, with a key index once it grows past 16.
#include <algorithm>
#include <cstring>

#include "pyjson/internal.h"
#include "pyjson/value.h"

namespace pyjson {

uint64_t Object::Index::Hash(std::string_view key) { return std::hash<std::string_view>()(key); }

namespace {

constexpr uint64_t kPositionBits = 0xffffffff;

// A slot: the hash's low 32 bits (which also choose its place in the table) over position + 1.
uint64_t Slot(uint64_t hash, size_t pos) { return (hash << 32) | (pos + 1); }

}  // namespace

void Object::Index::Make(size_t room) {
  size_t cap = 32;
  while (cap / 4 * 3 < room) cap *= 2;
  slots_ = std::make_unique<uint64_t[]>(cap + 1);  // zeroed: every slot empty
  slots_[0] = cap - 1;
}

void Object::Index::Place(uint64_t slot) {
  const size_t mask = Mask();
  uint64_t* t = Table();
  size_t i = static_cast<size_t>(slot >> 32) & mask;
  while (t[i] != 0) i = (i + 1) & mask;
  t[i] = slot;
}

Object::Index Object::Index::Of(const Entry* entries, size_t n) {
  Index index;
  index.Make(n);
  for (size_t i = 0; i < n; ++i) index.Place(Slot(Hash(entries[i].key), i));
  return index;
}

ptrdiff_t Object::Index::Find(const Entry* entries, std::string_view key, uint64_t hash) const {
  const uint64_t tag = hash << 32;
  const size_t mask = Mask();
  const uint64_t* t = Table();
  for (size_t i = static_cast<size_t>(hash) & mask;; i = (i + 1) & mask) {
    const uint64_t s = t[i];
    if (s == 0) return -1;
    if ((s & ~kPositionBits) == tag) {
      const size_t pos = static_cast<size_t>(s & kPositionBits) - 1;
      if (entries[pos].key == key) return static_cast<ptrdiff_t>(pos);
    }
  }
}

void Object::Index::Add(uint64_t hash, size_t pos, size_t count) {
  if (count > (Mask() + 1) / 4 * 3) {
    // The slots keep the hash bits that place them, so growing reads no key.
    std::unique_ptr<uint64_t[]> old = std::move(slots_);
    const size_t old_cap = static_cast<size_t>(old[0]) + 1;
    Make(count);
    for (size_t i = 1; i <= old_cap; ++i) {
      if (old[i] != 0) Place(old[i]);
    }
  }
  Place(Slot(hash, pos));
}

void Object::Index::Remove(uint64_t hash, size_t pos, size_t count) {
  const size_t mask = Mask();
  uint64_t* t = Table();
  const uint64_t gone = Slot(hash, pos);
  size_t i = static_cast<size_t>(hash) & mask;
  while (t[i] != gone) i = (i + 1) & mask;
  // Empties slot i without breaking a probe run: each later slot of the run that may live at
  // i (its own place is not between i and it) moves there, and its slot is emptied in turn.
  for (size_t j = (i + 1) & mask; t[j] != 0; j = (j + 1) & mask) {
    const size_t home = static_cast<size_t>(t[j] >> 32) & mask;
    if (((j - home) & mask) >= ((j - i) & mask)) {
      t[i] = t[j];
      i = j;
    }
  }
  t[i] = 0;
  if (pos == count) return;  // the last key: no position moves
  // Every later position moves down one, as the entries did.
  for (size_t k = 0; k <= mask; ++k) {
    if ((t[k] & kPositionBits) > pos + 1) --t[k];
  }
}

ptrdiff_t Object::Position(std::string_view key) const {
  if (index_) return index_.Find(entries_.data(), key, Index::Hash(key));
  // Keys of one object mostly differ in length or first character: only a likely match is
  // compared whole.
  const size_t n = key.size();
  for (size_t i = 0; i < entries_.size(); ++i) {
    const std::string& k = entries_[i].key;
    if (k.size() == n &&
        (n == 0 || (k[0] == key[0] && std::memcmp(k.data(), key.data(), n) == 0))) {
      return static_cast<ptrdiff_t>(i);
    }
  }
  return -1;
}

void Object::Reindex() { index_ = Index::Of(entries_.data(), entries_.size()); }

Object& Object::Set(std::string_view key, Value value) {
  if (index_) return SetIndexed(key, std::move(value));
  for (Entry& e : entries_) {
    if (e.key == key) {
      e.value = std::move(value);
      return *this;
    }
  }
  if (entries_.capacity() == 0) entries_.reserve(4);
  entries_.push_back(Entry{std::string(key), std::move(value)});
  if (entries_.size() > kIndexAfter) Reindex();
  return *this;
}

Object& Object::SetIndexed(std::string_view key, Value value) {
  const uint64_t hash = Index::Hash(key);
  const ptrdiff_t pos = index_.Find(entries_.data(), key, hash);
  if (pos >= 0) {
    entries_[static_cast<size_t>(pos)].value = std::move(value);
    return *this;
  }
  entries_.push_back(Entry{std::string(key), std::move(value)});
  index_.Add(hash, entries_.size() - 1, entries_.size());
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
  const uint64_t hash = index_ ? Index::Hash(key) : 0;
  const ptrdiff_t found = index_ ? index_.Find(entries_.data(), key, hash) : Position(key);
  if (found < 0) return;
  entries_.erase(entries_.begin() + found);
  if (index_) index_.Remove(hash, static_cast<size_t>(found), entries_.size());
}

std::vector<std::string> Object::Keys() const {
  std::vector<std::string> keys;
  keys.reserve(entries_.size());
  for (const auto& e : entries_) keys.push_back(e.key);
  return keys;
}

ObjectPtr Object::FromEntries(std::vector<Entry> entries) {
  auto o = std::make_shared<Object>();
  detail::ObjectAccess::Fill(*o, std::move(entries));
  return o;
}

namespace detail {

ObjectPtr ObjectAccess::Adopt(std::vector<Object::Entry> entries, Index index) {
  if (!index) return Object::FromEntries(std::move(entries));
  auto o = std::make_shared<Object>();
  o->entries_ = std::move(entries);
  o->index_ = std::move(index);
  return o;
}

void ObjectAccess::Fill(Object& o, std::vector<Object::Entry> entries) {
  o.entries_ = std::move(entries);
  if (o.entries_.size() > Object::kIndexAfter) o.Reindex();
}

}  // namespace detail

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

namespace {
std::atomic<uint64_t> lazy_lists_made{0};
}  // namespace

std::optional<size_t> ListSource::FindText(std::string_view key, std::string_view text) const {
  const size_t n = Size();
  for (size_t i = 0; i < n; ++i) {
    const Value item = Item(i);
    const Object* o = item.GetObject();
    const Value* v = o ? o->Find(key) : nullptr;
    const std::string* s = v ? v->GetString() : nullptr;
    if (s && *s == text) return i;
  }
  return std::nullopt;
}

uint64_t LazyList::MadeCount() { return lazy_lists_made.load(std::memory_order_relaxed); }

std::shared_ptr<LazyList> LazyList::Fork() const {
  std::shared_ptr<const ListSource> source = Pending();
  return source ? std::make_shared<LazyList>(std::move(source)) : nullptr;
}

const ListPtr& LazyList::Items() {
  if (made_.load(std::memory_order_acquire)) return items_;
  std::lock_guard lock(mu_);
  if (!made_.load(std::memory_order_relaxed)) {
    lazy_lists_made.fetch_add(1, std::memory_order_relaxed);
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

bool ForEachItem(const Value& v, const std::function<bool(const Value&)>& fn) {
  if (const LazyListPtr& lazy = v.LazyListOf()) {
    if (std::shared_ptr<const ListSource> source = lazy->Pending()) {
      const size_t n = source->Size();
      for (size_t i = 0; i < n; ++i) {
        if (!fn(source->Item(i))) return false;
      }
      return true;
    }
  }
  if (const List* l = v.GetList()) {
    for (const Value& item : *l) {
      if (!fn(item)) return false;
    }
  }
  return true;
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
