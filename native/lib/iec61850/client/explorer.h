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
// elements per array.
//
// Failures throw ExplorerError with the text a worker reports, e.g. "LD1: MMS client error 27"
// or "MMS array exceeds probe limit". Nothing is kept between calls; within one call each of a
// device's name lists is walked once. A device that lists names without end fails with
// label + ": MMS client error N (the device lists names without end (...))".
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

// With an empty device the server's logical devices, otherwise that device's logical nodes.
std::vector<std::string> ListNames(IedConnection& connection, std::string_view device);

// The node view of "LD/LN".
nlohmann::json DescribeNode(IedConnection& connection, std::string_view node_reference);

// {"ok": true, "devices": [{"name", "nodes": [node views]}]} in directory order, or
// {"ok": false, "error": text} when any step fails; nothing of a failed walk is kept. Never
// throws.
nlohmann::json ExploreModel(IedConnection& connection) noexcept;

// Appends the leaves of one type tree below `path` to `leaves` (a JSON list), one level
// `depth` below the constraint. Throws ExplorerError at the limits and for a tree with a
// missing description (`spec` nullptr, an array without an element type) or a structure
// component without a name.
void WalkType(const mms::TypeSpec* spec, const std::string& path, std::string_view fc,
              nlohmann::json& leaves, int depth);

}  // namespace iec61850::client
