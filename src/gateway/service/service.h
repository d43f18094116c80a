// The station gateway service's neighbours and value records: what it asks of the project, the
// simulation runtime, the protocol converter and the typed controls (each an interface that the
// application wires), the served value `Sample`, and the value rules that every gateway view
// shares (SampleOf, IEDOnline, Display, DictKey). The rules are pure functions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "pyjson/value.h"

namespace gateway::service {

using pyjson::List;
using pyjson::ListPtr;
using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

// The project as the gateway sees it. Every method may be called from any thread.
class Projects {
 public:
  virtual ~Projects() = default;
  // The current project's gateway section unchanged, or null when it has none.
  virtual ObjectPtr Gateway() = 0;
  // The project's IED objects in project order, with the runtime's per-IED state laid over.
  virtual ListPtr IEDs() = 0;
  // Stores the whole section; throws the project service's error.
  virtual void SaveGateway(const ObjectPtr& section) = 0;
};

// One signal of a running IED.
struct Signal {
  Value value;
  std::string quality_ref;    // the attribute holding its quality; may be empty
  std::string timestamp_ref;  // the attribute holding its time; may be empty
  std::string live_state;     // "fresh" or "stale" for a monitored real IED, else empty
};

// One change notice: an empty ref stands for the whole IED, an empty ied_id for everything.
struct Change {
  std::string ied_id;
  std::string ref;
};

// The simulation runtime as the gateway sees it. Every method may be called from any thread.
class Runtime {
 public:
  virtual ~Runtime() = default;
  virtual void Emit(const std::string& name, const ObjectPtr& payload) = 0;
  // The address and port of a running simulated IED; throws when it is not running.
  virtual std::pair<std::string, Value> Endpoint(const std::string& ied_id) = 0;
  virtual std::string RunState() = 0;
  // nullopt when the IED or the reference is not known.
  virtual std::optional<Signal> GetSignal(const std::string& ied_id, const std::string& ref) = 0;
  // Registers the callback for every change notice (calls in order, on the runtime's task);
  // the function that ends the subscription.
  virtual std::function<void()> Subscribe(std::function<void(const Change&)> callback) = 0;
};

// A typed command to a simulated IED.
struct TypedRequest {
  std::string ied_id;
  std::string ref;
  Value value;
  bool test = false;
  int64_t or_cat = 0;
  std::string or_ident;
};

// The typed controls of simulated IEDs; failures pass through (a kind-0 apperr::Error with
// code "not_available" where the IED has no such control).
class TypedCommands {
 public:
  virtual ~TypedCommands() = default;
  // The milliseconds for which the selection holds.
  virtual int64_t Select(const TypedRequest& request) = 0;
  virtual ObjectPtr Operate(const TypedRequest& request) = 0;
  virtual void Cancel(const std::string& ied_id, const std::string& ref) = 0;
};

// One served value as the gateway worker receives it.
struct Sample {
  std::string id;
  Value value = int64_t{0};
  Value quality = int64_t{0};
  Value time_ms = int64_t{0};
  bool source_ok = false;

  // {id, value, quality, time_ms, source_ok}. time_ms goes out as an integer whatever the
  // signal's time attribute held (a float truncated, anything else 0), since the worker
  // refuses a whole update for one time that is no number.
  ObjectPtr ToObject() const;
  // Equal ids and source flags, and value, quality and time equal across number kinds.
  bool Same(const Sample& other) const;
};

// The protocol converter over the SCADA master tool; wired by the application.
class Converter {
 public:
  virtual ~Converter() = default;
  struct Mapped {
    ListPtr points;
    std::vector<std::string> notes;
  };
  // The points to serve upstream; throws the kind-1 refusals (no link, nothing watched).
  virtual Mapped Points(const std::string& protocol) = 0;
  // The current sample of a converter point; throws on a malformed point or row.
  virtual Sample SampleOf(const Object& point) = 0;
  // Relays an on/off command to the device: (ok, text); throws when the master cannot send.
  virtual std::pair<bool, std::string> Relay(const Object& point, bool on, bool allowed) = 0;
  // The point table of the converter role.
  virtual ListPtr Table(const std::string& protocol) = 0;
};

// The text under the key, or empty when the object is null, the key missing or no text.
std::string Text(const Object* o, std::string_view key);
inline std::string Text(const ObjectPtr& o, std::string_view key) { return Text(o.get(), key); }

// Whether the IED is up for its values: the run is "running" or "paused", and a real IED is
// "real_live", any other "running".
bool IEDOnline(const Object* ied, const std::string& run_state);

// The sample of an IED point: value, quality and time from the runtime's signals; the zero
// sample (not source_ok) when the signal or the IED is unknown.
Sample SampleOf(const std::string& id, const std::string& ied_id, const std::string& ref,
                const Object* ied, const std::string& run_state, Runtime& runtime);

// The value text of a point in the point tables.
std::string Display(const Object& point, const Sample& sample);

// The integer key of a value as a table keyed by integers sees it: integral floats in range,
// integers and Booleans; nullopt otherwise.
std::optional<int64_t> DictKey(const Value& v);

// A text as it is, any other value (a missing one as null) in its printed form.
std::string Plain(const Value* v);
inline std::string Plain(const Value& v) { return Plain(&v); }
// Whether the key is present and its value truthy.
bool TruthyKey(const Object& o, std::string_view key);
// A shallow copy with the key set (in place when present, else appended).
ObjectPtr With(const Object& o, std::string_view key, Value value);
// The traffic log entry {dir, peer, text} of a worker's gw_traffic event, with
// " (<n> lines skipped)" after the text when the worker dropped lines before it.
ObjectPtr TrafficLine(const Object& event);
// An information line of a traffic log: {dir: "info", peer: "", text}.
ObjectPtr InfoLine(const std::string& text);

// Runs its function when it goes out of scope: the pushes owed on every way out of a call.
struct AtExit {
  std::function<void()> fn;
  ~AtExit() { fn(); }
};

// The worker form of a saved point (id, kind, address, scale, monitor_only, and format and
// word_order for set points that have them).
ObjectPtr NativePoint(const Object& point, bool monitor_only);
// Whether any point object is of a typed kind (step_position, command_step, command_setpoint).
bool HasTypedPoints(const List& points);
// The `start` request; typed_commands true only when typed.
ObjectPtr StartRequest(const std::string& protocol, const ObjectPtr& settings,
                       const ListPtr& points, bool typed);

}  // namespace gateway::service
