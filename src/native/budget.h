// The engine's budgets of what devices send through the live workers, in octets of their text
// as the workers write it (the unit in which a discovery's own budget counts its reply). A
// device's model is held to a discovery's budget inside its worker, but what the engine builds
// of it is held here, so that many devices at once, each within its own budget, cannot together
// take the engine's memory. Two budgets, one for each way the engine holds a device's text:
//
// In transit (EngineDeviceBudget): every frame of a worker given a budget that is larger than
// kFreeFrameOctets, before its body is read (ReadFrame), for as long as the frame's Lease lives:
// an event's until it has been delivered, a reply's until its requester has used it (a reply
// decoded and compared, a view built). Nothing stays here once that work ends, so honest
// devices only wait for one another's replies, never for what another session keeps. Past the
// budget a frame waits up to the budget's wait for room and is then refused.
//
// Kept (EngineKeptBudget): what the engine keeps of devices' models after the work, in bytes of
// the engine's memory, charged at what it costs before it is built: a live session's rows for
// points that its SCD does not describe (the rows for the SCD's own points are bounded by the
// project, which admits the IEDs and their SCL), the explorer's cached views (kept as text),
// the search's kept names. Owners take it by TryTake or Take, which never wait: it is given
// back only when its holder lets go (a session's next attempt or its end).
//
// Thread-safe; leases may end on any thread. A large lease that ends asks for freed memory to
// be given back to the system at once (memtrim::Prompt), so that the next attempt finds it.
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
// What the engine keeps of all devices' models after the work (see above), in bytes of memory.
// A row of a point that no SCD describes costs about its texts (a record of 16 bytes beside its
// reference and constraint), less than the octets of the reply that brought it, so this holds
// about a dozen devices at a discovery's own limit, or 40 of tens of thousands of such points
// each. Beside what may be in transit it keeps the engine within 1 GB of what all devices hold.
// A holder's share of it is kDeviceShareOctets, more than a discovery at its own limit of
// 12 MiB brings: a device whose points beyond its SCD cost more (a reply no worker writes) is
// refused before their rows are made.
inline constexpr size_t kKeptDeviceOctets = size_t{192} << 20;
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
  // What a budget holds: devices' texts in transit, or what the engine keeps of them.
  enum class Holds { kTransit, kKept };
  static std::shared_ptr<DeviceBudget> New(size_t octets = kEngineDeviceOctets,
                                           std::chrono::milliseconds wait = kDeviceBudgetWait,
                                           Holds holds = Holds::kTransit);
  // A budget of what is kept: its takes never wait.
  static std::shared_ptr<DeviceBudget> Kept(size_t octets = kKeptDeviceOctets);
  // One holder's share: what is taken from it is taken from this budget too, and past either
  // the take is refused. Its wait is this budget's.
  std::shared_ptr<DeviceBudget> Share(size_t octets = kDeviceShareOctets);
  DeviceBudget(const DeviceBudget&) = delete;
  DeviceBudget& operator=(const DeviceBudget&) = delete;

  size_t Total() const { return total_; }
  size_t Held() const;
  // The limit itself, for a take larger than it. In transit: "the device's model is larger than
  // the engine's budget for all devices may hold at once (more than 50331648 octets)"; for a
  // share "the device's model is larger than one device's share of the engine's budget may hold
  // (more than 16777216 of 50331648 octets)". Kept: "the points the devices have beyond their
  // SCDs are more than the engine keeps of all devices (more than 50331648 octets)"; for a share
  // "the points the device has beyond its SCD are more than the engine keeps of one device (more
  // than 16777216 of 50331648 octets)".
  std::string RefusalText() const;
  // The refusal of a take of `octets` that found no room: RefusalText when the take is larger
  // than the limit or the budget is one of what is kept (whose room is what others keep); in
  // transit, that the replies being read at once fill it, with the take's size and the wait.
  std::string RefusalText(size_t octets) const;

  // Takes `octets`, waiting up to the budget's wait for room; throws DeviceBudgetError with
  // RefusalText(octets) when there is none then (at once for more than the whole budget).
  Lease Take(size_t octets);
  // Takes `octets` when there is room now; an empty lease otherwise.
  Lease TryTake(size_t octets);

 private:
  DeviceBudget(size_t octets, std::chrono::milliseconds wait, Holds holds,
               std::shared_ptr<DeviceBudget> parent = nullptr)
      : total_(octets), wait_(wait), holds_(holds), parent_(std::move(parent)) {}
  friend class Lease;
  // Takes from this budget alone, waiting until `deadline` when `wait`.
  bool TakeHere(size_t octets, bool wait, std::chrono::steady_clock::time_point deadline);
  void GiveHere(size_t octets);
  // Gives back here and to the engine's budget of a share.
  void Give(size_t octets);

  const size_t total_;
  const std::chrono::milliseconds wait_;
  const Holds holds_;
  const std::shared_ptr<DeviceBudget> parent_;  // the engine's budget of a share
  mutable std::mutex mu_;
  std::condition_variable freed_;
  size_t held_ = 0;
};

// The engine's one budget of devices' texts in transit, shared by the live sessions, the
// explorer and the search.
const std::shared_ptr<DeviceBudget>& EngineDeviceBudget();
// The engine's one budget of what it keeps of devices' texts (DeviceBudget::Kept()).
const std::shared_ptr<DeviceBudget>& EngineKeptBudget();

}  // namespace native
