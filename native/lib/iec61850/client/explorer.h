// The model explorer: a read-only walk over an IED's data model through its MMS directory,
// variable types and dataset directories, giving JSON views of devices, logical nodes and
// their typed leaves. Shared by the live worker (explore, discover, identify) and the probe
// (browse).
//
// Node view: {"name", "variables", "leaves", "objects", "datasets", "dataset_members",
// "buffered_reports", "unbuffered_reports"}; a leaf is {"ref", "fc", "mms_type"}, its ref the
// node reference followed by ".name" per structure component and "(i)" per array element.
//
// Limits of one node's type walk: 64 levels below the constraint, 100,000 leaves, 10,000
// elements per array. Above them, one budget (DiscoveryBudget) holds for a whole discovery or
// one node view: the leaves of every type walk, the names every directory walk gathers and
// the octets of the reply, checked as the model grows; past it the walk ends with "the
// device's model is larger than a discovery may hold (more than N leaves)" (or names, or
// octets) before the memory is spent.
//
// Failures throw ExplorerError with the text a worker reports, e.g. "LD1: MMS client error 27"
// or "MMS array exceeds probe limit". Nothing is kept between calls; within one call each of a
// device's name lists is walked once. A name list past its cap fails with label + ": MMS
// client error 34 (the device's name list passed its cap (more than 100000 names))", one
// without end with label + ": MMS client error N (the device lists names without end (...))".
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "iec61850/client/connection.h"
#include "mms/type_description.h"

namespace iec61850::client {

class ExplorerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr int kExplorerMaxDepth = 64;
inline constexpr size_t kExplorerMaxLeaves = 100000;
inline constexpr uint32_t kExplorerMaxArray = 10000;

// What one discovery (or one node view) may build. The device's type descriptions and name
// lists are small on the wire while what they expand to is not: an array of 9,999 structures
// of 10 is a few hundred octets and 99,990 leaves. Leaves cost the most in memory (about 600
// octets each as JSON), so they have their own count; names count every name a directory walk
// gathered and every dataset member; the octets are the reply's text as the worker writes it
// (an upper bound), well below the frame limit, so a model that fits the budget is also one
// the worker can send.
inline constexpr size_t kDiscoveryMaxLeaves = 200000;
inline constexpr size_t kDiscoveryMaxNames = 400000;
inline constexpr size_t kDiscoveryMaxBytes = 12 * 1024 * 1024;

class DiscoveryBudget {
 public:
  // `what` names the walk in the error: "a discovery", "a node view".
  explicit DiscoveryBudget(std::string_view what) : what_(what) {}

  // Each throws ExplorerError when the budget is passed.
  // One leaf of `ref` under `fc`.
  void TakeLeaf(std::string_view ref, std::string_view fc);
  // `count` names gathered from the device (nothing of them is written yet).
  void TakeNames(size_t count);
  // Names written in the reply, each as a JSON text in a list.
  void TakeTexts(const std::vector<std::string>& texts);
  // `octets` more of the reply's text.
  void TakeBytes(size_t octets);

  // The octets `text` takes at most as a JSON string, its quotes and a comma.
  static size_t TextSize(std::string_view text);

 private:
  [[noreturn]] void Refuse(size_t limit, std::string_view unit) const;

  std::string what_;
  size_t leaves_ = 0;
  size_t names_ = 0;
  size_t bytes_ = 0;
};

// With an empty device the server's logical devices, otherwise that device's logical nodes.
std::vector<std::string> ListNames(IedConnection& connection, std::string_view device);

// The node view of "LD/LN", within a node view's DiscoveryBudget.
nlohmann::json DescribeNode(IedConnection& connection, std::string_view node_reference);

// {"ok": true, "devices": [{"name", "nodes": [node views]}]} in directory order, or
// {"ok": false, "error": text} when any step fails or the model passes one discovery's
// DiscoveryBudget; nothing of a failed walk is kept. Never throws.
nlohmann::json ExploreModel(IedConnection& connection) noexcept;

// Appends the leaves of one type tree below `path` to `leaves` (a JSON list), one level
// `depth` below the constraint, each leaf taken from `budget` when one is given. Throws
// ExplorerError at the limits and for a tree with a missing description (`spec` nullptr, an
// array without an element type) or a structure component without a name.
void WalkType(const mms::TypeSpec* spec, const std::string& path, std::string_view fc,
              nlohmann::json& leaves, int depth, DiscoveryBudget* budget = nullptr);

}  // namespace iec61850::client
