/*
 * Fills one in-memory workbook and returns its bytes. The lists are written to their own sheet and
 * given workbook names, and the validations on the Points sheet reach them through those names
 * only. A name such as "P_2_6" stands for the second IED and the sixth type, counted by their rows
 * in columns B and A of Lists. The Point formula rebuilds that name from the choices in its row,
 * so list order, numbering and formula have to change together.
 */
#include "gateway/addpoints/template.h"

#include <algorithm>

#include "gateway/addpoints/catalog.h"
#include "gateway/tables.h"
#include "xlsx/xlsx.h"

namespace gateway::addpoints {
namespace {

constexpr std::string_view kOwnEntry = "Simulated (made up)";

// Paired by index with the widths below. The validations address columns 1 to 4 by number and the
// Point formula names B and C, so a new order here means changing those too.
constexpr std::string_view kHeader[] = {"Name", "Type", "IED", "Point", "Address", "Scale"};
constexpr double kWidths[] = {32, 34, 22, 46, 12, 10};

constexpr std::string_view kHelp[] = {
    "How to fill this point list",
    "1. One row is one SCADA point. Fill the rows on the Points sheet.",
    "2. Type: pick from the list. Only the types of this protocol are listed.",
    "3. IED: pick a project IED, or \"Simulated (made up)\" for a point whose value you make up.",
    "4. Point: pick from the list. It shows only that IED's signals or commands that fit the type.",
    "   Choose the Type and the IED first, then the Point list fills in.",
    "5. Address: leave it empty and Trevalinor gives the next free address, or type your own.",
    "6. Name: leave it empty and Trevalinor uses the description from the SCL file.",
    "7. Scale: leave it empty for 1. SCADA receives the value multiplied by the scale.",
    "Save the file, then in Trevalinor choose Add points > Paste from Excel > Upload filled "
    "template.",
    "Trevalinor checks every row first. If one row is wrong, nothing is added and the row says "
    "why.",
};

// A workbook-wide name over rows 1 to max(count, 1) of one column of "Lists".
void Define(xlsx::Writer& w, std::string_view name, int64_t column, size_t count) {
  // An empty list still gets row 1, since a range ending at row 0 is no valid reference: column 2
  // with count 0 gives Lists!$C$1:$C$1.
  const std::string letters = xlsx::ColumnLetters(column);
  w.DefineName(name, "Lists!$" + letters + "$1:$" + letters + "$" +
                         std::to_string(std::max<size_t>(count, 1)));
}

void WriteHeader(xlsx::Writer& w, int sheet) {
  for (size_t c = 0; c < std::size(kHeader); ++c) {
    w.Text(sheet, 0, static_cast<int64_t>(c), kHeader[c], true);
    w.ColumnWidth(sheet, static_cast<int64_t>(c), static_cast<int64_t>(c), kWidths[c]);
  }
  w.FreezeFirstRow(sheet);
}

void WriteHelp(xlsx::Writer& w) {
  const int sheet = w.AddSheet("How to fill");
  w.ColumnWidth(sheet, 0, 0, 110);
  for (size_t r = 0; r < std::size(kHelp); ++r) w.Text(sheet, static_cast<int64_t>(r), 0, kHelp[r]);
}

void WriteLists(xlsx::Writer& w, std::string_view protocol, const Index& index) {
  const int sheet = w.AddSheet("Lists");
  const auto types = Types(protocol);
  for (size_t t = 0; t < types.size(); ++t) {
    w.Text(sheet, static_cast<int64_t>(t), 0, Label(types[t]));
  }
  const auto& ieds = index.List();
  for (size_t i = 0; i < ieds.size(); ++i)
    w.Text(sheet, static_cast<int64_t>(i), 1, ieds[i].Name());
  // Stands after the last IED, so no IED's position shifts. It has no P_ names, so a row that
  // picks it gets no Point list.
  w.Text(sheet, static_cast<int64_t>(ieds.size()), 1, kOwnEntry);
  Define(w, "Types", 0, types.size());
  Define(w, "IEDs", 1, ieds.size() + 1);
  // One column per IED and type from C on; pairs beyond the last column get no list (the upload
  // still checks their rows).
  int64_t column = 2;
  for (size_t i = 0; i < ieds.size(); ++i) {
    for (size_t t = 0; t < types.size(); ++t, ++column) {
      // Leaves only the inner loop and does not advance the column, so every later IED stops here
      // at its first type.
      if (column >= xlsx::kMaxColumns) break;
      const std::vector<std::string> refs = FittingRefs(ieds[i], types[t].kind);
      for (size_t r = 0; r < refs.size() && static_cast<int64_t>(r) < xlsx::kMaxRows; ++r) {
        w.Text(sheet, static_cast<int64_t>(r), column, refs[r]);
      }
      // Numbered from 1 because MATCH counts from 1. The count is capped like the loop above, so
      // the range never passes the last row.
      Define(w, "P_" + std::to_string(i + 1) + "_" + std::to_string(t + 1), column,
             std::min<size_t>(refs.size(), xlsx::kMaxRows));
    }
  }
  w.Hide(sheet);
}

void WriteValidations(xlsx::Writer& w, int sheet, std::string_view protocol) {
  using V = xlsx::Validation;
  // Rows count from 0 here and row 0 is the header, so 1 to 5000 are sheet rows 2 to 5001.
  const int64_t last = kTemplateRows;
  w.Validate(
      sheet, 1, 1, last, 1,
      {V::Type::kList, "Types", 0, 0, V::Style::kStop, true, "Type", "Pick a type from the list."});
  w.Validate(sheet, 1, 2, last, 2,
             {V::Type::kList, "IEDs", 0, 0, V::Style::kStop, true, "IED",
              "Pick an IED of this project from the list."});
  // The formula is written for row 2 and its row number moves with each cell: the third IED with
  // the first type gives P_3_1. A reference outside the list only warns, because a pair may have
  // no list.
  w.Validate(sheet, 1, 3, last, 3,
             {V::Type::kList, "INDIRECT(\"P_\"&MATCH($C2,IEDs,0)&\"_\"&MATCH($B2,Types,0))", 0, 0,
              V::Style::kWarning, true, "Point",
              "This is not one of the listed signals of that IED and type. Trevalinor will check "
              "it when you upload."});
  const auto limits = gateway::Lookup(kAddressLimits, protocol).value_or(Limits{0, 0});
  w.Validate(sheet, 1, 4, last, 4,
             {V::Type::kWholeNumber, "", limits.low, limits.high, V::Style::kStop, true, "Address",
              "Type a whole number from " + std::to_string(limits.low) + " to " +
                  std::to_string(limits.high) + ", or leave it empty."});
}

}  // namespace

std::string Template(std::string_view protocol, const Index& index) {
  xlsx::Writer w;  // closed and removed on every way out
  const int points = w.AddSheet("Points");
  WriteHeader(w, points);
  WriteHelp(w);
  WriteLists(w, protocol, index);
  WriteValidations(w, points, protocol);
  w.Activate(points);
  return w.Bytes();
}

}  // namespace gateway::addpoints
