#include "iec61850/client/explorer.h"

#include <fmt/format.h>

#include <set>
#include <utility>

#include "iec61850/client/reference.h"
#include "mms/client/error.h"

namespace iec61850::client {
namespace {

using nlohmann::json;

constexpr char kLimitText[] =
    "MMS type tree exceeds probe limits or contains a missing specification";

// Runs a directory request; a client error becomes label + ": MMS client error " + number.
template <typename F>
auto Labelled(std::string_view label, F&& request) -> decltype(request()) {
  try {
    return request();
  } catch (const mms::client::NameListError& e) {
    throw ExplorerError(fmt::format("{}: MMS client error {} ({})", label, e.number(), e.what()));
  } catch (const mms::client::ClientError& e) {
    throw ExplorerError(fmt::format("{}: MMS client error {}", label, e.number()));
  }
}

json DescribeDatasets(IedConnection& connection, std::string_view node, const json& datasets) {
  json out = json::object();
  for (const json& name : datasets) {
    const std::string reference = std::string(node) + "." + name.get<std::string>();
    const DataSetDirectory directory =
        Labelled(reference, [&] { return connection.GetDataSetDirectory(reference); });
    out[name.get<std::string>()] =
        json{{"members", directory.members}, {"deletable", directory.deletable}};
  }
  return out;
}

json CollectLeaves(IedConnection& connection, std::string_view node,
                   const std::vector<std::string>& variables) {
  std::set<std::string> constraints;
  for (const std::string& variable : variables) {
    constraints.insert(variable.substr(0, variable.find('$')));
  }
  json leaves = json::array();
  for (const std::string& fc : constraints) {
    const std::optional<Fc> code = FcFromText(fc);
    if (!code) continue;
    mms::TypeSpec spec;
    try {
      spec = connection.GetVariableSpecification(node, *code);
    } catch (const mms::client::ClientError& e) {
      throw ExplorerError(fmt::format("{}[{}]: type discovery error {}", node, fc, e.number()));
    }
    WalkType(&spec, std::string(node), fc, leaves, 0);
  }
  return leaves;
}

}  // namespace

void WalkType(const mms::TypeSpec* spec, const std::string& path, std::string_view fc, json& leaves,
              int depth) {
  if (spec == nullptr || depth > kExplorerMaxDepth || leaves.size() >= kExplorerMaxLeaves) {
    throw ExplorerError(kLimitText);
  }
  switch (spec->type) {
    case mms::Type::kStructure:
      for (const mms::TypeSpec& component : spec->children) {
        if (component.name.empty()) throw ExplorerError("Unnamed MMS structure member");
        WalkType(&component, path + "." + component.name, fc, leaves, depth + 1);
      }
      break;
    case mms::Type::kArray: {
      if (spec->element_count > kExplorerMaxArray) {
        throw ExplorerError("MMS array exceeds probe limit");
      }
      const mms::TypeSpec* element = spec->children.empty() ? nullptr : &spec->children.front();
      for (uint32_t i = 0; i < spec->element_count; ++i) {
        WalkType(element, fmt::format("{}({})", path, i), fc, leaves, depth + 1);
      }
      break;
    }
    default:
      leaves.push_back(json{{"ref", path}, {"fc", fc}, {"mms_type", static_cast<int>(spec->type)}});
  }
}

std::vector<std::string> ListNames(IedConnection& connection, std::string_view device) {
  if (device.empty()) {
    return Labelled("GetServerDirectory", [&] { return connection.GetServerDirectory(); });
  }
  return Labelled(device, [&] { return connection.GetLogicalDeviceDirectory(device); });
}

namespace {

// The node view of `node` ("LD/LN") from its device's name lists.
json DescribeNodeFrom(IedConnection& connection, std::string_view node,
                      const IedConnection::DeviceNames& names) {
  const size_t slash = node.find('/');
  const std::string name(slash == std::string_view::npos ? node : node.substr(slash + 1));
  auto directory = [&](AcsiClass acsi_class) {
    return json(IedConnection::NodeDirectoryOf(names, name, acsi_class));
  };
  const std::vector<std::string> variables = IedConnection::NodeVariablesOf(names, name);
  json datasets = directory(AcsiClass::kDataSet);
  json leaves = CollectLeaves(connection, node, variables);
  json objects = directory(AcsiClass::kDataObject);
  json dataset_members = DescribeDatasets(connection, node, datasets);
  json buffered = directory(AcsiClass::kBrcb);
  json unbuffered = directory(AcsiClass::kUrcb);
  return json{{"name", name},
              {"variables", variables},
              {"leaves", std::move(leaves)},
              {"objects", std::move(objects)},
              {"datasets", std::move(datasets)},
              {"dataset_members", std::move(dataset_members)},
              {"buffered_reports", std::move(buffered)},
              {"unbuffered_reports", std::move(unbuffered)}};
}

// The two name lists of the device of `label` (a device or a node reference).
IedConnection::DeviceNames NamesOf(IedConnection& connection, std::string_view device,
                                   std::string_view label) {
  return Labelled(label, [&] { return connection.GetDeviceNames(device); });
}

}  // namespace

json DescribeNode(IedConnection& connection, std::string_view node) {
  const SplitReference split = Labelled(node, [&] { return Split(node); });
  return DescribeNodeFrom(connection, node, NamesOf(connection, split.device, node));
}

json ExploreModel(IedConnection& connection) noexcept {
  try {
    json devices = json::array();
    for (const std::string& device : ListNames(connection, "")) {
      // Each of the device's name lists is walked once for all its nodes.
      const IedConnection::DeviceNames names = NamesOf(connection, device, device);
      const auto by_node = IedConnection::SplitByNode(names);
      static const IedConnection::DeviceNames kNone;
      json nodes = json::array();
      for (const std::string& node : IedConnection::NodesOf(names)) {
        const auto own = by_node.find(node);
        nodes.push_back(DescribeNodeFrom(connection, device + "/" + node,
                                         own == by_node.end() ? kNone : own->second));
      }
      devices.push_back(json{{"name", device}, {"nodes", std::move(nodes)}});
    }
    return json{{"ok", true}, {"devices", std::move(devices)}};
  } catch (const std::exception& e) {
    try {
      return json{{"ok", false}, {"error", e.what()}};
    } catch (...) {
    }
  } catch (...) {
  }
  return json{{"ok", false}, {"error", "Model exploration failed"}};
}

}  // namespace iec61850::client
