#include "iec61850/mms_mapping.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

namespace iec61850 {
namespace {

bool IsArray(const Node& node) {
  return node.kind() == NodeKind::kDataObject && static_cast<const DataObject&>(node).count() > 0;
}

bool IsLeaf(const Node& node) {
  return node.kind() == NodeKind::kDataAttribute && node.children().empty();
}

// The node called `name` among `nodes` that holds constraint `fc`. Names are unique among the
// data objects of a logical node, but a control block may share its name with a data object of
// another constraint.
Node* FindWithFc(std::span<const std::unique_ptr<Node>> nodes, std::string_view name, Fc fc) {
  for (const auto& node : nodes) {
    if (node->name() == name && node->HasFc(fc) && node->kind() != NodeKind::kArrayElement) {
      return node.get();
    }
  }
  return nullptr;
}

mms::TypeSpec NodeType(const Node& node, Fc fc) {
  if (IsLeaf(node)) {
    mms::TypeSpec spec = MmsTypeOf(static_cast<const DataAttribute&>(node).type());
    spec.name = node.name();
    return spec;
  }
  if (IsArray(node)) {
    const auto& array = static_cast<const DataObject&>(node);
    return mms::TypeSpec::Array(array.count(), NodeType(*node.children().front(), fc), node.name());
  }
  std::vector<mms::TypeSpec> components;
  for (const auto& child : node.children()) {
    if (child->HasFc(fc)) components.push_back(NodeType(*child, fc));
  }
  mms::TypeSpec spec = mms::TypeSpec::Structure(std::move(components));
  if (node.kind() != NodeKind::kArrayElement) spec.name = node.name();
  return spec;
}

mms::TypeSpec ConstraintType(const LogicalNode& ln, Fc fc) {
  std::vector<mms::TypeSpec> components;
  for (const auto& node : ln.nodes()) {
    if (node->HasFc(fc)) components.push_back(NodeType(*node, fc));
  }
  return mms::TypeSpec::Structure(std::move(components), std::string(FcName(fc)));
}

mms::Value NodeValue(const Node& node, Fc fc) {
  if (IsLeaf(node)) return static_cast<const DataAttribute&>(node).value();
  std::vector<mms::Value> parts;
  for (const auto& child : node.children()) {
    if (IsArray(node) || child->HasFc(fc)) parts.push_back(NodeValue(*child, fc));
  }
  return IsArray(node) ? mms::Value::Array(std::move(parts))
                       : mms::Value::Structure(std::move(parts));
}

mms::Value ConstraintValue(const LogicalNode& ln, Fc fc) {
  std::vector<mms::Value> parts;
  for (const auto& node : ln.nodes()) {
    if (node->HasFc(fc)) parts.push_back(NodeValue(*node, fc));
  }
  return mms::Value::Structure(std::move(parts));
}

// Whether `value` is a structure (or an array) whose elements have the shapes of the nodes that
// `take` accepts among `nodes`, in order.
template <typename Nodes, typename Take, typename Shape>
bool ElementsHaveShapes(const Nodes& nodes, mms::Type type, const mms::Value& value, Take take,
                        Shape shape) {
  if (!value.Is(type)) return false;
  const size_t count = value.ElementCount();
  size_t k = 0;
  for (const auto& node : nodes) {
    if (!take(*node)) continue;
    if (k == count || !shape(*node, value.element(k))) return false;
    ++k;
  }
  return k == count;
}

bool NodeHasShape(const Node& node, Fc fc, const mms::Value& value) {
  if (IsLeaf(node)) return true;
  const bool array = IsArray(node);
  return ElementsHaveShapes(
      node.children(), array ? mms::Type::kArray : mms::Type::kStructure, value,
      [&](const Node& child) { return array || child.HasFc(fc); },
      [&](const Node& child, const mms::Value& part) { return NodeHasShape(child, fc, part); });
}

bool ConstraintHasShape(const LogicalNode& ln, Fc fc, const mms::Value& value) {
  return ElementsHaveShapes(
      ln.nodes(), mms::Type::kStructure, value, [&](const Node& node) { return node.HasFc(fc); },
      [&](const Node& node, const mms::Value& part) { return NodeHasShape(node, fc, part); });
}

template <typename Visit>
void ForEachFc(const LogicalNode& ln, Visit visit) {
  for (int i = 0; i < kFcCount; ++i) {
    const auto fc = static_cast<Fc>(i);
    if (ln.HasFc(fc)) visit(fc);
  }
}

using Split = std::vector<std::pair<DataAttribute*, mms::Value>>;

// `value` has been checked against the node's type.
void SplitNode(Node& node, Fc fc, const mms::Value& value, Split& out) {
  if (IsLeaf(node)) {
    out.emplace_back(static_cast<DataAttribute*>(&node), value);
    return;
  }
  size_t k = 0;
  for (const auto& child : node.children()) {
    if (IsArray(node) || child->HasFc(fc)) SplitNode(*child, fc, value.element(k++), out);
  }
}

void SplitConstraint(const LogicalNode& ln, Fc fc, const mms::Value& value, Split& out) {
  size_t k = 0;
  for (const auto& node : ln.nodes()) {
    if (node->HasFc(fc)) SplitNode(*node, fc, value.element(k++), out);
  }
}

void AddNames(const Node& node, Fc fc, const std::string& prefix, std::vector<std::string>& names) {
  std::string name = prefix + "$" + node.name();
  if (!IsArray(node)) {
    for (const auto& child : node.children()) {
      if (child->HasFc(fc)) AddNames(*child, fc, name, names);
    }
  }
  names.push_back(std::move(name));
}

void SortNames(std::vector<std::string>& names) { std::sort(names.begin(), names.end()); }

}  // namespace

std::string MmsItemName(const MmsVariable& variable) {
  std::string name = variable.logical_node->name();
  if (!variable.fc) return name;
  name += '$';
  name += FcName(*variable.fc);
  std::vector<const Node*> chain;
  for (const Node* node = variable.node; node != nullptr; node = node->parent()) {
    if (node->kind() == NodeKind::kArrayElement || !node->HasFc(*variable.fc)) {
      throw std::invalid_argument(fmt::format("{} has no MMS name under {}",
                                              variable.node->Reference(), FcName(*variable.fc)));
    }
    chain.push_back(node);
  }
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    name += '$';
    name += (*it)->name();
  }
  return name;
}

std::optional<MmsVariable> FindMmsVariable(const LogicalDevice& device, std::string_view item) {
  const size_t first = item.find('$');
  MmsVariable variable;
  variable.logical_node = device.FindLogicalNode(item.substr(0, first));
  if (variable.logical_node == nullptr) return std::nullopt;
  if (first == std::string_view::npos) return variable;
  std::string_view rest = item.substr(first + 1);
  const size_t second = rest.find('$');
  variable.fc = FcFromName(rest.substr(0, second));
  if (!variable.fc || !variable.logical_node->HasFc(*variable.fc)) return std::nullopt;
  if (second == std::string_view::npos) return variable;
  rest = rest.substr(second + 1);
  while (true) {
    const size_t next = rest.find('$');
    const std::string_view name = rest.substr(0, next);
    if (variable.node != nullptr && IsArray(*variable.node)) return std::nullopt;
    variable.node = FindWithFc(
        variable.node == nullptr ? std::span(variable.logical_node->nodes())
                                 : variable.node->children(),
        name, *variable.fc);
    if (variable.node == nullptr) return std::nullopt;
    if (next == std::string_view::npos) return variable;
    rest = rest.substr(next + 1);
  }
}

std::optional<MmsVariable> FindMmsVariable(const Model& model, std::string_view domain,
                                           std::string_view item) {
  const LogicalDevice* device = model.FindDevice(domain);
  return device == nullptr ? std::nullopt : FindMmsVariable(*device, item);
}

mms::TypeSpec TypeOf(const MmsVariable& variable) {
  if (variable.node != nullptr) {
    mms::TypeSpec spec = NodeType(*variable.node, *variable.fc);
    spec.name.clear();
    return spec;
  }
  if (variable.fc) {
    mms::TypeSpec spec = ConstraintType(*variable.logical_node, *variable.fc);
    spec.name.clear();
    return spec;
  }
  std::vector<mms::TypeSpec> components;
  ForEachFc(*variable.logical_node,
            [&](Fc fc) { components.push_back(ConstraintType(*variable.logical_node, fc)); });
  return mms::TypeSpec::Structure(std::move(components));
}

bool HasShapeOf(const MmsVariable& variable, const mms::Value& value) {
  if (variable.node != nullptr) return NodeHasShape(*variable.node, *variable.fc, value);
  if (variable.fc) return ConstraintHasShape(*variable.logical_node, *variable.fc, value);
  if (!value.Is(mms::Type::kStructure)) return false;
  const size_t count = value.ElementCount();
  size_t k = 0;
  bool same = true;
  ForEachFc(*variable.logical_node, [&](Fc fc) {
    same = same && k < count && ConstraintHasShape(*variable.logical_node, fc, value.element(k++));
  });
  return same && k == count;
}

mms::Value ValueOf(const MmsVariable& variable) {
  if (variable.node != nullptr) return NodeValue(*variable.node, *variable.fc);
  if (variable.fc) return ConstraintValue(*variable.logical_node, *variable.fc);
  std::vector<mms::Value> parts;
  ForEachFc(*variable.logical_node,
            [&](Fc fc) { parts.push_back(ConstraintValue(*variable.logical_node, fc)); });
  return mms::Value::Structure(std::move(parts));
}

std::vector<std::pair<DataAttribute*, mms::Value>> SplitValue(const MmsVariable& variable,
                                                              const mms::Value& value) {
  if (!mms::Conforms(value, TypeOf(variable))) {
    throw std::invalid_argument(fmt::format("The value does not fit {}", MmsItemName(variable)));
  }
  Split out;
  if (variable.node != nullptr) {
    SplitNode(*variable.node, *variable.fc, value, out);
  } else if (variable.fc) {
    SplitConstraint(*variable.logical_node, *variable.fc, value, out);
  } else {
    size_t k = 0;
    ForEachFc(*variable.logical_node,
              [&](Fc fc) { SplitConstraint(*variable.logical_node, fc, value.element(k++), out); });
  }
  return out;
}

std::vector<std::string> DomainNames(const Model& model) {
  std::vector<std::string> names;
  for (const auto& device : model.devices()) names.push_back(device->name());
  SortNames(names);
  return names;
}

std::vector<std::string> VariableNames(const LogicalDevice& device) {
  std::vector<std::string> names;
  for (const auto& ln : device.logical_nodes()) {
    names.push_back(ln->name());
    ForEachFc(*ln, [&](Fc fc) {
      std::string prefix = ln->name() + "$" + std::string(FcName(fc));
      for (const auto& node : ln->nodes()) {
        if (node->HasFc(fc)) AddNames(*node, fc, prefix, names);
      }
      names.push_back(std::move(prefix));
    });
  }
  SortNames(names);
  return names;
}

std::vector<std::string> VariableListNames(const LogicalDevice& device) {
  std::vector<std::string> names;
  for (const auto& ln : device.logical_nodes()) {
    for (const auto& data_set : ln->data_sets())
      names.push_back(ln->name() + "$" + data_set->name());
  }
  SortNames(names);
  return names;
}

MmsListMember MmsMemberOf(const DataSet& data_set, size_t index) {
  const DataSetMember& member = data_set.members().at(index);
  MmsListMember entry;
  if (member.device != nullptr) {
    entry.domain = member.device->name();
  } else {
    entry.domain = data_set.logical_node().device().model().ied_name() + member.device_inst;
  }
  entry.item = member.logical_node + "$" + std::string(FcName(member.fc));
  for (const std::string& name : member.path) entry.item += "$" + name;
  entry.index = member.index;
  for (const std::string& name : member.index_path) {
    if (!entry.component.empty()) entry.component += '$';
    entry.component += name;
  }
  return entry;
}

}  // namespace iec61850
