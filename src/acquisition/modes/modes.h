// The rules on the IEC 61850 operating modes of an IED's logical devices: mode names, which
// signals carry a mode (Mod), a behaviour (Beh) or the simulation flag (Sim), how a logical
// node's behaviour follows from its device's mode and its own; the read items for mode and
// GOOSE block reads and the parsing of their answers; the mode badges of the station view; the
// sources of test and simulated traffic; and the check and writes of a test mode.
//
// Pure functions: no state, no locks; arguments are never changed and results are new values
// (which may share member values with the arguments).
#pragma once

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pyjson/value.h"

namespace acquisition::modes {

using pyjson::List;
using pyjson::ListPtr;
using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

// Live session statuses by IED id (copies made by live mode).
using Sessions = std::unordered_map<std::string, ObjectPtr>;

// ---- Names, mode signals and behaviour -------------------------------------------------------

// The name of a mode value: integers 1..5 only ("on", "on-blocked", "test", "test/blocked",
// "off"); nullopt for anything else (floats, booleans and texts included).
std::optional<std::string_view> ModeName(const Value& v);
// The mode a value stands for as a key: true is 1, integral floats and integers 1..5 count.
std::optional<int> ModeKey(const Value& v);
// The mode signals of a signals list: {ref, fc} of every signal whose ref ends in ".Mod.stVal",
// ".Beh.stVal" or ".Sim.stVal", in order.
ListPtr ModeSignals(const Value& signals);
// The behaviour of a logical node from its device's mode and its own mode (1..5).
int DeriveBeh(const Value& device_mode, const Value& own_mode);

struct Behaviour {
  std::string ref;      // domain/node.Beh.stVal
  std::string own_mod;  // domain/node.Mod.stVal
};

struct Device {
  std::string domain;
  std::string mod;  // domain/LLN0.Mod.stVal when the IED has that signal, else empty
  std::vector<Behaviour> beh;
};

struct Points {
  std::vector<Device> devices;
  std::vector<std::string> simulation;  // LPHD simulation references, sorted
};

// The logical devices of an IED with their mode and behaviour references, and its simulation
// references; devices in the order of their first behaviour reference in byte order.
Points ModePoints(const Object* ied);

// Splits "domain/rest" at the first "/"; nullopt without a non-empty domain.
std::optional<std::pair<std::string_view, std::string_view>> SplitDomain(std::string_view ref);
// (domain, node) of a behaviour reference "D/N.Beh.stVal" (one final line feed allowed).
std::optional<std::pair<std::string_view, std::string_view>> BehaviourRef(std::string_view ref);
// Whether ref is "D/LPHD<digits>.Sim.stVal" (any Unicode decimal digits; one final line feed
// allowed).
bool IsSimulationRef(std::string_view ref);

// ---- Mode and GOOSE block reads --------------------------------------------------------------

// Read items {ref, fc: "ST"} of the LLN0 mode and behaviour of each logical device and of the
// LPHD simulation flags, each only when the IED has that status signal.
ListPtr ModeItems(const Object* ied);
// The references of those items, in their order.
std::vector<std::string> ModeRefs(const Object* ied);
// Read items {ref, fc: "GO"} of GoEna, GoID, DatSet and ConfRev of each published GOOSE block.
ListPtr GocbItems(const Object* ied);

struct Answer {
  ObjectPtr values;
  ObjectPtr errors;
};
// The values and errors of a `read` reply, keyed by reference in reply order.
Answer ParseAnswer(const Object* reply);

// ---- Badges and summaries --------------------------------------------------------------------

// {devices, simulation, worst} of a simulated IED from its `test_mode`.
ObjectPtr SimulatedSummary(const Object* ied);
// {devices, simulation, worst} of a real IED from the values of its last mode read.
ObjectPtr ModeSummary(const Object* ied, const Object* values);

struct Bound {
  Value ied_id;
  std::string domain;
};
// The IED and logical device a diagram node's data is bound to (control binding first, then
// the state mapping's source or open binding).
std::optional<Bound> BoundIED(const Object* data);

// {ieds, equipment}: the mode summary per IED and a badge per diagram node bound to a logical
// device that is not plainly on (or whose IED is in simulation).
ObjectPtr ModeBadges(const List& ieds, const Sessions& sessions, const Object* diagram,
                     bool running);

// ---- Simulation sources ----------------------------------------------------------------------

// Texts naming every source of test GOOSE and simulated Sampled Values that live mode hears.
ListPtr SimulationSources(const Object* goose_snapshot, const Object* sv_snapshot);
// For a list: an element equal to text; for a text: text is a substring; for an object: text is
// a key; false otherwise.
bool Contains(const Value& v, std::string_view text);

// ---- Test modes ------------------------------------------------------------------------------

// A refused test mode; what() is the plain text that live mode shows after the IED's name.
class TestModeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The normalised test mode {devices, simulation}; throws TestModeError with the first problem.
// A null or false-like request is the empty test mode.
ObjectPtr ValidateTestMode(const Value& request);

struct Write {
  std::string ref;
  Value value;
};
// The Mod, Beh and Sim writes that put the IED into the test mode; current holds the runtime's
// present values of the IED's mode references (null: none).
std::vector<Write> ModeWrites(const Object* ied, const Object* test_mode, const Object* current);

}  // namespace acquisition::modes
