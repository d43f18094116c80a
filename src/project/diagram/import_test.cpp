#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "project/diagram/diagram.h"
#include "project/scl_sources.h"
#include "project/test_util.h"

namespace project {
namespace {

using pyjson::Compact;
using pyjson::Decode;

// One bay: a breaker linked to P1's XCBR1 and a disconnector on the same node, and a generator
// without a symbol.
constexpr std::string_view kBay =
    R"(<SCL xmlns="http://www.iec.ch/61850/2003/SCL"><Substation name="S"><VoltageLevel name="V">)"
    R"(<Bay name="B"><ConnectivityNode name="N1" pathName="S/V/B/N1"/>)"
    R"(<ConductingEquipment name="Q0" type="CBR"><Terminal connectivityNode="S/V/B/N1"/>)"
    R"(<LNode iedName="P1" ldInst="LD0" lnClass="XCBR" lnInst="1"/></ConductingEquipment>)"
    R"(<ConductingEquipment name="Q1" type="DIS"><Terminal connectivityNode="S/V/B/N1"/>)"
    R"(</ConductingEquipment><ConductingEquipment name="G" type="GEN"/></Bay></VoltageLevel>)"
    R"(</Substation><IED name="P1"><AccessPoint name="AP"><Server><LDevice inst="LD0"/>)"
    R"(</Server></AccessPoint></IED></SCL>)";
constexpr std::string_view kTransformers =
    R"(<SCL xmlns="http://www.iec.ch/61850/2003/SCL"><Substation name="T">)"
    R"(<PowerTransformer name="TR1" type="PTR"/></Substation><IED name="P2"/></SCL>)";
constexpr std::string_view kNoSubstation =
    R"(<SCL xmlns="http://www.iec.ch/61850/2003/SCL"><IED name="P3"/></SCL>)";

ObjectPtr Project(const std::string& diagram = "null") {
  auto ied = [](const char* id, const char* name, const char* file, std::string_view text) {
    auto o = pyjson::NewObject();
    o->Set("id", id).Set("name", name).Set("filename", file).Set("source", text);
    return Value(o);
  };
  ObjectPtr p1 = ied("i1", "P1", "bay.scd", kBay).AsObject();
  p1->Set("signals", Decode(R"([{"ref": "P1LD0/XCBR1.Pos.stVal", "kind": "Dbpos", "fc": "ST",
                                  "writable": true}])"));
  p1->Set("controls", Decode(R"([{"ref": "P1LD0/XCBR1.Pos", "cdc": "DPC"}])"));
  auto project = pyjson::NewObject();
  project->Set("id", "p")
      .Set("ieds", Value(pyjson::NewList({Value(p1), ied("i2", "P2", "tr.scd", kTransformers),
                                          ied("i3", "P3", "none.scd", kNoSubstation)})))
      .Set("diagram", Decode(diagram));
  return project;
}

std::string Preview(const Object& project, std::string_view source, std::string_view mode) {
  return testing::Outcome([&] { return Value(PreviewDiagram(project, 7, source, mode)); });
}

std::string Key(const Value& v, const char* key) { return Compact(*v.AsObject()->Find(key)); }

TEST(SubstationSources, OneEntryPerSource) {
  const ObjectPtr project = Project();
  const std::string bay = SourceID(kBay), tr = SourceID(kTransformers),
                    none = SourceID(kNoSubstation);
  EXPECT_EQ(Compact(Value(SubstationSources(*project))),
            R"([{"id":")" + bay +
                R"(","filename":"bay.scd","ieds":["P1"],"substations":["S"],)"
                R"("equipment":3},{"id":")" +
                tr +
                R"(","filename":"tr.scd","ieds":["P2"],)"
                R"("substations":["T"],"equipment":0},{"id":")" +
                none +
                R"(","filename":"none.scd",)"
                R"("ieds":["P3"],"substations":[],"equipment":0}])");
  project->Find("ieds")->AsList()->push_back(
      Decode(R"({"id": "i4", "name": "X", "source": "<Other/>"})"));
  EXPECT_EQ(testing::Outcome([&] { return Value(SubstationSources(*project)); }),
            "coded validation: Expected an SCL root element");
}

TEST(PreviewDiagram, Refusals) {
  const ObjectPtr project = Project();
  struct Case {
    std::string source;
    const char* mode;
    const char* want;
  } cases[] = {
      {SourceID(kBay), "merge", "coded validation: Choose replace or beside"},
      {"0123456789abcdef", "replace", "coded not_found: This SCL file is not in the project"},
      {SourceID(kNoSubstation), "beside",
       "coded validation: This file has no substation layout. Ask for the SCD from the system "
       "integrator."},
  };
  for (const Case& c : cases) EXPECT_EQ(Preview(*project, c.source, c.mode), c.want);
  // The present diagram's own faults fail the preview beside it.
  const ObjectPtr broken = Project(R"({"nodes": [{"id": "x", "position": {"x": 0, "y": 0},
      "data": {"label": "A", "kind": "IED", "ied_id": "gone"}}], "edges": []})");
  EXPECT_EQ(Preview(*broken, SourceID(kBay), "beside"),
            "coded validation: This IED component shows an IED that is not in the project. "
            "Choose another IED or import it again");
}

TEST(PreviewDiagram, ReplaceThenBeside) {
  const ObjectPtr project = Project();
  const Value replaced = Decode(Preview(*project, SourceID(kBay), "replace"));
  ASSERT_TRUE(replaced.IsObject()) << Compact(replaced);
  EXPECT_EQ(Compact(Value(pyjson::NewList([&] {
              List keys;
              for (const auto& e : replaced.AsObject()->entries()) keys.push_back(Value(e.key));
              return keys;
            }()))),
            R"(["diagram","revision","layout","drawn","skipped","unbound","diagnostics",)"
            R"("already_present","removed"])");
  EXPECT_EQ(Key(replaced, "revision"), "7");
  EXPECT_EQ(Key(replaced, "layout"), "\"automatic\"");
  EXPECT_EQ(Key(replaced, "removed"), "0");
  EXPECT_EQ(Key(replaced, "drawn"),
            R"([{"path":"S/V/B/Q0","kind":"CB","label":"Q0","bound":true},)"
            R"({"path":"S/V/B/Q1","kind":"DS","label":"Q1","bound":false}])");
  EXPECT_EQ(Key(replaced, "skipped"),
            R"([{"path":"S/V/B/G","type":"GEN","reason":"Trevalinor has no symbol for this )"
            R"(equipment type yet"}])");
  EXPECT_EQ(Key(replaced, "unbound"),
            R"([{"path":"S/V/B/Q1","kind":"DS","reasons":["No IED is linked to this equipment )"
            R"(in the SCD"]}])");
  const Value& diagram = *replaced.AsObject()->Find("diagram");
  const List& nodes = *diagram.AsObject()->Find("nodes")->AsList();
  ASSERT_EQ(nodes.size(), 2u);
  const Object& q0 = *nodes[0].AsObject()->Find("data")->AsObject();
  EXPECT_EQ(Compact(*q0.Find("state_mapping")),
            R"({"mode":"direct","source":{"ied_id":"i1","ref":"P1LD0/XCBR1.Pos.stVal",)"
            R"("report_ref":null}})");
  EXPECT_EQ(Compact(*q0.Find("control_binding")), R"({"ied_id":"i1","ref":"P1LD0/XCBR1.Pos"})");
  // The node between the two is one direct wire, no junction.
  EXPECT_EQ(diagram.AsObject()->Find("edges")->AsList()->size(), 1u);

  // The same source beside the drawing it made adds nothing; replace counts what it removes.
  const ObjectPtr again = Project(Compact(diagram));
  const Value beside = Decode(Preview(*again, SourceID(kBay), "beside"));
  EXPECT_EQ(Key(beside, "diagram"), Compact(diagram));
  EXPECT_EQ(Key(beside, "already_present"), R"(["Q0","Q1"])");
  EXPECT_EQ(Key(beside, "removed"), "0");
  EXPECT_EQ(Key(Decode(Preview(*again, SourceID(kBay), "replace")), "removed"), "2");
}

TEST(PreviewDiagram, BesideStartsRightOfThePresentDrawing) {
  const ObjectPtr project = Project(R"({"nodes": [
      {"id": "a", "position": {"x": 1000, "y": 5}, "data": {"label": "A", "kind": "CT"}},
      {"id": "b", "position": {"x": 400.5, "y": 5}, "data": {"label": "B", "kind": "CT"}}]})");
  const Value beside = Decode(Preview(*project, SourceID(kBay), "beside"));
  ASSERT_TRUE(beside.IsObject()) << Compact(beside);
  const List& nodes = *beside.AsObject()->Find("diagram")->AsObject()->Find("nodes")->AsList();
  ASSERT_EQ(nodes.size(), 4u);
  double least = 1e9;
  for (size_t i = 2; i < nodes.size(); ++i) {
    const Value& x = *nodes[i].AsObject()->Find("position")->AsObject()->Find("x");
    least = std::min(least, x.IsInt() ? static_cast<double>(x.AsInt()) : x.AsFloat());
  }
  EXPECT_EQ(least, 1240);
  EXPECT_EQ(Key(beside, "already_present"), "[]");
}

TEST(PreviewDiagram, OnlyTransformers) {
  const Value p = Decode(Preview(*Project(), SourceID(kTransformers), "replace"));
  EXPECT_EQ(Key(p, "diagram"), R"({"nodes":[],"edges":[]})");
  EXPECT_EQ(Key(p, "layout"), "\"automatic\"");
  EXPECT_EQ(Key(p, "drawn"), "[]");
  EXPECT_EQ(Key(p, "skipped"),
            R"([{"path":"T/TR1","type":"PowerTransformer","reason":"Trevalinor has no symbol )"
            R"(for this equipment type yet"}])");
}

// Coordinates beyond the drawing area (or not finite) do not fail the preview: the symbols are
// laid out automatically and a diagnostic says why.
TEST(PreviewDiagram, UnusableCoordinatesFallBackToTheAutomaticLayout) {
  for (const char* y : {"0", "nan"}) {
    const std::string text =
        std::string(R"(<SCL xmlns="http://www.iec.ch/61850/2003/SCL" )"
                    R"(xmlns:s="https://transpower.co.nz/SCL/SSD/SLD/v0"><Substation name="S">)"
                    R"(<VoltageLevel name="V"><Bay name="B">)"
                    R"(<ConductingEquipment name="Q0" type="CBR" s:x="0" s:y="0"/>)"
                    R"(<ConductingEquipment name="Q1" type="CBR" s:x="900000" s:y=")") +
        y + R"("/></Bay></VoltageLevel></Substation></SCL>)";
    auto ied = pyjson::NewObject();
    ied->Set("id", "i1").Set("name", "P1").Set("source", text);
    auto project = pyjson::NewObject();
    project->Set("ieds", Value(pyjson::NewList({Value(ied)})));
    const Value p = Decode(Preview(*project, SourceID(text), "replace"));
    ASSERT_TRUE(p.IsObject()) << Compact(p);
    EXPECT_EQ(Key(p, "layout"), "\"automatic\"");
    EXPECT_EQ(Key(p, "diagnostics"),
              std::string(y) == "0"
                  ? R"(["Drawing coordinates in the SCD lie outside the drawing area; the )"
                    R"(automatic layout was used"])"
                  : R"(["Only some equipment has drawing coordinates; the automatic layout was )"
                    R"(used"])");
  }
}

// A real station file (its coordinates are of another drawing extension, so it is laid out).
TEST(PreviewDiagram, StationFileWithCoordinates) {
  std::ifstream in(std::string(TRV_SHARED_DIR) + "/fixtures/scl/valid2007B4withSubstationXY.scd");
  std::stringstream text;
  text << in.rdbuf();
  if (text.str().empty()) GTEST_SKIP() << "shared fixtures absent";
  auto project = pyjson::NewObject();
  auto ied = pyjson::NewObject();
  ied->Set("id", "i1").Set("name", "IED1").Set("filename", "station.scd").Set("source", text.str());
  project->Set("ieds", Value(pyjson::NewList({Value(ied)})));
  const Value p = Decode(Preview(*project, SourceID(text.str()), "replace"));
  ASSERT_TRUE(p.IsObject()) << Compact(p);
  EXPECT_EQ(Key(p, "layout"), "\"automatic\"");
  const size_t drawn = p.AsObject()->Find("drawn")->AsList()->size();
  EXPECT_GT(drawn, 10u);
  EXPECT_GE(p.AsObject()->Find("diagram")->AsObject()->Find("nodes")->AsList()->size(), drawn);
  EXPECT_EQ(Key(p, "skipped").find(R"({"path":"AA1/TA1","type":"PowerTransformer")"), 1u);
}

}  // namespace
}  // namespace project
