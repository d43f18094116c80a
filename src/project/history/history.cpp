#include "project/history/history.h"

#include <algorithm>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>

namespace project::history {

using pyjson::Kind;
using pyjson::Object;
using pyjson::Value;

namespace {

// The source of a lazy list value whose items are not made, else null.
std::shared_ptr<const pyjson::ListSource> PendingOf(const Value& v) {
  const pyjson::LazyListPtr& lazy = v.LazyListOf();
  return lazy ? lazy->Pending() : nullptr;
}

// Item i of a list value: a pending lazy list's as a fresh value, without making the list.
Value ItemOf(const Value& list, const pyjson::ListSource* source, size_t i) {
  return source != nullptr ? source->Item(i) : (*list.GetList())[i];
}

}  // namespace

bool Identical(const Value& a, const Value& b) {
  if (a.IsNull()) return b.IsNull();
  if (a.IsList()) {
    if (!b.IsList()) return false;
    // A compact table is compared by what holds it, never made for the comparison: the same
    // lazy list, or two over the same table.
    const pyjson::LazyListPtr& la = a.LazyListOf();
    const pyjson::LazyListPtr& lb = b.LazyListOf();
    if (la && la == lb) return true;
    const auto sa = PendingOf(a), sb = PendingOf(b);
    if (sa || sb) {
      return (sa && sa == sb) || (pyjson::ListSize(a) == 0 && pyjson::ListSize(b) == 0);
    }
    const auto& x = *a.GetList();
    const auto& y = *b.GetList();
    return x.size() == y.size() && (x.empty() || x.data() == y.data());
  }
  if (a.IsObject()) return b.IsObject() && a.GetObject() == b.GetObject();
  if (b.IsNull() || a.kind() != b.kind()) return false;
  if (a.IsString()) return pyjson::SameString(a, b);
  return a.variant() == b.variant();
}

bool Identical(const Slot& a, const Slot& b) {
  if (!a || !b) return !a && !b;
  return Identical(*a, *b);
}

namespace {

bool FieldsIn(const Object& x, const Object& y, unsigned depth, const SkipFunc& skip) {
  for (const auto& e : x.entries()) {
    if (skip && skip(e.key)) continue;
    const Value* other = y.Find(e.key);
    if (other == nullptr || !Equal(e.value, *other, depth - 1)) return false;
  }
  return true;
}

}  // namespace

bool Equal(const Value& a, const Value& b, unsigned depth, const SkipFunc& skip) {
  if (Identical(a, b)) return true;
  if (depth == 0 || a.IsNull()) return false;
  if (a.IsList()) {
    if (!b.IsList() || pyjson::ListSize(a) != pyjson::ListSize(b)) return false;
    // A compact table's items are read one at a time and let go: the table stays compact.
    const auto sa = PendingOf(a), sb = PendingOf(b);
    const size_t n = pyjson::ListSize(a);
    for (size_t i = 0; i < n; ++i) {
      if (!Equal(ItemOf(a, sa.get(), i), ItemOf(b, sb.get(), i), depth - 1, skip)) return false;
    }
    return true;
  }
  if (a.IsObject()) {
    if (!b.IsObject()) return false;
    return FieldsIn(*a.GetObject(), *b.GetObject(), depth, skip) &&
           FieldsIn(*b.GetObject(), *a.GetObject(), depth, skip);
  }
  return false;
}

namespace {

// What a value in a list or an object entry costs besides its contents, what a list or an
// object costs itself (its allocation, its count, its index), and what a text too long to be
// held in place costs besides its bytes: near what the allocator gives them.
constexpr size_t kSlotBytes = 80;
constexpr size_t kNodeBytes = 128;
constexpr size_t kTextBytes = 32;
constexpr size_t kInPlaceText = 15;

size_t TextBytes(const std::string& text) {
  return text.size() > kInPlaceText ? text.size() + kTextBytes : 0;
}

// The storage a value refers to (an object, a list, a lazy list or a shared text), or nullptr.
const void* Storage(const Value& v) {
  return std::visit(
      [](const auto& x) -> const void* {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, pyjson::ListPtr> || std::is_same_v<T, pyjson::ObjectPtr> ||
                      std::is_same_v<T, pyjson::SharedText> ||
                      std::is_same_v<T, pyjson::LazyListPtr>) {
          return x.get();
        } else {
          return nullptr;
        }
      },
      v.variant());
}

}  // namespace

size_t MadeBytes(const Slot& after_slot, const Slot& before_slot) {
  if (!after_slot) return 0;
  size_t total = kSlotBytes;
  // Pairs of a value and its counterpart before the change (or none), walked without recursion:
  // a project's values may nest deeply.
  std::vector<std::pair<const Value*, const Value*>> todo{
      {&*after_slot, before_slot ? &*before_slot : nullptr}};
  std::unordered_set<const void*> shared;
  // Items moved within the list are still shared; a lazy list before is not made.
  auto walk_list = [&](const pyjson::List& items, const Value* b) {
    total += kNodeBytes;
    const pyjson::List* old = nullptr;
    if (b != nullptr) {
      if (auto p = std::get_if<pyjson::ListPtr>(&b->variant())) old = p->get();
      if (auto p = std::get_if<pyjson::LazyListPtr>(&b->variant())) {
        if (*p && (*p)->Pending() == nullptr) old = (*p)->Items().get();
      }
    }
    shared.clear();
    if (old != nullptr) {
      for (const Value& item : *old) {
        if (const void* s = Storage(item)) shared.insert(s);
      }
    }
    for (size_t i = 0; i < items.size(); ++i) {
      const Value& item = items[i];
      total += kSlotBytes;
      const void* s = Storage(item);
      if (s != nullptr && shared.count(s)) continue;
      todo.emplace_back(&item, old != nullptr && i < old->size() ? &(*old)[i] : nullptr);
    }
  };
  while (!todo.empty()) {
    auto [a, b] = todo.back();
    todo.pop_back();
    const void* storage = Storage(*a);
    if (storage != nullptr && b != nullptr && storage == Storage(*b)) continue;
    std::visit(
        [&](const auto& x) {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, std::string>) {
            total += TextBytes(x);
          } else if constexpr (std::is_same_v<T, pyjson::SharedText>) {
            if (x) total += x->size() + kTextBytes;
          } else if constexpr (std::is_same_v<T, pyjson::BigIntBox>) {
            total += kSlotBytes;
          } else if constexpr (std::is_same_v<T, pyjson::LazyListPtr>) {
            // Items not yet made are counted by their number, not made.
            if (!x) return;
            if (x->Pending() != nullptr) {
              total += kNodeBytes + x->Size() * (kSlotBytes + kNodeBytes);
            } else {
              walk_list(*x->Items(), b);
            }
          } else if constexpr (std::is_same_v<T, pyjson::ObjectPtr>) {
            if (!x) return;
            const Object* old = b != nullptr ? b->GetObject() : nullptr;
            total += kNodeBytes;
            for (const auto& e : x->entries()) {
              total += kSlotBytes + TextBytes(e.key);
              todo.emplace_back(&e.value, old != nullptr ? old->Find(e.key) : nullptr);
            }
          } else if constexpr (std::is_same_v<T, pyjson::ListPtr>) {
            if (x) walk_list(*x, b);
          }
        },
        a->variant());
  }
  return total;
}

size_t History::StepBytes(const Step& step) {
  size_t bytes = 0;
  for (size_t i = 0; i < step.keys.size(); ++i) bytes += MadeBytes(step.after[i], step.before[i]);
  return bytes;
}

size_t History::Bytes() const {
  size_t bytes = 0;
  for (const Step& step : undo_) bytes += step.bytes;
  for (const Step& step : redo_) bytes += step.bytes;
  return bytes;
}

Slot History::ValueOf(const Object& project, std::string_view key) {
  const Value* v = project.Find(key);
  return v != nullptr ? Slot(*v) : std::nullopt;
}

std::vector<std::string> History::Changed(const Object& before, const Object& after) const {
  std::vector<std::string> keys;
  std::unordered_set<std::string> seen;
  auto consider = [&](const std::string& key) {
    if (!seen.insert(key).second || rules_.Skip(key)) return;
    if (!rules_.Same(key, ValueOf(before, key), ValueOf(after, key))) keys.push_back(key);
  };
  for (const auto& e : before.entries()) consider(e.key);
  for (const auto& e : after.entries()) consider(e.key);
  return keys;
}

bool History::Joins(const Step& newest, const Step& next) const {
  if (newest.at == base::Clock::WallTime{}) return false;
  if (next.at - newest.at > kJoinWithin) return false;
  if (!Identical(newest.source, next.source)) return false;
  if (newest.keys != next.keys) return false;
  for (size_t i = 0; i < newest.keys.size(); ++i) {
    if (!rules_.Same(newest.keys[i], newest.after[i], next.before[i])) return false;
  }
  return true;
}

void History::Record(const Object& before, const Object& after, const Slot& source) {
  Step step;
  step.keys = Changed(before, after);
  if (step.keys.empty()) return;
  for (const auto& key : step.keys) {
    step.before.push_back(ValueOf(before, key));
    step.after.push_back(ValueOf(after, key));
  }
  step.source = source;
  step.at = clock_.Now();
  redo_.clear();
  if (!undo_.empty() && Joins(undo_.back(), step)) {
    undo_.back().after = std::move(step.after);
    undo_.back().at = step.at;
    undo_.back().bytes = StepBytes(undo_.back());
  } else {
    step.bytes = StepBytes(step);
    undo_.push_back(std::move(step));
  }
  // The oldest steps go while there are too many or they hold too much.
  size_t bytes = Bytes();
  size_t drop = 0;
  while (undo_.size() - drop > 1 && (undo_.size() - drop > kLimit || bytes > kByteBudget)) {
    bytes -= undo_[drop].bytes;
    drop++;
  }
  undo_.erase(undo_.begin(), undo_.begin() + static_cast<ptrdiff_t>(drop));
}

std::optional<Plan> History::Next(bool undo, const Object& current) {
  std::vector<Step>& list = undo ? undo_ : redo_;
  if (list.empty()) return std::nullopt;
  const Step& step = list.back();
  Plan plan;
  for (size_t i = 0; i < step.keys.size(); ++i) {
    const std::string& key = step.keys[i];
    Slot now = ValueOf(current, key);
    if (!rules_.Same(key, now, undo ? step.after[i] : step.before[i])) {
      list.clear();
      return std::nullopt;
    }
    plan.keys.push_back(key);
    plan.values.push_back(rules_.Keep(key, undo ? step.before[i] : step.after[i], now));
  }
  return plan;
}

void History::Done(bool undo) {
  std::vector<Step>& from = undo ? undo_ : redo_;
  std::vector<Step>& to = undo ? redo_ : undo_;
  Step step = std::move(from.back());
  from.pop_back();
  step.at = base::Clock::WallTime{};
  to.push_back(std::move(step));
}

std::vector<std::string> History::Keys(bool undo) const {
  const std::vector<Step>& list = undo ? undo_ : redo_;
  return list.empty() ? std::vector<std::string>{} : list.back().keys;
}

void History::Clear() {
  undo_.clear();
  redo_.clear();
}

}  // namespace project::history
