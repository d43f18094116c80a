// Internal: the outstation as the I/O thread drives it (the fuzz target drives it directly).
#pragma once

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <span>
#include <vector>

#include "dnp3/app.h"
#include "dnp3/loop.h"
#include "dnp3/objects.h"
#include "dnp3/outstation.h"
#include "dnp3/session.h"

namespace dnp3::detail {

// Holds the point database, the event buffers and the state of each exchange with the master. Its
// members have no lock, so other threads must go through Post. It has to be owned by a shared_ptr,
// or shared_from_this fails.
class OutstationImpl : public SessionUser, public std::enable_shared_from_this<OutstationImpl> {
 public:
  OutstationImpl(std::shared_ptr<Loop> loop, const OutstationConfig& config,
                 std::shared_ptr<CommandHandler> handler);

  // Any thread.
  void Post(std::function<void(OutstationImpl&)> task);

  // SessionUser, on the I/O thread.
  LinkConfig link_config() const override;
  void OnOpen(LinkSession* session, uint64_t now) override;
  void OnClose() override;
  void OnFragment(std::span<const uint8_t> fragment, uint64_t now) override;
  void OnTimer(uint64_t now) override;
  uint64_t NextDeadline() const override;
  void OnShutdown() override;
  // Only reports the condition; the caller has to do the closing. It turns true at the fifth
  // counted malformed fragment.
  bool WantsClose() override { return malformed_ >= kMalformedLimit; }

  void SetEnabled(bool enabled);
  void ApplyUpdates(const UpdateSet& updates);

 private:
  static constexpr int kMalformedLimit = 5;

  struct Point {
    PointConfig config;
    ObjectValue value;
  };

  struct Event {
    // Lists elsewhere name events by this id, since positions in a deque shift when earlier events
    // are removed.
    uint64_t id;
    PointType type;
    uint8_t event_class;
    uint8_t variation;
    // The event's own value, apart from the point's current one, so later updates to the point
    // leave it as it was.
    ObjectValue value;
    bool in_flight;  // in a response that waits for its confirm
  };

  // Objects of one response and the events among them (ids parallel to the runs' values).
  struct Selection {
    // ids[i][j] belongs to value j of runs[i], so both must grow together.
    std::vector<ObjectRun> runs;
    std::vector<std::vector<uint64_t>> ids;
    // A set, so an event that matches several parts of a request is still held once.
    std::set<uint64_t> chosen;
  };

  // Progress of one answer that may need several fragments; the cursor keeps the place in the
  // selection between them.
  struct Solicited {
    bool active = false;
    Selection selection;
    PackCursor cursor;
    uint8_t seq = 0;
    bool first = true;
    uint16_t extra_iin = 0;
    bool awaiting = false;
    uint64_t deadline = kNever;
    std::vector<uint64_t> sent_ids;
  };

  // Kept apart from the solicited state, with its own sequence number and deadline, so that both
  // kinds of response can await a confirm.
  struct Unsolicited {
    bool awaiting = false;
    bool null = false;
    uint8_t seq = 0;
    uint64_t deadline = kNever;
    std::vector<uint8_t> bytes;
    std::vector<uint64_t> ids;
  };

  // DNP3 accepts an operate only if it repeats the selected objects, carries the next sequence
  // number (15 is followed by 0) and arrives in time. With the default timeout, a select at 1000
  // ms lasts until 11000 ms.
  struct SelectRecord {
    bool valid = false;
    uint8_t seq = 0;
    std::vector<uint8_t> objects;
    uint64_t at = 0;
  };

  class Updater : public UpdateHandler {
   public:
    explicit Updater(OutstationImpl& self) : self_(self) {}
    // Applied directly, not posted, so the change is in place before the handler's Operate
    // returns.
    void Update(const PointUpdate& update) override { self_.ApplyOne(update); }

   private:
    OutstationImpl& self_;
  };

  void ApplyOne(const PointUpdate& update);
  void AddEvent(PointType type, const Point& point);
  void RemoveEvents(const std::vector<uint64_t>& ids);
  void ClearInFlight(const std::vector<uint64_t>& ids);
  uint16_t Iin(uint64_t now) const;

  void Send(const AppHeader& header, std::span<const uint8_t> objects);
  void SendResponse(uint8_t seq, uint16_t extra_iin, const std::vector<uint8_t>& objects,
                    uint64_t now);
  void HandleRequest(const AppHeader& header, std::span<const uint8_t> objects, uint64_t now);
  void HandleConfirm(const AppHeader& header, uint64_t now);
  void HandleRead(const AppHeader& header, std::span<const uint8_t> objects, uint64_t now);
  void HandleWrite(const AppHeader& header, std::span<const uint8_t> objects, uint64_t now);
  void HandleUnsolicitedControl(const AppHeader& header, std::span<const uint8_t> objects,
                                uint64_t now);
  void HandleControl(const AppHeader& header, std::span<const uint8_t> objects, uint64_t now);
  uint16_t ParseFault(ParseError error);

  // Adds the wanted static values while `left` allows, counting them off it; false when a
  // wanted value found it used up (that one and the rest are not added).
  bool AddStatic(Selection& selection, PointType type, uint8_t variation,
                 const std::function<bool(uint16_t)>& wanted, size_t& left);
  // The limit is passed by value, so unlike the count in AddStatic it is not reduced for the
  // caller.
  void AddEvents(Selection& selection, const std::function<bool(const Event&)>& wanted,
                 size_t limit, uint8_t variation);
  void SendNextSolicited(uint64_t now);
  void AbandonSolicited();
  void TrySendUnsolicited(uint64_t now);

  std::shared_ptr<Loop> loop_;
  OutstationConfig config_;
  std::shared_ptr<CommandHandler> handler_;
  // Ordered by index, so sparse points take no extra room and a walk meets them in ascending
  // order.
  std::array<std::map<uint16_t, Point>, kPointTypes> db_;
  std::array<std::deque<Event>, kPointTypes> events_;
  std::array<bool, kPointTypes> overflow_{};
  uint64_t next_event_id_ = 1;

  bool enabled_ = false;
  // Borrowed, not owned; null while no link is open.
  LinkSession* session_ = nullptr;
  // Starts true because DNP3 has an outstation report a restart until the master clears that
  // indication.
  bool restart_ = true;
  bool time_written_ = false;
  // Means something only while time_written_ is true, as 0 is also a possible clock reading.
  uint64_t time_written_at_ = 0;
  bool time_recorded_ = false;
  int malformed_ = 0;
  // Classes 1 and 3 together give binary 1010, or 10.
  uint8_t unsolicited_mask_ = 0;  // bit n for class n
  // DNP3 wants an empty unsolicited response confirmed after a restart before events are reported
  // unsolicited.
  bool null_confirmed_ = false;
  uint8_t next_unsolicited_seq_ = 0;

  Solicited solicited_;
  Unsolicited unsolicited_;
  SelectRecord select_;
  // DNP3 answers a repeated request by sending the earlier response again, so that a control is
  // not carried out twice.
  std::vector<uint8_t> last_request_;
  std::vector<uint8_t> last_response_;
  std::vector<uint8_t> out_;
};

}  // namespace dnp3::detail
