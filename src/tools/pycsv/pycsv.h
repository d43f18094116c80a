// CSV text in one dialect: comma delimiter, double quote as quote character (doubled inside a
// quoted field), no escape character, nothing trimmed, quotes only where needed. The reader
// walks a whole text held in memory, strict or lenient; the writer appends rows to a text.
// A reader or writer belongs to one thread.
#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "pyjson/value.h"

namespace tools::pycsv {

// The reader's failure; what() is the text alone.
class Error : public std::exception {
 public:
  explicit Error(std::string text) : text_(std::move(text)) {}
  const std::string& Text() const { return text_; }
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

using Record = std::vector<std::string>;

inline constexpr size_t kFieldLimit = 131072;  // characters of one field

// Records of a text. Only a line feed ends a line; a carriage return or line feed ends an
// unquoted record, and a carriage return followed by more text on the line is an error. Bytes
// at which no valid UTF-8 sequence starts are read as U+FFFD.
class Reader {
 public:
  Reader(std::string_view text, bool strict) : text_(text), strict_(strict) {}

  // The next record into `record` (empty for a blank line); false at the end of the text.
  // Throws Error: "field larger than field limit (131072)", "new-line character seen in
  // unquoted field - do you need to open the file with newline=''?", and in strict mode
  // "',' expected after '\"'" (a character after a closing quote) and "unexpected end of data"
  // (the text ends inside a quoted field; the lenient reader keeps the field so far).
  bool Next(Record& record);

 private:
  enum class State { kRecordStart, kFieldStart, kUnquoted, kQuoted, kQuoteSeen, kLineEnd };
  void Process(char32_t c, std::string_view bytes);
  void EndOfLine();
  void Add(char32_t c, std::string_view bytes);
  void Save();

  std::string_view text_;
  size_t pos_ = 0;
  bool strict_;
  State state_ = State::kRecordStart;
  Record* record_ = nullptr;
  std::string field_;
  size_t field_chars_ = 0;
};

// Every record of the text. On an error the records read before it stay in `out` and the
// Error is thrown.
void ReadAll(std::string_view text, bool strict, std::vector<Record>& out);
std::vector<Record> ReadAll(std::string_view text, bool strict);

// Rows of CSV text, each followed by the line terminator.
class Writer {
 public:
  explicit Writer(std::string line_terminator = "\r\n")
      : terminator_(std::move(line_terminator)) {}

  // One row: null as an empty field, texts unchanged, other values as their pytext Repr. A field
  // holding a comma, a double quote, a carriage return, a line feed or a character of the line
  // terminator is quoted with its quotes doubled, and so is the only field of a row when empty.
  void Row(const pyjson::List& fields);
  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string terminator_;
  std::string out_;
};

}  // namespace tools::pycsv
