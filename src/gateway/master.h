// The SCADA master's table of received values: one row per point heard of (group and
// address), merged from the worker's value batches, shown with value, quality and command
// texts, exported as CSV and labelled from a CSV file. The table is an Object of row key ->
// row; Merge changes the table in place but never a row (a changed row is replaced by a changed
// copy, so a copy of the table taken before keeps its rows) and takes no lock. The other
// functions are pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/values.h"

namespace gateway {

// The row key of a value object: group, ":" and address, each a text as it is or printed
// ("float:30001", "float:True"). Throws the Crash of a missing key.
std::string Key(const Value& value);

// The most rows the table holds: a device can report any of millions of addresses, and each row
// it adds stays; values for a new address past this many rows are passed over.
inline constexpr size_t kMaxReceivedRows = 65536;

// Merges a batch of received values ({group, type, address, value, quality, time_ms, cause})
// into the table; elements of an unknown group or without an integer address are passed over,
// and so are new rows past kMaxReceivedRows.
// Gives the keys of the rows it created, in creation order. Throws the Crash or kind-1 error
// of a malformed element; the elements before it stay merged.
std::vector<std::string> Merge(Object& table, const List& batch);

// The display rows of the table, by group order and address, each a copy of the row with
// group_name, label, ticked, value_text, quality_text, good, stale and command added; only the
// `limit` rows from place `offset` on in that order are built. labels may be null. Throws the
// Crash of a malformed row.
ListPtr Rows(const Object& table, std::string_view protocol, const List& unticked,
             const Object* labels, bool current, size_t offset = 0,
             size_t limit = static_cast<size_t>(-1));

// The quality words of a protocol's quality bits (big integers tested exactly); none is good.
std::vector<std::string> QualityWords(std::string_view protocol, const Value& quality,
                                      std::string_view group);

// The value of a row as text (switch states, ON/OFF, numbers in the short general form).
std::string ValueText(const Value& row);

// The command kind that the master can send for a row, or nullopt. Throws the unhashable
// Crash for a holding register whose type is an object or a list.
std::optional<std::string> Command(std::string_view protocol, const Value& row);

// The CSV text (CR LF) of display rows: group, address, label, value, quality, watched.
std::string ExportMasterCSV(const List& rows);

// The most problem lines a labels import lists; one more line counts the rest.
inline constexpr size_t kMaxLabelProblems = 1000;
// The most characters of a cell that a problem line quotes.
inline constexpr size_t kMaxQuotedChars = 80;

struct ImportedLabels {
  ObjectPtr labels;                   // row key -> label (at most 80 characters)
  std::vector<std::string> problems;  // "Line N: ..." or the missing-columns text
};
// The labels of a CSV text with the columns group, address and label. A file names at most
// kMaxReceivedRows rows: reading stops at the line that would name one more, with a problem
// that says so. At most kMaxLabelProblems problems are kept, then one line with the count of
// the others. Throws a tools::pycsv::Error of the reader unchanged and the kind-1 integer-text
// error of an address in digits that are no decimal digits.
ImportedLabels ImportLabels(std::string_view text);

}  // namespace gateway
