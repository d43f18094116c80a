// The standard MIB module texts carried inside the program (generated at configure time).
#pragma once

#include <span>
#include <string_view>

namespace snmp::mib::detail {

struct BuiltinText {
  std::string_view file;  // "<MODULE>.txt"
  std::string_view text;  // the file's bytes as published
};

// Every embedded text, sorted by file name in byte order; empty when the build had none.
std::span<const BuiltinText> BuiltinTexts();

}  // namespace snmp::mib::detail
