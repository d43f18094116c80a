// The report control blocks of an IedServer (internal; server.h states the behaviour).
//
// Locks: the data-model lock, then the engine's own mutex, never the other way round. The
// engine's mutex guards everything below and is what NextDue and IsEnabled take alone; every
// change of a block, its pending report or its buffer also holds the data-model lock. Events are
// queued under the mutex and delivered by FlushEvents with no lock held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "iec61850/model.h"
#include "iec61850/report_format.h"
#include "iec61850/server.h"
#include "mms/server/server.h"

namespace iec61850::detail {

class ReportEngine final : public UpdateListener {
 public:
  // Adds itself to the model's listeners; the model's control blocks must be installed.
  // `rate` and `burst` (octets) bound the reports of all blocks together, see Refill.
  ReportEngine(Model& model, size_t buffer_size, size_t rate, size_t burst);
  ~ReportEngine() override;
  ReportEngine(const ReportEngine&) = delete;
  ReportEngine& operator=(const ReportEngine&) = delete;

  // The server that sends the reports; set before any client is served.
  void Attach(mms::server::Server& server) { server_ = &server; }
  void SetHandler(ReportEventHandler handler) { handler_ = std::move(handler); }

  // A client's write of one attribute of `block`; takes the locks itself (call without them).
  mms::DataAccessError Write(const ReportControl& block, const DataAttribute& attribute,
                             const mms::Value& value, const ConnectionInfo& connection);
  // Records a client's read of the block (with or without the data-model lock held).
  void NoteRead(const ReportControl& block, std::string_view parameter,
                const ConnectionInfo& connection);
  // Disables and releases (or keeps reserved, for ResvTms) the blocks of an ended association.
  void OnDisconnect(const ConnectionInfo& connection);
  void ReleaseAll();
  bool IsEnabled(const ReportControl& block) const;

  // The periodic task: due reservations, waiting reports, GI, integrity, and sending.
  void Run(uint64_t now_ms);
  uint64_t NextDue(uint64_t now_ms) const;

  // Delivers the queued events; call with no lock held.
  void FlushEvents();

  void OnTrigger(const DataSetMembership& membership, const DataAttribute& attribute,
                 uint8_t reasons) override;
  void OnBatchEnd(std::span<const ChangedDataSet> changed) noexcept override;
  void OnUnlocked(std::span<const ChangedDataSet>) noexcept override {}

 private:
  struct Owner {
    mms::server::ConnectionId connection = 0;  // 0: the association ended, ResvTms holds it
    std::string peer;
    std::vector<uint8_t> address;  // IP octets
  };
  // The report that collects triggers until BufTm has passed.
  struct Pending {
    uint64_t start_ms = 0;
    std::vector<uint8_t> reasons;    // per member; 0 when not included
    std::vector<mms::Value> values;  // per member, taken at the end of its batch
    std::vector<uint8_t> in_batch;   // per member: triggered in the batch under way
    std::vector<uint32_t> batch;     // the members with in_batch set
  };
  struct Entry {
    uint64_t id = 0;
    uint64_t time_ms = 0;
    std::vector<ReportMember> members;  // references are filled in when sending
    size_t size = 0;                    // what the entry counts against the buffer
  };
  struct Block;
  struct QueuedEvent {
    const ReportControl* block;
    std::optional<ConnectionInfo> connection;
    ReportEventKind kind;
    std::string parameter;
    mms::DataAccessError error;
    bool enabled;
  };
  struct Outgoing {
    mms::server::ConnectionId connection;
    mms::InformationReport pdu;
  };

  Block& BlockOf(const ReportControl& block) const;
  void Queue(const Block& b, const ConnectionInfo* connection, ReportEventKind kind,
             std::string parameter = {},
             mms::DataAccessError error = mms::DataAccessError::kSuccess);

  // The following run with both locks held.
  mms::DataAccessError WriteLocked(Block& b, const std::string& name, const mms::Value& value,
                                   const ConnectionInfo& connection, uint64_t now_ms);
  bool TakeOwnership(Block& b, const ConnectionInfo& connection);
  void Release(Block& b, const ConnectionInfo* connection);
  void Enable(Block& b, const ConnectionInfo& connection, uint64_t now_ms);
  void Disable(Block& b, const ConnectionInfo* connection);
  void SetDataSet(Block& b, DataSet* data_set);
  void Purge(Block& b);
  void AddTrigger(Block& b, uint32_t member, uint8_t reasons, uint64_t now_ms);
  // Turns the members of the pending report that are not in the running batch into an entry;
  // the others stay pending.
  void ClosePending(Block& b, uint64_t now_ms);
  // An entry of every resolved member, for GI and integrity.
  void AddFullEntry(Block& b, uint8_t reason, uint64_t now_ms);
  void AddEntry(Block& b, Entry entry);
  // Serves what is due, the longest-waiting first, while the budget lasts.
  void ServeDue(uint64_t now_ms, std::vector<Outgoing>& out);
  // Sends the block's next unsent entry (its owner is connected) and charges what it costs;
  // false when there is nothing it can send.
  bool SendNext(Block& b, std::vector<Outgoing>& out);
  // The PDUs of an entry; adds their octets to `octets`.
  std::vector<mms::InformationReport> Segments(const Block& b, const Entry& entry, size_t pdu_size,
                                               size_t& octets) const;
  // Whether a new full report of the block must wait for the previous report to leave: it is
  // still queued here, waits in the connection's output, or (`in_turn`) was built in this turn.
  bool Held(const Block& b, bool in_turn) const;
  // The report budget (the pacer): it fills at `rate_` octets a second up to `burst_`; reports
  // are built and sent while it is not negative, and what they cost is taken from it (the last
  // one may take it below zero). Whatever asks for reports (a short IntgPd, GI written again and
  // again, triggers at a high rate, a buffer sent again), the work stays within the rate.
  void Refill(uint64_t now_ms);
  bool InBudget() const { return budget_ >= 0; }
  // When the budget is no longer negative.
  uint64_t BudgetReadyMs(uint64_t now_ms) const;
  void Store(DataAttribute* attribute, mms::Value value);
  bool ReservedByTime(const Block& b) const;

  Model& model_;
  size_t buffer_size_;
  size_t rate_;
  size_t burst_;
  int64_t budget_;
  uint64_t budget_ms_ = 0;  // when the budget was filled last
  uint64_t turn_ = 0;       // Run calls so far
  mms::server::Server* server_ = nullptr;
  ReportEventHandler handler_;

  mutable std::mutex mu_;
  std::vector<std::unique_ptr<Block>> blocks_;
  std::unordered_map<const ReportControl*, Block*> by_control_;
  std::unordered_map<const DataSet*, std::vector<Block*>> by_data_set_;
  std::vector<Block*> batch_blocks_;  // blocks with members in the running batch
  std::vector<QueuedEvent> events_;
};

}  // namespace iec61850::detail
