// Device points from files: the strict points CSV (read and write) and the text that a walk
// tool prints. Imports check every row or record on its own; a faulty one becomes a Problem and
// is left out, and only an input with nothing usable fails as a whole.
#pragma once

#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "snmp/mib/mib.h"
#include "snmp/model/model.h"

namespace snmp::snmpfile {

// One finding of an import: the 1-based line (for a CSV row, the line the row begins on).
struct Problem {
  int line = 0;
  std::string text;
  friend bool operator==(const Problem&, const Problem&) = default;
};
// For test failure messages: "line <n>: <text>".
inline void PrintTo(const Problem& p, std::ostream* os) {
  *os << "line " << p.line << ": " << p.text;
}

// What an import keeps of a file, however large: its first kMaxProblems problems, each text cut
// to kMaxProblemText bytes, and a count of the rest; at most model::kMaxDevicePoints points,
// reading stops at the first OID past them.
inline constexpr size_t kMaxProblems = 1000;
inline constexpr size_t kMaxProblemText = 1000;

struct Import {
  std::vector<model::Point> points;
  std::vector<Problem> problems;
  // Problems found after the first kMaxProblems, not kept.
  size_t problems_left_out = 0;
  // The file holds more than model::kMaxDevicePoints points; `points` holds the first ones.
  bool too_many_points = false;
};

// An import refused whole; what() is the message, problems() those found before it.
class ImportError : public std::runtime_error {
 public:
  ImportError(const std::string& message, std::vector<Problem> problems)
      : std::runtime_error(message), problems_(std::move(problems)) {}
  const std::vector<Problem>& problems() const { return problems_; }

 private:
  std::vector<Problem> problems_;
};

// Reads a points CSV (header first; columns oid, name, type, value, hex, behaviour, rate,
// writable, label in any order). Points keep the file order; a repeated OID keeps the later row
// in the earlier place. `lib` names and types OIDs; null means a library of no modules. Throws
// ImportError for a bad header or when no row could be used.
Import ParseCSV(std::string_view text, const mib::Library* lib);

// The points as a CSV that ParseCSV reads back to the same points (LF line ends, no byte-order
// mark). The name column shows the library's name of each OID, for people only.
std::string WriteCSV(const std::vector<model::Point>& points, const mib::Library* lib);

// Reads a walk text ("OID = TYPE: value" lines, with multi-line strings and hex dumps) into
// points sorted by OID. Throws ImportError when it holds no usable record.
Import ParseWalk(std::string_view text, const mib::Library* lib);

}  // namespace snmp::snmpfile
