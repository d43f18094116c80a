// The engine's memory of the typed selections it made, so that an operate can tell whether it
// still holds one and whether that one ran out.
#include "runtime/controls/commands.h"

namespace runtime {

// Writes until_ and span_ under one lock with the same key; the two maps must always hold the same
// keys. Remembering a control again restarts its time.
void TypedSelects::Remember(const std::string& ied_id, const std::string& ref, int64_t span_ms) {
  const auto deadline = clock_->Now() + std::chrono::milliseconds(span_ms);
  std::lock_guard lock(mu_);
  const std::string key = Key(ied_id, ref);
  until_[key] = deadline;
  span_[key] = span_ms;
}

TypedSelects::Taken TypedSelects::Take(const std::string& ied_id, const std::string& ref) {
  const auto now = clock_->Now();
  std::lock_guard lock(mu_);
  const std::string key = Key(ied_id, ref);
  Taken out;
  auto it = until_.find(key);
  if (it == until_.end()) return out;
  out.found = true;
  // The deadline itself counts as expired: with a span of 5000 ms, an operate exactly 5000 ms
  // later is too late.
  out.expired = !(now < it->second);
  out.span_ms = span_[key];
  until_.erase(it);
  span_.erase(key);
  return out;
}

void TypedSelects::Forget(const std::string& ied_id, const std::string& ref) {
  std::lock_guard lock(mu_);
  const std::string key = Key(ied_id, ref);
  until_.erase(key);
  span_.erase(key);
}

void TypedSelects::ForgetIed(const std::string& ied_id) {
  // The bar ends the id, so "A|" does not match the entries of an IED "AB". This relies on Key
  // beginning with the id and a bar.
  const std::string prefix = ied_id + "|";
  std::lock_guard lock(mu_);
  for (auto it = until_.lower_bound(prefix); it != until_.end() && it->first.starts_with(prefix);) {
    // Must precede the erase from until_, which destroys the key it->first refers to.
    span_.erase(it->first);
    it = until_.erase(it);
  }
}

void TypedSelects::Clear() {
  std::lock_guard lock(mu_);
  until_.clear();
  span_.clear();
}

// Includes selections whose time is over, since entries leave by Take or a forget, not by time.
size_t TypedSelects::Size() {
  std::lock_guard lock(mu_);
  return until_.size();
}

}  // namespace runtime
