// The IEC 61850 server of one simulated IED: the data model served over MMS (IEC 61850-8-1),
// with its handlers and its report control blocks.
//
//   auto server = std::make_unique<iec61850::IedServer>(iec61850::ReadModelFile(path), options);
//   server->SetConnectionHandler(...);               // handlers: before Start
//   server->Start("127.0.0.1", 102);                 // throws netio::Error
//   // the server thread drives server->mms_server() as mms/server/server.h shows:
//   //   WaitReady, ProcessIncoming, RunPeriodicTasks, NextDueMs
//   { iec61850::ModelLock lock(server->model()); server->Update(*attribute, value); }
//   server->Stop();                                  // releases every report block first
//
// Threads: everything that serves clients (handlers, interceptors, report sending) runs on the
// server thread, inside ProcessIncoming, RunPeriodicTasks and Stop. Attribute updates may come
// from any thread holding the data-model lock; their report triggers are recorded at once and
// sent by the server thread's next RunPeriodicTasks (wake it after a batch). Handlers and
// interceptors are called without the data-model lock held (they may take it), except where a
// comment says otherwise; they must not call Start, Stop or ReleaseAllReports.
//
// What clients may do:
// - Read any variable, variable list (dataset) and type; read-access handlers may refuse.
// - Write a leaf attribute, or a structure of them, when every attribute covered is writable:
//   its functional constraint is writable by policy (by default DC, SP, SV and BL) or it has a
//   write-access handler. Handlers decide for their attributes, with the part of the value that
//   falls on them; the first refusal refuses the whole write and nothing is stored. Accepted
//   values are stored through the attribute update, so they trigger reports like any other.
//   Signed and unsigned numbers stand for each other where the number fits; a number outside
//   a leaf's range goes to the leaf's handler, which may refuse it with its own code (otherwise
//   it is type-inconsistent).
// - mms_server() takes further periodic tasks and connection handlers (the control model's
//   time-outs, for instance) beside the server's own.
// - Write report control block attributes as IEC 61850-7-2 allows (see below); whole blocks and
//   anything covering a block or an intercepted node in part are refused.
// - Nodes with a write or read interceptor (the extension point of the control model on
//   Oper/SBOw/Cancel/SBO and of GOOSE control blocks) are handed to the interceptor whole.
//
// Report control blocks:
// - Unbuffered blocks are reserved with Resv (or implicitly by enabling) and released when their
//   client disconnects. Buffered blocks belong to the client that enabled them; in edition 2 a
//   client may reserve one with ResvTms > 0, which also keeps the reservation for that many
//   seconds after its association ends (for a client from the same address). Owner (edition 2)
//   holds the owning client's IP address octets. Another client's writes are refused with
//   temporarily-unavailable.
// - While a block is enabled only RptEna and GI may be written (temporarily-unavailable
//   otherwise); ConfRev, SqNum, TimeofEntry and Owner are never writable (object-access-denied);
//   a DatSet that names no dataset, a negative ResvTms and an EntryID that is not in the buffer
//   are object-value-invalid; enabling a block without a dataset is
//   object-attribute-inconsistent. A DatSet change raises ConfRev and purges the buffer.
// - Triggers (dchg, qchg, dupd as TrgOps allows) of the members of one locked batch fall into
//   one report, which waits BufTm from its first trigger for more; a member that triggers again
//   in a later batch sends the waiting report first. GI (when TrgOps holds gi) and integrity
//   (IntgPd) send every member; the waiting report goes first.
// - Report work is paced (`report_rate`): every report (data change, GI, integrity, a buffer
//   sent again) goes out within that rate, the one waiting longest first. A GI or integrity
//   report is built only once the block's previous report has left (it is neither queued nor in
//   output the peer has not taken); GI written again meanwhile is one GI, and a missed integrity
//   period is not made up. Data-change reports wait their turn in the block's buffer (up to
//   `report_buffer_size` octets, unbuffered blocks too, the oldest dropped). IntgPd keeps the
//   value written; reports come at most as often as it says.
// - A buffered block buffers from its first enabling on, also while disabled, up to
//   `report_buffer_size` octets; older entries are dropped on overflow, and the next report sent
//   carries BufOvfl. Entries stay after sending, so a client may write EntryID to resend from
//   after that entry. PurgeBuf empties the buffer.
// - Reports larger than the association's PDU size are sent in segments (SubSeqNum,
//   MoreSegmentsFollow) of one SeqNum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "iec61850/mms_mapping.h"
#include "iec61850/model.h"
#include "iec61850/types.h"
#include "mms/server/server.h"
#include "mms/server/vmd.h"
#include "mms/value.h"

namespace iec61850 {

namespace detail {
class ReportEngine;
class IedVmd;
}  // namespace detail

using mms::server::ConnectionInfo;

struct IedServerOptions {
  // Control-block structures follow the edition; InstallControlBlocks runs with it when the
  // model has not had it yet.
  Edition edition = Edition::kEdition2;
  // Connections, PDU size and the ISO settings of the MMS server.
  mms::server::ServerOptions mms;
  // The buffer of each buffered report control block, in octets of encoded values.
  size_t report_buffer_size = 1048576;
  // The reports of all blocks and associations together: octets per second (at least 1), and
  // how many may go out at once beyond that pace. A block asking for reports without pause
  // (IntgPd 1 ms, GI written again and again, triggers at a high rate) gets them at this pace,
  // and the blocks waiting longest go first.
  size_t report_rate = 1048576;
  size_t report_burst = 256 * 1024;
  mms::server::Identity identity;
  // The time-quality byte of the timestamps the server writes itself.
  uint8_t time_quality = 0;
};

// What happened to a report control block; the numbers are the workers'.
enum class ReportEventKind : int {
  kParameterRead = 0,
  kParameterWritten = 1,
  kUnreserved = 2,
  kReserved = 3,
  kEnabled = 4,
  kDisabled = 5,
  kGiTriggered = 6,
  kBufferPurged = 7,
  kBufferOverflow = 8,
  kReportCreated = 9,
};

struct ReportEvent {
  const ReportControl& block;
  // The client concerned; nullptr when none is (periodic work, expiry, ReleaseAllReports).
  const ConnectionInfo* connection;
  ReportEventKind kind;
  // The block attribute read or written ("RptEna"); empty for the other kinds and for an access
  // of the whole block.
  std::string_view parameter;
  // The outcome of a parameter access; kSuccess otherwise.
  mms::DataAccessError error;
  // Whether the block was enabled when the event arose.
  bool enabled;
};

using ConnectionHandler = mms::server::ConnectionHandler;
using ReadAccessHandler = mms::server::ReadAccessHandler;
using ReportEventHandler = std::function<void(const ReportEvent& event)>;
// Decides a client's write of `value` into `attribute`: kSuccess lets it be stored.
using WriteAccessHandler = std::function<mms::DataAccessError(
    DataAttribute& attribute, const mms::Value& value, const ConnectionInfo& connection)>;

// A client access that reaches an intercepted node: the variable as the client named it (the
// node itself or something inside it) and the node the interceptor is installed on.
struct InterceptedAccess {
  const MmsVariable& variable;
  Node& node;
  const ConnectionInfo& connection;
};
// Carries out the write itself (storing through the attribute update under the lock when it
// stores anything); its result is the client's. The value conforms to the variable's type.
using WriteInterceptor =
    std::function<mms::DataAccessError(const InterceptedAccess& access, const mms::Value& value)>;
// The value (or a data-access-error Value) to answer; nothing reads the model normally.
using ReadInterceptor = std::function<std::optional<mms::Value>(const InterceptedAccess& access)>;

struct AttributeUpdate {
  DataAttribute* attribute = nullptr;
  mms::Value value;
};

class IedServer {
 public:
  // Takes the model and installs its control blocks for the edition (a model that has them
  // already keeps them as they are). Throws std::invalid_argument for MMS options out of range.
  explicit IedServer(std::unique_ptr<Model> model, IedServerOptions options = {});
  // Closes every connection without calling handlers (call Stop first for the events).
  ~IedServer();
  IedServer(const IedServer&) = delete;
  IedServer& operator=(const IedServer&) = delete;

  Model& model() { return *model_; }
  const Model& model() const { return *model_; }
  const IedServerOptions& options() const { return options_; }
  // The MMS server, for the server thread to drive and for the connection queries.
  mms::server::Server& mms_server() { return *mms_; }

  // Starts listening (port 0: the system chooses). Throws netio::Error. Start and Stop run
  // before the server thread starts or after it ended, or on the server thread itself.
  void Start(std::string_view host, uint16_t port);
  // Releases every report control block, then stops listening and closes every connection
  // (the connection handler sees each close). Start may run again.
  void Stop();
  bool is_listening() const { return mms_->is_listening(); }

  // --- the data-model lock and updates (any thread) ---
  void Lock() { model_->Lock(); }
  void Unlock() { model_->Unlock(); }
  // Model::Update: requires the lock.
  uint8_t Update(DataAttribute& attribute, mms::Value value) {
    return model_->Update(attribute, std::move(value));
  }
  // Takes the lock, stores every update in order, releases it. Throws std::invalid_argument,
  // before anything is stored, for a structure attribute or a value of another type.
  void UpdateMany(std::span<AttributeUpdate> updates);

  // --- handlers: install before Start; called on the server thread ---
  void SetConnectionHandler(ConnectionHandler handler);
  // Called under no lock; also from ReleaseAllReports (on its caller's thread).
  void SetReportEventHandler(ReportEventHandler handler);
  // The server's own read-access handler, consulted before every read of a named variable
  // (list members included); returns the one it replaces (empty at first), so that a new one
  // can call it first. It may run while the read request holds the data-model lock (a request
  // reads as one snapshot), so it must not take that lock.
  ReadAccessHandler SetReadAccessHandler(ReadAccessHandler handler);
  // Replaces the write-access handler of `attribute` (a leaf); an empty handler removes it.
  void SetWriteAccessHandler(DataAttribute& attribute, WriteAccessHandler handler);
  // Whether clients may write attributes of `fc` that have no write-access handler.
  void SetWriteAccessPolicy(Fc fc, bool writable);
  // Hands every client write (read) of `node` or of anything inside it to the interceptor. Not
  // for report control blocks, which the server handles itself (std::invalid_argument).
  void SetWriteInterceptor(Node& node, WriteInterceptor interceptor);
  void SetReadInterceptor(Node& node, ReadInterceptor interceptor);

  // --- reports ---
  // Disables and releases every report control block, with their events. Runs on the server
  // thread, or on any thread while no thread drives the server.
  void ReleaseAllReports();
  // Whether the block is enabled (any thread).
  bool IsReportEnabled(const ReportControl& block) const;

 private:
  std::unique_ptr<Model> model_;
  IedServerOptions options_;
  ConnectionHandler connection_handler_;
  std::unique_ptr<detail::ReportEngine> reports_;
  std::unique_ptr<detail::IedVmd> vmd_;
  std::unique_ptr<mms::server::Server> mms_;
};

}  // namespace iec61850
