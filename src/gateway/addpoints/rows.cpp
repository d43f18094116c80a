/*
 * Turns pasted text or a workbook sheet into checked rows for new gateway points. A RowSource
 * hands over records one at a time with their number; ReadByColumns settles the columns from the
 * first record, and ReadTable collects the non-empty rows with those numbers. CheckRows then
 * builds a point per row, claims typed addresses, fills in the open ones and finally applies the
 * gateway's rules. Errors in the input as a whole are thrown, whereas a fault in one row becomes
 * that row's problem.
 */
#include "gateway/addpoints/rows.h"

#include <charconv>
#include <cmath>
#include <unordered_set>

#include "apperr/error.h"
#include "gateway/addpoints/addresser.h"
#include "gateway/addpoints/catalog.h"
#include "gateway/points.h"
#include "tools/pytext/pytext.h"
#include "xlsx/xlsx.h"

namespace gateway::addpoints {
namespace {

using tools::pytext::Trim;

// One column key and the header texts that stand for it. HeaderColumn compares them with the
// folded cell, so a new name must be written the way Fold returns it, or it will not match.
struct Synonyms {
  std::string_view column;
  std::initializer_list<std::string_view> names;
};
const Synonyms kSynonyms[] = {
    {"address",
     {"address", "ioa", "index", "register", "coil", "addr", "information object address",
      "io address"}},
    {"type", {"type", "kind", "type id", "typeid", "point type", "data type"}},
    {"ied", {"ied", "device", "ied name", "bay", "source"}},
    {"point",
     {"point", "ref", "reference", "path", "signal", "point ref", "object", "point reference",
      "iec 61850 reference"}},
    {"name", {"name", "description", "desc", "label", "text", "point name", "signal name"}},
    {"scale", {"scale", "factor", "multiplier"}},
};

// The IED cell texts (trimmed, lower-cased) that mark a made-up point.
constexpr std::string_view kOwnWords[] = {"",        "simulated", "simulated (made up)",
                                          "made up", "own point", "own"};

bool IsCommandKind(std::string_view kind) { return kind.starts_with("command_"); }

// A whole decimal number within 64 bits: an optional sign and digits.
std::optional<int64_t> WholeNumber(std::string_view text) {
  // std::from_chars does not accept a leading plus, so it is removed by hand. The second test
  // keeps "+-5" from being read as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The number must use up the whole text, so "12a" is refused; a value beyond 64 bits is reported
  // through ec.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// A decimal floating-point text ("1.5", "-2e3", "+.5").
std::optional<double> Decimal(std::string_view text) {
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  double d = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return d;
}

// Guesses column keys from the first row's contents when it has no known header. The tests run
// from narrow to broad: "20001" is an address before types and IEDs are tried, and of what
// remains, a text with a slash is a reference and one without is a name. A scale column is not
// guessed, so it needs a header.
std::vector<std::string> GuessColumns(const std::vector<std::string>& first,
                                      std::string_view protocol, const Index& index) {
  std::vector<std::string> keys;
  std::unordered_set<std::string> given;
  for (const std::string& raw : first) {
    const std::string_view cell = Trim(raw);
    std::string key;
    if (cell.empty()) {
      key = "";
    } else if (WholeNumber(cell)) {
      key = "address";
    } else if (ResolveType(protocol, cell)) {
      key = "type";
    } else if (index.Find(cell)) {
      key = "ied";
    } else if (cell.find('/') == std::string_view::npos) {
      key = "name";
    } else {
      key = "point";
    }
    // A key goes to the first cell that fits it. With "20001" and "5" in one row, the second
    // column stays unnamed and its cells are ignored.
    if (!key.empty() && !given.insert(key).second) key.clear();
    keys.push_back(std::move(key));
  }
  return keys;
}

// Either the kind or the problem is filled, not both.
struct Kind {
  std::string kind, problem;
};
Kind ReadKind(std::string_view protocol, const std::string& cell) {
  if (Trim(cell).empty()) return {"", "choose a type"};
  if (auto kind = ResolveType(protocol, cell)) return {*kind, ""};
  std::string names;
  for (const TypeEntry& t : Types(protocol)) {
    if (!names.empty()) names += "; ";
    names += t.name;
  }
  return {"", "\"" + cell + "\" is not a type here; use one of: " + names};
}

// On a problem the point is null, and CheckRows puts a small substitute in its place.
struct Built {
  ObjectPtr point;
  std::string problem;
};
// Builds the point of one row whose kind is already known. It leaves out the address, and for an
// own point the id too, because CheckRows can assign those only after it has seen the other rows.
// An IED point's id is entered in taken once its reference has passed the fit check.
Built RowPoint(std::string_view protocol, const Row& row, const std::string& kind,
               const Index& index, std::unordered_set<std::string>& taken) {
  double scale = 1;
  if (!row.scale.empty()) {
    std::string s = row.scale;
    // A comma counts as a decimal mark: "0,5" becomes 0.5, while "1,000.5" turns into "1.000.5"
    // and is refused.
    for (char& c : s) c = c == ',' ? '.' : c;
    const std::optional<double> d = Decimal(s);
    // std::from_chars also reads "inf" and "nan", which the finite test turns away.
    if (!d || *d == 0 || !std::isfinite(*d))
      return {nullptr, "the scale must be a number other than 0"};
    scale = *d;
  }
  const std::string ied_word = Lower(Trim(row.ied));
  bool own = false;
  // An empty IED cell is among these words, so a row with a Point but no IED ends in the refusal
  // below and is not silently taken as made up.
  for (std::string_view w : kOwnWords) own = own || ied_word == w;
  if (own) {
    if (!row.point.empty()) {
      return {nullptr,
              "a made-up point has no IED path; write the IED name, or clear the Point cell"};
    }
    ObjectPtr p = pyjson::NewObjectSize(12);
    p->Set("kind", kind)
        .Set("source", "manual")
        .Set("ied", "")
        .Set("ref", "")
        .Set("scale", scale)
        .Set("description", Head(row.name, kNameChars))
        .Set("ied_name", "Own point")
        .Set("ied_role", "own")
        .Set("monitor_only", false);
    // Kinds without a default, such as commands, get no value key at all.
    if (std::optional<Value> v = DefaultOwnValue(kind)) p->Set("value", *v);
    return {p, ""};
  }
  const IED* ied = index.Find(row.ied);
  if (ied == nullptr) return {nullptr, "this project has no IED called \"" + row.ied + "\""};
  if (row.point.empty()) {
    return {nullptr,
            "write which " + ied->Name() + " signal or command this point is (the Point column)"};
  }
  // The command flag matters because a command names a control object and a status names a value
  // below it. The full reference is used from here on, so short and long spellings that resolve
  // alike count as the same point.
  const std::string ref = ied->FullRef(row.point, IsCommandKind(kind));
  if (std::string problem = FitProblem(*ied, kind, ref); !problem.empty())
    return {nullptr, problem};
  // Same form as a point id, for example "ied-1:IED1LD0/XCBR1.Pos.stVal:double". As taken starts
  // with the current list's ids, this refuses repeats of existing points as well as of earlier
  // rows.
  const std::string key = ied->ID() + ":" + ref + ":" + kind;
  if (!taken.insert(key).second) {
    return {nullptr, "this " + TypeName(protocol, kind) + " is already in the list"};
  }
  ObjectPtr p = IEDPoint(*ied, kind, ref, NameOf(*ied, ref, row.name), 0, scale);
  // IEDPoint wrote a placeholder 0. CheckRows recognises a point that still needs an address by
  // the missing key, so the 0 must go.
  p->Delete("address");
  return {p, ""};
}

}  // namespace

// Splits delimited text into records and passes each to the callback as soon as it is complete.
// Quoted fields may contain separators, line breaks and doubled quotes.
void SplitText(std::string_view input, const RowFn& each) {
  std::string t;
  t.reserve(input.size());
  for (size_t i = 0; i < input.size(); ++i) {
    // CR LF becomes LF first, so the parser below has a single line end to look for, inside quotes
    // too.
    if (input[i] == '\r' && i + 1 < input.size() && input[i + 1] == '\n') continue;
    t += input[i];
  }
  // A UTF-8 byte order mark would otherwise stick to the first cell and spoil its header match.
  if (t.size() >= 3 && t.compare(0, 3, "\xEF\xBB\xBF") == 0) t.erase(0, 3);
  // One separator is chosen for the whole text. Semicolon goes before comma so that "Feeder;0,5"
  // keeps its decimal comma.
  const char sep = t.find('\t') != std::string::npos  ? '\t'
                   : t.find(';') != std::string::npos ? ';'
                                                      : ',';
  const size_t n = t.size();
  size_t i = 0;
  int64_t line = 0;
  std::vector<std::string> record;
  while (i < n) {
    if (t[i] == '\n') {  // a blank line is no row
      ++i;
      continue;
    }
    record.clear();
    bool more = true;
    // After each field, i stands behind its separator or line end, and more tells whether a
    // separator was there. For "a;" at the end of the text the loop runs once more and adds an
    // empty second cell.
    while (more) {
      std::string field;
      if (i < n && t[i] == '"') {
        ++i;
        for (;;) {
          // An unclosed quote takes the rest of the text, line breaks included, as one field.
          if (i >= n) {
            more = false;
            break;
          }
          const char c = t[i];
          if (c != '"') {
            field += c;
            ++i;
          } else if (i + 1 < n && t[i + 1] == '"') {
            field += '"';
            i += 2;
          } else if (i + 1 >= n || t[i + 1] == '\n') {
            i += 2;
            more = false;
            break;
          } else if (t[i + 1] == sep) {
            i += 2;
            break;
          } else {
            field += '"';  // a lone quote inside a quoted field is a plain character
            ++i;
          }
        }
      } else {
        size_t j = i;
        while (j < n && t[j] != sep && t[j] != '\n') ++j;
        field.assign(t, i, j - i);
        more = j < n && t[j] == sep;
        i = j + 1;
      }
      // Cells beyond the limit are still parsed, so i stays in step, but they are not stored.
      if (record.size() < kMaxPastedCells) record.push_back(std::move(field));
    }
    // The number counts records: blank lines do not raise it, and a quoted line break does not
    // start a new one. The callback may move the cells out, as the record is cleared before its
    // next use.
    each(++line, record);
  }
}

Table SplitText(std::string_view text) {
  Table out;
  SplitText(text,
            [&out](int64_t, std::vector<std::string>& cells) { out.push_back(std::move(cells)); });
  return out;
}

// Reads the sheet named exactly "Points", or the first sheet when there is none. Reader errors,
// including the one thrown here for a workbook without sheets, become a single message for the
// user.
void ReadWorkbook(std::string_view bytes, const RowFn& each) {
  try {
    xlsx::Reader reader{std::string(bytes)};
    const std::vector<std::string> sheets = reader.Sheets();
    if (sheets.empty()) throw xlsx::Error("no sheets");
    for (const std::string& s : sheets) {
      if (s == "Points") return reader.EachRow(s, each);
    }
    reader.EachRow(sheets.front(), each);
  } catch (const xlsx::Error&) {
    throw apperr::ValueError(std::string(kWorkbookError));
  }
}

Table ReadWorkbook(std::string_view bytes) {
  Table out;
  ReadWorkbook(bytes, [&out](int64_t line, std::vector<std::string>& cells) {
    out.resize(static_cast<size_t>(line) - 1);
    out.push_back(std::move(cells));
  });
  return out;
}

// The size is checked at once, but splitting waits until the source is run. The source keeps only
// a view, so the text must outlive it; the same holds for WorkbookRows.
RowSource PastedRows(std::string_view text) {
  if (text.size() > kMaxPasteBytes) throw apperr::ValueError(std::string(kPasteTooLarge));
  return [text](const RowFn& each) { SplitText(text, each); };
}

RowSource WorkbookRows(std::string_view bytes) {
  return [bytes](const RowFn& each) { ReadWorkbook(bytes, each); };
}

RowSource TableSource(const Table& table) {
  return [&table](const RowFn& each) {
    for (size_t r = 0; r < table.size(); ++r) {
      // The callback may change or move the cells, so it gets a copy and the caller's table stays
      // intact.
      std::vector<std::string> cells = table[r];
      each(static_cast<int64_t>(r) + 1, cells);
    }
  };
}

std::string HeaderColumn(std::string_view cell) {
  const std::string f = Fold(cell);
  for (const Synonyms& s : kSynonyms) {
    for (std::string_view name : s.names) {
      if (f == name) return std::string(s.column);
    }
  }
  return "";
}

// Settles the columns from the first record, then passes on the data rows. One known header cell
// is enough to make that record a header: "Name;Foo;IOA" gives name, an ignored column and
// address. Without any, the columns are guessed and the record itself counts as data.
void ReadByColumns(const RowSource& source, const ColumnFn& header, const ColumnsFn& guess,
                   std::vector<std::string>& columns, const RowFn& data) {
  bool first = true;
  size_t text = 0;
  source([&](int64_t line, std::vector<std::string>& cells) {
    if (first) {
      first = false;
      // A first row left out of a sheet is an empty first row: no header and nothing to guess.
      static const std::vector<std::string> kNone;
      const std::vector<std::string>& top = line == 1 ? cells : kNone;
      bool named = false;
      for (const std::string& cell : top) {
        columns.push_back(header(cell));
        named = named || !columns.back().empty();
      }
      if (named) return;
      columns = guess(top);
    }
    // Adds up the text of named columns over all rows, so ignored columns do not count towards the
    // limit. The check comes before the row is passed on, which stops an oversized table while it
    // is still being read.
    for (size_t c = 0; c < cells.size() && c < columns.size(); ++c) {
      if (!columns[c].empty()) text += cells[c].size();
    }
    if (text > kMaxTableText) throw apperr::ValueError(std::string(kTooMuchText));
    data(line, cells);
  });
}

// The data callback reads out.columns by reference, which works because ReadByColumns fills it
// before the first data row arrives.
TableRows ReadTable(const RowSource& source, std::string_view protocol, const Index& index,
                    size_t room) {
  TableRows out;
  ReadByColumns(
      source, HeaderColumn,
      [&](const std::vector<std::string>& top) { return GuessColumns(top, protocol, index); },
      out.columns,
      [&](int64_t line, std::vector<std::string>& cells) {
        Row row;
        for (size_t c = 0; c < cells.size() && c < out.columns.size(); ++c) {
          if (!out.columns[c].empty()) row.Set(out.columns[c], cells[c]);
        }
        // Empty rows are dropped before the limit is tested, so they use up no room. The line
        // stored with each kept row still points to its place in the input.
        if (row.Empty()) return;
        if (out.rows.size() >= room) throw apperr::ValueError(std::string(kTooManyRows));
        out.rows.push_back(std::move(row));
        out.lines.push_back(line);
      });
  return out;
}

TableRows ReadTable(const Table& table, std::string_view protocol, const Index& index) {
  return ReadTable(TableSource(table), protocol, index);
}

// Checks rows in two passes over one shared Addresser. Typed addresses are claimed first and open
// ones allocated afterwards; in a single pass, a row with an empty address could take the one
// typed further down.
std::vector<Result> CheckRows(std::string_view protocol, const std::vector<Row>& rows,
                              const std::vector<int64_t>& lines, const Index& index,
                              const List& ieds, const Value& current) {
  Addresser addresser(protocol, current);
  std::unordered_set<std::string> taken = TakenIDs(current);
  int64_t own_number = NextOwnNumber(current);
  std::vector<Result> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    Result r{i < lines.size() ? lines[i] : static_cast<int64_t>(i) + 1, nullptr, "", "", row};
    const Kind kind = ReadKind(protocol, row.type);
    r.problem = kind.problem;
    if (r.problem.empty()) {
      Built built = RowPoint(protocol, row, kind.kind, index, taken);
      r.point = std::move(built.point);
      r.problem = std::move(built.problem);
    }
    if (r.problem.empty() && !row.address.empty()) {
      std::string digits;
      // Blanks used to group digits are dropped, so "20 001" is read as 20001.
      for (char c : row.address) {
        if (c != ' ') digits += c;
      }
      if (const std::optional<int64_t> a = WholeNumber(digits)) {
        r.problem = addresser.Claim(kind.kind, *a);
        if (r.problem.empty()) r.point->Set("address", *a);
      } else {
        r.problem = "the address must be a whole number";
      }
    }
    // The later steps and the JSON output expect a point on every row, so a row that got none
    // keeps its kind, which may be empty, and its name.
    if (!r.point) {
      r.point = pyjson::NewObjectSize(2);
      r.point->Set("kind", kind.kind).Set("description", row.name);
    }
    out.push_back(std::move(r));
  }
  for (Result& r : out) {
    // Rows with a problem use up neither an address nor an own number.
    if (!r.problem.empty()) continue;
    if (!r.point->Has("address")) {
      const std::string kind = TextOf(r.point.get(), "kind");
      if (std::optional<int64_t> a = addresser.Next(kind)) {
        r.point->Set("address", *a);
      } else {
        r.problem = "no free address is left for this type";
        continue;
      }
    }
    // Numbered last, so refused rows leave no gaps: if the list ends at own:7, the accepted own
    // rows become own:8, own:9 and so on.
    if (IsOwn(Value(r.point))) r.point->Set("id", "own:" + std::to_string(own_number++));
  }
  // The row number is added before the rule check, because the gateway's rules run only when no
  // row has a problem and their messages already name the point.
  for (Result& r : out) {
    if (!r.problem.empty()) r.problem = "Row " + std::to_string(r.number) + ": " + r.problem;
  }
  CheckWithEngine(protocol, out, ieds);
  return out;
}

}  // namespace gateway::addpoints
