// The gateway point model: ValidatePoints of 5000 set-point commands on an IED with 5000
// controls whose typed controls come from the hook, of 5000 mixed points, and NewOwnPoint when
// the IEC 104 single-point class is nearly full; Propose over the IEDs of the generated
// 100-IED station file, MapPoints of 5000 rows at one address, Rows of a master table of
// 10,000 rows and ImportCSV of a point list of almost 2 MB; the add-points model's CheckRows of
// 5000 Modbus rows, Smart over the station, the workbook template for 200 IEDs and the reading
// of a 5001-row workbook, also against python3-openpyxl.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "gateway/addpoints/rows.h"
#include "gateway/addpoints/smart.h"
#include "gateway/addpoints/template.h"
#include "gateway/converter.h"
#include "gateway/master.h"
#include "gateway/pointcsv.h"
#include "gateway/points.h"
#include "gateway/proposal.h"
#include "scl/import.h"
#include "scl/schema.h"
#include "scl_station.h"
#include "xlsx/xlsx.h"

namespace {

using pyjson::Value;
namespace addpoints = gateway::addpoints;

// Builds a Python-style object from brace-enclosed pairs, so the nested inputs below can be
// written in place. Each call returns a new object, so rows built in a loop do not share one.
pyjson::ObjectPtr Obj(std::initializer_list<std::pair<const char*, Value>> members) {
  pyjson::ObjectPtr o = pyjson::NewObject();
  for (const auto& [k, v] : members) o->Set(k, v);
  return o;
}

// One IED with 5000 signals of each of three kinds and 5000 controls.
pyjson::ListPtr IEDs() {
  pyjson::ListPtr signals = pyjson::NewList(), controls = pyjson::NewList();
  for (int i = 0; i < 5000; ++i) {
    const std::string n = std::to_string(i);
    signals->emplace_back(
        Obj({{"ref", Value("LD/GGIO" + n + ".Ind.stVal")}, {"kind", Value("BOOLEAN")}}));
    signals->emplace_back(
        Obj({{"ref", Value("LD/MMXU" + n + ".Mag.f")}, {"kind", Value("FLOAT32")}}));
    controls->emplace_back(Obj({{"ref", Value("LD/CSWI" + n + ".Pos")}, {"cdc", Value("DPC")}}));
  }
  // The points of both validation benchmarks name this IED by its id "ied1", not by its name
  // "IED1", so the id here and the "ied" field there must stay the same.
  return pyjson::NewList({Value(Obj({{"id", Value("ied1")},
                                     {"name", Value("IED1")},
                                     {"signals", Value(signals)},
                                     {"controls", Value(controls)}}))});
}

// The set-point refs (LD/APC0.SetMag and on) do not occur among the controls that IEDs() builds,
// which are CSWI refs. Only the list handed out by the hook holds them, so the benchmark covers
// the way through the hook.
void BM_ValidateSetpointsWithHook(benchmark::State& state) {
  const pyjson::ListPtr ieds = IEDs();
  pyjson::ListPtr typed = pyjson::NewList();
  pyjson::ListPtr points = pyjson::NewList();
  for (int i = 0; i < 5000; ++i) {
    const std::string ref = "LD/APC" + std::to_string(i) + ".SetMag";
    typed->emplace_back(Obj({{"ref", Value(ref)}, {"cdc", Value("APC")}}));
    // Each point takes the ref of the typed control with the same index and an address of its own,
    // from 55001 to 60000.
    points->emplace_back(Obj({{"kind", Value("command_setpoint")},
                              {"ied", Value("ied1")},
                              {"ref", Value(ref)},
                              {"address", Value(int64_t{55001 + i})}}));
  }
  // The hook ignores which IED it is asked about and hands out one list built beforehand, so
  // building typed controls is not part of the time. The capture by value shares ownership and
  // keeps the list alive as long as the hook is set.
  gateway::SetTypedControls([typed](const pyjson::Object&) { return typed; });
  for (auto _ : state) {
    auto r = gateway::ValidatePoints("iec104", Value(points), *ieds);
    // Guards the figure: a validation that dropped points would have less to do and would look
    // faster than it is.
    if (r.points->size() != 5000) state.SkipWithError("points were dropped");
  }
  // The hook is set through a free function and outlives this benchmark, so it is cleared here.
  // Otherwise the benchmarks that run later in the same process would validate with it.
  gateway::SetTypedControls(nullptr);
}
BENCHMARK(BM_ValidateSetpointsWithHook)->Unit(benchmark::kMillisecond);

void BM_ValidateMixed(benchmark::State& state) {
  const pyjson::ListPtr ieds = IEDs();
  pyjson::ListPtr points = pyjson::NewList();
  for (int i = 0; i < 5000; ++i) {
    // Three neighbouring points share one number: i = 3, 4 and 5 give n = 1, so GGIO1, MMXU1 and
    // CSWI1. The largest n is 4999 / 3 = 1666, which stays inside the 5000 of each ref that IEDs()
    // creates, so every ref exists.
    const std::string n = std::to_string(i / 3);
    const char* kind = i % 3 == 0 ? "single" : (i % 3 == 1 ? "float" : "command_double");
    const std::string ref = i % 3 == 0   ? "LD/GGIO" + n + ".Ind.stVal"
                            : i % 3 == 1 ? "LD/MMXU" + n + ".Mag.f"
                                         : "LD/CSWI" + n + ".Pos";
    // Addresses run on over the three kinds, from 10001 to 15000, so no two points share one,
    // whatever their kind.
    points->emplace_back(Obj({{"kind", Value(kind)},
                              {"ied", Value("ied1")},
                              {"ref", Value(ref)},
                              {"address", Value(int64_t{10001 + i})},
                              {"description", Value("point " + n)}}));
  }
  for (auto _ : state) {
    auto r = gateway::ValidatePoints("iec104", Value(points), *ieds);
    if (r.points->size() != 5000) state.SkipWithError("points were dropped");
  }
}
BENCHMARK(BM_ValidateMixed)->Unit(benchmark::kMillisecond);

void BM_NewOwnPointNearlyFull(benchmark::State& state) {
  pyjson::ListPtr points = pyjson::NewList();
  for (int i = 0; i < 5000; ++i) {
    // The taken addresses 10001 to 15000 have no gap, so no free one can be found between them.
    // The points carry only a kind and an address.
    points->emplace_back(Obj({{"kind", Value("single")}, {"address", Value(int64_t{10001 + i})}}));
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(gateway::NewOwnPoint("iec104", "single", Value(points)));
}
BENCHMARK(BM_NewOwnPointNearlyFull)->Unit(benchmark::kMillisecond);

// Stands in for the schema check that the importer asks for: it answers "valid" to any input
// without looking at it, so the station is imported without the cost or the verdict of a real
// validation.
class AcceptingValidator : public scl::SchemaValidator {
 public:
  scl::SchemaVerdict Validate(std::string_view, std::string_view) override { return {"valid", {}}; }
};

// The IED objects of the 100-IED station, imported once.
const pyjson::List& StationIEDs() {
  // Filled by the first caller and then shared by the Propose and Smart benchmarks. Both call this
  // before their timed loop, so neither figure contains the import, and the returned reference
  // stays good for the rest of the run.
  static const pyjson::List ieds = [] {
    int n = 0;
    // The ids come out as ied1, ied2 and so on. The lambda holds the counter by reference, so n
    // has to be declared before the importer and live as long as it.
    const scl::Importer importer(std::make_shared<AcceptingValidator>(),
                                 [&n] { return "ied" + std::to_string(++n); });
    scl::Selection all;
    all.all = true;
    pyjson::List out;
    for (auto& ied : importer.Import(bench::Station(), "station.scd", all)) out.emplace_back(ied);
    return out;
  }();
  return ieds;
}

void BM_ProposeStation(benchmark::State& state) {
  const pyjson::List& ieds = StationIEDs();
  size_t signals = 0;
  // Counted once outside the loop, only for the report. It relies on every imported IED having a
  // "signals" list.
  for (const Value& ied : ieds) signals += ied.AsObject()->Find("signals")->AsList()->size();
  size_t points = 0;
  for (auto _ : state) {
    gateway::Proposal p = gateway::Propose(ieds, "iec104");
    points = p.points->size();
  }
  // The sizes are reported next to the time, because a time for Propose says little without the
  // number of IEDs and signals read and points produced.
  state.counters["IEDs"] = static_cast<double>(ieds.size());
  state.counters["signals"] = static_cast<double>(signals);
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_ProposeStation)->Unit(benchmark::kMillisecond);

// 5000 ticked rows all at IEC 104 address 1: each one moves past all before it.
void BM_MapPointsOneAddress(benchmark::State& state) {
  pyjson::ListPtr rows = pyjson::NewList();
  for (int i = 0; i < 5000; ++i) {
    // The keys differ (float:0, float:1 and on) while group and address are the same in all rows,
    // so the address is the only thing the rows clash over.
    rows->emplace_back(Obj({{"key", Value("float:" + std::to_string(i))},
                            {"group", Value("float")},
                            {"address", Value(int64_t{1})},
                            {"label", Value("Row " + std::to_string(i))}}));
  }
  for (auto _ : state) {
    gateway::MappedPoints m = gateway::MapPoints(*rows, "iec104", {});
    // All 5000 rows must come back: a clash has to move a row to another address and not drop it.
    if (m.points->size() != 5000) state.SkipWithError("rows were not served");
  }
}
BENCHMARK(BM_MapPointsOneAddress)->Unit(benchmark::kMillisecond);

// The display rows of a table of 10,000 rows of mixed groups, arrived in no order, with labels
// and unticked keys; with the freeing of the rows of each run counted or not.
void MasterRows(benchmark::State& state, bool count_free) {
  const char* groups[] = {"single", "double", "float", "scaled", "counter"};
  pyjson::ListPtr batch = pyjson::NewList();
  pyjson::ObjectPtr labels = pyjson::NewObject();
  pyjson::ListPtr unticked = pyjson::NewList();
  for (int i = 0; i < 10000; ++i) {
    // 7919 has no factor in common with 10000, so the product taken modulo 10000 visits every
    // remainder once: i = 0, 1, 2, 3 give addresses 1, 7920, 5839, 3758. The addresses are thus
    // scattered, yet each of 1 to 10000 occurs exactly once and no row overwrites another in the
    // merge. A replacement multiplier must be odd and not divisible by 5.
    const int64_t address = (i * 7919) % 10000 + 1;
    const char* group = groups[i % 5];
    batch->emplace_back(Obj({{"group", Value(group)},
                             {"address", Value(address)},
                             {"value", i % 2 ? Value(1.5 * i) : Value(int64_t{i % 4})},
                             {"quality", Value(int64_t{i % 3 == 0 ? 0x90 : 0})},
                             {"time_ms", Value(int64_t{1700000000000})}}));
    // The key is group and address joined by a colon, such as "single:1" for i = 0. Labels and
    // unticked keys are looked up by it, so it must be spelled the same way in both.
    const std::string key = std::string(group) + ":" + std::to_string(address);
    // Every tenth row gets a label and every fiftieth is unticked, which makes 1000 labels and 200
    // unticked keys. As both steps are multiples of 5, all of these rows are in group "single".
    if (i % 10 == 0) labels->Set(key, "Label " + std::to_string(i));
    if (i % 50 == 0) unticked->emplace_back(key);
  }
  pyjson::Object table;
  // Merged once before the loop, so the figure is that of Rows alone.
  gateway::Merge(table, *batch);
  for (auto _ : state) {
    pyjson::ListPtr rows = gateway::Rows(table, "iec104", *unticked, labels.get(), true);
    if (rows->size() != 10000) state.SkipWithError("rows were lost");
    // Without this branch the rows are freed at the end of the loop body, while the clock runs.
    // Here they are released with the clock stopped, so the two benchmarks built on this function
    // differ by the cost of freeing 10,000 rows.
    if (!count_free) {
      state.PauseTiming();
      rows.reset();
      state.ResumeTiming();
    }
  }
}
void BM_MasterRows(benchmark::State& state) { MasterRows(state, false); }
BENCHMARK(BM_MasterRows)->Unit(benchmark::kMillisecond);
void BM_MasterRowsAndFree(benchmark::State& state) { MasterRows(state, true); }
BENCHMARK(BM_MasterRowsAndFree)->Unit(benchmark::kMillisecond);

// A point list CSV of just under 2 MB: IED points of two IEDs and own points.
void BM_ImportCSV(benchmark::State& state) {
  // The second name holds quotes and a comma, so the CSV must write it as a quoted field with
  // doubled quotes. That makes the reader take its slower path and then match the unescaped name
  // to the IED.
  const pyjson::ListPtr ieds =
      pyjson::NewList({Value(Obj({{"id", Value("i1")}, {"name", Value("Bay 1")}})),
                       Value(Obj({{"id", Value("i2")}, {"name", Value("Bay \"2\", north")}}))});
  std::string text = "type,address,ied,reference,scale,description,source,value,id,target\r\n";
  // A row is far shorter than 200 bytes, so the last one added, just below this bound, cannot push
  // the text over kMaxCSVBytes.
  for (int i = 0; text.size() < gateway::kMaxCSVBytes - 200; ++i) {
    const std::string n = std::to_string(i);
    // Of ten rows one is an own point, five belong to Bay 1 and four to the second bay. Own points
    // have addresses ending in 1 (30001, 30011) and IED points never do, so no address is used
    // twice even where the two ranges meet.
    if (i % 10 == 0) {
      text += "float," + std::to_string(30001 + i) + ",,,1,\"Own value, " + n +
              "\",manual,2.5,own:" + n + ",\r\n";
    } else {
      text += "single," + std::to_string(10001 + i) +
              (i % 2 ? ",Bay 1," : ",\"Bay \"\"2\"\", north\",") + "IED1LD0/GGIO" + n +
              ".Ind1.stVal,1,Input " + n + " of the feeder bay,,,,\r\n";
    }
  }
  size_t points = 0;
  for (auto _ : state) {
    gateway::ImportedPoints r = gateway::ImportCSV(text, *ieds);
    points = r.points->size();
    // The text is meant to be fully valid; refused rows would shorten the work and spoil the
    // figure.
    if (!r.problems.empty()) state.SkipWithError("rows were refused");
  }
  state.counters["points"] = static_cast<double>(points);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ImportCSV)->Unit(benchmark::kMillisecond);

// ---- Add points ----

// CheckRows of 5000 own Modbus points of the two-register kinds, every address allocated.
void BM_CheckRowsModbus(benchmark::State& state) {
  std::vector<addpoints::Row> rows;
  std::vector<int64_t> lines;
  for (int i = 0; i < 5000; ++i) {
    // Only the name and the type are filled in. The other fields stay blank, the address among
    // them, which is what makes CheckRows allocate one for each row.
    rows.push_back({"Point " + std::to_string(i), i % 2 ? "integer" : "float", "", "", "", ""});
    // Line numbers start at 2, as in a sheet whose first line is the header.
    lines.push_back(i + 2);
  }
  // Own points refer to no IED, so an empty list is enough. It is declared before the index built
  // from it and so outlives it.
  const pyjson::List ieds;
  const addpoints::Index index(ieds);
  const Value current(pyjson::NewList());
  size_t ok = 0;
  for (auto _ : state) {
    auto results = addpoints::CheckRows("modbus", rows, lines, index, ieds, current);
    ok = addpoints::OK(results);
  }
  // The number of accepted rows is reported, not enforced, so look at it before comparing times.
  state.counters["ok"] = static_cast<double>(ok);
}
BENCHMARK(BM_CheckRowsModbus)->Unit(benchmark::kMillisecond);

// Smart over the 100-IED station, replacing the list: the proposal is cut to 5000 points.
void BM_SmartStation(benchmark::State& state) {
  const pyjson::List& ieds = StationIEDs();
  const Value current(pyjson::NewList());
  size_t points = 0;
  for (auto _ : state) {
    addpoints::SmartResult r = addpoints::Smart(ieds, "iec104", false, std::nullopt, current);
    points = r.points->size();
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_SmartStation)->Unit(benchmark::kMillisecond);

// 200 IEDs, each with 20 signals and 10 controls of every kind that fits a gateway type.
const pyjson::List& TemplateIEDs() {
  // In total 200 x 20 x 4 = 16,000 signals and 200 x 10 x 4 = 8,000 controls, built on the first
  // call and kept, so the index can refer to them for the whole run.
  static const pyjson::List ieds = [] {
    pyjson::List out;
    for (int i = 0; i < 200; ++i) {
      pyjson::ListPtr signals = pyjson::NewList(), controls = pyjson::NewList();
      const std::string ld = "IED" + std::to_string(i) + "LD0/";
      for (int s = 0; s < 20; ++s) {
        const std::string n = std::to_string(s);
        signals->emplace_back(Obj({{"ref", Value(ld + "XCBR" + n + ".Pos.stVal")},
                                   {"kind", Value("Dbpos")},
                                   {"fc", Value("ST")}}));
        signals->emplace_back(Obj({{"ref", Value(ld + "MMXU" + n + ".TotW.mag.f")},
                                   {"kind", Value("FLOAT32")},
                                   {"fc", Value("MX")}}));
        signals->emplace_back(Obj({{"ref", Value(ld + "GGIO" + n + ".Ind.stVal")},
                                   {"kind", Value("BOOLEAN")},
                                   {"fc", Value("ST")}}));
        signals->emplace_back(Obj({{"ref", Value(ld + "GGIO" + n + ".Int.stVal")},
                                   {"kind", Value("INT32")},
                                   {"fc", Value("ST")}}));
      }
      for (int c = 0; c < 10; ++c) {
        const std::string n = std::to_string(c);
        // The control class is also part of the ref, as in IED0LD0/SPC0.Ctl, which keeps the four
        // controls with the same number apart.
        for (const char* cdc : {"SPC", "DPC", "INC", "BSC"}) {
          controls->emplace_back(Obj({{"ref", Value(ld + cdc + n + ".Ctl")}, {"cdc", Value(cdc)}}));
        }
      }
      out.emplace_back(Obj({{"id", Value("ied" + std::to_string(i))},
                            {"name", Value("IED" + std::to_string(i))},
                            {"signals", Value(signals)},
                            {"controls", Value(controls)}}));
    }
    return out;
  }();
  return ieds;
}

void BM_Template200IEDs(benchmark::State& state) {
  // The index is built once outside the loop, so the time is that of writing the workbook and not
  // of indexing the IEDs.
  const addpoints::Index index(TemplateIEDs());
  size_t bytes = 0;
  for (auto _ : state) bytes = addpoints::Template("iec104", index).size();
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Template200IEDs)->Unit(benchmark::kMillisecond);

// A filled workbook of a header and 5000 rows, as a spreadsheet program saves it (inline strings
// would be unusual; libxlsxwriter writes shared strings and numbers like the common programs).
const std::string& FilledWorkbook() {
  // Built once and used by both workbook benchmarks, so they read exactly the same bytes.
  static const std::string bytes = [] {
    xlsx::Writer w;
    const int s = w.AddSheet("Points");
    const char* header[] = {"Name", "Type", "IED", "Point", "Address", "Scale"};
    for (int c = 0; c < 6; ++c) w.Text(s, 0, c, header[c]);
    // Row 0 is the header, so the data fills rows 1 to 5000 and the sheet has 5001 rows. Names and
    // points differ in every row, while the type text repeats and the IED names cycle through 100
    // values.
    for (int r = 1; r <= 5000; ++r) {
      w.Text(s, r, 0, "Feeder " + std::to_string(r));
      w.Text(s, r, 1, "Measured value, float (M_ME_NC 13/36)");
      w.Text(s, r, 2, "IED" + std::to_string(r % 100));
      w.Text(s, r, 3, "LD0/MMXU" + std::to_string(r) + ".TotW.mag.f");
      w.Text(s, r, 4, std::to_string(30000 + r));
      w.Text(s, r, 5, "1");
    }
    return w.Bytes();
  }();
  return bytes;
}

void BM_ReadWorkbook5001(benchmark::State& state) {
  const std::string& bytes = FilledWorkbook();
  size_t rows = 0;
  for (auto _ : state) rows = addpoints::ReadWorkbook(bytes).size();
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ReadWorkbook5001)->Unit(benchmark::kMillisecond);

// The same file read by python3-openpyxl in read-only mode: the median of 5 reads inside one
// interpreter, against the median of 5 of ours, as "ratio" (openpyxl's time / ours).
void BM_ReadWorkbookVsOpenpyxl(benchmark::State& state) {
  // Tried out before anything is created: a missing interpreter or module gives a non-zero status,
  // and the benchmark is reported as skipped with nothing to clean up.
  if (std::system("/usr/bin/python3 -c 'import openpyxl' 2>/dev/null") != 0) {
    state.SkipWithError("python3-openpyxl is missing");
    return;
  }
  const std::string& bytes = FilledWorkbook();
  // mkdtemp writes the real folder name over the six X characters, so this must be a writable
  // array and not a pointer to a literal.
  char dir[] = "/tmp/trv-bench-xlsx-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string path = std::string(dir) + "/filled.xlsx";
  // The stream is a temporary and is closed at the end of this statement, so the whole file is on
  // disk before Python opens it.
  std::ofstream(path, std::ios::binary) << bytes;
  double ratio = 0, theirs = 0, ours = 0;
  for (auto _ : state) {
    // The clock is read inside the script, so starting the interpreter and importing the module do
    // not count against openpyxl. Rows must really be iterated, because read-only mode parses them
    // only on demand. The path is appended without quotes, which works as long as it holds no
    // spaces or shell characters.
    const std::string cmd =
        "/usr/bin/python3 -c \"import sys,time,statistics,openpyxl\n"
        "t=[]\n"
        "for _ in range(5):\n"
        "  s=time.perf_counter(); wb=openpyxl.load_workbook(sys.argv[1], read_only=True)\n"
        "  n=sum(1 for _ in wb['Points'].iter_rows(values_only=True)); wb.close()\n"
        "  t.append(time.perf_counter()-s)\n"
        "print(statistics.median(t))\" " +
        path;
    FILE* p = popen(cmd.c_str(), "r");
    char buf[64] = {0};
    if (p == nullptr || fgets(buf, sizeof buf, p) == nullptr) {
      if (p) pclose(p);
      // Leaves the loop instead of returning, so that the folder is still removed below. The three
      // counters then stay at 0.
      state.SkipWithError("openpyxl did not answer");
      break;
    }
    pclose(p);
    theirs = std::atof(buf);
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
      const auto start = std::chrono::steady_clock::now();
      benchmark::DoNotOptimize(addpoints::ReadWorkbook(bytes));
      times.push_back(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    // With five sorted times, index 2 is the median, the same measure the script prints for its
    // own five reads.
    ours = times[2];
    // Both are in seconds, so 0.6 against 0.02 gives 30; a value above 1 means that ReadWorkbook
    // is the faster one.
    ratio = theirs / ours;
  }
  std::filesystem::remove_all(dir);
  state.counters["openpyxl_ms"] = theirs * 1000;
  state.counters["ours_ms"] = ours * 1000;
  state.counters["ratio"] = ratio;
}
// One iteration is enough, since it already holds five reads on each side. The time the framework
// prints covers both readers and the interpreter's start, so the result is in the counters.
BENCHMARK(BM_ReadWorkbookVsOpenpyxl)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
