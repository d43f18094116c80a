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

// Runs a directory request; a client error becomes label + ": MMS client error " + number and
// the failure's words in parentheses.
template <typename F>
auto Labelled(std::string_view label, F&& request) -> decltype(request()) {
  try {
    return request();
  } catch (const mms::client::ClientError& e) {
    throw ExplorerError(
        fmt::format("{}: MMS client error {} ({})", label, e.number(), mms::client::ErrorWords(e)));
  }
}

// What a dataset's entry adds to its name: {"deletable":false,"members":[]} and the colon.
constexpr size_t kDatasetEntryBytes = 40;
// What a node view adds to its names and leaves: its keys, brackets and commas.
constexpr size_t kNodeViewBytes = 160;
// What a device's entry adds to its name and nodes.
constexpr size_t kDeviceEntryBytes = 24;

json DescribeDatasets(IedConnection& connection, std::string_view node,
                      const std::vector<std::string>& datasets, DiscoveryBudget& budget) {
  json out = json::object();
  for (const std::string& name : datasets) {
    const std::string reference = std::string(node) + "." + name;
    DataSetDirectory directory =
        Labelled(reference, [&] { return connection.GetDataSetDirectory(reference); });
    budget.TakeNames(directory.members.size());
    budget.TakeBytes(DiscoveryBudget::TextSize(name) + kDatasetEntryBytes);
    budget.TakeTexts(directory.members);
    out[name] = json{{"members", std::move(directory.members)}, {"deletable", directory.deletable}};
  }
  return out;
}

json CollectLeaves(IedConnection& connection, std::string_view node,
                   const std::vector<std::string>& variables, DiscoveryBudget& budget) {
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
      throw ExplorerError(fmt::format("{}[{}]: type discovery error {} ({})", node, fc, e.number(),
                                      mms::client::ErrorWords(e)));
    }
    WalkType(&spec, std::string(node), fc, leaves, 0, &budget);
  }
  return leaves;
}

}  // namespace

size_t DiscoveryBudget::TextSize(std::string_view text) {
  // As the worker writes it: a quote or a backslash takes two octets, another control
  // character at most six (a four-digit escape), an octet of a multi-octet sequence at most
  // three (an invalid one is written as U+FFFD). The quotes and the comma: three more.
  size_t size = 3;
  for (const char c : text) {
    const auto octet = static_cast<unsigned char>(c);
    size += octet == '"' || octet == '\\' ? 2 : octet < 0x20 ? 6 : octet >= 0x80 ? 3 : 1;
  }
  return size;
}

void DiscoveryBudget::Refuse(size_t limit, std::string_view unit) const {
  throw ExplorerError(fmt::format("the device's model is larger than {} may hold (more than {} {})",
                                  what_, limit, unit));
}

void DiscoveryBudget::TakeLeaf(std::string_view ref, std::string_view fc) {
  // {"fc":"..","mms_type":NN,"ref":".."}, with its comma.
  constexpr size_t kLeafBytes = 32;
  if (leaves_ >= kDiscoveryMaxLeaves) Refuse(kDiscoveryMaxLeaves, "leaves");
  ++leaves_;
  TakeBytes(kLeafBytes + TextSize(ref) + TextSize(fc));
}

void DiscoveryBudget::TakeNames(size_t count) {
  if (count > kDiscoveryMaxNames - names_) Refuse(kDiscoveryMaxNames, "names");
  names_ += count;
}

void DiscoveryBudget::TakeTexts(const std::vector<std::string>& texts) {
  for (const std::string& text : texts) TakeBytes(TextSize(text));
}

void DiscoveryBudget::TakeBytes(size_t octets) {
  if (octets > kDiscoveryMaxBytes - bytes_) Refuse(kDiscoveryMaxBytes, "octets");
  bytes_ += octets;
}

void WalkType(const mms::TypeSpec* spec, const std::string& path, std::string_view fc, json& leaves,
              int depth, DiscoveryBudget* budget) {
  if (spec == nullptr || depth > kExplorerMaxDepth || leaves.size() >= kExplorerMaxLeaves) {
    throw ExplorerError(kLimitText);
  }
  switch (spec->type) {
    case mms::Type::kStructure:
      for (const mms::TypeSpec& component : spec->children) {
        if (component.name.empty()) throw ExplorerError("Unnamed MMS structure member");
        WalkType(&component, path + "." + component.name, fc, leaves, depth + 1, budget);
      }
      break;
    case mms::Type::kArray: {
      if (spec->element_count > kExplorerMaxArray) {
        throw ExplorerError("MMS array exceeds probe limit");
      }
      const mms::TypeSpec* element = spec->children.empty() ? nullptr : &spec->children.front();
      for (uint32_t i = 0; i < spec->element_count; ++i) {
        WalkType(element, fmt::format("{}({})", path, i), fc, leaves, depth + 1, budget);
      }
      break;
    }
    default:
      if (budget != nullptr) budget->TakeLeaf(path, fc);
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
                      const IedConnection::DeviceNames& names, DiscoveryBudget& budget) {
  const size_t slash = node.find('/');
  const std::string name(slash == std::string_view::npos ? node : node.substr(slash + 1));
  budget.TakeBytes(kNodeViewBytes + DiscoveryBudget::TextSize(name));
  auto names_of = [&](AcsiClass acsi_class) {
    std::vector<std::string> found = IedConnection::NodeDirectoryOf(names, name, acsi_class);
    budget.TakeTexts(found);
    return found;
  };
  std::vector<std::string> variables = IedConnection::NodeVariablesOf(names, name);
  budget.TakeTexts(variables);
  const std::vector<std::string> dataset_names = names_of(AcsiClass::kDataSet);
  json leaves = CollectLeaves(connection, node, variables, budget);
  json objects = names_of(AcsiClass::kDataObject);
  json dataset_members = DescribeDatasets(connection, node, dataset_names, budget);
  json datasets = dataset_names;
  json buffered = names_of(AcsiClass::kBrcb);
  json unbuffered = names_of(AcsiClass::kUrcb);
  return json{{"name", name},
              {"variables", std::move(variables)},
              {"leaves", std::move(leaves)},
              {"objects", std::move(objects)},
              {"datasets", std::move(datasets)},
              {"dataset_members", std::move(dataset_members)},
              {"buffered_reports", std::move(buffered)},
              {"unbuffered_reports", std::move(unbuffered)}};
}

// The two name lists of the device of `label` (a device or a node reference).
IedConnection::DeviceNames NamesOf(IedConnection& connection, std::string_view device,
                                   std::string_view label, DiscoveryBudget& budget) {
  IedConnection::DeviceNames names =
      Labelled(label, [&] { return connection.GetDeviceNames(device); });
  budget.TakeNames(names.variables.size() + names.lists.size());
  return names;
}

}  // namespace

json DescribeNode(IedConnection& connection, std::string_view node) {
  DiscoveryBudget budget("a node view");
  const SplitReference split = Labelled(node, [&] { return Split(node); });
  return DescribeNodeFrom(connection, node, NamesOf(connection, split.device, node, budget),
                          budget);
}

json ExploreModel(IedConnection& connection) noexcept {
  try {
    DiscoveryBudget budget("a discovery");
    json devices = json::array();
    const std::vector<std::string> device_names = ListNames(connection, "");
    budget.TakeNames(device_names.size());
    for (const std::string& device : device_names) {
      budget.TakeBytes(kDeviceEntryBytes + DiscoveryBudget::TextSize(device));
      // Each of the device's name lists is walked once for all its nodes.
      const IedConnection::DeviceNames names = NamesOf(connection, device, device, budget);
      const auto by_node = IedConnection::SplitByNode(names);
      static const IedConnection::DeviceNames kNone;
      json nodes = json::array();
      for (const std::string& node : IedConnection::NodesOf(names)) {
        const auto own = by_node.find(node);
        nodes.push_back(DescribeNodeFrom(connection, device + "/" + node,
                                         own == by_node.end() ? kNone : own->second, budget));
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
