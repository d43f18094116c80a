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

// The pasted text's rows planned against the current list.
TablePlan PlanText(std::string_view protocol, std::string_view text, const List& current);
// The uploaded workbook's rows planned against the current list. Throws the workbook reader's
// error for a file that cannot be read.
TablePlan PlanWorkbook(std::string_view protocol, std::string_view bytes, const List& current);

}  // namespace gateway::masterpoints

namespace gateway::masterpoints {

// The protocol's XLSX template: the Points sheet (Name, Address, Type; frozen header; a type
// list and an address rule over 5000 rows), a help sheet and the hidden type list. Throws the
// spreadsheet writer's error.
std::string Template(std::string_view protocol);

}  // namespace gateway::masterpoints
