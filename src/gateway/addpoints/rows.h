// Many gateway points at once from a pasted table or an uploaded workbook: the text split into
// cells, the workbook read into rows, the columns found by header or guessed, and every row
// checked against the project's IEDs and the current point list, one Result each. The only
// failure is an unreadable workbook; every row problem is a text on its row.
#pragma once

#include <cstdint>
#include <functional>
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
// A paste is held to what the point list's CSV file may hold.
inline constexpr size_t kMaxPasteBytes = 2097152;
inline constexpr std::string_view kPasteTooLarge = "The pasted text is larger than 2 MB";
// Cells of a pasted row past the last column a sheet can have are dropped, as no column is there.
inline constexpr size_t kMaxPastedCells = 16384;
// The texts of a table's mapped cells come to at most this many bytes: a list of 5000 points
// with names, references and addresses holds well under a megabyte, and what a read keeps and
// answers stays a small multiple of it.
inline constexpr size_t kMaxTableText = size_t{4} << 20;
inline constexpr std::string_view kTooMuchText =
    "The rows hold more than 4 MB of text; a point list holds names, types and addresses";
inline constexpr std::string_view kTooManyRows =
    "A gateway holds at most 5000 points; these rows would make more";

// One row as it is read: its line number, counted from 1, and its cells, which the function may
// take. Rows come in order, one at a time; only what the function keeps stays.
using RowFn = std::function<void(int64_t line, std::vector<std::string>& cells)>;
// Something that hands its rows to a RowFn, such as a paste or a workbook. It passes on what the
// function throws, which is how a reader stops one early.
using RowSource = std::function<void(const RowFn&)>;

// Pasted text as rows of cells: tab-separated when it holds a tab, else by semicolons when it
// holds one, else by commas; CSV quoting, taken leniently (a stray quote is a plain character),
// rows of any length up to kMaxPastedCells cells, blank lines skipped and not counted. Never
// fails but with what `each` throws.
void SplitText(std::string_view text, const RowFn& each);
Table SplitText(std::string_view text);
// The rows of the sheet "Points", else of the first sheet, as they are read; rows left out of
// the file are not visited. Throws a kind-1 apperr::Error with kWorkbookError for bytes that are
// no readable workbook, and what `each` throws.
void ReadWorkbook(std::string_view bytes, const RowFn& each);
// The same rows, blank rows kept in place (every row of the sheet: for tests and tools).
Table ReadWorkbook(std::string_view bytes);
// The rows of a paste for the routes: throws the kind-1 apperr::Error kPasteTooLarge for a text
// of more than kMaxPasteBytes. The source reads `text`, which must outlive it.
RowSource PastedRows(std::string_view text);
// The rows of an uploaded workbook; the source reads `bytes`, which must outlive it.
RowSource WorkbookRows(std::string_view bytes);
// The rows of a table held in memory, line i + 1 for row i.
RowSource TableSource(const Table& table);

// The rows of a source read by columns: the first row's cells give a column key each through
// `header` when one of them names a column (that row is then no data), else the keys come from
// `guess` of the first row, which is then data too. A first row left out of a sheet counts as an
// empty first row. Every data row goes to `data`, with `columns` set. Throws the kind-1
// apperr::Error kTooMuchText once the data rows' cells under a column key pass kMaxTableText.
using ColumnFn = std::function<std::string(std::string_view cell)>;
using ColumnsFn = std::function<std::vector<std::string>(const std::vector<std::string>& first)>;
void ReadByColumns(const RowSource& source, const ColumnFn& header, const ColumnsFn& guess,
                   std::vector<std::string>& columns, const RowFn& data);

struct TableRows {
  std::vector<Row> rows;             // the non-empty data rows
  std::vector<int64_t> lines;        // the line number of each, counted from 1
  std::vector<std::string> columns;  // the column key of each position of the first row
};
// The data rows of a table, by a header row when one cell of the first row names a column, else
// by columns guessed from the first row (which is then data too). Reading stops at the first
// non-empty data row past `room` with the kind-1 apperr::Error kTooManyRows, so that what a
// read holds is at most `room` rows whatever the source's length.
TableRows ReadTable(const RowSource& rows, std::string_view protocol, const Index& index,
                    size_t room = SIZE_MAX);
TableRows ReadTable(const Table& table, std::string_view protocol, const Index& index);

// One checked row per row, numbered by its line: typed addresses claimed first, the others
// allocated, own points numbered, problems prefixed "Row N: ", then the gateway's point rules.
std::vector<Result> CheckRows(std::string_view protocol, const std::vector<Row>& rows,
                              const std::vector<int64_t>& lines, const Index& index,
                              const List& ieds, const Value& current);

// The column key that a header cell names, or "".
std::string HeaderColumn(std::string_view cell);

}  // namespace gateway::addpoints
