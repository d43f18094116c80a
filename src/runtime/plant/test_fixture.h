// The diagram fixtures of the plant tests, read in place from the source tree.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "pyjson/value.h"

namespace runtime::plant {

inline pyjson::ObjectPtr Fixture(const std::string& name) {
  std::ifstream in(std::string(TRV_SOURCE_DIR) + "/src/runtime/plant/testdata/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return pyjson::Decode(text.str()).AsObject();
}

}  // namespace runtime::plant
