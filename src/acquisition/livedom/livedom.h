// The rules by which live mode judges what it reads from real IEDs: how a live answer becomes a
// signal value (or a short reason why not), which report blocks to take, how a device's model
// compares with the SCD, how the MMS clients of a simulated IED are listed, and how integer
// texts typed by the user are read.
//
// Pure functions over constant tables: callable from any thread; the caller owns every input
// and result. Nothing here throws except ParseIntText (PyError).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pyjson/value.h"

namespace acquisition::livedom {

using pyjson::List;
using pyjson::ListPtr;
using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

// ---- Live value conversion -------------------------------------------------------------------

// The outcome of Convert: the converted value, or null and a lower-case reason for the user.
struct Converted {
  Value value;
  std::optional<std::string> error;
};

// Turns one value as the live worker reports it into a value of the signal's SCL basic type
// (type may be empty). Type names are compared byte for byte.
Converted Convert(std::string_view type, const Value& value);
// Whether a declared MMS kind fits an SCL basic type; an unknown or empty type always fits.
bool TypeMatches(std::string_view type, const Value& kind);
// The name of an MMS kind for people ("visible string", "MMS type 99").
std::string DescribeMMS(const Value& kind);

// ---- Report-block access policy --------------------------------------------------------------

// Which report blocks of the IED object's `reports` to take, given the blocks' `rcb_status`
// states keyed by reference (null counts as empty) and the IED's access setting: a new object
// {reports, polling_datasets, notes}.
ObjectPtr ChooseAccess(const Object* ied, const Object* states, std::string_view access);

// ---- Model comparison ------------------------------------------------------------------------

// What a comparison builds that the device gave it rather than the project, in bytes of the
// engine's memory, told before it is built; it may throw to refuse, and the comparison then
// ends with that exception and nothing more built.
using Charge = std::function<void(size_t bytes)>;

// The IED object's signals, datasets and report blocks against a `discover` answer of the
// device: {summary, signals, datasets, reports}. Linear in signals plus device leaves (the
// leaves the SCD lacks are sorted). The device's answer is read in place: beside it only the
// rows are made, and views of the leaves the SCD lacks, so a model much larger than its SCD
// costs its answer and then its rows. The rows of points the SCD lacks, and a dataset's members
// that the SCD lacks, are compact lists (pyjson::LazyList) that cost about their texts: read
// them with pyjson::ForEachItem, ListSize or an encoder, which leave them so; a reader that
// takes them as a list (GetList) makes them objects for as long as the comparison is held.
// With a charge, what the device adds is told at DeviceBytes before any of it is made.
ObjectPtr Compare(const Object* ied, const Object* answer, const Charge& charge = nullptr);
// The same, taking the answer, which is let go (freed when the caller held the only reference)
// once the comparison is made.
ObjectPtr Compare(const Object* ied, Value answer, const Charge& charge = nullptr);
// What a comparison holds that the device gave it rather than the project, in bytes of memory:
// the compact rows of the leaves the SCD lacks (their records and texts), the compact extra
// dataset members, and any device type text of a row for an SCD point beyond a known kind's
// name; rows or members that a reader made into objects, at what the objects hold. The rest of
// a comparison (one row per signal, dataset and report block of the IED) is bounded by what the
// project admits. Exactly what Compare charges while no reader made them. Linear in rows.
size_t DeviceBytes(const Object& comparison);

// ---- MMS client view -------------------------------------------------------------------------

// Counts per key, keys in the order they were first counted.
struct Counts {
  std::vector<std::string> keys;
  std::unordered_map<std::string, int64_t> values;

  void Add(const std::string& key, int64_t n = 1);
};

// One MMS client connection of a simulated IED; times are seconds of the tracking clock.
struct Client {
  std::string peer;
  std::string ip;
  double first_seen = 0;
  std::optional<double> last_read;
  Counts reads;
  Counts writes;
  int64_t total_reads = 0;
  List rcbs;
  bool own = false;
};

// The clients of one simulated IED, by peer text, in first-seen order.
struct Clients {
  std::vector<std::string> peers;
  std::unordered_map<std::string, Client> by_peer;
};

// Display rows of the clients at clock reading now: foreign clients before the engine's own,
// then by total reads (highest first), then by peer.
ListPtr ClientView(const Clients& clients, double now);

// ---- Integer texts ---------------------------------------------------------------------------

// The failure of ParseIntText: what() and Error() give the message, Text() "Class: message".
class PyError : public std::exception {
 public:
  PyError(std::string class_name, std::string message)
      : class_(std::move(class_name)), message_(std::move(message)) {}
  const std::string& Class() const { return class_; }
  const std::string& Error() const { return message_; }
  std::string Text() const { return class_ + ": " + message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string class_;
  std::string message_;
};

// A whole decimal number typed by the user: Unicode digits and spaces allowed, single
// underscores between digits, at most 4300 digits. Returns an integer or big integer value;
// throws PyError("ValueError", ...) with the fixed texts.
Value ParseIntText(std::string_view text);

}  // namespace acquisition::livedom
