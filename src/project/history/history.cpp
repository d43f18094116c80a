#include "project/history/history.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace project::history {

using pyjson::Kind;
using pyjson::Object;
using pyjson::Value;

bool Identical(const Value& a, const Value& b) {
  if (a.IsNull()) return b.IsNull();
  if (a.IsList()) {
    if (!b.IsList()) return false;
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
    if (!b.IsList() || a.GetList()->size() != b.GetList()->size()) return false;
    const auto& x = *a.GetList();
    const auto& y = *b.GetList();
    for (size_t i = 0; i < x.size(); ++i) {
      if (!Equal(x[i], y[i], depth - 1, skip)) return false;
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
    return;
  }
  undo_.push_back(std::move(step));
  if (undo_.size() > kLimit) undo_.erase(undo_.begin(), undo_.end() - kLimit);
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
