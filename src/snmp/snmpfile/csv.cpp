// The points CSV: a strict reader (comma, LF or CR LF, no comment character, double quotes only
// around whole fields) and a writer whose output reads back to the same points.
#include <fmt/format.h>

#include <array>
#include <charconv>
#include <map>

#include "pycompat/unicode.h"
#include "pycompat/utf8.h"
#include "snmp/snmpfile/detail.h"

namespace snmp::snmpfile {
namespace {

using detail::AsciiLower;
using detail::TrimSpace;

// ParseCSV trims and lower-cases a header cell before searching here, so these names stay in lower
// case. WriteCSV has its own header text and field array in this same order, so a new column has
// to be added there as well.
constexpr std::array<std::string_view, 9> kColumns{"oid",       "name", "type",     "value", "hex",
                                                   "behaviour", "rate", "writable", "label"};

// Used for every refused header. Only value and one of oid and name are in fact required, and the
// columns may stand in any order.
constexpr const char* kHeaderError =
    "the first line of the CSV must be the header \"oid,name,type,value,hex,behaviour,rate,"
    "writable\" (label may follow)";
constexpr const char* kBareQuote = "bare \" in non-quoted-field";
constexpr const char* kQuoteFault = "extraneous or missing \" in quoted-field";
// The points CSV has nine columns: a record of many more is no row of it, and its fields are
// not kept.
constexpr size_t kMaxFields = 64;
// The number is written out here, so it has to change together with kMaxFields.
constexpr const char* kFieldsFault = "the row has more than 64 fields";

struct CsvRecord {
  std::vector<std::string> fields;
  int line = 0;       // where the record begins
  std::string fault;  // set for a malformed record
};

// Reads records one at a time. Empty lines are skipped; a CR before a LF is dropped, also at
// the line ends inside a quoted field; a fault drops the rest of the line it was found on.
class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}

  // Returns false only at the end of the text. A malformed record still returns true with its
  // fault set, so callers check the fault before using the fields, which may then be incomplete.
  bool Next(CsvRecord* rec) {
    std::string_view line;
    do {
      if (!ReadLine(&line)) return false;
    } while (line == "\n");
    rec->fields.clear();
    rec->fault.clear();
    // Taken before a quoted field reads more lines and moves line_ on, so a problem is reported
    // where its record starts.
    rec->line = line_;
    std::string field;
    while (true) {
      // Checked before each field is read, so a row of exactly 64 fields passes and the start of a
      // 65th is the fault. The rest of the line needs no skipping because pos_ is already past it.
      if (rec->fields.size() >= kMaxFields) {
        rec->fields.clear();
        rec->fault = kFieldsFault;
        return true;
      }
      // The line is empty here after a comma that ends the text, and that gives one last empty
      // field: "a," reads as "a" and "".
      if (line.empty() || line.front() != '"') {
        const size_t comma = line.find(',');
        std::string_view f = line.substr(0, comma);
        // Only the last field of a record can carry the LF. With no comma, substr(0, npos) above
        // has taken the whole remainder.
        if (comma == std::string_view::npos && !f.empty() && f.back() == '\n') f.remove_suffix(1);
        // Quotes must open at the very start of a field, so both x"y and a blank followed by "a"
        // are faults.
        if (f.find('"') != std::string_view::npos) {
          rec->fault = kBareQuote;
          return true;
        }
        rec->fields.emplace_back(f);
        if (comma == std::string_view::npos) return true;
        line.remove_prefix(comma + 1);
        continue;
      }
      // A quoted field, perhaps over several lines.
      line.remove_prefix(1);
      field.clear();
      while (true) {
        // Each pass handles the text up to the next quote. For "a, ""b""" the passes append a,
        // then a quote, then b and a quote, and the last quote meets the line end, giving a, "b".
        const size_t quote = line.find('"');
        if (quote != std::string_view::npos) {
          field.append(line.substr(0, quote));
          line.remove_prefix(quote + 1);
          if (!line.empty() && line.front() == '"') {
            field += '"';
            line.remove_prefix(1);
            continue;
          }
          if (!line.empty() && line.front() == ',') {
            line.remove_prefix(1);
            rec->fields.push_back(field);
            break;
          }
          // The closing quote was the last thing in the record, with or without a LF after it.
          if (line.empty() || line == "\n") {
            rec->fields.push_back(field);
            return true;
          }
          rec->fault = kQuoteFault;
          return true;
        }
        // No quote is left on this line, so all of it, LF included, belongs to the field. The
        // append copies it before ReadLine may overwrite buffer_. At the end of the text the line
        // becomes empty and the next pass reports the fault. Blank lines inside quotes are kept,
        // since the skipping loop above is not involved.
        if (!line.empty()) {
          field.append(line);
          if (!ReadLine(&line)) line = {};
          continue;
        }
        rec->fault = kQuoteFault;  // the text ended inside the quotes
        return true;
      }
    }
  }

 private:
  // The next line with its LF (a CR LF made LF; a CR before the end of the text dropped). The
  // line stays valid until the next call.
  bool ReadLine(std::string_view* line) {
    if (pos_ >= text_.size()) return false;
    const size_t lf = text_.find('\n', pos_);
    const size_t end = lf == std::string_view::npos ? text_.size() : lf + 1;
    std::string_view l = text_.substr(pos_, end - pos_);
    pos_ = end;
    ++line_;
    // The text is only viewed and cannot be edited, so the shortened line is built in buffer_,
    // which the returned view then points into.
    if (l.size() >= 2 && l[l.size() - 2] == '\r' && l.back() == '\n') {
      buffer_.assign(l.substr(0, l.size() - 2));
      buffer_ += '\n';
      l = buffer_;
    } else if (lf == std::string_view::npos && !l.empty() && l.back() == '\r') {
      l.remove_suffix(1);
    }
    *line = l;
    return true;
  }

  // A view of the caller's text, which must outlive the reader.
  std::string_view text_;
  size_t pos_ = 0;
  int line_ = 0;
  std::string buffer_;  // the current line when its CR LF was made LF
};

struct Columns {
  std::map<std::string, size_t> at;
  // A column missing from the header and a row too short to reach it both read as an empty cell,
  // so trailing cells may be left out. The view points into rec and is good until the next record
  // is read.
  std::string_view Cell(const CsvRecord& rec, const char* name) const {
    auto it = at.find(name);
    if (it == at.end() || it->second >= rec.fields.size()) return {};
    return rec.fields[it->second];
  }
};

// One data row to a point, or the row's first problem.
struct Row {
  model::Point point;
  std::string problem;
};

// The checks run in order of need and stop at the first problem: the OID finds the MIB object, the
// object may supply type and hex, the value is judged by both, and the default behaviour depends
// on type and OID.
Row ParseRow(const mib::Library& lib, const Columns& cols, const CsvRecord& rec) {
  Row row;
  model::Point& p = row.point;
  std::string oid(TrimSpace(cols.Cell(rec, "oid")));
  if (!oid.empty() && oid.front() == '.') oid.erase(0, 1);
  // ValidOID would drop a second leading dot and let ".1.3" through as the stored OID.
  if (!oid.empty() && (oid.front() == '.' || !mib::ValidOID(oid))) {
    row.problem = fmt::format("oid \"{}\" is not a dotted number such as 1.3.6.1.2.1.1.5.0", oid);
    return row;
  }
  // The name is consulted only when no OID is given, so an oid cell wins over a name that
  // disagrees. A cell holding just "." is empty by now and also falls back to the name.
  if (oid.empty()) {
    const std::string name(TrimSpace(cols.Cell(rec, "name")));
    if (name.empty()) {
      row.problem = "the row has neither an oid nor a name";
      return row;
    }
    auto resolved = lib.Resolve(name);
    if (!resolved) {
      row.problem = fmt::format(
          "{}: unknown name \u2014 import the MIB that defines it, or fill in the oid column",
          name);
      return row;
    }
    oid = *resolved;
  }
  const mib::LookupResult object = lib.Lookup(oid);

  std::string type = AsciiLower(TrimSpace(cols.Cell(rec, "type")));
  bool from_mib = false;
  if (type.empty()) {
    // Only an object or column with a syntax can supply the type; for any other OID a blank type
    // means octets.
    if (object.node && (object.node->kind == "object" || object.node->kind == "column") &&
        !object.node->syntax.empty()) {
      type = object.node->syntax;
      from_mib = true;
    } else {
      type = "octets";
    }
  }
  const auto& types = detail::PointTypes();
  // A type taken from the MIB passes through this check too.
  if (std::find(types.begin(), types.end(), type) == types.end()) {
    std::string all;
    for (const auto& t : types) all += (all.empty() ? "" : ", ") + t;
    row.problem = fmt::format("type \"{}\" is unknown; use one of {}", type, all);
    return row;
  }

  const std::string_view hex_cell = cols.Cell(rec, "hex");
  auto hex = detail::ParseBool(hex_cell);
  if (!hex) {
    row.problem = fmt::format("hex \"{}\" is not true/false, yes/no or 1/0", hex_cell);
    return row;
  }
  // The MIB's hex flag applies only when both cells were left blank. An explicit "false" wins, and
  // octets typed by hand stays plain text.
  if (TrimSpace(hex_cell).empty() && from_mib) *hex = object.node->hex;
  // For types other than octets a true hex cell is accepted but has no effect.
  p.hex = *hex && type == "octets";

  // The value cell goes in untrimmed because blanks count in octets: "  two  " is stored with
  // them. What comes back may be rewritten, as "+007" becomes "7" for a gauge32.
  detail::Checked value = detail::CheckValue(lib, oid, type, cols.Cell(rec, "value"), p.hex);
  if (!value.problem.empty()) {
    row.problem = std::move(value.problem);
    return row;
  }

  std::string behaviour = AsciiLower(TrimSpace(cols.Cell(rec, "behaviour")));
  // Only sysUpTime.0 defaults to uptime, and only as timeticks; the same OID typed as integer is
  // fixed.
  if (behaviour.empty()) {
    behaviour = type == "timeticks" && oid == "1.3.6.1.2.1.1.3.0" ? "uptime" : "fixed";
  }
  if (behaviour == "uptime") {
    if (type != "timeticks") {
      row.problem = "behaviour \"uptime\" needs type timeticks";
      return row;
    }
  } else if (behaviour == "counter") {
    if (type != "integer" && type != "counter32" && type != "gauge32" && type != "timeticks" &&
        type != "counter64") {
      row.problem =
          "behaviour \"counter\" needs a number type (integer, counter32, gauge32, timeticks or "
          "counter64)";
      return row;
    }
  } else if (behaviour != "fixed") {
    row.problem =
        fmt::format("behaviour \"{}\" is unknown; use fixed, uptime or counter", behaviour);
    return row;
  }

  const std::string_view rate_cell = cols.Cell(rec, "rate");
  auto rate = detail::ParseRate(TrimSpace(rate_cell));
  if (!rate) {
    row.problem = fmt::format("rate \"{}\" is not a number", rate_cell);
    return row;
  }
  const std::string_view writable_cell = cols.Cell(rec, "writable");
  auto writable = detail::ParseBool(writable_cell);
  if (!writable) {
    row.problem = fmt::format("writable \"{}\" is not true/false, yes/no or 1/0", writable_cell);
    return row;
  }
  // oid and type are moved only now, as the value and behaviour checks above still read them.
  p.oid = std::move(oid);
  p.label = std::string(TrimSpace(cols.Cell(rec, "label")));
  p.type = std::move(type);
  p.value = std::move(value.value);
  p.behaviour = std::move(behaviour);
  p.rate = *rate;
  p.writable = *writable;
  return row;
}

bool NeedsQuotes(std::string_view f) {
  // This must come first, since the last test decodes the first character. That test quotes a
  // field starting with white space.
  if (f.empty()) return false;
  if (f == "\\.") return true;
  if (f.find_first_of(",\"\r\n") != std::string_view::npos) return true;
  return pycompat::IsSpace(pycompat::DecodeRune(f).cp);
}

void WriteField(std::string& out, std::string_view f) {
  if (!NeedsQuotes(f)) {
    out.append(f);
    return;
  }
  out += '"';
  for (char c : f) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// The shortest text that reads back to the same double: plain, or in exponent form ("1e+06")
// when the decimal exponent is below -4 or at least 6.
std::string RateText(double rate) {
  // The shortest scientific form of a double has at most 24 characters, so the buffer suffices and
  // ec needs no check. The rate must be finite, because the text of an infinity or NaN has no
  // exponent to parse.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rate, std::chars_format::scientific);
  (void)ec;
  const std::string_view sci(buf, end - buf);
  const size_t e = sci.find('e');
  const int exp = std::stoi(std::string(sci.substr(e + 1)));
  // 1000000 has exponent 6 and stays "1e+06", while 125000 with exponent 5 and 0.0001 with
  // exponent -4 are written plainly below.
  if (exp < -4 || exp >= 6) return std::string(sci);
  std::string_view mant = sci.substr(0, e);
  std::string sign;
  if (mant.front() == '-') {
    sign = "-";
    mant.remove_prefix(1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  std::string out;
  if (exp >= 0) {
    // 125000 arrives as 1.25e+05: the digits "125" are padded to 6 places. For 1.5 the integer
    // part is 1 digit long, so "15" is split into "1.5".
    const size_t int_len = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_len) {
      out = digits + std::string(int_len - digits.size(), '0');
    } else {
      out = digits.substr(0, int_len) + "." + digits.substr(int_len);
    }
  } else {
    // 0.0001 is 1e-04, which needs three zeros between the point and the digit.
    out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  }
  return sign + out;
}

}  // namespace

// Throws ImportError for a bad header or when no row gives a point. Otherwise bad rows become
// problems beside the points that were read.
Import ParseCSV(std::string_view text, const mib::Library* given) {
  const mib::Library& lib = detail::LibraryOf(given);
  // Left in place, the byte order mark would become part of the first column name and make it
  // unknown.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  CsvReader reader(text);
  CsvRecord rec;
  if (!reader.Next(&rec) || !rec.fault.empty()) throw ImportError(kHeaderError, {});
  Columns cols;
  for (size_t i = 0; i < rec.fields.size(); ++i) {
    const std::string name = AsciiLower(TrimSpace(rec.fields[i]));
    if (std::find(kColumns.begin(), kColumns.end(), name) == kColumns.end()) {
      throw ImportError(kHeaderError, {});
    }
    // A repeated column overwrites the earlier position, so the later one is read.
    cols.at[name] = i;
  }
  if (!cols.at.contains("value") || (!cols.at.contains("oid") && !cols.at.contains("name"))) {
    throw ImportError(kHeaderError, {});
  }
  detail::Collector c;
  int count = 0;
  while (reader.Next(&rec)) {
    ++count;
    if (!rec.fault.empty()) {
      c.AddProblem(rec.line, "the CSV is not well formed here: " + rec.fault);
      continue;
    }
    Row row = ParseRow(lib, cols, rec);
    if (!row.problem.empty()) {
      c.AddProblem(rec.line, std::move(row.problem));
    } else if (!c.Add(rec.line, std::move(row.point))) {
      // Add refuses a point over the device limit, so reading stops and the rows after it are
      // neither parsed nor reported.
      break;
    }
  }
  // A header without rows is a valid, empty import; count, which includes malformed rows, tells it
  // from a file whose rows all failed.
  if (count > 0 && c.points().empty()) {
    throw ImportError(
        fmt::format("none of the {} CSV rows could be used; see the listed problems", count),
        std::move(c.problems()));
  }
  return c.Take(std::move(c.points()));
}

std::string WriteCSV(const std::vector<model::Point>& points, const mib::Library* given) {
  const mib::Library& lib = detail::LibraryOf(given);
  std::string out = "oid,name,type,value,hex,behaviour,rate,writable,label\n";
  for (const auto& p : points) {
    std::string name = lib.Name(p.oid);
    const std::string_view bare =
        p.oid.starts_with('.') ? std::string_view(p.oid).substr(1) : p.oid;
    // For an OID it cannot name the library gives back the number, which would only repeat the oid
    // column. A leading dot is ignored in the comparison.
    if (name == bare) name.clear();
    // The order must match the header text above. A rate of 0 is left blank, which ParseCSV reads
    // as 0 again.
    const std::array<std::string, 9> fields = {
        p.oid,
        name,
        p.type,
        p.value,
        p.hex ? "true" : "false",
        p.behaviour.empty() ? "fixed" : p.behaviour,
        p.rate == 0 ? "" : RateText(p.rate),
        p.writable ? "true" : "false",
        p.label,
    };
    for (size_t i = 0; i < fields.size(); ++i) {
      if (i) out += ',';
      WriteField(out, fields[i]);
    }
    out += '\n';
  }
  return out;
}

}  // namespace snmp::snmpfile
