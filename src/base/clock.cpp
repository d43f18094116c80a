#include "base/clock.h"

#include <fmt/format.h>

#include <algorithm>

namespace base {

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

int Clock::WaitAny(std::span<const Latch* const> latches, MonoTime deadline) const {
  return base::WaitAny(latches, deadline);
}

Clock::WallTime FakeClock::Now() const {
  std::lock_guard lock(mu_);
  return wall_;
}

Clock::MonoTime FakeClock::Monotonic() const {
  std::lock_guard lock(mu_);
  return mono_;
}

void FakeClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  mono_ += std::chrono::duration_cast<MonoTime::duration>(d);
  for (const Sleeper& s : sleepers_) {
    if (s.deadline <= mono_) s.wakeup->Wake();
  }
}

int FakeClock::WaitAny(std::span<const Latch* const> latches, MonoTime deadline) const {
  Wakeup w;
  {
    std::lock_guard lock(mu_);
    if (deadline <= mono_) return FirstSet(latches);
    sleepers_.push_back({&w, deadline});
  }
  parked_.notify_all();
  size_t watched = 0;
  bool set = false;
  for (; watched < latches.size(); ++watched) {
    if (latches[watched] != nullptr && !latches[watched]->Watch(&w)) {
      set = true;
      break;
    }
  }
  if (!set) w.Wait();
  for (size_t i = 0; i < watched; ++i) {
    if (latches[i] != nullptr) latches[i]->Unwatch(&w);
  }
  {
    std::lock_guard lock(mu_);
    std::erase_if(sleepers_, [&](const Sleeper& s) { return s.wakeup == &w; });
  }
  return FirstSet(latches);
}

size_t FakeClock::Sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size();
}

bool FakeClock::AwaitSleepers(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return parked_.wait_for(lock, limit, [&] { return sleepers_.size() >= n; });
}

std::vector<Clock::MonoTime> FakeClock::Deadlines() const {
  std::lock_guard lock(mu_);
  std::vector<MonoTime> out;
  for (const Sleeper& s : sleepers_) out.push_back(s.deadline);
  std::sort(out.begin(), out.end());
  return out;
}

void FakeClock::SetNow(WallTime wall) {
  std::lock_guard lock(mu_);
  wall_ = wall;
}

std::string ISOTime(Clock::WallTime t) {
  using namespace std::chrono;
  const auto us = floor<microseconds>(t);
  const auto day = floor<days>(us);
  const year_month_day ymd(day);
  const hh_mm_ss hms(us - day);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", int(ymd.year()),
                                unsigned(ymd.month()), unsigned(ymd.day()), hms.hours().count(),
                                hms.minutes().count(), hms.seconds().count());
  if (const auto frac = hms.subseconds().count(); frac != 0) out += fmt::format(".{:06d}", frac);
  out += "+00:00";
  return out;
}

}  // namespace base
