// The state of the IED simulator worker: the model and MMS server of the one simulated IED,
// its handlers, revisions and threads, with the operations of the request loop on them.
//
// The context is empty (no server) or running. Start moves it from empty to running in one step
// or leaves it empty; the stop procedure (Stop, also run by every failed Start and by the
// destructor) moves it back and may run any number of times.
//
// Threads: the operations run on the request-loop thread. Start creates the server thread and
// the statistics thread; the server's handlers run on the server thread and write events through
// the sink, which must take frames from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "iec61850/goosepub/publishing.h"
#include "iec61850/model.h"
#include "iec61850/server.h"
#include "tavrin_ied/access_stats.h"
#include "tavrin_ied/controls.h"
#include "tavrin_ied/event_sink.h"
#include "tavrin_ied/server_thread.h"

namespace tavrin_ied {

// The largest update batch.
inline constexpr size_t kMaxBatch = 4096;

class IedContext {
 public:
  // `events` receives every event; it must outlive the context.
  explicit IedContext(FrameSink events);
  ~IedContext();
  IedContext(const IedContext&) = delete;
  IedContext& operator=(const IedContext&) = delete;

  // The operations; each takes the whole request object and gives the result, or throws with
  // the message of the error reply (the JSON library's exceptions for missing keys and wrong
  // types).
  nlohmann::json Start(const nlohmann::json& request);
  void Stop();
  nlohmann::json Read(const nlohmann::json& request);
  nlohmann::json ReadVersioned(const nlohmann::json& request);
  nlohmann::json Update(const nlohmann::json& request);
  nlohmann::json UpdateBatch(const nlohmann::json& request);
  nlohmann::json UpdateGuarded(const nlohmann::json& request);
  nlohmann::json Block(const nlohmann::json& request);
  nlohmann::json ControlChecks(const nlohmann::json& request);

  bool running() const { return server_ != nullptr; }
  // The server while running (for tests), else nullptr.
  iec61850::IedServer* server() { return server_.get(); }
  ServerThread& server_thread() { return server_thread_; }

 private:
  // The attribute named by a reference ("IED is not running", "Unknown data attribute: ").
  iec61850::DataAttribute& FindAttribute(const std::string& ref);
  // A new value for the attribute from JSON, converted outside the data-model lock.
  mms::Value MakeAttributeValue(const iec61850::DataAttribute& attribute,
                                const nlohmann::json& value);
  // Requires the data-model lock.
  static nlohmann::json ReadAttributeJson(const iec61850::DataAttribute& attribute);
  // One attribute of a batch: its reference (inside the request), the attribute and the new
  // value.
  struct Pending {
    const std::string* ref;
    iec61850::DataAttribute* attribute;
    mms::Value value;
  };
  // The checked entries of a batch of count attributes, each from its reference and value
  // (taken in that order, so the first fault of the batch is the one reported).
  template <typename RefOf, typename ValueOf>
  std::vector<Pending> PendingOf(size_t count, RefOf ref_of, ValueOf value_of);
  // Writes the batch in one critical section when the guard (may be null) still holds, and
  // reads each attribute back under the same lock; the guard's revision after the writes.
  uint64_t Commit(std::vector<Pending>& pending, const nlohmann::json* guard,
                  const std::function<void(const Pending&)>& read_back);
  // update_batch in the form of objects (guard null) and update_guarded.
  nlohmann::json ApplyUpdates(const nlohmann::json& updates, const nlohmann::json* guard);

  void InstallHandlers();
  void InstallDeadbandHooks(const nlohmann::json& refs);
  nlohmann::json SetUpGoose(const nlohmann::json& request);
  // Emits goose_publishing "starting", enables every GOOSE control block, lets the server thread
  // take up the new publishers and emits "active".
  void PublishGoose();
  void OnGooseControl(const iec61850::GooseControl& block, goose::ControlEvent event);
  // Stamps every timestamp attribute called "t" with the start time; returns how many.
  uint64_t StampTimes();
  ServerDriver Driver();

  FrameSink events_;
  // The control objects serve the server until it is gone, so they are destroyed after it.
  Controls controls_;
  std::unique_ptr<iec61850::IedServer> server_;
  uint64_t started_at_ = 0;
  std::unordered_map<std::string, iec61850::DataAttribute*> attribute_cache_;
  // Guarded by the data-model lock.
  std::unordered_map<const iec61850::DataAttribute*, uint64_t> revisions_;
  std::string goose_interface_;
  // Only while an interface is stored: without one no GOOSE leaves the worker.
  std::unique_ptr<iec61850::goosepub::GoosePublishing> goose_;
  std::thread goose_thread_;
  AccessStats access_stats_;
  ServerThread server_thread_;
};

}  // namespace tavrin_ied
