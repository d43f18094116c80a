// The service's diagram checker over the diagram checks of the project model: the one the
// composer gives a store outside tests.
#pragma once

#include "project/service/service.h"

namespace project::service {

class DiagramCheck : public DiagramChecker {
 public:
  ObjectPtr Validate(const Value& diagram, const Lookup& lookup) override;
  ObjectPtr NodeData(const ObjectPtr& diagram, std::string_view node_id, const Object& data,
                     const Lookup& lookup, bool ieds_unchanged) override;
};

}  // namespace project::service
