#include "project/flow/flow.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "apperr/error.h"
#include "project/scl_sources.h"

namespace project::flow {
namespace {

using pyjson::Compact;
using pyjson::Value;

std::string ReadFixture() {
  std::ifstream in(std::string(TRV_SOURCE_DIR) + "/src/project/flow/testdata/flow.scd");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string Get(const pyjson::ObjectPtr& o, const char* key) { return Compact(*o->Find(key)); }

pyjson::ObjectPtr Obj(const char* json) { return pyjson::Decode(json).AsObject(); }

// The fixture: P1 publishes GCB1 (to P2) and GCB2 (to nobody) and a buffered report with
// clients P2 and HMI (outside the file).
TEST(BuildGraph, WholeFile) {
  auto g = BuildGraph(scl::ReadFlow(ReadFixture()), {"P1"}, "");
  EXPECT_EQ(Compact(Value(g->Keys() == std::vector<std::string>{"ieds", "blocks", "edges",
                                                                "diagnostics", "summary"})),
            "true");
  EXPECT_EQ(
      Get(g, "ieds"),
      R"([{"name":"P1","desc":"Feeder, bay 1","manufacturer":"Lab","loaded":true},)"
      R"({"name":"P2","desc":"Busbar protection, \"main\"","manufacturer":"Lab","loaded":false}])");
  const std::string gcb1 = "P1CTRL/LLN0$GO$GCB1";
  const auto& edges = *g->Find("edges")->AsList();
  ASSERT_EQ(edges.size(), 2u);
  const auto& goose = *edges[0].AsObject();
  EXPECT_EQ(goose.Find("id")->AsString(), ID({"goose", gcb1, "P2"}));
  EXPECT_EQ(goose.Find("block")->AsString(), ID({"block", gcb1}));
  EXPECT_EQ(goose.Find("match")->AsString(), "named");
  EXPECT_EQ(Compact(*goose.Find("signals")),
            R"([{"source":"P1/CTRL/XCBR1.Pos.stVal","int_addr":"In1","desc":"breaker, position"},)"
            R"({"source":"P1/CTRL/XCBR1.Pos.q","int_addr":"In2","desc":"say \"q\""}])");
  EXPECT_EQ(
      Compact(Value(edges[1].AsObject())),
      "{\"id\":\"" + ID({"report", "P1CTRL/LLN0.BR.brcbEvt", "P2"}) +
          R"(","type":"report","publisher":"P1","block":")" +
          ID({"block", "P1CTRL/LLN0.BR.brcbEvt"}) +
          R"(","subscriber":"P2","match":"named","signals":[{"source":"CTRL/XCBR1.Pos [ST]","int_addr":"","desc":""}]})");
  EXPECT_EQ(
      Get(g, "diagnostics"),
      R"([{"level":"info","ied":"P1","message":"Nobody in this file subscribes to GOOSE P1CTRL/LLN0$GO$GCB2"},)"
      R"j({"level":"info","ied":"P1","message":"Report P1CTRL/LLN0.BR.brcbEvt has client HMI, which is outside this file (for example a gateway or HMI)"}])j");
  EXPECT_EQ(Get(g, "summary"),
            R"({"ieds":2,"goose_links":1,"report_links":1,"problems":0,"infos":2})");
  const auto& blocks = *g->Find("blocks")->AsList();
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(Compact(*blocks[0].AsObject()->Find("type")), "\"goose\"");
  EXPECT_EQ(Compact(*blocks[2].AsObject()->Find("type")), "\"report\"");
  EXPECT_EQ(Compact(Value(blocks[0].AsObject()->Keys() ==
                          std::vector<std::string>{"id", "type", "ied", "ref", "name", "dataset",
                                                   "app_id", "members"})),
            "true");
  // Same file, same ids.
  EXPECT_EQ(Compact(Value(BuildGraph(scl::ReadFlow(ReadFixture()), {"P1"}, ""))),
            Compact(Value(g)));

  // Focus on P2: the unsubscribed GCB2 and both infos (about P1's blocks) go.
  auto f = BuildGraph(scl::ReadFlow(ReadFixture()), {"P1"}, "P2");
  EXPECT_EQ(f->Find("blocks")->AsList()->size(), 2u);
  EXPECT_EQ(f->Find("edges")->AsList()->size(), 2u);
  EXPECT_EQ(Get(f, "diagnostics"), "[]");
  EXPECT_EQ(f->Find("ieds")->AsList()->size(), 2u);
}

TEST(BuildGraph, MatchDedupeAndClients) {
  scl::Flow flow;
  flow.ieds = {Obj(R"({"name":"A","desc":"","manufacturer":""})"),
               Obj(R"({"name":"B","desc":"","manufacturer":""})")};
  flow.subscriptions["B"].problems = {"broken input of B"};
  flow.subscriptions["B"].subscriptions = {
      Obj(R"({"gocb_ref":"G1","publisher":"A","inputs":[]})"),
      Obj(R"({"gocb_ref":"G2","publisher":"A","inputs":[{"match":"named","source":"s1"},)"
          R"({"match":"data","source":"s2"},{"match":"named","source":"s3"}]})"),
      Obj(R"({"gocb_ref":"G2","publisher":"A","inputs":[{"match":"named","source":"s9"}]})")};
  flow.subscriptions["A"] = {};
  flow.reports = {Obj(R"({"publisher":"A","name":"R","ref":"AR","buffered":false,"dataset":"DSX",)"
                      R"("dataset_found":false,"members":["m1","m2"],)"
                      R"("clients":[{"iedName":"B"},{"iedName":""},{"iedName":"B"}]})")};
  auto g = BuildGraph(flow, {}, "");
  const auto& edges = *g->Find("edges")->AsList();
  ASSERT_EQ(edges.size(), 3u);  // G1, G2 (the later one), the report edge once
  EXPECT_EQ(edges[0].AsObject()->Find("match")->AsString(), "data");
  EXPECT_EQ(Compact(*edges[0].AsObject()->Find("signals")), "[]");
  EXPECT_EQ(edges[1].AsObject()->Find("match")->AsString(), "named");
  EXPECT_EQ(Compact(*edges[1].AsObject()->Find("signals")),
            R"([{"source":"s9","int_addr":null,"desc":null}])");
  EXPECT_EQ(Compact(*edges[2].AsObject()->Find("signals")),
            R"([{"source":"m1","int_addr":"","desc":""},{"source":"m2","int_addr":"","desc":""}])");
  EXPECT_EQ(
      Get(g, "diagnostics"),
      R"([{"level":"problem","ied":"B","message":"broken input of B"},)"
      R"({"level":"problem","ied":"A","message":"Report AR uses dataset DSX, which is not in this file"},)"
      R"j({"level":"info","ied":"A","message":"Report AR has client (unnamed), which is outside this file (for example a gateway or HMI)"}])j");

  // Data match with one unnamed input of three.
  flow.subscriptions["B"].subscriptions.pop_back();
  auto h = BuildGraph(flow, {}, "");
  EXPECT_EQ(h->Find("edges")->AsList()->at(1).AsObject()->Find("match")->AsString(), "data");
}

TEST(NamesWord, Boundaries) {
  EXPECT_TRUE(NamesWord("Input from IED2, not here", "IED2"));
  EXPECT_TRUE(NamesWord("IED2", "IED2"));
  EXPECT_TRUE(NamesWord("IED20 and IED2.", "IED2"));
  EXPECT_FALSE(NamesWord("only IED20 here", "IED2"));
  EXPECT_FALSE(NamesWord("only IED2_A here", "IED2"));
  EXPECT_FALSE(NamesWord("xIED2", "IED2"));
}

pyjson::ObjectPtr Project(const std::string& text) {
  auto ied = pyjson::NewObject();
  ied->Set("id", Value("i1")).Set("name", Value("P1")).Set("filename", Value("flow.scd"));
  ied->Set("source", Value(text));
  auto project = pyjson::NewObject();
  project->Set("ieds", Value(pyjson::NewList({Value(ied)})));
  return project;
}

TEST(FlowGraph, SourcesFocusAndCSV) {
  auto project = Project(ReadFixture());
  auto sources = FlowSources(*project);
  ASSERT_EQ(sources->size(), 1u);
  const std::string id = sources->at(0).AsObject()->Find("id")->AsString();
  EXPECT_EQ(Compact(Value(sources)),
            R"([{"id":")" + id + R"(","filename":"flow.scd","ieds":["P1"]}])");

  auto g = FlowGraph(*project, id, "");
  EXPECT_EQ(g->Keys(), (std::vector<std::string>{"source", "filename", "ieds", "blocks", "edges",
                                                 "diagnostics", "summary"}));
  // A focus on a name outside the file: a placeholder IED, the summary as the filter found it.
  auto x = FlowGraph(*project, id, "HMI");
  EXPECT_EQ(Get(x, "ieds"), R"([{"name":"HMI","desc":"","manufacturer":"","loaded":false}])");
  EXPECT_EQ(
      Get(x, "diagnostics"),
      R"j([{"level":"info","ied":"P1","message":"Report P1CTRL/LLN0.BR.brcbEvt has client HMI, which is outside this file (for example a gateway or HMI)"}])j");
  EXPECT_EQ(x->Find("summary")->AsObject()->Find("ieds")->AsInt(), 0);

  const std::string edge = ID({"goose", "P1CTRL/LLN0$GO$GCB1", "P2"});
  EdgeExport csv = EdgeCSV(*project, id, edge);
  EXPECT_EQ(csv.filename, "P1-to-P2-goose.csv");
  EXPECT_EQ(csv.csv,
            "type,publisher,block,subscriber,source,input,description\n"
            "goose,P1,P1CTRL/LLN0$GO$GCB1,P2,P1/CTRL/XCBR1.Pos.stVal,In1,\"breaker, position\"\n"
            "goose,P1,P1CTRL/LLN0$GO$GCB1,P2,P1/CTRL/XCBR1.Pos.q,In2,\"say \"\"q\"\"\"\n");
  try {
    EdgeCSV(*project, id, "0000000000000000");
    FAIL();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.message(), "Unknown signal-flow link");
    EXPECT_EQ(e.code(), "not_found");
  }
  try {
    FlowGraph(*project, "nope", "");
    FAIL();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.code(), "not_found");
  }
}

}  // namespace
}  // namespace project::flow
