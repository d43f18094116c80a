// Compiling every IED of a generated station file of 100 IEDs (about 40 MB): IEDs per second and
// the peak resident memory of the process; and the whole import of it with the memory its IED
// objects hold.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "scl/comm.h"
#include "scl/compile.h"
#include "scl/document.h"
#include "scl/import.h"
#include "scl/import_run.h"
#include "scl/model.h"
#include "scl/schema.h"

namespace {

constexpr int kIEDs = 100;
constexpr int kDevices = 4;
constexpr int kNodesPerDevice = 280;

constexpr std::string_view kTemplates = R"(<DataTypeTemplates>
<LNodeType id="LLN0_T" lnClass="LLN0"><DO name="Mod" type="ENC_T"/><DO name="Beh" type="ENS_T"/></LNodeType>
<LNodeType id="GGIO_T" lnClass="GGIO"><DO name="Mod" type="ENC_T"/><DO name="Ind1" type="SPS_T"/><DO name="Ind2" type="SPS_T"/><DO name="SPCSO1" type="SPC_T"/><DO name="AnIn1" type="MV_T"/><DO name="Cnt" type="INC_T"/></LNodeType>
<DOType id="SPS_T" cdc="SPS"><DA name="stVal" bType="BOOLEAN" fc="ST" dchg="true"/><DA name="q" bType="Quality" fc="ST" qchg="true"/><DA name="t" bType="Timestamp" fc="ST"/><DA name="d" bType="VisString255" fc="DC"/></DOType>
<DOType id="SPC_T" cdc="SPC"><DA name="stVal" bType="BOOLEAN" fc="ST" dchg="true"/><DA name="q" bType="Quality" fc="ST" qchg="true"/><DA name="t" bType="Timestamp" fc="ST"/><DA name="ctlModel" bType="Enum" fc="CF" type="CtlModel"><Val>direct-with-normal-security</Val></DA><DA name="Oper" bType="Struct" fc="CO" type="OperB"/></DOType>
<DOType id="MV_T" cdc="MV"><DA name="mag" bType="Struct" fc="MX" type="AV"/><DA name="q" bType="Quality" fc="MX"/><DA name="t" bType="Timestamp" fc="MX"/><DA name="db" bType="INT32U" fc="CF"/></DOType>
<DOType id="INC_T" cdc="INC"><DA name="stVal" bType="INT32" fc="ST"/><DA name="ctlModel" bType="Enum" fc="CF" type="CtlModel"><Val>1</Val></DA><DA name="Oper" bType="Struct" fc="CO" type="OperI"/></DOType>
<DOType id="ENC_T" cdc="ENC"><DA name="stVal" bType="Enum" fc="ST" type="Beh"/><DA name="ctlModel" bType="Enum" fc="CF" type="CtlModel"><Val>status-only</Val></DA></DOType>
<DOType id="ENS_T" cdc="ENS"><DA name="stVal" bType="Enum" fc="ST" type="Beh"/></DOType>
<DAType id="AV"><BDA name="f" bType="FLOAT32"/></DAType>
<DAType id="OperB"><BDA name="ctlVal" bType="BOOLEAN"/><BDA name="T" bType="Timestamp"/></DAType>
<DAType id="OperI"><BDA name="ctlVal" bType="INT32"/></DAType>
<EnumType id="Beh"><EnumVal ord="1">on</EnumVal><EnumVal ord="2">blocked</EnumVal><EnumVal ord="3">test</EnumVal><EnumVal ord="5">off</EnumVal></EnumType>
<EnumType id="CtlModel"><EnumVal ord="0">status-only</EnumVal><EnumVal ord="1">direct-with-normal-security</EnumVal></EnumType>
</DataTypeTemplates>
)";

std::string Station() {
  std::string s =
      "<?xml version=\"1.0\"?>\n<SCL xmlns=\"http://www.iec.ch/61850/2003/SCL\" "
      "version=\"2007\" revision=\"B\" release=\"4\">\n<Communication><SubNetwork "
      "name=\"Station\">\n";
  for (int i = 0; i < kIEDs; ++i) {
    s += fmt::format(
        "<ConnectedAP iedName=\"IED{0}\" apName=\"AP1\"><Address><P type=\"IP\">10.0.{1}.{2}"
        "</P></Address>",
        i, i / 200, i % 200 + 1);
    for (int d = 0; d < kDevices; ++d) {
      s += fmt::format(
          "<GSE ldInst=\"LD{0}\" cbName=\"GCB\"><Address><P type=\"MAC-Address\">"
          "01-0C-CD-01-{1:02X}-{0:02X}</P><P type=\"APPID\">{2:04X}</P></Address>"
          "<MinTime>4</MinTime><MaxTime>1000</MaxTime></GSE>",
          d, i, i * kDevices + d);
    }
    s += "</ConnectedAP>\n";
  }
  s += "</SubNetwork></Communication>\n";
  for (int i = 0; i < kIEDs; ++i) {
    s += fmt::format("<IED name=\"IED{}\"><AccessPoint name=\"AP1\"><Server>\n", i);
    for (int d = 0; d < kDevices; ++d) {
      s += fmt::format("<LDevice inst=\"LD{}\"><LN0 lnClass=\"LLN0\" inst=\"\" lnType=\"LLN0_T\">",
                       d);
      s += "<DataSet name=\"Events\">";
      for (int n = 1; n <= 20; ++n) {
        s += fmt::format(
            "<FCDA ldInst=\"LD{}\" lnClass=\"GGIO\" lnInst=\"{}\" doName=\"Ind1\" "
            "daName=\"stVal\" fc=\"ST\"/>",
            d, n);
      }
      s += "</DataSet><ReportControl name=\"brcb\" rptID=\"Events\" datSet=\"Events\" "
           "buffered=\"true\" confRev=\"1\"><TrgOps dchg=\"true\" gi=\"true\"/><OptFields "
           "seqNum=\"true\"/><RptEnabled max=\"4\"/></ReportControl>"
           "<GSEControl name=\"GCB\" appID=\"GO\" datSet=\"Events\" confRev=\"1\"/></LN0>\n";
      for (int n = 1; n <= kNodesPerDevice; ++n) {
        s += fmt::format(
            "<LN lnClass=\"GGIO\" inst=\"{0}\" lnType=\"GGIO_T\" desc=\"Generic I/O {0}\">"
            "<DOI name=\"Ind1\" desc=\"Input {0}\"><DAI name=\"stVal\"><Val>false</Val></DAI>"
            "<DAI name=\"d\"><Val>Bay {0} input</Val></DAI></DOI>"
            "<DOI name=\"AnIn1\"><SDI name=\"mag\"><DAI "
            "name=\"f\"><Val>{0}.5</Val></DAI></SDI></DOI>"
            "<DOI name=\"SPCSO1\"><DAI name=\"ctlModel\"><Val>direct-with-normal-security</Val>"
            "</DAI></DOI></LN>\n",
            n);
      }
      s += "</LDevice>\n";
    }
    s += "</Server></AccessPoint></IED>\n";
  }
  s += kTemplates;
  s += "</SCL>\n";
  return s;
}

const std::string& StationText() {
  static const std::string text = Station();
  return text;
}

void SetMemoryCounters(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["peak_rss_MB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
  state.counters["source_MB"] = static_cast<double>(StationText().size()) / (1024.0 * 1024.0);
}

// Compiles every IED of the document, on the import's pool or on the calling thread alone.
void CompileAll(const scl::Document& doc, const scl::TypeTable& types, bool parallel = true) {
  std::vector<const scl::xmldoc::Element*> ieds;
  for (const auto& ied : doc.root->children) {
    if (ied->tag == "IED") ieds.push_back(ied.get());
  }
  auto compile = [&](size_t i) {
    const scl::StationAccess access = scl::StationOf(*doc.root, *ieds[i]);
    scl::CompiledIED compiled = scl::CompileIED(*doc.root, *ieds[i], *access.server, types);
    benchmark::DoNotOptimize(compiled.cfg.data());
  };
  if (parallel) {
    scl::detail::EachInParallel(ieds.size(), compile);
  } else {
    for (size_t i = 0; i < ieds.size(); ++i) compile(i);
  }
}

// Compilation alone, over a document parsed once: on the import's pool, and on one thread.
void BM_CompileEveryIED(benchmark::State& state) {
  const scl::Document doc = scl::ParseDocument(StationText());
  const scl::TypeTable types = scl::DeclaredTypes(*doc.root);
  for (auto _ : state) CompileAll(doc, types, state.range(0) != 0);
  state.counters["IEDs/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kIEDs,
                                                benchmark::Counter::kIsRate);
  SetMemoryCounters(state);
}
BENCHMARK(BM_CompileEveryIED)
    ->ArgName("parallel")
    ->Arg(1)
    ->Arg(0)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The whole path of an import: parse the 40 MB text, build the type table, compile every IED.
void BM_ParseAndCompileEveryIED(benchmark::State& state) {
  for (auto _ : state) {
    const scl::Document doc = scl::ParseDocument(StationText());
    const scl::TypeTable types = scl::DeclaredTypes(*doc.root);
    CompileAll(doc, types);
  }
  state.counters["IEDs/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kIEDs,
                                                benchmark::Counter::kIsRate);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * StationText().size()));
  SetMemoryCounters(state);
}
BENCHMARK(BM_ParseAndCompileEveryIED)->Unit(benchmark::kMillisecond)->UseRealTime();

class AcceptingValidator : public scl::SchemaValidator {
 public:
  scl::SchemaVerdict Validate(std::string_view, std::string_view) override { return {"valid", {}}; }
};

// The resident memory of the process now, in bytes.
double ResidentBytes() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * static_cast<double>(sysconf(_SC_PAGESIZE));
}

// The import of every IED of the file. text_MB_held counts each distinct `source` storage of
// the imported objects once; rss_growth_MB is what the process grew by while the objects of
// the last run were alive.
void BM_ImportEveryIED(benchmark::State& state) {
  const scl::Importer importer(std::make_shared<AcceptingValidator>(), [] { return "id"; });
  scl::Selection all;
  all.all = true;
  double held = 0, growth = 0;
  for (auto _ : state) {
    const double before = ResidentBytes();
    std::vector<pyjson::ObjectPtr> ieds = importer.Import(StationText(), "station.scd", all);
    growth = ResidentBytes() - before;
    std::unordered_set<const char*> texts;
    held = 0;
    for (const auto& ied : ieds) {
      const std::string* text = ied->Find("source")->GetString();
      if (texts.insert(text->data()).second) held += static_cast<double>(text->size());
    }
    benchmark::DoNotOptimize(ieds.data());
  }
  state.counters["IEDs/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kIEDs,
                                                benchmark::Counter::kIsRate);
  state.counters["text_MB_held"] = held / (1024.0 * 1024.0);
  state.counters["rss_growth_MB"] = growth / (1024.0 * 1024.0);
  SetMemoryCounters(state);
}
BENCHMARK(BM_ImportEveryIED)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
