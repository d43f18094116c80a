// The IED import end to end (the worked example, the IED object's keys and values), its
// selection and failure table, and the preview with its trial import.
#include "scl/import.h"

#include <filesystem>
#include <map>

#include "scl/import_run.h"
#include "scl/test_util.h"

namespace scl {
namespace {

using testing::ErrorOf;
using testing::FakeValidator;
using testing::GgioDevice;
using testing::KindOf;
using testing::ReadFile;
using testing::Scl;

const std::string kTestdata = std::string(TRV_SOURCE_DIR) + "/src/scl/testdata/";

constexpr std::string_view kTypes =
    "<LNodeType id='LLN0_T' lnClass='LLN0'/>"
    "<LNodeType id='GGIO_T' lnClass='GGIO'><DO name='Ind1' type='SPS_T'/></LNodeType>"
    "<DOType id='SPS_T' cdc='SPS'><DA name='stVal' bType='BOOLEAN' fc='ST' dchg='true'/>"
    "</DOType>";

// An IED element with one access point holding a server with a GGIO device, or no server.
std::string Ied(std::string_view name, bool server = true, std::string_view ln0 = "") {
  std::string s = "<IED name='" + std::string(name) + "' desc='d " + std::string(name) +
                  "' manufacturer='M' type='T'><AccessPoint name='AP1'>";
  if (server) s += "<Server>" + GgioDevice("", ln0) + "</Server>";
  return s + "</AccessPoint></IED>";
}

std::string File(std::string_view ieds, std::string_view templates = kTypes,
                 std::string_view root_attrs = "") {
  return "<SCL xmlns='http://www.iec.ch/61850/2003/SCL'" + std::string(root_attrs) + ">" +
         std::string(ieds) + "<DataTypeTemplates>" + std::string(templates) +
         "</DataTypeTemplates></SCL>";
}

// An IED "M" with two servers and no clear station bus.
std::string TwoServers() {
  return "<IED name='M'><AccessPoint name='A'><Server>" + GgioDevice() +
         "</Server></AccessPoint><AccessPoint name='B'><Server>" + GgioDevice() +
         "</Server></AccessPoint></IED>";
}

Selection Names(pyjson::List names) { return Selection{false, std::move(names)}; }
const Selection kAll{true, {}};

std::vector<std::string> Strings(const pyjson::Value& list) {
  std::vector<std::string> out;
  for (const pyjson::Value& v : *list.AsList()) out.push_back(v.AsString());
  return out;
}

TEST(Import, WorkedExample) {
  auto validator = std::make_shared<FakeValidator>();
  int ids = 0;
  const Importer importer(validator, [&] { return "id" + std::to_string(++ids); });
  const std::string source = ReadFile(kTestdata + "worked_example.scd");
  const auto ieds = importer.Import(source, "worked.scd", kAll);
  ASSERT_EQ(ieds.size(), 1u);
  const pyjson::Object& ied = *ieds[0];
  EXPECT_EQ(ied.Keys(), (std::vector<std::string>{"id", "name", "filename", "source", "cfg",
                                                  "signals", "controls", "datasets", "reports",
                                                  "warnings", "validation", "scl_address", "goose",
                                                  "sv", "edition", "ip", "port", "state"}));
  EXPECT_EQ(ied.Find("id")->AsString(), "id1");
  EXPECT_EQ(ied.Find("name")->AsString(), "P1");
  EXPECT_EQ(ied.Find("filename")->AsString(), "worked.scd");
  EXPECT_EQ(ied.Find("source")->AsString(), source);
  EXPECT_EQ(ied.Find("cfg")->AsString(),
            "MODEL(P1){\nLD(CTRL){\nLN(GGIO1){\nDO(Ind1 0){\nDA(stVal 0 0 0 1 0)=1;\n}\n}\n}\n}\n");
  const pyjson::List& signals = *ied.Find("signals")->AsList();
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0].AsObject()->Find("ref")->AsString(), "P1CTRL/GGIO1.Ind1.stVal");
  EXPECT_EQ(Strings(*ied.Find("warnings")),
            std::vector<std::string>{
                "1 attribute(s) have no trigger options (dchg/qchg/dupd) in the file. Trevalinor "
                "applied the IEC 61850-7-3 trigger options of each attribute (for example stVal "
                "dchg, q qchg, mag dchg+dupd) so reports and GOOSE send their changes."});
  EXPECT_EQ(pyjson::Dumps(*ied.Find("validation")),
            R"({"status": "valid", "schema": "SCL2003", "errors": []})");
  EXPECT_EQ(validator->calls(), std::vector<std::string>{"SCL2003"});
  EXPECT_EQ(validator->sources(), std::vector<std::string>{source});
  EXPECT_EQ(pyjson::Dumps(ied.Find("controls")->AsList()) + pyjson::Dumps(*ied.Find("datasets")) +
                pyjson::Dumps(*ied.Find("reports")),
            "[][][]");
  EXPECT_TRUE(ied.Find("scl_address")->IsNull());
  EXPECT_EQ(pyjson::Dumps(*ied.Find("goose")),
            R"({"publishes": [], "subscribes": [], "diagnostics": []})");
  EXPECT_EQ(pyjson::Dumps(*ied.Find("sv")), R"({"publishes": []})");
  EXPECT_EQ(ied.Find("edition")->AsInt(), 1);
  EXPECT_EQ(ied.Find("ip")->AsString(), "");
  EXPECT_EQ(ied.Find("port")->AsInt(), 102);
  EXPECT_EQ(ied.Find("state")->AsString(), "stopped");
}

TEST(Import, TwoIEDsShareVerdictAndSubscribe) {
  const Importer importer(std::make_shared<FakeValidator>());
  const std::string source = ReadFile(kTestdata + "two_ieds.scd");
  // The selection order does not matter: the objects come in document order.
  const auto ieds = importer.ImportNamed(source, nullptr, Names({"P2", "P1"}));
  ASSERT_EQ(ieds.size(), 2u);
  EXPECT_EQ(ieds[0]->Find("name")->AsString(), "P1");
  EXPECT_EQ(ieds[1]->Find("name")->AsString(), "P2");
  EXPECT_TRUE(ieds[0]->Find("filename")->IsNull());
  EXPECT_EQ(ieds[0]->Find("validation")->AsObject(), ieds[1]->Find("validation")->AsObject());
  // One text of the file, held by both.
  const pyjson::SharedText& text = ieds[0]->Find("source")->SharedString();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(*text, source);
  EXPECT_EQ(ieds[1]->Find("source")->SharedString(), text);
  EXPECT_EQ(ieds[0]->Find("edition")->AsInt(), 2);
  EXPECT_EQ(ieds[0]->Find("scl_address")->AsObject()->Find("ip")->AsString(), "10.0.0.1");
  EXPECT_EQ(ieds[0]->Find("goose")->AsObject()->Find("publishes")->AsList()->size(), 1u);
  EXPECT_EQ(ieds[0]->Find("sv")->AsObject()->Find("publishes")->AsList()->size(), 1u);
  const pyjson::Object& goose = *ieds[1]->Find("goose")->AsObject();
  const pyjson::List& subs = *goose.Find("subscribes")->AsList();
  ASSERT_EQ(subs.size(), 1u);
  EXPECT_EQ(subs[0].AsObject()->Find("gocb_ref")->AsString(), "P1CTRL/LLN0$GO$GCB01");
  EXPECT_EQ(subs[0].AsObject()->Find("lgos")->AsString(), "P2PROT/LGOS1");
  EXPECT_FALSE(goose.Find("diagnostics")->AsList()->empty());
  // Two imports, two ids.
  EXPECT_NE(importer.Import(source, "a", kAll)[0]->Find("id")->AsString(),
            importer.Import(source, "a", kAll)[0]->Find("id")->AsString());
}

TEST(Import, TwoImportsOfOneFileShareItsText) {
  const Importer importer(std::make_shared<FakeValidator>());
  const std::string source = ReadFile(kTestdata + "two_ieds.scd");
  const auto first = importer.ImportNamed(source, nullptr, Names({"P1"}));
  const auto second = importer.ImportNamed(source, nullptr, Names({"P2"}));
  const pyjson::SharedText& text = first[0]->Find("source")->SharedString();
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(second[0]->Find("source")->SharedString(), text);
  EXPECT_NE(importer.Import(source + " ", "b", kAll)[0]->Find("source")->SharedString(), text);
}

TEST(Import, SchemaWarningIsLast) {
  struct Case {
    SchemaVerdict verdict;
    std::string root_attrs;
    std::string last;  // "" when no schema warning is expected
  };
  const Case cases[] = {
      {{"valid", {}}, "", ""},
      {{"invalid", {{7, "Element 'X': not expected."}, {9, "second"}}},
       "",
       "Source document XSD validation: invalid. Element 'X': not expected."},
      {{"valid", {}},
       " version='2007' revision='C'",
       "Source document XSD validation: unsupported. No bundled XSD matches this SCL "
       "version/revision/release"},
  };
  for (const Case& c : cases) {
    const Importer importer(std::make_shared<FakeValidator>(c.verdict));
    const auto ieds = importer.Import(File(Ied("P1"), kTypes, c.root_attrs), "", kAll);
    const std::vector<std::string> warnings = Strings(*ieds[0]->Find("warnings"));
    if (c.last.empty()) {
      EXPECT_TRUE(warnings.empty()) << warnings[0];
    } else {
      ASSERT_FALSE(warnings.empty());
      EXPECT_EQ(warnings.back(), c.last);
    }
  }
}

TEST(Import, Failures) {
  const std::string two = File(Ied("A") + Ied("B"));
  std::string utf16 = "\xff\xfe";
  for (char c : File(Ied("P1"))) utf16 += std::string{c, '\0'};
  struct Case {
    std::string source;
    Selection selection;
    std::string message;
    int kind = 0;
  };
  const Case cases[] = {
      {two, Names({}), "Select one or more unique IED names"},
      {two, Names({"A", "A"}), "Select one or more unique IED names"},
      {two, Names({"A", 3}), "Select one or more unique IED names"},
      {two, Names({"Z"}), "Selected IED is not present in this file"},
      {File(Ied("A", false)), Names({"A"}), "IED A has no server model"},
      {File(Ied("A", false)), kAll, "No IED servers found in SCL"},
      {"<SCL>" + Ied("A") + "</SCL>", kAll, "Missing DataTypeTemplates"},
      {File(Ied("P1")).replace(File(Ied("P1")).find("inst='CTRL'"), 11, "inst=''"), kAll,
       "IED P1: Invalid logical device: ''"},
      {File(Ied("P1"),
            std::string(kTypes).replace(std::string(kTypes).find("fc='ST'"), 7, "fc='ZZ'")),
       kAll, "IED P1 at P1CTRL/GGIO1.Ind1.stVal: Unknown functional constraint ZZ"},
      {utf16, kAll,
       "IED P1: 'utf-8' codec can't decode byte 0xff in position 0: invalid start byte", 1},
      {File(TwoServers()), kAll, ""},
      {"<SCL><DataTypeTemplates/></SCL>", kAll, "No IED servers found in SCL"},
      {"<NotSCL/>", kAll, "Expected an SCL root element"},
  };
  const Importer importer(std::make_shared<FakeValidator>());
  for (const Case& c : cases) {
    auto run = [&] { importer.Import(c.source, "f", c.selection); };
    if (c.message.empty()) {
      // Several servers and no clear station bus: the station access's problem text.
      EXPECT_TRUE(ErrorOf(run).starts_with("IED M has several access points with a server"))
          << ErrorOf(run);
      continue;
    }
    EXPECT_EQ(ErrorOf(run), c.message);
    EXPECT_EQ(KindOf(run), c.kind) << c.message;
  }
  // The schema stage: no validator, a validator failure, a DOCTYPE.
  const std::string one = File(Ied("P1"));
  EXPECT_EQ(KindOf([&] { Importer().Import(one, "", kAll); }), 3);
  auto failing = std::make_shared<FakeValidator>();
  failing->Fail(apperr::RuntimeError("validator gone"));
  EXPECT_EQ(ErrorOf([&] { Importer(failing).Import(one, "", kAll); }), "validator gone");
  EXPECT_EQ(ErrorOf([&] { importer.Import("<!DOCTYPE SCL>" + one, "", kAll); }),
            "DTD declarations are not allowed in SCL");
}

TEST(Import, AllSkipsIEDsWithoutServer) {
  const Importer importer(std::make_shared<FakeValidator>());
  const auto ieds = importer.Import(File(Ied("A", false) + Ied("B")), "", kAll);
  ASSERT_EQ(ieds.size(), 1u);
  EXPECT_EQ(ieds[0]->Find("name")->AsString(), "B");
}

// ---- Preview and trial import
// ---------------------------------------------------------------------

std::map<std::string, std::string> ReasonsOf(const std::vector<pyjson::ObjectPtr>& entries) {
  std::map<std::string, std::string> out;
  for (const auto& e : entries) {
    out[e->Find("name")->AsString()] = e->Find("unavailable_reason")->AsString();
  }
  return out;
}

TEST(Preview, ReasonsAndUnloadable) {
  const std::string bad_report = "<ReportControl name='x y'/>";
  const std::string multi = ReadFile(kTestdata + "multi_access_point.scd");
  const std::string text =
      File(Ied("OK") + Ied("BAD", true, bad_report) + Ied("NS", false) + TwoServers());
  const auto entries = Preview(text);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(pyjson::Dumps(entries[0]),
            R"({"name": "OK", "description": "d OK", "manufacturer": "M", "type": "T", )"
            R"("logical_devices": 1, "unavailable_reason": ""})");
  const auto reasons = ReasonsOf(entries);
  EXPECT_EQ(reasons.at("BAD"), "Cannot be imported at BADCTRL/LLN0: Invalid report control: 'x y'");
  EXPECT_EQ(reasons.at("NS"), "No server model in this IED");
  EXPECT_TRUE(reasons.at("M").starts_with(
      "Cannot be imported: IED M has several access points with a server"))
      << reasons.at("M");
  EXPECT_EQ(entries[3]->Find("logical_devices")->AsInt(), 2);
  EXPECT_FALSE(entries[0]->Has("access_point_note"));

  const Document doc = ParseDocument(text);
  const auto failures = ImportFailures(doc, text);
  EXPECT_EQ(failures, (std::unordered_map<std::string, std::string>{
                          {"BAD", "at BADCTRL/LLN0: Invalid report control: 'x y'"}}));

  const Unloadable unloadable = UnloadableIEDs(text);
  EXPECT_EQ(*unloadable,
            (std::map<std::string, std::string>{
                {"BAD", "importing it fails at BADCTRL/LLN0: Invalid report control: 'x y'"},
                {"M", "it has more than one server, which is not supported yet"},
                {"NS", "it has no server model, so it cannot be simulated"}}));
  EXPECT_EQ(UnloadableIEDs(text), unloadable);  // cached: the same shared value
  const auto shared = std::make_shared<const std::string>(text);
  EXPECT_EQ(UnloadableIEDs(shared), unloadable);

  // The chosen station server among several gives a note.
  const auto chosen = Preview(multi);
  ASSERT_EQ(chosen.size(), 1u);
  EXPECT_TRUE(chosen[0]->Find("access_point_note")->AsString().starts_with("Simulates S1"));
  EXPECT_EQ(chosen[0]->Find("unavailable_reason")->AsString(), "");
}

TEST(Preview, WholeFileFailures) {
  const std::string no_types =
      "<SCL xmlns='http://www.iec.ch/61850/2003/SCL'>" + Ied("A") + Ied("B", false) + "</SCL>";
  auto reasons = ReasonsOf(Preview(no_types));
  EXPECT_EQ(reasons.at("A"), "Cannot be imported: Missing DataTypeTemplates");
  EXPECT_EQ(reasons.at("B"), "No server model in this IED");
  // Declared in a single-byte code page with a non-ASCII byte: readable, but not UTF-8.
  const std::string latin1 = "<?xml version='1.0' encoding='ISO-8859-1'?>" +
                             File(Ied("A").replace(Ied("A").find("d A"), 3, "d \xe9"));
  reasons = ReasonsOf(Preview(latin1));
  EXPECT_TRUE(
      reasons.at("A").starts_with("Cannot be imported: 'utf-8' codec can't decode byte 0xe9"))
      << reasons.at("A");
  EXPECT_EQ(ErrorOf([] { Preview("<SCL/>"); }), "No IEDs found in SCL");
  EXPECT_EQ(ErrorOf([] { UnloadableIEDs("<x"); }).substr(0, 22), "Invalid or unsafe XML:");
}

TEST(Preview, ManyIEDsInParallel) {
  // More IEDs than most machines have processors, every third one failing.
  std::string ieds;
  std::unordered_map<std::string, std::string> expected;
  for (int i = 0; i < 40; ++i) {
    const std::string name = "I" + std::to_string(i);
    ieds += Ied(name, true, i % 3 == 0 ? "<ReportControl name='a b'/>" : "");
    if (i % 3 == 0) expected[name] = "at " + name + "CTRL/LLN0: Invalid report control: 'a b'";
  }
  const std::string text = File(ieds);
  EXPECT_EQ(ImportFailures(ParseDocument(text), text), expected);
}

// The text of every IED object of an import (ids counted from 1), or its error.
std::string ImportText(std::string_view source, const Selection& selection, size_t threads) {
  detail::SetThreadLimit(threads);
  int ids = 0;
  const Importer importer(std::make_shared<FakeValidator>(),
                          [&] { return "id" + std::to_string(++ids); });
  std::string out;
  try {
    for (const pyjson::ObjectPtr& ied : importer.Import(source, "f.scd", selection)) {
      out += pyjson::Compact(pyjson::Value(ied));
      out += '\n';
    }
  } catch (const apperr::Error& e) {
    out = "error: " + e.message();
  }
  detail::SetThreadLimit(0);
  return out;
}

TEST(Import, ParallelMatchesOneThread) {
  struct Case {
    std::string label;
    std::string source;
    Selection selection;
  };
  std::vector<Case> cases;
  namespace fs = std::filesystem;
  const fs::path shared = fs::path(TRV_SHARED_DIR) / "fixtures/scl";
  if (fs::is_directory(shared)) {
    for (const auto& entry : fs::directory_iterator(shared)) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".scd" && ext != ".cid" && ext != ".icd") continue;
      cases.push_back({entry.path().filename().string(), ReadFile(entry.path().string()), kAll});
    }
  }
  cases.push_back({"two_ieds.scd", ReadFile(kTestdata + "two_ieds.scd"), kAll});
  // Many IEDs, some refused: the first refusal in file order is the answer, whichever IED a
  // thread finished first, and an IED without a server after it does not come first.
  std::string ieds;
  for (int i = 0; i < 24; ++i) {
    const std::string name = "I" + std::to_string(i);
    ieds += Ied(name, true, i == 9 || i == 17 ? "<ReportControl name='a b'/>" : "");
  }
  ieds += Ied("N", false);
  const std::string refused = File(ieds);
  cases.push_back({"refusals", refused, kAll});
  cases.push_back({"refused late", refused, Names({"I2", "I17", "I20"})});
  cases.push_back({"without server", refused, Names({"I2", "I3", "N"})});
  cases.push_back({"good ones", refused, Names({"I2", "I3", "I23"})});
  // A text the import cannot decode fails at the first IED, as one at a time.
  std::string utf16 = "\xff\xfe";
  for (char ch : File(Ied("A") + Ied("B"))) utf16 += std::string{ch, '\0'};
  cases.push_back({"undecodable", utf16, kAll});

  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string serial = ImportText(c.source, c.selection, 1);
    EXPECT_EQ(ImportText(c.source, c.selection, 0), serial);
    EXPECT_EQ(ImportText(c.source, c.selection, 3), serial);
    if (c.label == "refusals") {
      EXPECT_EQ(serial, "error: IED I9 at I9CTRL/LLN0: Invalid report control: 'a b'");
    } else if (c.label == "refused late") {
      EXPECT_EQ(serial, "error: IED I17 at I17CTRL/LLN0: Invalid report control: 'a b'");
    } else if (c.label == "without server") {
      EXPECT_EQ(serial, "error: IED N has no server model");
    } else if (c.label == "undecodable") {
      EXPECT_EQ(serial,
                "error: IED A: 'utf-8' codec can't decode byte 0xff in position 0: invalid start "
                "byte");
    } else if (c.label == "good ones") {
      EXPECT_EQ(std::count(serial.begin(), serial.end(), '\n'), 3);
    }
  }
  EXPECT_GT(cases.size(), 5u);
}

}  // namespace
}  // namespace scl
