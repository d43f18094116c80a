// Spreadsheet workbooks (XLSX) as bytes: a writer over libxlsxwriter for the templates that users
// download, and a reader of uploaded workbooks over libzip and the SCL reader's XML. Uploads are
// untrusted: the reader reads only the parts it needs, each at most 32 MiB unpacked (counted as
// the bytes arrive), from archives of at most 10,000 entries, resolves nothing external, and
// reports every failure as one Error. Parts are read as a stream, and the process reads one
// workbook at a time (concurrent reads wait for each other), so that what a read holds is
// bounded by its caps and not by the number of uploads. Both are plain objects for one thread
// at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct lxw_workbook;
struct lxw_worksheet;
struct lxw_format;

namespace xlsx {

inline constexpr int64_t kMaxRows = 1048576;
inline constexpr int64_t kMaxColumns = 16384;  // "XFD"
inline constexpr size_t kMaxPartBytes = size_t{32} << 20;
inline constexpr int64_t kMaxEntries = 10000;
// Cells of a sheet that the reader gives, counting the empty ones that fill gaps in a row: a
// bound on what a small hostile part can make the reader allocate.
inline constexpr size_t kMaxCells = size_t{1} << 21;
// Elements of one part: the rows of a full sheet four times over, far above any real workbook.
// Parts are read as a stream and never held as a tree, so this bound only refuses nonsense such
// as a small upload of millions of empty elements.
inline constexpr size_t kMaxElements = size_t{1} << 22;

// A failure of writing or reading a workbook; what() says what failed.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The letters of a column counted from 0 ("A", "Z", "AA", ..., "XFD").
std::string ColumnLetters(int64_t column);

// A data validation on a range of cells.
struct Validation {
  enum class Type { kList, kWholeNumber };
  enum class Style { kStop, kWarning, kInformation };
  Type type = Type::kList;
  std::string source;                // kList: a formula without "=", such as a defined name
  int64_t minimum = 0, maximum = 0;  // kWholeNumber: both inclusive
  Style style = Style::kStop;
  bool allow_blank = true;
  std::string error_title, error_message;
};

// A new workbook written through a private temporary folder. Sheets are numbered from 0 in the
// order they were added; rows and columns count from 0. Every method throws Error.
class Writer {
 public:
  Writer();
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  int AddSheet(std::string_view name);
  // Always a text cell, never a formula, whatever the text begins with.
  void Text(int sheet, int64_t row, int64_t column, std::string_view text, bool bold = false);
  void ColumnWidth(int sheet, int64_t first, int64_t last, double width);
  // Panes frozen below the first row.
  void FreezeFirstRow(int sheet);
  void Validate(int sheet, int64_t first_row, int64_t first_column, int64_t last_row,
                int64_t last_column, const Validation& v);
  void Hide(int sheet);
  void Activate(int sheet);
  // A workbook-wide name for a formula such as "Lists!$A$1:$A$9".
  void DefineName(std::string_view name, std::string_view formula);
  // Closes the workbook and gives its bytes; the writer is spent afterwards.
  std::string Bytes();

 private:
  lxw_worksheet* Sheet(int sheet) const;
  void Close();

  std::string dir_, path_;
  lxw_workbook* book_ = nullptr;
  lxw_format* bold_ = nullptr;
  std::vector<lxw_worksheet*> sheets_;
};

using Table = std::vector<std::vector<std::string>>;

// An uploaded workbook. Throws Error for bytes that are no workbook.
class Reader {
 public:
  explicit Reader(std::string bytes);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The sheet names in workbook order.
  std::vector<std::string> Sheets() const;
  // Every row of the sheet from its first row, each the texts of its cells as the sheet shows
  // them; rows and cells left out of the file come as empty rows and empty texts in their place.
  // Throws Error when there is no such sheet or it cannot be read: among others when a part holds
  // more than kMaxElements elements, or the cells' texts and the shared strings they draw on
  // come to more than kMaxPartBytes together.
  Table Rows(std::string_view sheet) const;
  // The rows that the sheet's part holds, in order, as they are read: each with its number
  // (counted from 1) and its cells (as Rows gives them, which the function may take). Rows left
  // out of the file are not visited, and only the open row is held, so a caller that keeps few
  // rows holds little of a long sheet. Throws what Rows throws and what the function throws; the
  // read is one of the process's one-at-a-time reads while it runs, so the function must not
  // read another workbook.
  using RowFn = std::function<void(int64_t row, std::vector<std::string>& cells)>;
  void EachRow(std::string_view sheet, const RowFn& each) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace xlsx
