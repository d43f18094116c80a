// The project service's diagram checker over the diagram checks of package project.
#pragma once

#include "project/service/service.h"

namespace project {

class DiagramCheck : public service::DiagramChecker {
 public:
  ObjectPtr Validate(const Value& diagram, const Lookup& lookup) override;
  ObjectPtr NodeData(const ObjectPtr& diagram, std::string_view node_id, const Object& data,
                     const Lookup& lookup, bool ieds_unchanged) override;
};

}  // namespace project
