/*
 * Turns pasted text or a workbook into planned points and writes the template that users fill in.
 * Both inputs become a row source for ReadAndCheck, which maps columns by header or by guessing,
 * builds a point per filled row with RowPoint and passes it to one Planner that knows the current
 * list and the earlier rows. A bad row stays in the plan with its problem, while too many rows
 * abort the whole reading. Template writes sheets whose headers and type labels this same reading
 * understands, so the two halves must be changed together.
 */
#include "gateway/masterpoints/table.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>

#include "apperr/error.h"
#include "gateway/addpoints/rows.h"
#include "tools/pytext/pytext.h"
#include "xlsx/xlsx.h"

namespace gateway::masterpoints {

namespace {

using Row = std::map<std::string, std::string, std::less<>>;

// The keys a column can stand for, in the order in which CellsJSON writes them.
constexpr std::array<std::string_view, 9> kColumns = {
    "name", "address", "type", "scale", "offset", "unit", "select", "value", "word_order"};

// The header must be in the folded form that HeaderColumn produces, lower case with single blanks
// between words, or it can never match. The column must be one of kColumns.
struct Synonym {
  std::string_view header, column;
};
constexpr Synonym kSynonyms[] = {
    {"name", "name"},
    {"description", "name"},
    {"desc", "name"},
    {"label", "name"},
    {"text", "name"},
    {"point name", "name"},
    {"signal name", "name"},
    {"signal", "name"},
    {"address", "address"},
    {"ioa", "address"},
    {"index", "address"},
    {"register", "address"},
    {"coil", "address"},
    {"addr", "address"},
    {"information object address", "address"},
    {"io address", "address"},
    {"type", "type"},
    {"kind", "type"},
    {"type id", "type"},
    {"typeid", "type"},
    {"point type", "type"},
    {"asdu type", "type"},
    {"object", "type"},
    {"scale", "scale"},
    {"factor", "scale"},
    {"multiplier", "scale"},
    {"gain", "scale"},
    {"offset", "offset"},
    {"unit", "unit"},
    {"units", "unit"},
    {"eng unit", "unit"},
    {"engineering unit", "unit"},
    {"sbo", "select"},
    {"select", "select"},
    {"select before operate", "select"},
    {"value", "value"},
    {"command value", "value"},
    {"default value", "value"},
    {"step", "value"},
    {"word order", "word_order"},
    {"word_order", "word_order"},
    {"byte order", "word_order"},
    {"swap", "word_order"},
};

// Lower-cases the cell and joins its words with one blank, then looks for an exact match: "Point
// NAME" becomes "point name" and gives "name". An unknown header gives an empty key, and its
// column is then ignored.
std::string HeaderColumn(std::string_view cell) {
  std::string folded;
  for (const std::string& w : addpoints::SplitWords(addpoints::Lower(cell))) {
    if (!folded.empty()) folded += ' ';
    folded += w;
  }
  for (const Synonym& s : kSynonyms) {
    if (s.header == folded) return std::string(s.column);
  }
  return {};
}

// Lets an address be written in groups, as "10 001" for 10001. Only the plain blank is removed.
std::string WithoutSpaces(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}

// Reads the text as a whole number or gives nothing. A negative number is read too, because the
// allowed range is left to the point rules.
std::optional<int64_t> WholeNumber(std::string_view text) {
  // from_chars does not accept a leading plus, so it is taken off first.
  if (!text.empty() && text[0] == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The number must reach the end of the text: "5.0" stops at the dot and is refused, and so is a
  // number too large for 64 bits.
  if (ec != std::errc() || p != text.data() + text.size()) return std::nullopt;
  return n;
}

// Takes a comma as the decimal sign, so "0,001" is 0.001. With both signs, "1,234.5" becomes
// "1.234.5", reading stops at the second dot and the cell is refused. Blanks inside the number are
// refused too, unlike in an address.
std::optional<double> DecimalNumber(std::string text) {
  for (char& c : text) {
    if (c == ',') c = '.';
  }
  std::string_view t = text;
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty() || t[0] == '+') return std::nullopt;
  double x = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  // from_chars also reads "nan", "inf" and "infinity", which are no numbers a device can use.
  if (!std::isfinite(x)) return std::nullopt;
  return x;
}

// Names the columns from a first row that holds data: a whole number is the address, a known type
// the type, and other text the name. "Feeder 1 breaker", "1001", "Double point" gives name,
// address, type. The number test comes first, so a numeric cell is never taken for a type.
std::vector<std::string> GuessColumns(const std::vector<std::string>& first,
                                      std::string_view protocol) {
  std::vector<std::string> keys;
  auto given = [&](std::string_view k) {
    return std::find(keys.begin(), keys.end(), k) != keys.end();
  };
  for (const std::string& cell : first) {
    std::string key;
    if (!tools::pytext::Trim(cell).empty()) {
      if (WholeNumber(WithoutSpaces(tools::pytext::Trim(cell)))) {
        key = "address";
      } else if (addpoints::ResolveMasterType(protocol, cell)) {
        key = "type";
      } else {
        key = "name";
      }
      // The first column of a kind keeps the key; a second number column, for example, stays
      // unnamed and is not read.
      if (given(key)) key.clear();
    }
    // Unnamed columns are stored as well, because a key's position must equal its cell's position.
    keys.push_back(std::move(key));
  }
  return keys;
}

// The view points into the row and is valid only while the row lives and that entry is unchanged.
// A missing column reads like an empty cell.
std::string_view Get(const Row& row, std::string_view key) {
  auto it = row.find(key);
  return it == row.end() ? std::string_view() : std::string_view(it->second);
}

// Writes all nine keys, with "" for columns the table lacks, and keeps the typed text: "0,001"
// stays as it is here while the point holds 0.001.
ObjectPtr CellsJSON(const Row& row) {
  auto out = pyjson::NewObjectSize(kColumns.size());
  for (std::string_view k : kColumns) out->Set(k, Get(row, k));
  return out;
}

std::string TypeNames(std::string_view protocol) {
  std::string out;
  for (const MasterType& t : addpoints::MasterTypes(protocol)) {
    if (!t.most_used) continue;
    if (!out.empty()) out += "; ";
    out += t.name;
  }
  return out + " (or see the full type list)";
}

// The row as a point, or the problem that stops it before the point rules.
std::string RowPoint(std::string_view protocol, const Row& row, Object& point) {
  // The point is filled step by step, so a row refused halfway still shows what was read: with a
  // bad scale it has name, type and address.
  point.Set("name", Get(row, "name"));
  std::string_view type_text = Get(row, "type");
  if (type_text.empty()) return "choose a type";
  auto type = addpoints::ResolveMasterType(protocol, type_text);
  if (!type) {
    return "\"" + std::string(type_text) + "\" is not " + (protocol == "iec104" ? "an" : "a") +
           " " + std::string(ProtocolName(protocol)) + " type; use one of: " + TypeNames(protocol);
  }
  point.Set("type", type->key);
  auto address = WholeNumber(WithoutSpaces(Get(row, "address")));
  if (!address) {
    return "write the " + std::string(FactsOf(protocol)->address_word) +
           " the device uses (a whole number)";
  }
  // Only the form has been checked so far; the range and clashes with other points are the
  // planner's part.
  point.Set("address", *address);
  for (std::string_view key : {"scale", "offset", "value"}) {
    std::string_view cell = Get(row, key);
    // A blank cell leaves the key out, so the point rules fill in their default, such as 1.0 for
    // the scale. Writing 0 instead would make them refuse the row.
    if (tools::pytext::Trim(cell).empty()) continue;
    auto x = DecimalNumber(std::string(cell));
    if (!x) return "the " + std::string(key) + " must be a number";
    point.Set(key, *x);
  }
  point.Set("unit", Get(row, "unit"));
  std::string order = addpoints::Lower(Get(row, "word_order"));
  // "Little endian" matches by its beginning. Other texts set nothing, and the point rules then
  // use "big".
  if (order.starts_with("little") || order == "low word first" || order == "low_first") {
    point.Set("word_order", "little");
  }
  // Unrecognised text such as "maybe" is no error: select stays unset and the default of the type
  // applies.
  std::string select = addpoints::Lower(Get(row, "select"));
  if (select == "1" || select == "on" || select == "sbo" || select == "yes" || select == "true") {
    point.Set("select", true);
  } else if (select == "0" || select == "no" || select == "off" || select == "false" ||
             select == "direct") {
    point.Set("select", false);
  }
  return {};
}

// Reads the rows as they come and stops at the first filled row past the room the list has
// left, so that no row beyond the limit costs a point, a cells object or a problem text.
TablePlan ReadAndCheck(std::string_view protocol, const addpoints::RowSource& source,
                       const List& current) {
  TablePlan plan;
  // One planner serves the whole table, so a row can clash with an earlier row as well as with the
  // current list.
  Planner planner(protocol, current);
  // The comparison keeps the unsigned subtraction from wrapping when the list is already over the
  // limit. With 4990 points there is room for 10 rows.
  const size_t room = current.size() < kMaxPoints ? kMaxPoints - current.size() : 0;
  addpoints::ReadByColumns(
      source, HeaderColumn,
      [&](const std::vector<std::string>& top) { return GuessColumns(top, protocol); },
      plan.columns,
      [&](int64_t line, std::vector<std::string>& cells) {
        Row row;
        bool filled = false;
        for (size_t c = 0; c < cells.size() && c < plan.columns.size(); ++c) {
          // Text under an unnamed column does not make a row count as filled, so a row with
          // nothing else is skipped.
          if (plan.columns[c].empty()) continue;
          std::string text(tools::pytext::Trim(cells[c]));
          filled = filled || !text.empty();
          row[plan.columns[c]] = std::move(text);
        }
        if (!filled) return;
        // Rows with problems take up room too, since they are kept in the plan. The exception
        // discards the plan read so far.
        if (plan.rows.size() >= room) throw apperr::ValueError(std::string(kTooManyRows));
        auto point = pyjson::NewObject();
        std::string problem = RowPoint(protocol, row, *point);
        Value shown(point);
        if (problem.empty()) {
          // Only rows that passed RowPoint reach the planner, so a refused row uses up neither an
          // id nor an address.
          Checked c = planner.Add(Value(point));
          problem = std::move(c.problem);
          // The planner can return a point along with a problem, as for an address already in use.
          // The normalised point then replaces the raw one in the result.
          if (c.point) shown = Value(c.point);
        }
        plan.rows.push_back({line, std::move(shown), RowProblem(line, problem), CellsJSON(row)});
      });
  return plan;
}

// Sheet rows count from 0 and the header is row 0, so the rules cover rows 1 to 5000.
constexpr int64_t kTemplateRows = 5000;

void WriteHeader(xlsx::Writer& w, int sheet) {
  // The order is fixed by WriteRules, which puts the address rule on column 1 and the type list on
  // column 2. The texts must also stay known to HeaderColumn, or a filled template could not be
  // read back.
  constexpr std::string_view kHeader[] = {"Name", "Address", "Type"};
  constexpr double kWidths[] = {36, 12, 44};
  for (size_t c = 0; c < std::size(kHeader); ++c) {
    w.Text(sheet, 0, static_cast<int64_t>(c), kHeader[c], true);
    w.ColumnWidth(sheet, static_cast<int64_t>(c), static_cast<int64_t>(c), kWidths[c]);
  }
  w.FreezeFirstRow(sheet);
}

std::vector<std::string> HelpLines(std::string_view protocol) {
  const std::string name(ProtocolName(protocol));
  const std::string word(FactsOf(protocol)->address_word);
  return {
      "How to fill this SCADA master point list (" + name + ")",
      "1. One row is one point the device should send or accept. Fill the rows on the Points "
      "sheet.",
      "2. Name: how your SCADA calls the point, for example \"Feeder 1 breaker\".",
      "3. Address: the " + word + " the device uses for this point (a whole number).",
      "4. Type: pick from the list. Only the types of " + name + " are listed.",
      "There is no IED column: a SCADA master only knows addresses and types.",
      "Save the file, then in Trevalinor choose My point list > Add points > Paste from Excel > "
      "Upload filled template.",
      "Trevalinor checks every row first. If one row is wrong, nothing is added and the row says "
      "why.",
  };
}

void WriteHelp(xlsx::Writer& w, std::string_view protocol) {
  const int sheet = w.AddSheet("How to fill");
  w.ColumnWidth(sheet, 0, 0, 110);
  const std::vector<std::string> lines = HelpLines(protocol);
  for (size_t r = 0; r < lines.size(); ++r) w.Text(sheet, static_cast<int64_t>(r), 0, lines[r]);
}

// Puts the labels in the first column of a sheet of their own and names that range "Types" for the
// drop-down list. A picked label returns in the upload, so ResolveMasterType has to understand it.
void WriteTypes(xlsx::Writer& w, std::string_view protocol) {
  const int sheet = w.AddSheet("Lists");
  const auto types = addpoints::MasterTypes(protocol);
  for (size_t t = 0; t < types.size(); ++t) {
    w.Text(sheet, static_cast<int64_t>(t), 0, addpoints::MasterLabel(types[t]));
  }
  // At least one row is named, because a range ending in row 0 is not a valid reference. Twelve
  // types would give Lists!$A$1:$A$12.
  w.DefineName("Types", "Lists!$A$1:$A$" + std::to_string(std::max<size_t>(types.size(), 1)));
  w.Hide(sheet);
}

// "Types" must be the name that WriteTypes defines. The address limits are those of the protocol;
// a limit that depends on the type, such as 65534 for holding_float32, is checked when the rows
// are read.
void WriteRules(xlsx::Writer& w, int sheet, std::string_view protocol) {
  using V = xlsx::Validation;
  const ProtocolFacts& f = *FactsOf(protocol);
  w.Validate(
      sheet, 1, 2, kTemplateRows, 2,
      {V::Type::kList, "Types", 0, 0, V::Style::kStop, true, "Type", "Pick a type from the list."});
  w.Validate(sheet, 1, 1, kTemplateRows, 1,
             {V::Type::kWholeNumber, "", f.lowest, f.highest, V::Style::kStop, true, "Address",
              "Type a whole number from " + std::to_string(f.lowest) + " to " +
                  std::to_string(f.highest) + "."});
}

}  // namespace

std::string Template(std::string_view protocol) {
  // The helpers below dereference FactsOf without a check, so an unknown protocol has to be
  // stopped here.
  if (FactsOf(protocol) == nullptr) throw apperr::ValueError("Choose IEC 104, DNP3 or Modbus TCP");
  xlsx::Writer w;
  // Sheets appear in the order they are added: Points, How to fill, Lists.
  const int points = w.AddSheet("Points");
  WriteHeader(w, points);
  WriteHelp(w, protocol);
  WriteTypes(w, protocol);
  WriteRules(w, points, protocol);
  w.Activate(points);
  return w.Bytes();
}

TablePlan PlanText(std::string_view protocol, std::string_view text, const List& current) {
  return ReadAndCheck(protocol, addpoints::PastedRows(text), current);
}

TablePlan PlanWorkbook(std::string_view protocol, std::string_view bytes, const List& current) {
  return ReadAndCheck(protocol, addpoints::WorkbookRows(bytes), current);
}

}  // namespace gateway::masterpoints
