// Fuzz target: pasted text split, read as a table and checked row by row.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "gateway/addpoints/rows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace gateway::addpoints;
  static const gateway::List ieds;
  static const Index index(ieds);
  const TableRows t =
      ReadTable(SplitText({reinterpret_cast<const char*>(data), size}), "iec104", index);
  CheckRows("iec104", t.rows, t.lines, index, ieds, gateway::Value(pyjson::NewList()));
  return 0;
}
