/*
 * Turns a point list into CSV text and reads such text back into point objects, translating IED
 * ids to names on the way out and names to ids on the way in. The export checks and sorts the
 * whole list before it writes, because one own or set-point entry anywhere decides whether the
 * extra columns appear. The import takes the first six columns by position and finds the others by
 * their header names. A bad data row becomes a problem text and the reading goes on, while a fault
 * of the whole text throws. Address ranges and clashes are not checked here.
 */
#include "gateway/pointcsv.h"

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_map>

#include "apperr/error.h"
#include "gateway/internal.h"
#include "gateway/points.h"
#include "gateway/tables.h"
#include "pycompat/pycompat.h"
#include "pycompat/utf8.h"
#include "tools/pycsv/pycsv.h"
#include "tools/pytext/pytext.h"

namespace gateway {
namespace {

using internal::CheckHashable;
using internal::HeaderIs;

constexpr std::array<std::string_view, 6> kPointColumns = {"type",      "address", "ied",
                                                           "reference", "scale",   "description"};
constexpr std::array<std::string_view, 4> kOwnColumns = {"source", "value", "id", "target"};
constexpr std::array<std::string_view, 2> kTypedColumns = {"format", "word_order"};
// The columns that the import finds wherever they stand after the base columns.
constexpr std::array<std::string_view, 6> kPlacedColumns = {"source", "value",  "id",
                                                            "target", "format", "word_order"};

// The scale cell: the short general form when it reads back as the same float, else the
// shortest form that does, so that an export and import never change a scale.
std::string ScaleCell(const Value& scale) {
  const std::string g = FormatG(scale);
  const double f = PyFloat(scale);
  const double back = tools::pytext::ParseFloat(g);
  // The second test accepts NaN, which never equals itself. For 1234567.0 the six-digit form
  // 1.23457e+06 reads back as 1234570, so the longer text 1234567.0 is written instead.
  if (back == f || (f != f && back != back)) return g;
  return pycompat::FloatStr(f);
}

Value TextCell(const Object& point, std::string_view key) {
  const Value* v = point.Find(key);
  // A value that is not a text gives an empty cell, so a word_order of 7 is not exported.
  return v && v->IsString() ? *v : Value("");
}

// A present null shows as None; a missing key as an empty cell.
Value OwnCell(const Object& point, std::string_view key) {
  const Value* v = point.Find(key);
  if (v == nullptr) return Value("");
  return v->IsNull() ? Value("None") : *v;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Whether a text can be an integer text at all: a sign, then digits (of any script) with
// single underscores between them. Saves the integer reader's failure for the float texts.
bool LooksWhole(std::string_view text) {
  const std::optional<std::string> ascii = pycompat::NumberText(text);
  if (!ascii) return false;
  std::string_view s = *ascii;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  // True just after a digit. It makes an underscore legal there and nowhere else: 1_000 passes,
  // while 1__0, _1 and 1_ fail, the last one through the final return.
  bool digit = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '_' && digit) {
      digit = false;
    } else {
      return false;
    }
  }
  return digit;
}

// The value of an own row's value cell (trimmed); nullopt when the row fails. The words are
// matched after lower-casing; only ASCII letters take part in them, so lower-casing ASCII is
// enough.
std::optional<Value> OwnCellValue(std::string_view cell) {
  const std::string v = Lower(cell);
  if (v == "on" || v == "true" || v == "close" || v == "closed") return Value(true);
  if (v == "off" || v == "false" || v == "open") return Value(false);
  // The values of own step commands, as the export writes them.
  if (v == "higher" || v == "lower") return Value(v);
  if (LooksWhole(v)) {
    try {
      // ParseInt may still refuse a text of the right shape; the empty handler then lets the float
      // reader below try the same text.
      return ParseInt(v);
    } catch (const apperr::Error&) {  // more digits than an integer text may have
    }
  }
  try {
    return Value(PyFloat(Value(v)));
  } catch (const apperr::Error&) {
  }
  return std::nullopt;
}

// Together with std::equal_to<> this lets the map be searched with a string_view cell without
// building a std::string for each row.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};

std::string_view At(const std::vector<std::string_view>& cells, size_t i) {
  // A row may be shorter than the header; its absent cells read as empty.
  return i < cells.size() ? cells[i] : std::string_view();
}

}  // namespace

namespace internal {

// Compares the trimmed cell with the name one code point at a time, folding case as it goes. The
// name must already be lower-case ASCII, because the cell alone is folded.
bool HeaderIs(std::string_view cell, std::string_view name) {
  std::string_view s = tools::pytext::Trim(cell);
  size_t n = 0;
  while (!s.empty()) {
    const pycompat::Rune r = pycompat::DecodeRune(s);
    s.remove_prefix(r.size);
    char c;
    // U+212A, the Kelvin sign, has the ordinary k as its lower-case form, so it is the one
    // non-ASCII character accepted.
    if (r.cp == 0x212A) {
      c = 'k';
    } else if (r.cp < 0x80) {
      c = static_cast<char>(r.cp >= 'A' && r.cp <= 'Z' ? r.cp - 'A' + 'a' : r.cp);
    } else {
      return false;
    }
    if (n >= name.size() || name[n] != c) return false;
    ++n;
  }
  // Catches a cell that ends too early: typ matches three characters of type, and 3 is not 4.
  return n == name.size();
}

}  // namespace internal

std::string ExportCSV(const List& points, const List& ieds) {
  std::unordered_map<std::string, Value> names;
  for (const Value& ied : ieds) {
    const Value id = Subscript(ied, "id");
    const Value name = Subscript(ied, "name");
    CheckHashable(id);
    // Ids that are not texts get no entry, so a point with the IED 7 exports the 7 itself. Of two
    // IEDs with the same id, the later name is used.
    if (const std::string* s = id.GetString()) names[*s] = name;
  }
  struct Sorted {
    Value point;
    const std::string* kind;
    Value address;
  };
  std::vector<Sorted> sorted;
  sorted.reserve(points.size());
  bool own = false, typed = false;
  for (const Value& p : points) {
    const Value kind = Subscript(p, "kind");
    const Value address = Subscript(p, "address");
    // Checked for each point before sorting, so a list of one malformed point fails as well. A
    // Boolean address passes and is ordered by CmpInt like a number.
    if (!kind.IsString() || !(address.IsInteger() || address.IsBool())) {
      throw Crash("TypeError", std::string("'<' not supported between instances of '") +
                                   pyjson::TypeName(kind) + "' and '" + pyjson::TypeName(address) +
                                   "'");
    }
    own = own || IsOwn(p);
    typed = typed || kind.AsString() == "command_setpoint";
    // The kind pointer refers to the text inside the point object, which must stay unchanged until
    // the rows are written.
    sorted.push_back({p, &p.GetObject()->Find("kind")->AsString(), address});
  }
  // Kinds are ordered by their text and then by address; the stable sort keeps points that agree
  // in both in their list order.
  std::stable_sort(sorted.begin(), sorted.end(), [](const Sorted& a, const Sorted& b) {
    if (*a.kind != *b.kind) return *a.kind < *b.kind;
    return CmpInt(a.address, b.address) < 0;
  });

  tools::pycsv::Writer writer("\r\n");
  List header(kPointColumns.begin(), kPointColumns.end());
  // The own block comes before the typed block. The cells of each row below are pushed in the same
  // order and must stay in step with it.
  if (own) header.insert(header.end(), kOwnColumns.begin(), kOwnColumns.end());
  if (typed) header.insert(header.end(), kTypedColumns.begin(), kTypedColumns.end());
  writer.Row(header);
  List row;
  for (const Sorted& s : sorted) {
    const Value& point = s.point;
    const Object& p = *point.GetObject();
    Value ied = Subscript(point, "ied");
    CheckHashable(ied);
    if (const std::string* id = ied.GetString()) {
      // An id with no matching IED stays in the cell as it is, so the row is not lost.
      if (auto it = names.find(*id); it != names.end()) ied = it->second;
    }
    const Value ref = Subscript(point, "ref");
    const Value* scale = p.Find("scale");
    const Value* description = p.Find("description");
    row.clear();
    row.push_back(Value(*s.kind));
    row.push_back(s.address);
    row.push_back(ied);
    row.push_back(ref);
    // A missing scale is written as 1, but a null one still reaches ScaleCell and fails there.
    row.push_back(Value(scale ? ScaleCell(*scale) : std::string("1")));
    row.push_back(description ? *description : Value(""));
    if (own) {
      if (IsOwn(point)) {
        const Value* value = p.Find("value");
        row.push_back(Value("manual"));
        row.push_back(value ? *value : Value(""));  // a null writes an empty cell
        row.push_back(OwnCell(p, "id"));
        row.push_back(OwnCell(p, "target"));
      } else {
        // Four empty cells keep the typed columns of an IED point under their own headers.
        row.insert(row.end(), 4, Value(""));
      }
    }
    if (typed) {
      row.push_back(TextCell(p, "format"));
      row.push_back(TextCell(p, "word_order"));
    }
    writer.Row(row);
  }
  return writer.Take();
}

ImportedPoints ImportCSV(std::string_view text, const List& ieds) {
  // The limit counts the bytes as received, before leading byte order marks are removed.
  if (text.size() > kMaxCSVBytes) throw apperr::ValueError("The CSV file is larger than 2 MB");
  while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  const std::vector<tools::pycsv::Record> records = tools::pycsv::ReadAll(text, false);
  auto header_ok = [&] {
    // Four header cells are enough. Scale and description may be left out, and their absent cells
    // then give 1.0 and an empty text.
    if (records.empty() || records[0].size() < 4) return false;
    for (size_t i = 0; i < 4; ++i) {
      if (!HeaderIs(records[0][i], kPointColumns[i])) return false;
    }
    return true;
  };
  if (!header_ok()) {
    std::string names;
    for (std::string_view c : kPointColumns) names += (names.empty() ? "" : ",") + std::string(c);
    throw apperr::ValueError("The first row must be: " + names);
  }
  std::unordered_map<std::string, Value, TextHash, std::equal_to<>> ids;
  for (const Value& ied : ieds) {
    const Value name = Subscript(ied, "name");
    const Value id = Subscript(ied, "id");
    CheckHashable(name);
    if (const std::string* s = name.GetString()) ids[*s] = id;
  }
  // Where each own and typed column is, from the seventh header cell on.
  std::unordered_map<std::string_view, size_t> place;
  const tools::pycsv::Record& header = records[0];
  // The search starts at index 6, so a column name among the first six cells is not placed. When a
  // name occurs twice, the contains test keeps the leftmost.
  for (size_t i = 6; i < header.size(); ++i) {
    for (std::string_view name : kPlacedColumns) {
      if (!place.contains(name) && HeaderIs(header[i], name)) place.emplace(name, i);
    }
  }
  std::string basic;
  for (std::string_view k : kBasicKinds) basic += (basic.empty() ? "" : ", ") + std::string(k);

  ImportedPoints out{pyjson::NewList(), {}};
  // The cells are views into the current record; records must outlive them and must not change
  // during the loop.
  std::vector<std::string_view> cells;
  for (size_t r = 1; r < records.size(); ++r) {
    cells.clear();
    bool any = false;
    for (const std::string& c : records[r]) {
      cells.push_back(tools::pytext::Trim(c));
      any = any || !cells.back().empty();
    }
    // A blank row is skipped but still counts in r, so the line numbers in the problems include it
    // and the header.
    if (!any) continue;
    const std::string line = "Line " + std::to_string(r + 1) + ": ";
    auto column = [&](std::string_view name) {
      auto it = place.find(name);
      return it == place.end() ? std::string_view() : At(cells, it->second);
    };
    const std::string_view type = At(cells, 0);
    // The type is compared exactly after trimming: single is accepted and Single is refused.
    if (!Contains(kPointKinds, type)) {
      out.problems.push_back(line + "unknown type '" + std::string(type) +
                             "'. Use one of: " + basic);
      continue;
    }
    const std::string source = Lower(column("source"));
    ObjectPtr point = pyjson::NewObjectSize(10);
    // Any other source text, also an empty one, makes the row an IED row whose IED name must be
    // found.
    if (source == "manual" || source == "own") {
      std::optional<Value> value;
      try {
        const Value address = ParseInt(At(cells, 1));
        const std::string_view scale = At(cells, 4);
        const double s = scale.empty() ? 1.0 : PyFloat(Value(std::string(scale)));
        if (const std::string_view v = column("value"); !v.empty()) {
          value = OwnCellValue(v);
          // The throw leads to the handler below, so a bad value gives the same problem text as a
          // bad address or scale.
          if (!value) throw apperr::ValueError("");
        }
        // All number cells have been read by now, so a failure has left the point untouched. The
        // IED and reference cells of an own row are ignored.
        point->Set("kind", type)
            .Set("source", "manual")
            .Set("address", address)
            .Set("ied", "")
            .Set("ref", "")
            .Set("scale", s)
            .Set("description", At(cells, 5));
      } catch (const apperr::Error&) {
        out.problems.push_back(line + "address must be a whole number, scale and value numbers");
        continue;
      }
      // An empty value cell leaves the key out instead of storing a default.
      if (value) point->Set("value", *value);
      if (const std::string_view id = column("id"); !id.empty()) point->Set("id", id);
      if (const std::string_view target = column("target"); !target.empty()) {
        point->Set("target", target);
      }
    } else {
      auto ied = ids.find(At(cells, 2));
      if (ied == ids.end()) {
        out.problems.push_back(line + "no IED named '" + std::string(At(cells, 2)) +
                               "' in this project");
        continue;
      }
      try {
        const Value address = ParseInt(At(cells, 1));
        const std::string_view scale = At(cells, 4);
        const double s = scale.empty() ? 1.0 : PyFloat(Value(std::string(scale)));
        point->Set("kind", type)
            .Set("address", address)
            .Set("ied", ied->second)
            .Set("ref", At(cells, 3))
            .Set("scale", s)
            .Set("description", At(cells, 5));
      } catch (const apperr::Error&) {
        out.problems.push_back(line + "address must be a whole number and scale a number");
        continue;
      }
    }
    // Format and word order are taken for set points alone, whether own or of an IED; in a row of
    // another type these cells are ignored.
    if (type == "command_setpoint") {
      for (std::string_view key : kTypedColumns) {
        if (const std::string_view v = column(key); !v.empty()) point->Set(key, v);
      }
    }
    out.points->emplace_back(std::move(point));
  }
  return out;
}

}  // namespace gateway
