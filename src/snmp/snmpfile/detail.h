// Internals of the point imports, shared by the CSV and walk readers and their tests.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "pycompat/pycompat.h"
#include "snmp/snmpfile/snmpfile.h"

namespace snmp::snmpfile::detail {

// The library given, or a shared library of no modules.
const mib::Library& LibraryOf(const mib::Library* lib);

using pycompat::TrimSpace;  // white space (Unicode's included) taken off both ends
std::string AsciiLower(std::string_view s);

// Gathers the points of an import in order of first appearance and its problems, within the
// limits of Import: a point with a new OID past model::kMaxDevicePoints is not kept and makes
// full() true (the reader then stops); problems past kMaxProblems are only counted.
class Collector {
 public:
  // False, keeping nothing, when the point would be one too many.
  bool Add(int line, model::Point point);
  void AddProblem(int line, std::string text);
  bool full() const { return full_; }
  // The points ordered by OID (stable, numeric arcs by value).
  std::vector<model::Point> Sorted();
  std::vector<model::Point>& points() { return points_; }
  std::vector<Problem>& problems() { return problems_; }
  // The import of these points with the problems and the limits' marks.
  Import Take(std::vector<model::Point> points);

 private:
  std::vector<model::Point> points_;
  std::unordered_map<std::string, size_t> index_;
  std::vector<Problem> problems_;
  size_t left_out_ = 0;
  bool full_ = false;
};

// The value rules shared by both imports. Each returns nullopt for an invalid text.
std::optional<bool> ParseBool(std::string_view text);
std::optional<double> ParseRate(std::string_view text);
std::optional<std::string> ParseUnsigned(std::string_view text, int bits);
std::optional<std::string> ParseInteger(std::string_view text);
std::optional<std::string> ParseIPv4(std::string_view text);
std::optional<std::string> EnumValue(const mib::Library& lib, const std::string& oid,
                                     std::string_view label);
// Hex digits with the separators blank, tab, CR, LF, "-" and ":" between whole pairs, as lower
// case pairs joined by blanks ("00:1A-ff" gives "00 1a ff"); "" for a blank text.
std::optional<std::string> NormalizeHex(std::string_view text);

// Why an OID is no SNMP OID: "the OID has more than 128 arcs" or "the OID arc %s is above
// 4294967295"; "" when it is one. Judges the resolved OID, else the text itself when it is
// numeric (the library refuses such a text as an unknown name).
std::string OIDLimitProblem(const std::optional<std::string>& resolved, std::string_view text);

struct Checked {
  std::string value;
  std::string problem;  // non-empty refuses the value
};
Checked CheckValue(const mib::Library& lib, const std::string& oid, const std::string& type,
                   std::string_view cell, bool hex);

// The ten point types in the order the messages name them.
const std::vector<std::string>& PointTypes();

// Bytes as lower-case hex pairs joined by blanks.
std::string HexBytes(const std::vector<unsigned char>& bytes);

// ---- Walk -----------------------------------------------------------------------------------

struct TextLine {
  int n;
  std::string_view text;
};

struct Record {
  std::string_view name;
  std::string_view rest;
};
// A record line: NAME, " =", and the end or " " and the rest; nullopt when it is none.
std::optional<Record> SplitRecord(std::string_view line);

struct WalkResult {
  std::string type;
  std::string value;
  bool hex = false;
  std::string problem;  // non-empty: no point
};
// Reads one record's value; continuation lines no value takes are reported to `c`.
WalkResult WalkValue(const mib::Library& lib, const std::string& oid, std::string_view rest,
                     const std::vector<TextLine>& more, Collector& c);

}  // namespace snmp::snmpfile::detail
