// The gateway point list as a CSV file for spreadsheets: the export of one protocol's list and
// the import of such a file into point objects with one problem per line it cannot use. IEDs
// appear in the file by name and in the points by id; the project's IED objects translate.
// Records end with CR LF on export; the import reads LF or CR LF. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/values.h"

namespace gateway {

inline constexpr size_t kMaxCSVBytes = 2097152;

// The CSV text of the points, sorted by kind and address, with the own and set-point columns
// when the list holds such points. Throws the Crash of a malformed point or IED object and the
// kind-1 apperr::Error of a scale that is a text.
std::string ExportCSV(const List& points, const List& ieds);

struct ImportedPoints {
  ListPtr points;                     // in file order; still to be validated
  std::vector<std::string> problems;  // "Line N: ..." in file order
};
// The points of a CSV text. Throws the kind-1 apperr::Error "The CSV file is larger than 2 MB"
// or the first-row text, a tools::pycsv::Error of the reader unchanged, and the Crash of a
// malformed IED object; a bad data line is only a problem.
ImportedPoints ImportCSV(std::string_view text, const List& ieds);

}  // namespace gateway
