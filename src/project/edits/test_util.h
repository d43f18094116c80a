// Shared by the tests of project edits: the ids of the fixtures' two IEDs, and JSON texts that
// name them as @1 and @2.
#pragma once

#include <string>
#include <utility>

#include "project/test_util.h"

namespace project::testing {

inline const std::string kIED1 = HexID(2);
inline const std::string kIED2 = HexID(3);

// The text with every @1 and @2 replaced by the ids.
inline std::string WithIDs(std::string text) {
  for (auto [mark, id] : {std::pair{"@1", kIED1}, std::pair{"@2", kIED2}}) {
    for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, 2, id);
  }
  return text;
}

inline pyjson::Value Json(const std::string& text) { return Decode(WithIDs(text)); }

}  // namespace project::testing
