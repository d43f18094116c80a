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
  ReportEngine(Model& model, size_t buffer_size);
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
  void SendUnsent(Block& b, std::vector<Outgoing>& out);
  std::vector<mms::InformationReport> Segments(const Block& b, const Entry& entry,
                                               size_t pdu_size) const;
  void Store(DataAttribute* attribute, mms::Value value);
  bool ReservedByTime(const Block& b) const;

  Model& model_;
  size_t buffer_size_;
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
