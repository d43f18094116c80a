// The tools area: the HTTP face of the device tools (MMS explorer, IED search, tool settings,
// activity feed, test panel and trace preview), of the station gateway with its point lists,
// and later of the SCADA master. Every route runs in one frame (Frame): its operation may return a
// JSON value, an Answer or a Download, or throw; ErrorBody turns the failure into the answer. The
// area keeps no state of its own; every route may run on any number of request tasks at once.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "api/route.h"
#include "gateway/masterpoints/records.h"
#include "httpapi/http.h"
#include "pyjson/value.h"
#include "tools/numlog/numlog.h"
#include "tools/scan/address.h"

namespace toolsapi {

using pyjson::List;
using pyjson::ListPtr;
using pyjson::ObjectPtr;
using pyjson::Value;

// ---- what the routes call of their neighbours (failures are thrown) ----

// The MMS explorer.
class Explorer {
 public:
  virtual ~Explorer() = default;
  virtual ObjectPtr Warm() = 0;
  virtual ObjectPtr ConnectThrough(const Value& host, const Value& port,
                                   const std::string& local) = 0;
  virtual ObjectPtr Disconnect() = 0;
  // {state, message, host, port, watch, interval_ms, polling, reads[, local]}.
  virtual ObjectPtr Status() = 0;
  // {state, host, polling, watched}.
  virtual ObjectPtr Activity() = 0;
  virtual Value Devices() = 0;
  virtual Value Nodes(const std::string& device) = 0;
  virtual ObjectPtr Node(const std::string& ref) = 0;
  virtual ObjectPtr Read(const List& items) = 0;
  virtual ObjectPtr SetWatch(const List& items, const Value& interval) = 0;
  virtual ObjectPtr StartPolling() = 0;
  virtual ObjectPtr StopPolling() = 0;
  virtual ObjectPtr Operate(const std::string& ref, const Value& value, const Value& options,
                            bool confirmed) = 0;
  virtual ObjectPtr Command(const std::string& action, const std::string& ref,
                            const std::string& kind, const Value& value, const Value& options,
                            bool confirmed) = 0;
};

// The IED search.
class Scanner {
 public:
  virtual ~Scanner() = default;
  virtual ObjectPtr Preview(const Value& range, const Value& port) = 0;
  virtual ObjectPtr Start(const Value& range, const Value& port) = 0;
  virtual void StartGroups(const std::string& mode, const std::string& range,
                           const std::vector<tools::scan::Group>& groups, const Value& port) = 0;
  virtual ObjectPtr Stop() = 0;
  virtual ObjectPtr Status() = 0;
  struct Snap {
    std::string state;
    Value probed;
    Value total;
  };
  virtual Snap Snapshot() = 0;
};

// The tool-settings store.
class Memory {
 public:
  virtual ~Memory() = default;
  // {"explorer": {...}, "find": {...}}; never throws.
  virtual ObjectPtr Get() = 0;
  // The cleaned section after setting the changes into it; throws a write failure.
  virtual ObjectPtr Update(const std::string& section, const pyjson::Object& changes) = 0;
};

// The station gateway service. Failures pass through as the service throws them.
class Gateway {
 public:
  virtual ~Gateway() = default;
  // {"state", "message", "opened", "protocol", "listen", "clients", ..., "role", ...}.
  virtual ObjectPtr Status() = 0;
  // The project's gateway section, or the default one; never null. Not to be changed.
  virtual ObjectPtr Config() = 0;
  // "stopped", "running" or "failed".
  virtual std::string State() = 0;
  // The status after starting; throws the refusals and a failed launch.
  virtual ObjectPtr Start() = 0;
  // The status after stopping; user: a person pressed Stop. Throws a failed halt.
  virtual ObjectPtr Stop(bool user) = 0;
  // The point with that id, from the running table or else the saved list; null when none.
  virtual ObjectPtr Point(const Value& id) = 0;
  // A manual command run through the gateway's command executor: {"ok", "reason"}.
  virtual ObjectPtr Send(const std::string& point_id, const Value& value) = 0;
  // The traffic log (newest 1000) and the command log (newest 200).
  virtual const tools::numlog::Log& Traffic() = 0;
  virtual const tools::numlog::Log& Commands() = 0;
  // The own point's display row after typing its value in; throws the kind-1 refusals.
  virtual ObjectPtr SetOwnValue(const std::string& point_id, const Value& value) = 0;
  // The point table of the protocol: configured points with names, roles and values.
  virtual ListPtr Table(const std::string& protocol) = 0;
  // What the gateway serves at the address for the point kind.
  virtual gateway::masterpoints::Mapped Mapped(const std::string& protocol, int64_t address,
                                               const std::string& kind) = 0;
};

// The SCADA master service. Failures pass through as the service throws them; the operations
// that need an open link refuse with "Not connected to the device; press Connect first".
class Master {
 public:
  virtual ~Master() = default;
  // {"state", "message", "link_open", "protocol", "host", "port", "points", ...}.
  virtual ObjectPtr Status() = 0;
  // Whether a master worker process exists (connected or reconnecting).
  virtual bool Busy() = 0;
  // The master section (the default one when the project has none); never null.
  virtual ObjectPtr Config() = 0;
  // Stores the master section whole.
  virtual void Save(const ObjectPtr& section) = 0;
  virtual ObjectPtr Connect() = 0;
  // The status after disconnecting; user: a person pressed Disconnect.
  virtual ObjectPtr Disconnect(bool user) = 0;
  // Asks the device for all its values; the device's reply.
  virtual Value Interrogate() = 0;
  // Sends the command request unchanged; the reply with its steps' text ({"ok", "text", ...}).
  virtual ObjectPtr Command(const ObjectPtr& command, const std::string& who) = 0;
  // The cyclic sender: its snapshot {"running", "sends", "interval_ms"}, a (re)start, a stop.
  virtual ObjectPtr Cyclic() = 0;
  virtual ObjectPtr StartCyclic(const ObjectPtr& command, int64_t interval_ms, int64_t step,
                                bool toggle) = 0;
  virtual ObjectPtr StopCyclic() = 0;
  // The traffic log (newest 1000) and the command log (newest 200).
  virtual const tools::numlog::Log& Traffic() = 0;
  virtual const tools::numlog::Log& Commands() = 0;
  // The received values of the section's protocol as display rows.
  virtual ListPtr Points() = 0;
  // The `limit` display rows from place `offset` on, and how many rows there are in all.
  virtual std::pair<ListPtr, size_t> PointsPage(size_t offset, size_t limit) = 0;
  // The section's protocol ("" when it is no text) and its own point list.
  virtual std::pair<std::string, ListPtr> PointList() = 0;
  // Checks and stores the protocol's point list; the clean list.
  virtual ListPtr SaveList(const Value& points) = 0;
  virtual void SetCheckIED(bool on) = 0;
  virtual bool CheckIED() = 0;
  // Connected: a worker is attached; asked: values were asked for on that link.
  virtual gateway::masterpoints::Link Link() = 0;
  // Find registers: start (the snapshot), stop ({"probe": the snapshot after it}), the
  // snapshot now.
  virtual ObjectPtr FindRegisters(const std::string& table, int64_t start, int64_t end) = 0;
  virtual ObjectPtr StopFindRegisters() = 0;
  virtual ObjectPtr Probe() = 0;
};

// Where the gateway listens and whom it admits. Failures are the service's kind-1 refusals.
class GatewayNetwork {
 public:
  virtual ~GatewayNetwork() = default;
  // {"choice", "choices", "connect_to", "connect_adapter", "others", "port", "allowed",
  // "allowed_works", "note", "own_addresses", "own", "lab_ready"}.
  virtual ObjectPtr Network() = 0;
  virtual void SaveNetwork(const std::string& choice, const std::string& allowed) = 0;
  virtual void AddOwnAddress(const std::string& address) = 0;
};

// From where the SCADA master connects. Failures are the service's kind-1 refusals.
class MasterNetwork {
 public:
  virtual ~MasterNetwork() = default;
  // {"local", "choices", "source", "source_adapter", "note", "own_addresses", "own",
  // "lab_ready"}.
  virtual ObjectPtr Network() = 0;
  virtual void SaveNetwork(const std::string& local) = 0;
  virtual void AddOwnAddress(const std::string& address) = 0;
};

// The current project.
class Projects {
 public:
  virtual ~Projects() = default;
  // The gateway section, or null when the project has none.
  virtual Value Gateway() = 0;
  virtual List IEDs() = 0;
  virtual void SaveGateway(const ObjectPtr& section) = 0;
  virtual void SaveTestPanel(const pyjson::ListPtr& list) = 0;
};

// The simulation runtime.
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual int64_t RunningSequences() = 0;
  // Runs fn only while the simulation is stopped (under its life lock); otherwise throws the
  // coded "validation" refusal without running it. fn's failure passes.
  virtual void Stopped(const std::function<void()>& fn) = 0;
};

// The PC's network cards; refresh asks for a fresh listing. Throws a listing failure.
using Cards = std::function<std::vector<tools::scan::Card>(bool refresh)>;

// Any member may be null: its routes are then left out of Routes() (GET /activity shows it
// idle; a missing runtime counts as stopped with no sequences).
struct Deps {
  std::shared_ptr<Explorer> explorer;
  std::shared_ptr<Scanner> scanner;
  std::shared_ptr<Memory> memory;
  std::shared_ptr<Gateway> gateway;
  std::shared_ptr<Master> master;
  std::shared_ptr<Projects> projects;
  std::shared_ptr<Runtime> runtime;
  Cards cards;
  // The network choices of the gateway and the master (each may be null on its own).
  std::shared_ptr<GatewayNetwork> gateway_network;
  std::shared_ptr<MasterNetwork> master_network;
};

class Area : public api::Area {
 public:
  explicit Area(Deps deps);
  // The routes under "/api/v1", fresh handlers on every call, groups in their fixed order.
  std::vector<api::Route> Routes() override;

 private:
  std::shared_ptr<const Deps> deps_;
};

// ---- the frame every route shares ----

// A JSON answer with its own status.
struct Answer {
  int status = 200;
  Value body;
};
// A file answered 200 with these headers.
struct Download {
  std::string body;
  std::string content_type;
  std::string disposition;  // the whole Content-Disposition value
};
using Result = std::variant<Value, Answer, Download>;
using Operation = std::function<Result(httpapi::Request&)>;

// A bare text used as an error; no mapping knows it, so it answers 500.
class TextError : public std::exception {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

// Runs the operation; a failure is answered through ErrorBody, a Download as a file, an Answer
// with its status, any other value as JSON 200. httpapi::AbortHandler passes.
httpapi::Handler Frame(Operation op);

// The status and body of a failure, first rule winning, each looking through wrapping: an
// httpapi::HTTPError its status and {"error": text}; a coded apperr::Error 409 for "conflict",
// else 400, {"code", "details" ([] when absent or empty), "error"}; kind 1 or 2 400 and kind 3
// 503, {"error"}; anything else 500 with the generic text.
std::pair<int, Value> ErrorBody(const std::exception_ptr& error);

// ---- request helpers ----

// The most a JSON body may hold: 100 MiB.
inline constexpr int64_t kMaxJSONBytes = int64_t{100} << 20;

// The Content-Type's media type (before any ";", trimmed, any case) is application/json or
// application/...+json.
bool IsJSON(const httpapi::Request& request);
// The body of at most kMaxJSONBytes (and the route's limit), one UTF-8 byte-order mark dropped,
// strict UTF-8, decoded; nullopt on any failure but a body past its route's limit (HTTPError
// 413).
std::optional<Value> LoadJSON(httpapi::Request& request);
// LoadJSON when IsJSON holds, else null. Never throws.
Value SilentJSON(httpapi::Request& request);
// The decoded body of any kind; HTTPError 415 for a non-JSON type, 400 for a failed load.
Value StrictJSON(httpapi::Request& request);
// SilentJSON that must give an object, else kind 1 "Send a JSON object".
ObjectPtr Body(httpapi::Request& request);
// Body of a body of at most `limit` bytes: a longer one is refused with the kind-1 error
// `too_large` once limit + 1 bytes are read, so no more is ever held.
ObjectPtr Body(httpapi::Request& request, int64_t limit, const std::string& too_large);
// The first value of the query key.
std::optional<std::string> Query(const httpapi::Request& request, std::string_view key);
// The query "after" as a 64-bit integer (0 when absent, clamped beyond 64 bits); the parser's
// kind-1 error for a text that is no integer.
int64_t AfterArg(const httpapi::Request& request);

// The most rows one answer of a table of received or served values holds. A row of those
// tables is about 350 bytes and at most about 1 KB (an 80-character label, a number, short
// texts), so a page stays under 5 MB however many values a device sends.
inline constexpr size_t kMaxPageRows = 5000;
// The window of such a table that a request asks for: the query arguments offset (0 when
// absent, at most 65,536) and limit (kMaxPageRows when absent, at most that), each kept within
// its bounds; kind 1 "The offset and limit are whole numbers" for another text.
struct Window {
  size_t offset = 0;
  size_t limit = kMaxPageRows;
};
Window PageArgs(const httpapi::Request& request);
// {points: rows, total, offset, limit}.
ObjectPtr PageAnswer(const ListPtr& rows, size_t total, const Window& window);

// Content-Disposition "attachment; filename=..." for a download name; bytes below 0x20 and
// 0x7F become "_".
std::string Attachment(std::string_view name);

}  // namespace toolsapi
