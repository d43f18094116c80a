// GOOSE publishing of an IedServer: one goose::Publisher per GOOSE control block of its model,
// fed from the data model and driven by the server.
//
//   iec61850::goosepub::GoosePublishing goose(server);   // before the server thread runs
//   goose.group().SetInterface("udp:9000:020000000001");
//   goose.SetEventHook([](const GooseControl& block, goose::ControlEvent event) { ... });
//   server.Start(...);  ... goose.EnableAll();             // from any thread
//
// - A locked batch that changes a member of a block's dataset publishes the block's dataset
//   once, when the lock is released, on the thread that released it.
// - A client's write of GoEna enables or disables the block's publisher and is stored into the
//   model; other GoCB attributes keep the server's write policy.
// - Repetitions are sent by a periodic task of the MMS server, due at the earliest repetition.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "goose/publisher.h"
#include "iec61850/model.h"
#include "iec61850/server.h"
#include "mms/server/server.h"
#include "mms/value.h"

namespace iec61850::goosepub {

// Retransmission times of a block whose model text gives "-1": without MaxTime the repetition
// settles at one second; without MinTime it repeats at MaxTime from the start.
inline constexpr uint32_t kDefaultMaxTimeMs = 1000;
inline constexpr uint32_t kDefaultMinTimeMs = 0;

// The publisher parameters of a block: references, GoID, ConfRev, destination and APPID; an
// 802.1Q tag only when the block names a VLAN (identifier not 0). Times above the 32-bit range
// saturate; a MaxTime of 0 takes the default.
goose::PublisherConfig ConfigOf(const GooseControl& block);

// The values of the dataset's members in order, each under its constraint. A member that names
// nothing in the model is left out. Requires the data-model lock.
std::vector<mms::Value> DataSetValues(const DataSet& data_set);

class GoosePublishing final : public UpdateListener {
 public:
  // Called after a client's GoEna write changed the state of a block (see
  // goose::PublisherGroup::EventHook), on the server thread.
  using EventHook = std::function<void(const GooseControl& block, goose::ControlEvent event)>;

  // Adds a publisher for every block of the model that has a dataset (a block whose frame could
  // not be built is left out, with a note in warnings()), the update listener, the
  // GoEna interceptors and the periodic task. Before the server thread runs; the server and
  // `clock` must outlive this object.
  explicit GoosePublishing(IedServer& server, const goose::Clock& clock = goose::SystemClock());
  // Removes the listener and the periodic task and disables every publisher. Not while the
  // server thread runs.
  ~GoosePublishing() override;
  GoosePublishing(const GoosePublishing&) = delete;
  GoosePublishing& operator=(const GoosePublishing&) = delete;

  // Interface, transport factory: set them here before blocks are enabled.
  goose::PublisherGroup& group() { return group_; }
  void SetEventHook(EventHook hook);

  // The publisher of a block, or nullptr (a block without dataset has none).
  goose::Publisher* PublisherOf(const GooseControl& block) const;
  // Enables every block not yet enabled (no hook call) and sets their GoEna. Any thread.
  size_t EnableAll();
  // "line N: ..." for each block left out.
  const std::vector<std::string>& warnings() const { return warnings_; }

  // UpdateListener.
  void OnTrigger(const DataSetMembership&, const DataAttribute&, uint8_t) override {}
  void OnUnlocked(std::span<const ChangedDataSet> changed) noexcept override;

 private:
  struct Entry {
    GooseControl* block = nullptr;
    goose::Publisher* publisher = nullptr;
  };
  const Entry* EntryOf(const goose::Publisher& publisher) const;
  // Stores GoEna of the blocks into the model, under the lock.
  void StoreGoEna(std::span<const Entry* const> entries, bool enabled);
  // Milliseconds since the epoch of the earliest repetition, or mms::server::kNoDueTime.
  uint64_t NextDueMs(uint64_t now_ms) const;

  IedServer& server_;
  const goose::Clock& clock_;
  goose::PublisherGroup group_;
  std::vector<Entry> entries_;
  std::vector<std::string> warnings_;
  mms::server::TaskId task_ = 0;
  // Held from reading a dataset to handing it to its publisher, so that concurrent batches
  // cannot publish an older state after a newer one.
  std::mutex publish_mutex_;
  std::mutex hook_mutex_;
  EventHook hook_;
};

}  // namespace iec61850::goosepub
