// Pasted tables and uploaded workbooks as planned SCADA master points: the columns recognised
// by their headers (or guessed from a first data row), each row turned into a point and planned
// against the list and the rows before it. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gateway/masterpoints/planner.h"

namespace gateway::masterpoints {

struct TablePlan {
  std::vector<Result> rows;
  std::vector<std::string> columns;  // the column key of each header position ("" for none)
};

// The list's own limit, given when a table holds more filled rows than the list has room for.
inline constexpr std::string_view kTooManyRows =
    "Send the point list as a list of at most 5000 points";

// The pasted text's rows planned against the current list. Throws a kind-1 apperr::Error for a
// text of more than 2 MB (addpoints::kPasteTooLarge) and kTooManyRows when the filled rows and the
// current list come to more than kMaxPoints; the reading stops there.
TablePlan PlanText(std::string_view protocol, std::string_view text, const List& current);
// The uploaded workbook's rows planned against the current list. Throws the workbook reader's
// error for a file that cannot be read, and kTooManyRows as PlanText does.
TablePlan PlanWorkbook(std::string_view protocol, std::string_view bytes, const List& current);

}  // namespace gateway::masterpoints

namespace gateway::masterpoints {

// The protocol's XLSX template: the Points sheet (Name, Address, Type; frozen header; a type
// list and an address rule over 5000 rows), a help sheet and the hidden type list. Throws the
// spreadsheet writer's error.
std::string Template(std::string_view protocol);

}  // namespace gateway::masterpoints
