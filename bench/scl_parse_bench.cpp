// The SCL reader against libxml2's xmlReadMemory on the same bytes of one generated substation
// file of about 50 MB, once in UTF-8 and once declared as windows-1252. Both sides build their
// tree and free it again. Ends with the pairs and the ratio of our time to libxml2's.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include "comparison.h"
#include "scl/xmldoc/xmldoc.h"

namespace {

// Times two XML readers over generated text and prints how they compare. MakeUTF8 adds blocks from
// AppendIED until the text reaches this size, and MakeCP1252 rewrites the result with single-byte
// characters. UTF8Doc and CP1252Doc keep both texts for the life of the process, so the benchmark
// functions and main share them. Each BM_ function passes one text to ParseOurs or ParseLibxml2,
// whose timed loops cover the release of the tree as well as the parse.
constexpr size_t kTargetBytes = 50'000'000;

// Appends one closed IED element, so calls can follow one another in any number. n reaches the
// text only through the name, the description, the report IDs and the OpCnt values, which keeps
// the blocks nearly equal in length.
void AppendIED(std::string& out, int n) {
  const std::string name = "IED" + std::to_string(1000 + n);
  // The umlauts and the dash give the two encodings different bytes. Any character added here must
  // be one that MakeCP1252 can convert: U+00A0 to U+00FF, or U+2013.
  out += "  <IED name=\"" + name +
         "\" type=\"REL670\" manufacturer=\"Gerätebau Süd\" configVersion=\"2.1\" "
         "desc=\"Schutzgerät Feld " +
         std::to_string(n) + " – Überstromzeitschutz\">\n";
  out +=
      "    <Services>\n"
      "      <DynAssociation/>\n      <GetDirectory/>\n      <GetDataObjectDefinition/>\n"
      "      <DataSetDirectory/>\n      <ReadWrite/>\n      <ConfReportControl max=\"10\"/>\n"
      "      <GOOSE max=\"4\"/>\n    </Services>\n";
  out += "    <AccessPoint name=\"S1\">\n      <Server>\n        <Authentication none=\"true\"/>\n";
  for (const char* ld : {"PROT", "CTRL", "MEAS"}) {
    out +=
        "        <LDevice inst=\"" + std::string(ld) + "\" desc=\"Logisches Gerät " + ld + "\">\n";
    // The escaped ampersand makes a reader resolve an entity inside an attribute value, not just
    // copy plain text.
    out +=
        "          <LN0 lnClass=\"LLN0\" inst=\"\" lnType=\"LLN0_T\">\n"
        "            <DataSet name=\"DS1\" desc=\"Meldungen &amp; Messwerte\">\n";
    for (int i = 1; i <= 6; ++i) {
      out += "              <FCDA ldInst=\"" + std::string(ld) +
             "\" prefix=\"\" lnClass=\"XCBR\" lnInst=\"" + std::to_string(i) +
             "\" doName=\"Pos\" daName=\"stVal\" fc=\"ST\"/>\n";
    }
    // The report refers to the dataset just closed by its name DS1. Its ID joins IED and device,
    // so n = 0 with PROT gives IED1000/PROT/LLN0$RP$RP1 and no two devices share one.
    out +=
        "            </DataSet>\n"
        "            <ReportControl name=\"RP1\" rptID=\"" +
        name + "/" + ld +
        "/LLN0$RP$RP1\" datSet=\"DS1\" confRev=\"1\" buffered=\"false\" bufTime=\"50\">\n"
        "              <TrgOps dchg=\"true\" qchg=\"true\" period=\"false\"/>\n"
        "              <OptFields seqNum=\"true\" timeStamp=\"true\" dataSet=\"true\" "
        "reasonCode=\"true\"/>\n"
        "              <RptEnabled max=\"5\"/>\n"
        "            </ReportControl>\n"
        "            <DOI name=\"Mod\"><DAI name=\"ctlModel\"><Val>status-only</Val></DAI></DOI>\n"
        "          </LN0>\n";
    for (int i = 1; i <= 8; ++i) {
      const std::string inst = std::to_string(i);
      out += "          <LN prefix=\"Q" + inst + "\" lnClass=\"XCBR\" inst=\"" + inst +
             "\" lnType=\"XCBR_T\" desc=\"Leistungsschalter " + inst + " (Abgang Nord)\">\n";
      // The OpCnt value n * 8 + i runs on from one IED to the next: 1 to 8 for n = 0, 9 to 16 for
      // n = 1. The three devices of one IED repeat the same eight values.
      out +=
          "            <DOI name=\"Pos\" desc=\"Schalterstellung\">\n"
          "              <DAI name=\"ctlModel\"><Val>direct-with-normal-security</Val></DAI>\n"
          "              <DAI name=\"sboTimeout\"><Val>30000</Val></DAI>\n"
          "              <SDI name=\"pulseConfig\">\n"
          "                <DAI name=\"onDur\"><Val>500</Val></DAI>\n"
          "                <DAI name=\"offDur\"><Val>500</Val></DAI>\n"
          "              </SDI>\n"
          "            </DOI>\n"
          "            <DOI name=\"BlkOpn\"><DAI name=\"ctlModel\"><Val>sbo-with-enhanced-security"
          "</Val></DAI></DOI>\n"
          "            <DOI name=\"OpCnt\"><DAI name=\"stVal\" valKind=\"Set\"><Val>" +
          std::to_string(n * 8 + i) +
          "</Val></DAI></DOI>\n"
          "          </LN>\n";
    }
    out += "        </LDevice>\n";
  }
  out += "      </Server>\n    </AccessPoint>\n  </IED>\n";
}

std::string MakeUTF8() {
  std::string out;
  // The size check runs before each append, so the text passes the target by up to one IED plus
  // the closing templates. The extra 100,000 bytes hold both without a reallocation.
  out.reserve(kTargetBytes + 100'000);
  out +=
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<SCL xmlns=\"http://www.iec.ch/61850/2003/SCL\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" version=\"2007\" revision=\"B\" "
      "release=\"4\">\n"
      "  <Header id=\"Bench\" version=\"1\" revision=\"A\" toolID=\"gen\" "
      "nameStructure=\"IEDName\"/>\n"
      "  <Communication>\n    <SubNetwork name=\"W1\" type=\"8-MMS\">\n";
  // The names match those AppendIED builds from the same n. This count is fixed while the number
  // of IEDs follows from the target size, so IEDs from n = 200 on have no entry here.
  for (int n = 0; n < 200; ++n) {
    out += "      <ConnectedAP iedName=\"IED" + std::to_string(1000 + n) +
           "\" apName=\"S1\"><Address><P type=\"IP\">10.0." + std::to_string(n / 200) + "." +
           std::to_string(n % 200 + 1) +
           "</P><P type=\"IP-SUBNET\">255.255.0.0</P></Address></ConnectedAP>\n";
  }
  out += "    </SubNetwork>\n  </Communication>\n";
  for (int n = 0; out.size() < kTargetBytes; ++n) AppendIED(out, n);
  out +=
      "  <DataTypeTemplates>\n"
      "    <LNodeType id=\"XCBR_T\" lnClass=\"XCBR\"><DO name=\"Pos\" "
      "type=\"DPC_T\"/></LNodeType>\n"
      "    <DOType id=\"DPC_T\" cdc=\"DPC\"><DA name=\"stVal\" bType=\"Dbpos\" "
      "fc=\"ST\"/></DOType>\n"
      "  </DataTypeTemplates>\n"
      "</SCL>\n";
  return out;
}

// The same document declared as windows-1252, its characters written as single bytes (every
// character used above fits: U+00A0-U+00FF map to themselves, the dash to 0x96).
std::string MakeCP1252(const std::string& utf8) {
  std::string out;
  out.reserve(utf8.size());
  const std::string_view from = "encoding=\"UTF-8\"";
  // The search text must match the declaration in MakeUTF8 character for character, since decl
  // marks both the end of the copied prefix and the point where conversion resumes.
  const size_t decl = utf8.find(from);
  out += utf8.substr(0, decl);
  out += "encoding=\"windows-1252\"";
  for (size_t i = decl + from.size(); i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x80) {
      out += utf8[i];
    } else if (b == 0xE2) {  // U+2013
      // Only the lead byte is tested, so the dash must stay the one character in the text that
      // starts with 0xE2. Skipping two here and one in the loop header consumes all three bytes.
      out += '\x96';
      i += 2;
    } else {
      // Joins the low five bits of the lead byte with the low six of the next. For ü, 0xC3 0xBC
      // gives 0xC0 | 0x3C = 0xFC. This fits one byte only for characters up to U+00FF.
      out += static_cast<char>(((b & 0x1F) << 6) | (utf8[i + 1] & 0x3F));
      ++i;
    }
  }
  return out;
}

const std::string& UTF8Doc() {
  // Built on the first call and then reused. The benchmark functions call this while forming the
  // argument, before the timed loop starts, so generation is not measured.
  static const std::string doc = MakeUTF8();
  return doc;
}

const std::string& CP1252Doc() {
  static const std::string doc = MakeCP1252(UTF8Doc());
  return doc;
}

void ParseOurs(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    // parsed goes out of scope at the end of each pass, so its destruction is timed, matching the
    // explicit xmlFreeDoc on the other side.
    scl::xmldoc::Document parsed = scl::xmldoc::Parse(doc, false);
    benchmark::DoNotOptimize(parsed.root);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void ParseLibxml2(benchmark::State& state, const std::string& doc) {
  for (auto _ : state) {
    // The length parameter is an int, so the document must stay below 2 GiB. The null encoding
    // leaves libxml2 to follow the XML declaration, and the file name serves only as a base for
    // messages and references. XML_PARSE_HUGE lifts the parser's built-in size limits.
    xmlDoc* parsed = xmlReadMemory(doc.data(), static_cast<int>(doc.size()), "bench.scd", nullptr,
                                   XML_PARSE_NONET | XML_PARSE_HUGE);
    // SkipWithError does not leave the loop by itself, so the break is needed to keep a null tree
    // from the lines below.
    if (parsed == nullptr) {
      state.SkipWithError("libxml2 refused the document");
      break;
    }
    benchmark::DoNotOptimize(parsed);
    xmlFreeDoc(parsed);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
}

void BM_Parse_xmldoc_UTF8(benchmark::State& state) { ParseOurs(state, UTF8Doc()); }
void BM_Parse_libxml2_UTF8(benchmark::State& state) { ParseLibxml2(state, UTF8Doc()); }
void BM_Parse_xmldoc_CP1252(benchmark::State& state) { ParseOurs(state, CP1252Doc()); }
void BM_Parse_libxml2_CP1252(benchmark::State& state) { ParseLibxml2(state, CP1252Doc()); }

// Wall time is the measure for all four runs, so the throughput figures rest on it too. main looks
// the results up by these function names, so a rename must be made there as well.
BENCHMARK(BM_Parse_xmldoc_UTF8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Parse_libxml2_UTF8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Parse_xmldoc_CP1252)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Parse_libxml2_CP1252)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Closes with our figure against libxml2's; the target is a ratio of at least 0.5 (at most
  // twice libxml2's time).
  return bench::RunWithSummary(argc, argv, [](const bench::ComparisonReporter& r) {
    // Decimal megabytes, as in kTargetBytes. If a filter left out the benchmarks that use a
    // document, this call is what builds it.
    const double utf8_mb = static_cast<double>(UTF8Doc().size()) / 1e6;
    const double cp_mb = static_cast<double>(CP1252Doc().size()) / 1e6;
    std::printf("\nDocument: %.1f MB (UTF-8), %.1f MB (windows-1252)\n", utf8_mb, cp_mb);
    // Each pair gets the size of its own document, because the windows-1252 text is shorter than
    // the UTF-8 one.
    r.PrintPair("UTF-8", "xmldoc", "BM_Parse_xmldoc_UTF8", "libxml2", "BM_Parse_libxml2_UTF8",
                utf8_mb);
    r.PrintPair("windows-1252", "xmldoc", "BM_Parse_xmldoc_CP1252", "libxml2",
                "BM_Parse_libxml2_CP1252", cp_mb);
  });
}
