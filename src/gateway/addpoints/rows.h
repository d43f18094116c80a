// Many gateway points at once from a pasted table or an uploaded workbook: the text split into
// cells, the workbook read into rows, the columns found by header or guessed, and every row
// checked against the project's IEDs and the current point list, one Result each. The only
// failure is an unreadable workbook; every row problem is a text on its row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/addpoints/index.h"
#include "gateway/addpoints/results.h"
#include "gateway/values.h"

namespace gateway::addpoints {

using Table = std::vector<std::vector<std::string>>;

inline constexpr std::string_view kWorkbookError =
    "This file is not an Excel workbook (.xlsx). Download the template, fill it in Excel and "
    "upload it again.";

// Pasted text as rows of cells: tab-separated when it holds a tab, else by semicolons when it
// holds one, else by commas; CSV quoting, taken leniently (a stray quote is a plain character),
// rows of any length, blank lines skipped. Never fails.
Table SplitText(std::string_view text);
// The rows of the sheet "Points", else of the first sheet, blank rows kept in place; every row
// of the sheet (callers refuse more points than they hold). Throws a kind-1 apperr::Error with
// kWorkbookError for bytes that are no readable workbook.
Table ReadWorkbook(std::string_view bytes);

struct TableRows {
  std::vector<Row> rows;             // the non-empty data rows
  std::vector<int64_t> lines;        // the line number of each, counted from 1
  std::vector<std::string> columns;  // the column key of each position of the first row
};
// The data rows of a table, by a header row when one cell of the first row names a column, else
// by columns guessed from the first row (which is then data too).
TableRows ReadTable(const Table& table, std::string_view protocol, const Index& index);

// One checked row per row, numbered by its line: typed addresses claimed first, the others
// allocated, own points numbered, problems prefixed "Row N: ", then the gateway's point rules.
std::vector<Result> CheckRows(std::string_view protocol, const std::vector<Row>& rows,
                              const std::vector<int64_t>& lines, const Index& index,
                              const List& ieds, const Value& current);

// The column key that a header cell names, or "".
std::string HeaderColumn(std::string_view cell);

}  // namespace gateway::addpoints
