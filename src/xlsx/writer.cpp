/*
 * Builds a workbook through libxlsxwriter in a private temporary folder and hands back its bytes.
 * The constructor makes the folder and an empty file and opens the book on that path; the sheet
 * and cell methods then check their indexes and turn library error codes into Error. Bytes closes
 * the book, which writes the file, reads the file back and lets Close remove the folder. A null
 * book_ marks the writer as spent: the sheet pointers belong to the book, so they must not be used
 * after it is closed.
 */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "xlsx/xlsx.h"

namespace xlsx {
namespace {

[[noreturn]] void Fail(std::string_view what, lxw_error err) {
  throw Error("xlsx: " + std::string(what) + ": " + lxw_strerror(err));
}

void Check(std::string_view what, lxw_error err) {
  if (err != LXW_NO_ERROR) Fail(what, err);
}

// The check comes before the cast because lxw_row_t and lxw_col_t are unsigned and narrower: -1
// would turn into a huge row, and column 65536 would wrap round to 0 and land in the wrong cell.
lxw_row_t Row(int64_t row) {
  if (row < 0 || row >= kMaxRows)
    throw Error("xlsx: row " + std::to_string(row) + " is out of range");
  return static_cast<lxw_row_t>(row);
}
lxw_col_t Col(int64_t column) {
  if (column < 0 || column >= kMaxColumns) {
    throw Error("xlsx: column " + std::to_string(column) + " is out of range");
  }
  return static_cast<lxw_col_t>(column);
}

}  // namespace

// Base 26 without a zero digit, hence the n - 1 in both steps. Column 28 starts with n = 29: 28 %
// 26 = 2 gives "C", then n = 28 / 26 = 1 gives "A" in front, so "AC". A negative column gives an
// empty string.
std::string ColumnLetters(int64_t column) {
  std::string letters;
  for (int64_t n = column + 1; n > 0; n = (n - 1) / 26) {
    letters.insert(letters.begin(), static_cast<char>('A' + (n - 1) % 26));
  }
  return letters;
}

Writer::Writer() {
  std::string pattern = (std::filesystem::temp_directory_path() / "trv-xlsx-XXXXXX").string();
  // mkdtemp writes the final name over the X's, so it needs the string's own writable buffer.
  if (mkdtemp(pattern.data()) == nullptr) {
    throw Error(std::string("xlsx: cannot make a temporary folder: ") + std::strerror(errno));
  }
  dir_ = pattern;  // mkdtemp makes it 0700
  std::string file = dir_ + "/book-XXXXXX";
  const int fd = mkstemp(file.data());
  if (fd < 0) {
    // Saved first, since rmdir may overwrite errno before the message is made.
    const int e = errno;
    rmdir(dir_.c_str());
    throw Error(std::string("xlsx: cannot make a temporary file: ") + std::strerror(e));
  }
  // Just the reserved name is needed; the library opens the path itself.
  close(fd);
  path_ = file;
  lxw_workbook_options options{};
  // The library's own temporary files go into the same folder, so removing the folder removes them
  // too.
  options.tmpdir = dir_.data();
  book_ = workbook_new_opt(path_.c_str(), &options);
  // A constructor that throws gets no destructor call, so the file and the folder are removed by
  // hand here.
  if (book_ == nullptr) {
    unlink(path_.c_str());
    rmdir(dir_.c_str());
    throw Error("xlsx: cannot create a workbook");
  }
  bold_ = workbook_add_format(book_);
  format_set_bold(bold_);
}

// An exception that leaves a destructor ends the process, and Close throws when the book cannot be
// written.
Writer::~Writer() {
  try {
    Close();
  } catch (...) {
    // Nothing is kept of a workbook that was not asked for.
  }
}

// Clears the members as it goes, so a second call, such as the destructor's after Bytes, finds
// nothing to do. The write error is kept until the folder is gone and thrown last.
void Writer::Close() {
  lxw_workbook* book = book_;
  book_ = nullptr;
  const lxw_error err = book ? workbook_close(book) : LXW_NO_ERROR;
  if (!path_.empty()) unlink(path_.c_str());
  if (!dir_.empty()) {
    std::error_code ec;
    // The error_code overload reports a failed removal in ec, which is ignored, so it cannot hide
    // the result of the write.
    std::filesystem::remove_all(dir_, ec);  // also what the library left behind
  }
  path_.clear();
  dir_.clear();
  if (err != LXW_NO_ERROR) Fail("writing the workbook", err);
}

// The book is checked before the index because sheets_ keeps its old pointers after closing.
lxw_worksheet* Writer::Sheet(int sheet) const {
  if (book_ == nullptr) throw Error("xlsx: the workbook is closed");
  if (sheet < 0 || static_cast<size_t>(sheet) >= sheets_.size()) throw Error("xlsx: no such sheet");
  return sheets_[sheet];
}

int Writer::AddSheet(std::string_view name) {
  if (book_ == nullptr) throw Error("xlsx: the workbook is closed");
  const std::string n(name);
  // Asked separately because adding a sheet reports failure just as a null pointer, while this
  // gives the reason, such as a name already in use.
  if (lxw_error err = workbook_validate_sheet_name(book_, n.c_str()); err != LXW_NO_ERROR) {
    Fail("sheet \"" + n + "\"", err);
  }
  lxw_worksheet* ws = workbook_add_worksheet(book_, n.c_str());
  if (ws == nullptr) throw Error("xlsx: cannot add the sheet \"" + n + "\"");
  sheets_.push_back(ws);
  return static_cast<int>(sheets_.size() - 1);
}

void Writer::Text(int sheet, int64_t row, int64_t column, std::string_view text, bool bold) {
  // A string_view need not end in a NUL, which the C library relies on.
  const std::string t(text);
  Check("writing a cell", worksheet_write_string(Sheet(sheet), Row(row), Col(column), t.c_str(),
                                                 bold ? bold_ : nullptr));
}

void Writer::ColumnWidth(int sheet, int64_t first, int64_t last, double width) {
  Check("setting a column width",
        worksheet_set_column(Sheet(sheet), Col(first), Col(last), width, nullptr));
}

// The split lies above row 1 and left of column 0, so one row and no column stays in place.
void Writer::FreezeFirstRow(int sheet) { worksheet_freeze_panes(Sheet(sheet), 1, 0); }

void Writer::Validate(int sheet, int64_t first_row, int64_t first_column, int64_t last_row,
                      int64_t last_column, const Validation& v) {
  lxw_data_validation dv{};
  // The library's struct takes plain char pointers, so these local copies must outlive the call at
  // the end.
  std::string source = "=" + v.source;
  std::string title = v.error_title, message = v.error_message;
  if (v.type == Validation::Type::kList) {
    dv.validate = LXW_VALIDATION_TYPE_LIST_FORMULA;
    dv.value_formula = source.data();
  } else {
    dv.validate = LXW_VALIDATION_TYPE_INTEGER;
    dv.criteria = LXW_VALIDATION_CRITERIA_BETWEEN;
    dv.minimum_number = static_cast<double>(v.minimum);
    dv.maximum_number = static_cast<double>(v.maximum);
  }
  // Set either way: a field left at zero means the library's default, not off.
  dv.ignore_blank = v.allow_blank ? LXW_VALIDATION_ON : LXW_VALIDATION_OFF;
  dv.show_error = LXW_VALIDATION_ON;
  switch (v.style) {
    case Validation::Style::kStop:
      dv.error_type = LXW_VALIDATION_ERROR_TYPE_STOP;
      break;
    case Validation::Style::kWarning:
      dv.error_type = LXW_VALIDATION_ERROR_TYPE_WARNING;
      break;
    case Validation::Style::kInformation:
      dv.error_type = LXW_VALIDATION_ERROR_TYPE_INFORMATION;
      break;
  }
  // An empty text leaves the pointer null, as dv{} made it.
  if (!title.empty()) dv.error_title = title.data();
  if (!message.empty()) dv.error_message = message.data();
  Check("adding a data validation",
        worksheet_data_validation_range(Sheet(sheet), Row(first_row), Col(first_column),
                                        Row(last_row), Col(last_column), &dv));
}

void Writer::Hide(int sheet) { worksheet_hide(Sheet(sheet)); }

void Writer::Activate(int sheet) { worksheet_activate(Sheet(sheet)); }

void Writer::DefineName(std::string_view name, std::string_view formula) {
  if (book_ == nullptr) throw Error("xlsx: the workbook is closed");
  const std::string n(name), f = "=" + std::string(formula);
  Check("defining the name " + n, workbook_define_name(book_, n.c_str(), f.c_str()));
}

std::string Writer::Bytes() {
  if (book_ == nullptr) throw Error("xlsx: the workbook is closed");
  const std::string path = path_;
  // Close removes the file, so read it in between: close the book by hand first.
  lxw_workbook* book = book_;
  // Cleared so that Close below skips the book, which workbook_close has freed, and just removes
  // the files.
  book_ = nullptr;
  const lxw_error err = workbook_close(book);
  std::string bytes;
  if (err == LXW_NO_ERROR) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    // Catches a file that could not be opened: its stream is neither good nor at its end.
    if (!in.good() && !in.eof()) {
      Close();
      throw Error("xlsx: cannot read the written workbook back");
    }
    bytes = std::move(out).str();
  }
  // Cleans up before a write error is thrown, so a failed write leaves no folder behind either.
  Close();
  if (err != LXW_NO_ERROR) Fail("writing the workbook", err);
  return bytes;
}

}  // namespace xlsx

#if !defined(__SANITIZE_ADDRESS__) && defined(__has_feature)
#if __has_feature(address_sanitizer)
// Clang tells of the sanitizer through __has_feature, GCC through __SANITIZE_ADDRESS__. The nested
// #if spares compilers without __has_feature from parsing its call.
#define TRV_XLSX_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(TRV_XLSX_ASAN)
// libxlsxwriter 1.1.4 keeps the copy of a list validation's formula when it frees the workbook:
// a few bytes per template, not ours to free. The leak checker of sanitizer builds skips them.
extern "C" const char* __lsan_default_suppressions() { return "leak:libxlsxwriter.so\n"; }
#endif
