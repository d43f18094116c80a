/*
 * Forwards both diagram checks to the functions of the project model and adds no rule of its own;
 * NodeData dereferences its diagram, so a caller must not pass null.
 */
#include "project/service/diagram_check.h"

#include "project/diagram/diagram.h"

namespace project::service {

ObjectPtr DiagramCheck::Validate(const Value& diagram, const Lookup& lookup) {
  return ValidateDiagramWith(diagram, lookup);
}

ObjectPtr DiagramCheck::NodeData(const ObjectPtr& diagram, std::string_view node_id,
                                 const Object& data, const Lookup& lookup, bool ieds_unchanged) {
  return NodeDataDiagram(*diagram, node_id, data, lookup, ieds_unchanged);
}

}  // namespace project::service
