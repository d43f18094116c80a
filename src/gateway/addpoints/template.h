// The gateway workbook template for one protocol and project: a "Points" sheet with the six
// columns the row reader recognises and drop-down lists of the protocol's types, the project's
// IEDs and, per IED and type, the references that fit; a "How to fill" sheet; a hidden "Lists"
// sheet that the drop-downs name. Every list cell is written as text, never as a formula.
#pragma once

#include <string>
#include <string_view>

#include "gateway/addpoints/index.h"

namespace gateway::addpoints {

inline constexpr int64_t kTemplateRows = 5000;  // data rows 2 to 5001 carry the validations

// The workbook's bytes. Throws xlsx::Error when the spreadsheet writer fails.
std::string Template(std::string_view protocol, const Index& index);

}  // namespace gateway::addpoints
