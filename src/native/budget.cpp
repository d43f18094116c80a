/*
 * Limits how many octets the work for devices may hold at once, for each device and for the engine
 * as a whole. Take and TryTake reserve in the device's share first and then in its parent, and
 * hand out a Lease that returns the octets to both. Each budget has its own lock and no thread
 * holds two of them together, so a reservation that fails at the parent has to be undone in the
 * share. Returned octets wake the threads that wait for room.
 */
#include "native/budget.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "memtrim/memtrim.h"

namespace native {

// Sets the source to 0 octets, so that the same octets are not given back twice.
Lease::Lease(Lease&& other) noexcept
    : budget_(std::move(other.budget_)), octets_(std::exchange(other.octets_, 0)) {}

Lease& Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Gives back what this lease held before it takes over the other's octets.
    Reset();
    budget_ = std::move(other.budget_);
    octets_ = std::exchange(other.octets_, 0);
  }
  return *this;
}

// Empties the fields before giving back, so a second Reset does nothing; the local pointer keeps
// the budget alive meanwhile.
void Lease::Reset() {
  std::shared_ptr<DeviceBudget> budget = std::move(budget_);
  const size_t octets = std::exchange(octets_, 0);
  if (budget && octets > 0) budget->Give(octets);
}

// Both leases must come from the same budget, as the sum goes back to one: 100 joined with 50 is
// later a single return of 150.
void Lease::Join(Lease&& other) {
  if (!other) return;
  if (!budget_) budget_ = std::move(other.budget_);
  octets_ += std::exchange(other.octets_, 0);
  other.budget_.reset();
}

std::shared_ptr<DeviceBudget> DeviceBudget::New(size_t octets, std::chrono::milliseconds wait,
                                                Holds holds) {
  return std::shared_ptr<DeviceBudget>(new DeviceBudget(octets, wait, holds));
}

std::shared_ptr<DeviceBudget> DeviceBudget::Kept(size_t octets) {
  return New(octets, std::chrono::milliseconds(0), Holds::kKept);
}

// Sets nothing aside in the parent, so shares may add up to more than its total. This budget must
// already be owned by a shared_ptr.
std::shared_ptr<DeviceBudget> DeviceBudget::Share(size_t octets) {
  return std::shared_ptr<DeviceBudget>(new DeviceBudget(octets, wait_, holds_, shared_from_this()));
}

size_t DeviceBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::string DeviceBudget::RefusalText() const {
  if (holds_ == Holds::kKept) {
    if (parent_) {
      return fmt::format(
          "the points the device has beyond its SCD are more than the engine keeps of one device "
          "(more than {} of {} octets)",
          total_, parent_->Total());
    }
    return fmt::format(
        "the points the devices have beyond their SCDs are more than the engine keeps of all "
        "devices (more than {} octets)",
        total_);
  }
  if (parent_) {
    return fmt::format(
        "the device's model is larger than one device's share of the engine's budget may hold "
        "(more than {} of {} octets)",
        total_, parent_->Total());
  }
  return fmt::format(
      "the device's model is larger than the engine's budget for all devices may hold at once "
      "(more than {} octets)",
      total_);
}

std::string DeviceBudget::RefusalText(size_t octets) const {
  // With a total of 100, a request for 120 can never fit and gets the text about size; one for 60
  // while 50 are held gets the text about waiting.
  if (holds_ == Holds::kKept || octets > total_) return RefusalText();
  const std::string limit =
      parent_ ? fmt::format("this device's share of the engine's budget ({} of {} octets)", total_,
                            parent_->Total())
              : fmt::format("the engine's budget for all devices ({} octets)", total_);
  return fmt::format(
      "the replies devices are sending at once fill {}: this device's reply of {} octets found "
      "no room within {:g} s",
      limit, octets, std::chrono::duration<double>(wait_).count());
}

bool DeviceBudget::TakeHere(size_t octets, bool wait,
                            std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  // Subtracting avoids an overflow of held_ + octets, and held_ never exceeds total_. With 70 of
  // 100 held, 30 fit and 31 do not.
  const auto room = [&] { return octets <= total_ - held_; };
  if (octets > total_ || !(wait ? freed_.wait_until(lock, deadline, room) : room())) return false;
  held_ += octets;
  return true;
}

Lease DeviceBudget::Take(size_t octets) {
  if (octets == 0) return {};
  // The share first, so that a device past its own share never waits on the engine's.
  const auto deadline = std::chrono::steady_clock::now() + wait_;
  if (!TakeHere(octets, true, deadline)) throw DeviceBudgetError(RefusalText(octets));
  // The deadline is shared, so both waits together last no longer than wait_. GiveHere undoes the
  // share alone, because the parent took nothing.
  if (parent_ && !parent_->TakeHere(octets, true, deadline)) {
    GiveHere(octets);
    throw DeviceBudgetError(parent_->RefusalText(octets));
  }
  return Lease(shared_from_this(), octets);
}

Lease DeviceBudget::TryTake(size_t octets) {
  if (octets == 0) return {};
  const auto now = std::chrono::steady_clock::now();
  if (!TakeHere(octets, false, now)) return {};
  if (parent_ && !parent_->TakeHere(octets, false, now)) {
    GiveHere(octets);
    return {};
  }
  return Lease(shared_from_this(), octets);
}

void DeviceBudget::GiveHere(size_t octets) {
  {
    std::lock_guard lock(mu_);
    // Stops at 0, since an unsigned count would wrap around to a huge one.
    held_ -= std::min(octets, held_);
  }
  // Wakes all waiters, as they ask for different sizes and a single one might still not fit.
  freed_.notify_all();
}

void DeviceBudget::Give(size_t octets) {
  if (octets == 0) return;
  GiveHere(octets);
  // Passes the octets up, so the trim is asked for once, by the budget without a parent.
  if (parent_) {
    parent_->Give(octets);
    return;
  }
  // What the work built of those octets is being freed now; the next attempt (or another
  // device) should find it, not the free lists of the allocator heap that built it, where the
  // next device's work on another thread cannot reuse it: devices that send large models one
  // after another would otherwise leave one such model's memory behind in every heap.
  if (octets >= kTrimLeaseOctets) memtrim::Prompt();
}

const std::shared_ptr<DeviceBudget>& EngineDeviceBudget() {
  static const std::shared_ptr<DeviceBudget> budget = DeviceBudget::New();
  return budget;
}

const std::shared_ptr<DeviceBudget>& EngineKeptBudget() {
  static const std::shared_ptr<DeviceBudget> budget = DeviceBudget::Kept();
  return budget;
}

}  // namespace native
