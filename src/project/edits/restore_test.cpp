#include "project/edits/restore.h"

#include <gtest/gtest.h>

#include "project/diagram/diagram.h"
#include "project/pyval/pyval.h"
#include "project/stored.h"
#include "project/test_util.h"
#include "scl/import.h"
#include "scl/test_util.h"

namespace project {
namespace {

using testing::Decode;
using testing::HexID;
using testing::Outcome;

// Two simulated IEDs in one file.
constexpr std::string_view kSCL = R"(<SCL xmlns="http://www.iec.ch/61850/2003/SCL">
  <IED name="P1"><AccessPoint name="AP1"><Server><LDevice inst="CTRL">
    <LN lnClass="GGIO" inst="1" lnType="GGIO_T"/></LDevice></Server></AccessPoint></IED>
  <IED name="P2"><AccessPoint name="AP1"><Server><LDevice inst="CTRL">
    <LN lnClass="GGIO" inst="1" lnType="GGIO_T"/></LDevice></Server></AccessPoint></IED>
  <DataTypeTemplates>
    <LNodeType id="GGIO_T" lnClass="GGIO"><DO name="Ind1" type="SPS_T"/></LNodeType>
    <DOType id="SPS_T" cdc="SPS"><DA name="stVal" bType="BOOLEAN" fc="ST"/></DOType>
  </DataTypeTemplates>
</SCL>)";

constexpr std::string_view kGUID = "{01234567-89AB-CDEF-0123-456789ABCDEF}";

class PassPoints : public gateway::MasterPoints {
 public:
  Value Validate(std::string_view, const Value& points) const override { return points; }
};

const scl::Importer& Importer() {
  static const scl::Importer importer(std::make_shared<scl::testing::FakeValidator>(),
                                      [] { return HexID(999); });
  return importer;
}

// The stored form (format 15) of a project holding P1 and P2 of kSCL with stored addresses.
ObjectPtr StoredProject() {
  ObjectPtr live = NewProject(HexID(1));
  live->Set("name", "Station");
  ListPtr ieds = pyjson::NewList();
  int n = 2;
  for (const auto& ied : Importer().Import(kSCL, "station.scd", {true, {}})) {
    ied->Set("id", HexID(n)).Set("ip", "127.50.0." + std::to_string(n)).Set("port", 102);
    ++n;
    ieds->emplace_back(ied);
  }
  live->Set("ieds", Value(ieds));
  return Compact(*live);
}

struct RestoreRun {
  int backups = 0;
  Restored restored;
};

// The restore as the project service drives it, from a stored form.
RestoreRun RunRestore(const ObjectPtr& stored, std::function<std::string()> hook = nullptr) {
  RestoreRun run;
  ObjectPtr doc = Expand(stored);
  StoredList list = StoredIEDs(*doc);
  IEDsByID by_id;
  for (const StoredGroup& group : StoredGroups(*list.ieds)) {
    ListPtr names = group.Names();
    auto imported = Importer().ImportNamed(group.source.AsString(), group.filename,
                                           scl::Selection{false, *names});
    group.Assign(List(imported.begin(), imported.end()), by_id);
  }
  const std::string before = pyjson::Dumps(Value(doc));
  run.restored = PrepareRestore(
      *doc, list.format, by_id,
      [&] {
        ++run.backups;
        return hook ? hook() : std::string("/recovery/kept.trv");
      },
      [] { return HexID(77); }, PassPoints());
  EXPECT_EQ(pyjson::Dumps(Value(doc)), before) << "the stored document was changed";
  return run;
}

std::string NoticeOf(const RestoreRun& run) {
  return run.restored.notice ? pyjson::Dumps(Value(run.restored.notice)) : "null";
}

TEST(Restore, CurrentFormatRestoresTheLiveDocument) {
  ObjectPtr stored = StoredProject();
  stored->Set("name", std::string(150, 'n'));
  stored->Set("unknown", 1);
  stored->Set("snmp", Decode(R"({"enabled": true})"));
  List& ieds = *stored->Find("ieds")->AsList();
  ieds[0].GetObject()->Set("scd_deadbands", true).Set("port", "102");
  ieds[1].GetObject()->Set("scd_deadbands", false).Set("ip", "");

  RestoreRun run = RunRestore(stored);
  EXPECT_EQ(run.backups, 0);
  EXPECT_EQ(NoticeOf(run), "null");
  const Object& project = *run.restored.project;
  EXPECT_EQ(project.Keys(),
            (std::vector<std::string>{"id", "name", "ieds", "diagram", "sources", "scenarios",
                                      "test_panel", "network", "gateway", "snmp"}));
  EXPECT_EQ(Text(project, "id"), HexID(1));
  EXPECT_EQ(Text(project, "name"), std::string(100, 'n'));
  EXPECT_EQ(pyjson::Dumps(*project.Find("snmp")), R"({"enabled": true})");

  const List& restored = *project.Find("ieds")->AsList();
  ASSERT_EQ(restored.size(), 2u);
  const Object& p1 = *restored[0].GetObject();
  const Object& p2 = *restored[1].GetObject();
  EXPECT_EQ(Text(p1, "id"), HexID(2));
  EXPECT_EQ(Text(p1, "name"), "P1");
  EXPECT_EQ(Text(p1, "source"), kSCL);
  EXPECT_EQ(p1.Find("port")->AsInt(), 102);
  EXPECT_EQ(Text(p1, "ip"), "127.50.0.2");
  EXPECT_TRUE(p1.Find("scd_deadbands")->AsBool());
  EXPECT_FALSE(p2.Has("scd_deadbands"));
  // The emptied address gets the first free loopback address.
  EXPECT_EQ(Text(p2, "ip"), "127.50.0.3");
  EXPECT_EQ(Text(p1, "role"), "simulated");
  // Each restored IED owns its verdict.
  EXPECT_NE(p1.Find("validation")->GetObject(), p2.Find("validation")->GetObject());
}

TEST(Restore, NameAndIdentifierFallbacks) {
  ObjectPtr stored = StoredProject();
  stored->Delete("id");
  stored->Delete("name");
  RestoreRun run = RunRestore(stored);
  EXPECT_EQ(Text(*run.restored.project, "id"), HexID(77));
  EXPECT_EQ(Text(*run.restored.project, "name"), "Imported substation");

  stored->Set("name", 5);
  stored->Set("snmp", "on");
  run = RunRestore(stored);
  EXPECT_EQ(Text(*run.restored.project, "name"), "5");
  EXPECT_FALSE(run.restored.project->Has("snmp"));
}

TEST(Restore, UpgradeNotices) {
  const std::string lab = R"({"mode": "lab", "adapter_guid": ")" + std::string(kGUID) + R"("})";
  const std::string lab_reach = R"({"mode": "lab", "adapter_guid": ")" + std::string(kGUID) +
                                R"(", "goose_reach": "inside"})";
  const std::string goose =
      R"("GOOSE now stays inside Trevalinor by default. Before, a lab-network project also sent )"
      R"(its GOOSE to the network. To keep doing that, open Settings > Network & GOOSE and )"
      R"(switch on \"Also share with the network\".")";
  const std::string none_changed =
      R"(["No equipment was changed."], "backup": "/recovery/kept.trv"})";
  struct Case {
    int format;
    std::string network;
    std::string notice;
  } cases[] = {
      {15, "null", "null"},
      {15, lab_reach, "null"},
      {15, lab,
       R"({"message": "GOOSE now stays inside Trevalinor unless you share it.", "details": [)" +
           goose + R"(], "backup": ""})"},
      {14, "null",
       R"({"message": "Project upgraded to format 15. Every command follows standard IEC 61850.", )"
       R"("details": )" +
           none_changed},
      {14, lab,
       R"({"message": "Project upgraded to format 15. Every command follows standard IEC 61850.", )"
       R"("details": ["No equipment was changed.", )" +
           goose + R"(], "backup": "/recovery/kept.trv"})"},
      {13, "null",
       R"({"message": "Project upgraded to format 15: the gateway tool can now also act as SCADA )"
       R"(master. Every command follows standard IEC 61850.", "details": )" +
           none_changed},
      {12, "null",
       R"({"message": "Project upgraded to format 15. Nothing in your diagram changed.", )"
       R"("details": )" +
           none_changed},
      {11, "null",
       R"({"message": "Project upgraded to format 15. Nothing in your diagram changed.", )"
       R"("details": )" +
           none_changed},
      {10, "null",
       R"({"message": "Project upgraded to format 15: network settings were added. Every IED is )"
       R"(still simulated on this PC only, exactly as before.", "details": ["Existing controls )"
       R"(remain in standard IEC 61850 mode."], "backup": "/recovery/kept.trv"})"},
      {9, "null",
       R"({"message": "Project upgraded to format 15: push buttons no longer accept wires.", )"
       R"("details": ["Existing controls remain in standard IEC 61850 mode."], )"
       R"("backup": "/recovery/kept.trv"})"},
      {2, "null",
       R"({"message": "Project upgraded to format 15. Every command follows standard IEC 61850.", )"
       R"("details": ["Existing controls remain in standard IEC 61850 mode."], )"
       R"("backup": "/recovery/kept.trv"})"},
  };
  for (const auto& c : cases) {
    ObjectPtr stored = StoredProject();
    stored->Set("format", c.format);
    stored->Set("network", Decode(c.network));
    RestoreRun run = RunRestore(stored);
    EXPECT_EQ(NoticeOf(run), pyjson::Dumps(Decode(c.notice))) << c.format << " " << c.network;
    EXPECT_EQ(run.backups, c.format < 15 ? 1 : 0) << c.format;
  }
}

TEST(Restore, MigrationNotesBecomeTheDetails) {
  ObjectPtr stored = StoredProject();
  stored->Set("format", 11);
  stored->Set("diagram", Decode(R"({"nodes": [{"id": "b1", "type": "equipment", "position":
      {"x": 0, "y": 0}, "data": {"kind": "BUSBAR", "label": "Bus A"}}], "edges": []})"));
  const auto notes = MigrateDiagram(*stored->Find("diagram"), List{}, 11).notes;
  ASSERT_FALSE(notes.empty());
  ListPtr details = pyjson::NewList();
  for (const auto& n : notes) details->emplace_back(n);
  RestoreRun run = RunRestore(stored);
  EXPECT_EQ(Text(*run.restored.notice, "message"),
            "Project upgraded to format 15. See the details for what changed.");
  EXPECT_EQ(pyjson::Dumps(*run.restored.notice->Find("details")), pyjson::Dumps(Value(details)));
}

TEST(Restore, Grouping) {
  ObjectPtr stored = StoredProject();
  ObjectPtr doc = Expand(stored);
  List& ieds = *doc->Find("ieds")->AsList();
  ieds[0].GetObject()->Delete("filename");
  auto groups = StoredGroups(ieds);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].filename.AsString(), "stored.scd");
  EXPECT_EQ(groups[1].filename.AsString(), "station.scd");
  ieds[1].GetObject()->Delete("filename");
  groups = StoredGroups(ieds);
  ASSERT_EQ(groups.size(), 1u);
  EXPECT_EQ(pyjson::Dumps(Value(groups[0].Names())), R"(["P1", "P2"])");
}

// Every refusal of the restore, one stored document change each.
TEST(Restore, Refusals) {
  const std::string settings = "coded validation: Stored settings for IED P1: ";
  struct Case {
    const char* what;
    std::function<void(Object& doc, List& ieds)> change;
    std::string outcome;
    int backups = 0;
  } cases[] = {
      {"format", [](Object& d, List&) { d.Set("format", "x"); },
       "value: invalid literal for int() with base 10: 'x'"},
      {"ieds", [](Object& d, List&) { d.Set("ieds", Decode("{}")); },
       "coded validation: Project must contain a list of at most 500 IEDs"},
      {"entry", [](Object&, List& i) { i.push_back(Value(5)); },
       "coded validation: Invalid stored IED"},
      {"id type", [](Object&, List& i) { i[0].GetObject()->Set("id", 7); },
       "pyval: expected string or bytes-like object, got 'int'"},
      {"id text", [](Object&, List& i) { i[0].GetObject()->Set("id", "ABC"); },
       "coded validation: Invalid stored IED identifier"},
      {"source", [](Object&, List& i) { i[0].GetObject()->Delete("source"); }, "key: 'source'"},
      {"filename", [](Object&, List& i) { i[0].GetObject()->Set("filename", Decode("[]")); },
       "pyval: unhashable type: 'list'"},
      {"duplicate id", [](Object&, List& i) { i[1].GetObject()->Set("id", HexID(2)); },
       "coded validation: Project contains too many or duplicate IEDs"},
      // The per-entry checks come before the duplicate check.
      {"duplicate id, then a bad entry",
       [](Object&, List& i) {
         i[1].GetObject()->Set("id", HexID(2));
         i.push_back(Value(5));
       },
       "coded validation: Invalid stored IED"},
      {"name", [](Object&, List& i) { i[0].GetObject()->Delete("name"); }, "key: 'name'"},
      {"name type", [](Object&, List& i) { i[0].GetObject()->Set("name", Decode("{}")); },
       "pyval: unhashable type: 'dict'"},
      {"duplicate name", [](Object&, List& i) { i[1].GetObject()->Set("name", "P1"); },
       "coded validation: Project contains too many or duplicate IEDs"},
      {"missing in source", [](Object&, List& i) { i[1].GetObject()->Set("name", "P9"); },
       "coded validation: Stored IED is missing from its source XML"},
      {"port text", [](Object&, List& i) { i[0].GetObject()->Set("port", "x"); },
       "value: invalid literal for int() with base 10: 'x'"},
      {"port zero", [](Object&, List& i) { i[0].GetObject()->Set("port", 0); },
       settings + "Port must be a whole number from 1 to 65535 (MMS normally uses 102)"},
      {"port high", [](Object&, List& i) { i[0].GetObject()->Set("port", "65536"); },
       settings + "Port must be a whole number from 1 to 65535 (MMS normally uses 102)"},
      {"any address", [](Object&, List& i) { i[0].GetObject()->Set("ip", "0.0.0.0"); },
       settings + "IP address must be a normal device address, not 0.0.0.0"},
      {"multicast", [](Object&, List& i) { i[0].GetObject()->Set("ip", "239.1.2.3"); },
       settings + "IP address must be a normal device address, not 239.1.2.3"},
      {"not an address", [](Object&, List& i) { i[0].GetObject()->Set("ip", "127.0.0.1 -x"); },
       settings + "IP address must be an IPv4 address such as 192.168.1.20"},
      {"address number", [](Object&, List& i) { i[0].GetObject()->Set("ip", 3); },
       settings + "IP address must be an IPv4 address such as 192.168.1.20"},
      {"role", [](Object&, List& i) { i[0].GetObject()->Set("role", "boss"); },
       settings + "IED role must be simulated, real or off"},
      {"unnamed settings", [](Object&, List& i) { i[0].GetObject()->Set("goose_publish", 1); },
       settings + "GOOSE publishing must be on or off"},
      {"diagram",
       [](Object& d, List&) {
         d.Set("diagram", Decode(R"({"nodes": [{"id": "n1", "data": {}}], "edges": []})"));
       },
       "value: Invalid request", 1},
      {"sources", [](Object& d, List&) { d.Set("sources", Decode(R"([{"ied_id": "x"}])")); }, "",
       1},
      {"network", [](Object& d, List&) { d.Set("network", Decode(R"({"mode": "moon"})")); },
       "coded validation: Stored network settings: Network mode must be 'loopback' (this PC "
       "only) or 'lab' (network adapter)",
       1},
      {"gateway", [](Object& d, List&) { d.Set("gateway", Decode("[]")); },
       "coded validation: Stored gateway settings: The gateway section must be an object", 1},
      {"project id", [](Object& d, List&) { d.Set("id", "ABC"); },
       "coded validation: Invalid stored project identifier", 1},
      {"project id type", [](Object& d, List&) { d.Set("id", 5); },
       "coded validation: Invalid stored project identifier", 1},
  };
  for (auto& c : cases) {
    ObjectPtr stored = StoredProject();
    stored->Set("format", 14);
    ObjectPtr doc = Expand(stored);
    const ListPtr ieds = doc->Find("ieds")->AsList();
    c.change(*doc, *ieds);
    int backups = 0;
    const std::string outcome = Outcome([&] {
      StoredList list = StoredIEDs(*doc);
      IEDsByID by_id;
      for (const StoredGroup& group : StoredGroups(*list.ieds)) {
        ListPtr names = group.Names();
        auto imported = Importer().ImportNamed(group.source.AsString(), group.filename,
                                               scl::Selection{false, {Value("P1"), Value("P2")}});
        group.Assign(List(imported.begin(), imported.end()), by_id);
      }
      return Value(PrepareRestore(
                       *doc, list.format, by_id,
                       [&] {
                         ++backups;
                         return std::string("kept");
                       },
                       [] { return HexID(77); }, PassPoints())
                       .project);
    });
    if (c.outcome.empty()) {
      // A section check's own refusal, passed on as it is.
      EXPECT_EQ(outcome.rfind("coded validation: ", 0), 0u) << c.what << ": " << outcome;
    } else {
      EXPECT_EQ(outcome, c.outcome) << c.what;
    }
    EXPECT_EQ(backups, c.backups) << c.what;
  }
}

TEST(Restore, BackupFailureEndsTheRestore) {
  ObjectPtr stored = StoredProject();
  stored->Set("format", 13);
  EXPECT_EQ(Outcome([&] {
              return Value(RunRestore(stored, []() -> std::string {
                             throw apperr::RuntimeError("disk full");
                           }).restored.project);
            }),
            "other: disk full");
}

}  // namespace
}  // namespace project
