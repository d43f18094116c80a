// One data attribute of an IED model as the runtime and the signal simulation see it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace runtime::signal {

// One choice of an enumerated attribute.
struct EnumChoice {
  std::string label;
  int64_t ord = 0;
  bool operator==(const EnumChoice&) const = default;
};

struct Signal {
  std::string ref;
  std::string kind;  // the value kind of the attribute
  std::string fc;    // the functional constraint
  bool writable = false;
  std::string quality_ref;    // the companion quality attribute; empty when there is none
  std::string timestamp_ref;  // the companion time-stamp attribute; empty when there is none
  std::vector<EnumChoice> enums;
};

}  // namespace runtime::signal
