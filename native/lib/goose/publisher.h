// GOOSE publishing: one Publisher per GOOSE control block, and a PublisherGroup holding those
// of one server.
//
// Sequence rules. Each new state of the dataset (a Publish while enabled, and the enabling
// itself) is sent at once with stNum + 1 and sqNum 0, and stamped with the time of the change.
// Every repetition of that state carries the same values and time with sqNum + 1. Both counters
// run through 1..2^32-1: after the largest value comes 1, because 0 marks the first message of a
// state (sqNum) or a block that never published (stNum).
//
// Retransmission. After a new state the first repetition follows MinTime later, and each
// further gap is twice the one before, up to MaxTime, where it stays until the next change
// (MinTime 4, MaxTime 1000: 4, 8, 16, ..., 512, 1000, 1000, ...). A MinTime of 0, or one not
// below MaxTime, repeats at MaxTime from the start. Repetitions are sent by Tick, which the
// server loop calls at NextDueNs; each is scheduled one gap after the one before, or one gap
// after the Tick when the loop was so late that this time has already passed (one repetition per
// Tick, never a burst).
//
// Thread safety: all members of Publisher and PublisherGroup may be called from any thread,
// except PublisherGroup::Add, which must be done before the group is shared. Frames of one
// publisher leave in the order of their sqNum/stNum. Accessors never wait for a frame being
// sent, so a transport (or a hook inside it) may read them, but must not call Publish, Tick,
// Enable or Disable of the publisher it is sending for.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "goose/frame.h"
#include "goose/transport.h"
#include "mms/value.h"

namespace goose {

namespace detail {
// The next stNum or sqNum: one more, or 1 after the largest value.
uint32_t NextCounter(uint32_t value);
}  // namespace detail

// The time sources of a publisher: the wall clock stamps `t`, the monotonic clock schedules
// repetitions (NextDueNs is on it), so a change of the system time does not stall them.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual uint64_t WallNs() const = 0;       // since 1970-01-01T00:00:00Z
  virtual uint64_t MonotonicNs() const = 0;  // arbitrary origin
};

// netio's clocks. Lives for the whole process.
const Clock& SystemClock();

// The parameters of one GOOSE control block.
struct PublisherConfig {
  std::string gocb_ref;              // "IED1LD0/LLN0$GO$gcb01"
  std::string dat_set;               // "IED1LD0/LLN0$DS1"
  std::optional<std::string> go_id;  // sent only when set
  MacAddress destination{};
  std::optional<MacAddress> source;  // unset: the transport's address
  std::optional<VlanTag> vlan;       // unset: no 802.1Q tag
  uint16_t app_id = 0;
  uint32_t conf_rev = 0;
  bool nds_com = false;
  bool simulation = false;
  uint32_t min_time_ms = 0;
  uint32_t max_time_ms = 1000;           // must be at least 1
  uint32_t time_allowed_to_live_ms = 0;  // 0: twice MaxTime
  uint8_t time_quality = 0;              // the quality octet of `t`
};

class Publisher {
 public:
  // Throws std::invalid_argument for a MaxTime of 0 or an impossible VLAN tag, std::length_error
  // when the largest frame the block can send (its dataset with the widest counters) would not
  // fit kMaxFrameSize, and mms::ValueError for a data-access-error value. `clock` must outlive
  // the publisher.
  Publisher(PublisherConfig config, std::vector<mms::Value> data_set,
            const Clock& clock = SystemClock());
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  const PublisherConfig& config() const { return config_; }
  // timeAllowedtoLive as sent.
  uint32_t time_allowed_to_live_ms() const { return tal_ms_; }

  // Starts publishing through `transport`: the current dataset goes out at once as a new state.
  // False, with nothing sent, when already enabled or when `transport` is null.
  bool Enable(std::shared_ptr<Transport> transport);
  // Stops publishing and releases the transport. False when it was not enabled.
  bool Disable();
  bool enabled() const { return enabled_.load(); }

  // A new state of the dataset. Stored in any case; while enabled it is sent at once. Throws as
  // the constructor does, with nothing changed, when its frame could not be sent.
  void Publish(std::vector<mms::Value> data_set);

  // When the next repetition falls due (monotonic clock), or nullopt while disabled.
  std::optional<uint64_t> NextDueNs() const;
  // Sends the repetition when it is due. Returns whether a frame was sent (or dropped by the
  // transport).
  bool Tick();

  uint32_t st_num() const;
  uint32_t sq_num() const;
  std::vector<mms::Value> data_set() const;
  // Frames handed to the transport since construction, and how many of them it dropped.
  uint64_t frames_sent() const;
  uint64_t frames_dropped() const;

 private:
  // Throws when a frame of `data_set` could not be encoded (see the constructor).
  void CheckFits(const std::vector<mms::Value>& data_set) const;
  // Encodes the current message; caller holds state_mutex_.
  std::vector<uint8_t> BuildFrame() const;
  // Starts a new state at `now` and returns its frame; caller holds state_mutex_.
  std::vector<uint8_t> NewState();
  // Sends outside state_mutex_ (under send_mutex_) and counts.
  void Send(Transport& transport, std::span<const uint8_t> frame);

  const PublisherConfig config_;
  const uint32_t tal_ms_;
  const Clock& clock_;

  // Held from building a frame until it is handed on, so frames leave in order; taken before
  // state_mutex_.
  std::mutex send_mutex_;
  mutable std::mutex state_mutex_;
  std::atomic<bool> enabled_{false};
  std::shared_ptr<Transport> transport_;
  MacAddress source_{};
  std::vector<mms::Value> data_set_;
  std::array<uint8_t, 8> t_{};
  uint32_t st_num_ = 0;
  uint32_t sq_num_ = 0;
  uint64_t next_due_ns_ = 0;
  uint32_t gap_ms_ = 0;  // the gap before the next repetition
  uint64_t frames_sent_ = 0;
  uint64_t frames_dropped_ = 0;
};

// What the event hook hears. The numbers are the codes the worker reports (1 enabled).
enum class ControlEvent : int { kDisabled = 0, kEnabled = 1 };

// The publishers of one server, with the interface they all send on.
class PublisherGroup {
 public:
  // Called after a client's GoEna write was carried out (enabled: once the publisher runs;
  // disabled: once it stopped), on the writing thread, without any publisher lock held.
  using EventHook = std::function<void(Publisher& publisher, ControlEvent event)>;

  // Without a factory the group opens a PcapTransport on the interface text as an adapter name
  // and reports a failure as nullptr. `clock` must outlive the group.
  explicit PublisherGroup(const Clock& clock = SystemClock());

  // Setup, before the group is shared between threads.
  Publisher& Add(PublisherConfig config, std::vector<mms::Value> data_set);
  void SetTransportFactory(TransportFactory factory);

  // The interface of every control block, used when one is enabled next.
  void SetInterface(std::string interface);
  std::string interface() const;
  void SetEventHook(EventHook hook);

  size_t size() const { return publishers_.size(); }
  Publisher& at(size_t index) const { return *publishers_.at(index); }
  // The publisher of a control block reference, or nullptr.
  Publisher* Find(std::string_view gocb_ref) const;

  // A client's write of GoEna: enables (opening a transport on the interface) or disables, then
  // calls the hook when the state changed. Returns whether the block is enabled afterwards; an
  // enable whose transport cannot be opened leaves it disabled and calls no hook.
  bool WriteGoEna(Publisher& publisher, bool enable);
  // Enables every block not yet enabled, without calling the hook. Returns how many were
  // enabled now.
  size_t EnableAll();
  // Disables every block, without calling the hook.
  void DisableAll();

  // The earliest repetition due of all blocks (monotonic clock), or nullopt when none is
  // enabled.
  std::optional<uint64_t> NextDueNs() const;
  // Sends every repetition that is due; returns how many frames went out.
  size_t Tick();

 private:
  // Opens a transport and enables; false when either fails.
  bool EnableOne(Publisher& publisher);

  const Clock& clock_;
  std::vector<std::unique_ptr<Publisher>> publishers_;
  TransportFactory factory_;
  mutable std::mutex mutex_;  // guards interface_ and hook_
  std::string interface_;
  EventHook hook_;
};

}  // namespace goose
