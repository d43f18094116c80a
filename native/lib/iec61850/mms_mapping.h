// The data model as MMS sees it (IEC 61850-8-1): one domain per logical device, named like the
// device; one named variable per logical node, whose components are its functional constraints
// in the order of Fc, each holding the data objects that have attributes of that constraint,
// down to the attributes. Names join the levels with "$": LN, LN$FC, LN$FC$DO, LN$FC$DO$DA...
// An array data object is one variable (an MMS array); what lies inside its elements has no name
// of its own. Datasets are the named variable lists LN$DS of their device's domain.
//
// Everything here reads the model's shape only, except ValueOf (values: hold the data-model
// lock).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "iec61850/model.h"
#include "mms/type_description.h"
#include "mms/value.h"

namespace iec61850 {

// One named variable: a logical node (no fc, no node), one of its constraints (fc, no node) or a
// node under a constraint (both).
struct MmsVariable {
  LogicalNode* logical_node = nullptr;
  std::optional<Fc> fc;
  Node* node = nullptr;

  friend bool operator==(const MmsVariable&, const MmsVariable&) = default;
};

// The item name of a variable ("GGIO1$ST$Ind1$stVal"). Throws std::invalid_argument for a node
// inside an array element, which has no name, or a node that lacks the constraint.
std::string MmsItemName(const MmsVariable& variable);

// The variable called `item` in the device's domain, or nothing.
std::optional<MmsVariable> FindMmsVariable(const LogicalDevice& device, std::string_view item);
std::optional<MmsVariable> FindMmsVariable(const Model& model, std::string_view domain,
                                           std::string_view item);

// The type description of a variable; the top level has no name, its components carry theirs.
mms::TypeSpec TypeOf(const MmsVariable& variable);
// Whether `value` is laid out as TypeOf(variable) is: structures of as many components and arrays
// of as many elements at every level, leaves not compared. It walks both only as far as they
// agree, so its cost is bounded by the value's size, whatever the variable's; a value that
// fails it does not conform to TypeOf(variable), which need not be made then.
bool HasShapeOf(const MmsVariable& variable, const mms::Value& value);
// The current value, laid out as TypeOf describes it. Requires the data-model lock.
mms::Value ValueOf(const MmsVariable& variable);
// The leaf attributes that a write of `value` to `variable` stores, each with its part of the
// value, in the order of ValueOf. Throws std::invalid_argument when the value does not conform
// to TypeOf(variable).
std::vector<std::pair<DataAttribute*, mms::Value>> SplitValue(const MmsVariable& variable,
                                                              const mms::Value& value);

// Name lists, sorted by bytes as MMS name lists are.
std::vector<std::string> DomainNames(const Model& model);
std::vector<std::string> VariableNames(const LogicalDevice& device);
std::vector<std::string> VariableListNames(const LogicalDevice& device);

// A member of a dataset as a named-variable-list entry: the variable (domain and item), and,
// for a member inside an array, the element index and the component names below it joined by
// "$" (the alternate access of the entry).
struct MmsListMember {
  std::string domain;
  std::string item;
  std::optional<uint32_t> index;
  std::string component;

  friend bool operator==(const MmsListMember&, const MmsListMember&) = default;
};
// Works for unresolved members too: a device prefix that names no device gives the domain the
// IED name followed by the prefix would have.
MmsListMember MmsMemberOf(const DataSet& data_set, size_t member);

}  // namespace iec61850
