/*
 * Keeps selections in one map keyed by node and point: Hold stamps and stores an entry, Peek
 * reports it until its time is over and then takes it out, and Drop or Clear ends it early.
 */
#include "runtime/controls/sbo_selections.h"

namespace runtime {

int64_t LocalWindow(int64_t e) {
  if (e <= 0) return 0;
  if (e <= 6000) return (9 * e) / 10;
  return e - 3000;
}

Selection SelectionStore::Hold(const std::string& node, const std::string& point, Selection s) {
  s.expires = clock_->Now() + std::chrono::milliseconds(s.window_ms);
  std::lock_guard lock(mu_);
  items_[{node, point}] = s;
  return s;
}

std::pair<std::optional<Selection>, SelectionStore::State> SelectionStore::Peek(
    const std::string& node, const std::string& point) {
  const auto now = clock_->Now();
  std::lock_guard lock(mu_);
  auto it = items_.find({node, point});
  if (it == items_.end()) return {std::nullopt, State::kNone};
  // The exact expires instant already counts as run out; the erase below makes the next Peek
  // answer kNone.
  if (now < it->second.expires) return {it->second, State::kHeld};
  Selection out = std::move(it->second);
  items_.erase(it);
  return {std::move(out), State::kRunOut};
}

// Does not consult the clock, so a selection past its window is returned like a held one.
std::optional<Selection> SelectionStore::Drop(const std::string& node, const std::string& point) {
  std::lock_guard lock(mu_);
  auto it = items_.find({node, point});
  if (it == items_.end()) return std::nullopt;
  Selection out = std::move(it->second);
  items_.erase(it);
  return out;
}

void SelectionStore::Clear() {
  std::lock_guard lock(mu_);
  items_.clear();
}

}  // namespace runtime
