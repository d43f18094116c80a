// One budget for the whole engine of what devices send through the live workers, in octets of
// their text as the workers write it (the unit in which a discovery's own budget counts its
// reply). A device's model is held to a discovery's budget inside its worker, but what the
// engine builds of it (the decoded reply, a live session's comparison, the explorer's views and
// cache, the search's names) is held here, so that many devices at once, each within its own
// budget, cannot together take the engine's memory.
//
// What takes from it: every frame of a worker given a budget that is larger than
// kFreeFrameOctets, before its body is read (ReadFrame), for as long as the frame's Lease lives:
// an event's until it has been delivered, a reply's until its requester has used it or, when
// the requester keeps what it built (a comparison, a cached view), as long as it keeps that.
// Owners also take what they keep by other means (TryTake). Past the budget a frame waits up to
// the budget's wait for room and is then refused with RefusalText; TryTake does not wait.
//
// Thread-safe; leases may end on any thread. A large lease that ends asks for freed memory to
// be given back to the system soon, so that the next attempt finds it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>

namespace native {

// Four discoveries at a discovery's own limit of 12 MiB: what a device's model costs the engine
// (about 17 octets of memory per octet at its worst shape) stays within 1 GB for all devices
// together.
inline constexpr size_t kEngineDeviceOctets = size_t{48} << 20;
// What one holder (a live session, the explorer's connection) may take of it: one frame at the
// worker channel's limit, so that one device stays within about 300 MB.
inline constexpr size_t kDeviceShareOctets = size_t{16} << 20;
// Frames up to this size take nothing: an honest device's replies and events pass unmetered.
inline constexpr size_t kFreeFrameOctets = size_t{64} << 10;
// How long a frame waits for room that others hold for a while only (replies being used).
inline constexpr std::chrono::milliseconds kDeviceBudgetWait{5000};
// A lease at least this large asks for freed memory to be returned when it ends.
inline constexpr size_t kTrimLeaseOctets = size_t{1} << 20;

class DeviceBudget;

// Octets taken from a DeviceBudget, given back when the lease ends (or Reset). Move-only.
class Lease {
 public:
  Lease() = default;
  Lease(Lease&& other) noexcept;
  Lease& operator=(Lease&& other) noexcept;
  ~Lease() { Reset(); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  size_t octets() const { return octets_; }
  explicit operator bool() const { return octets_ > 0; }
  // Gives the octets back now.
  void Reset();
  // Adds the octets of `other` (of the same budget, or empty) to this lease.
  void Join(Lease&& other);

 private:
  friend class DeviceBudget;
  Lease(std::shared_ptr<DeviceBudget> budget, size_t octets)
      : budget_(std::move(budget)), octets_(octets) {}

  std::shared_ptr<DeviceBudget> budget_;
  size_t octets_ = 0;
};

// The refusal of a frame past the budget; what() is RefusalText.
class DeviceBudgetError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class DeviceBudget : public std::enable_shared_from_this<DeviceBudget> {
 public:
  static std::shared_ptr<DeviceBudget> New(size_t octets = kEngineDeviceOctets,
                                           std::chrono::milliseconds wait = kDeviceBudgetWait);
  // One holder's share: what is taken from it is taken from this budget too, and past either
  // the take is refused. Its wait is this budget's.
  std::shared_ptr<DeviceBudget> Share(size_t octets = kDeviceShareOctets);
  DeviceBudget(const DeviceBudget&) = delete;
  DeviceBudget& operator=(const DeviceBudget&) = delete;

  size_t Total() const { return total_; }
  size_t Held() const;
  // "the device's model is larger than the engine's budget for all devices may hold at once
  // (more than 50331648 octets)"; for a share "the device's model is larger than one device's
  // share of the engine's budget may hold (more than 16777216 of 50331648 octets)".
  std::string RefusalText() const;

  // Takes `octets`, waiting up to the budget's wait for room; throws DeviceBudgetError when
  // there is none then (at once for more than the whole budget).
  Lease Take(size_t octets);
  // Takes `octets` when there is room now; an empty lease otherwise.
  Lease TryTake(size_t octets);

 private:
  DeviceBudget(size_t octets, std::chrono::milliseconds wait,
               std::shared_ptr<DeviceBudget> parent = nullptr)
      : total_(octets), wait_(wait), parent_(std::move(parent)) {}
  friend class Lease;
  // Takes from this budget alone, waiting until `deadline` when `wait`.
  bool TakeHere(size_t octets, bool wait, std::chrono::steady_clock::time_point deadline);
  void GiveHere(size_t octets);
  // Gives back here and to the engine's budget of a share.
  void Give(size_t octets);

  const size_t total_;
  const std::chrono::milliseconds wait_;
  const std::shared_ptr<DeviceBudget> parent_;  // the engine's budget of a share
  mutable std::mutex mu_;
  std::condition_variable freed_;
  size_t held_ = 0;
};

// The engine's one budget, shared by the live sessions, the explorer and the search.
const std::shared_ptr<DeviceBudget>& EngineDeviceBudget();

}  // namespace native
