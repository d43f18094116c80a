// The points that the diagram's rows show (tap changers, measurement lists, point panels), as
// the run start reads them back from the simulators.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "pyjson/value.h"

namespace runtime {

// (IED id, reference) of every row point, node by node in diagram order; duplicates kept.
std::vector<std::pair<std::string, std::string>> RowBindings(const pyjson::Object& project);

}  // namespace runtime
