// The point list and master CSV files against python3's csv module: it reads every file we
// export into the cells we meant, and the files it writes (CR LF, a byte order mark, quoted
// line breaks) import as ours.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "gateway/master.h"
#include "gateway/pointcsv.h"
#include "tools/pycsv/pycsv.h"
#include "tools/pytext/python_oracle.h"

namespace gateway {
namespace {

using pyjson::Decode;

// "read TEXT" gives the records as JSON; "write JSON" gives the CSV text of {rows, bom,
// terminator} as python's csv writer makes it.
constexpr const char* kScript = R"PY(
import csv, io, json, sys
src, dst = sys.argv[1:3]
with open(src) as f, open(dst, "w") as out:
    for line in f:
        mode, _, data = bytes.fromhex(line.strip()).partition(b" ")
        text = data.decode("utf-8")
        if mode == b"read":
            r = json.dumps(list(csv.reader(io.StringIO(text, newline=""))), separators=(",", ":"))
        else:
            spec = json.loads(text)
            buf = io.StringIO(newline="")
            csv.writer(buf, lineterminator=spec["terminator"]).writerows(spec["rows"])
            r = ("\ufeff" if spec["bom"] else "") + buf.getvalue()
        out.write(r.encode("utf-8").hex() + "\n")
)PY";

// Gives one output for each input, in the same order. Script and caller exchange hex, one task a
// line, so line breaks inside the CSV text cannot split a task. An empty result means that python3
// is absent or the run failed, and the tests skip on it.
std::vector<std::string> RunScript(const std::vector<std::string>& input) {
  std::optional<std::string> python = tools::testing::Python();
  if (!python) return {};
  auto out = tools::testing::RunPython(*python, kScript, input);
  // Without this check a failed run would look like a missing python3: the caller would skip and
  // report nothing wrong.
  EXPECT_TRUE(out && out->size() == input.size());
  return out ? *out : std::vector<std::string>{};
}

// Writes our records in the form that json.dumps gives with its tight separators, so that both
// readers can be compared as plain text.
std::string Records(const std::vector<tools::pycsv::Record>& records) {
  pyjson::ListPtr list = pyjson::NewList();
  for (const auto& r : records) {
    pyjson::ListPtr cells = pyjson::NewList();
    for (const auto& c : r) cells->emplace_back(c);
    list->emplace_back(cells);
  }
  return pyjson::Compact(Value(list));
}

// The quote and the comma in the first name force the export to quote and double them.
const char* kIEDs = R"([{"id":"i1","name":"Bay \"1\", left"},{"id":"i2","name":"Bay 2"}])";

// Covers what CSV tends to lose: quotes, CR LF and bare LF inside a cell, blanks at both ends, a
// letter outside ASCII, and values given both as a number and as a word.
const char* kPoints = R"([
  {"kind":"single","address":10001,"ied":"i1","ref":"LD/Q0XCBR1.Pos.stVal","scale":1.0,
   "description":"Breaker, \"Q0\"\r\nline two"},
  {"kind":"float","address":30001,"ied":"i2","ref":"LD/MMXU1.TotW.mag.f","scale":1234567.0,
   "description":" Leistung \u00fcber alles "},
  {"id":"own:1","kind":"command_setpoint","source":"manual","ied":"","ref":"","address":55001,
   "scale":0.5,"description":"Set\npoint","value":2.5,"format":"scaled"},
  {"id":"own:2","kind":"command_step","source":"manual","ied":"","ref":"","address":50001,
   "scale":1.0,"description":"","value":"lower"}])";

TEST(CSVPeer, PythonReadsOurExports) {
  const std::string points = ExportCSV(*Decode(kPoints).AsList(), *Decode(kIEDs).AsList());
  const Value rows = Decode(R"([
      {"group":"float","address":30001,"label":"Feeder, \"A\"\nnorth","value_text":"1.5",
       "quality_text":"invalid, blocked","ticked":true},
      {"group":"single","address":7,"label":"","value_text":"ON","quality_text":"good",
       "ticked":false}])");
  const std::string master = ExportMasterCSV(*rows.AsList());
  const std::vector<std::string> out = RunScript({"read " + points, "read " + master});
  if (out.empty()) GTEST_SKIP() << "python3 not found";
  // Shows only that the two readers agree; a fault in the export could still pass, so the next
  // check names one cell outright.
  EXPECT_EQ(out[0], Records(tools::pycsv::ReadAll(points, true)));
  // The description of the single point, with its comma, quotes and CR LF intact.
  EXPECT_EQ(pyjson::Compact((*(*Decode(out[0]).AsList())[4].AsList())[5]),
            R"("Breaker, \"Q0\"\r\nline two")");
  // Written out in full, without our own reader: ticked appears as yes or no under "watched", and
  // the empty label stays an empty cell.
  EXPECT_EQ(out[1], R"([["group","address","label","value","quality","watched"],)"
                    R"(["float","30001","Feeder, \"A\"\nnorth","1.5","invalid, blocked","yes"],)"
                    R"(["single","7","","ON","good","no"]])");
}

TEST(CSVPeer, FilesPythonWritesImportAsOurs) {
  // Mixed case and blanks around a column name must not matter.
  const char* header = R"(["Type"," ADDRESS ","ied","Reference","scale","description","source",)"
                       R"("value","id","target","format","word_order"])";
  // The rows leave out trailing cells, leave the scale empty, which gives 1.0, and write the
  // source once as "Manual". The empty record still counts as a line: the last row is the seventh
  // record, and the breaks inside quoted cells do not count. Its type "Single" is refused, as
  // types must match in case.
  const std::string rows =
      std::string("[") + header +
      R"(,["single","10001","Bay \"1\", left","LD/Q0XCBR1.Pos.stVal","","Breaker, \"Q0\"\r\nline two"],)"
      R"(["float","30001","Bay 2","LD/MMXU1.TotW.mag.f","1234567.0","multi\nline"],)"
      R"([],)"
      R"(["command_setpoint","55001","","","0.5","Set\npoint","manual","2.5","own:1","","scaled",""],)"
      R"(["command_step","50001","","","","","Manual","lower","own:2"],)"
      R"(["Single","1","Bay 2","x"]])";
  // The address "007" must give the same key as 7.
  const std::string labels =
      R"([["Group","Address","Label"],["float","30001","Feeder, \"A\"\r\nnorth"],[],)"
      R"(["double","007","Q0"]])";
  // The same rows are written twice, with and without the byte order mark and with each line
  // ending, so that only the file form differs.
  const std::vector<std::string> out = RunScript({
      R"(write {"bom":true,"terminator":"\r\n","rows":)" + rows + "}",
      R"(write {"bom":false,"terminator":"\n","rows":)" + rows + "}",
      R"(write {"bom":true,"terminator":"\r\n","rows":)" + labels + "}",
  });
  if (out.empty()) GTEST_SKIP() << "python3 not found";
  // Makes sure the mark is really there; otherwise the import below would not test it.
  ASSERT_TRUE(out[0].starts_with("\xEF\xBB\xBF"));
  // The IED names are turned back into their ids, so "Bay 2" becomes i2.
  const std::string want =
      R"({"kind":"single","address":10001,"ied":"i1","ref":"LD/Q0XCBR1.Pos.stVal","scale":1.0,)"
      R"("description":"Breaker, \"Q0\"\r\nline two"})"
      "\n"
      R"({"kind":"float","address":30001,"ied":"i2","ref":"LD/MMXU1.TotW.mag.f","scale":1234567.0,)"
      R"("description":"multi\nline"})"
      "\n"
      R"({"kind":"command_setpoint","source":"manual","address":55001,"ied":"","ref":"",)"
      R"("scale":0.5,"description":"Set\npoint","value":2.5,"id":"own:1","format":"scaled"})"
      "\n"
      R"({"kind":"command_step","source":"manual","address":50001,"ied":"","ref":"","scale":1.0,)"
      R"("description":"","value":"lower","id":"own:2"})"
      "\n"
      "! Line 7: unknown type 'Single'. Use one of: single, double, float, integer, "
      "command_single, command_double\n";
  // Both files must give exactly the same points and problems. The CR LF inside the description
  // must survive even in the file whose lines end in LF.
  for (size_t i = 0; i < 2; ++i) {
    const ImportedPoints imported = ImportCSV(out[i], *Decode(kIEDs).AsList());
    std::string got;
    for (const Value& p : *imported.points) got += pyjson::Compact(p) + "\n";
    for (const auto& p : imported.problems) got += "! " + p + "\n";
    EXPECT_EQ(got, want) << (i == 0 ? "CR LF with a byte order mark" : "LF");
  }
  // The label file's byte order mark is the caller's to take off, as with any upload.
  const ImportedLabels l = ImportLabels(std::string_view(out[2]).substr(3));
  // The line break inside the quoted label is kept, and the empty record between the two labels
  // adds neither a label nor a problem.
  EXPECT_EQ(pyjson::Compact(Value(l.labels)),
            R"({"float:30001":"Feeder, \"A\"\r\nnorth","double:7":"Q0"})");
  EXPECT_TRUE(l.problems.empty());
}

}  // namespace
}  // namespace gateway
