#include "tavrin_ied/ied_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "iec61850/server_test_util.h"
#include "netio/clock.h"
#include "tavrin_ied/request_loop.h"
#include "tavrin_ied/test_util.h"

namespace tavrin_ied {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;

const std::string kFeeder =
    std::string(TRV_SOURCE_DIR) + "/native/lib/iec61850/testdata/feeder.cfg";

// A model of every value kind the worker converts, with two timestamps called "t", a time of
// another name and an integer called "t".
constexpr const char* kValuesModel = R"(MODEL(V){
LD(LD0){
LN(LLN0){
DO(Mod 0){
DA(stVal 0 12 0 1 0)=1;
DA(t 0 22 0 0 0);
}
}
LN(GGIO1){
DO(AnIn1 0){
DA(i8 0 1 2 0 0);
DA(u16 0 7 2 0 0);
DA(u32 0 9 2 0 0);
DA(f32 0 10 1 1 0);
DA(f64 0 11 1 1 0);
DA(oct 0 13 2 0 0);
DA(pos 0 25 0 1 0);
DA(b 0 0 0 1 0);
DA(txt 0 18 2 0 0);
DA(t 0 22 0 0 0);
DA(when 0 22 0 0 0);
DA(db 0 3 4 0 0)=10;
DA(udb 0 9 4 0 0)=10;
DA(mag 0 27 1 1 0){
DA(f 0 10 1 1 0);
}
}
DO(Misc 0){
DA(t 0 3 2 0 0)=5;
}
}
}
}
)";

// A model file in the test's temporary folder.
std::string WriteModel(const std::string& name, const std::string& text) {
  const std::string path = ::testing::TempDir() + "/" + name + "_" + std::to_string(::getpid());
  std::ofstream(path) << text;
  return path;
}

class IedContextTest : public ::testing::Test {
 protected:
  // The one reply to `request` (with "version" 1 and an id added); events go to events_.
  json Call(json request) {
    request["version"] = 1;
    request["id"] = "t";
    replies_.Clear();
    HandleRequest(context_, request, replies_.sink());
    const auto frames = replies_.frames();
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? json() : frames[0];
  }
  // The result of a request that must succeed.
  json Ok(json request) {
    const json reply = Call(request);
    EXPECT_TRUE(reply.value("ok", false)) << request.dump() << " -> " << reply.dump();
    return reply.value("result", json());
  }
  // The error text of a request that must fail.
  std::string Error(json request) {
    const json reply = Call(request);
    EXPECT_FALSE(reply.value("ok", true)) << request.dump() << " -> " << reply.dump();
    return reply.value("error", "");
  }
  json StartRequest(const std::string& cfg) {
    return json{{"op", "start"}, {"cfg", cfg}, {"ip", "127.0.0.1"}, {"port", 0}};
  }

  test::RecordingSink events_;
  test::RecordingSink replies_;
  IedContext context_{events_.sink()};
};

TEST_F(IedContextTest, StartAnswersAndStampsTimes) {
  const uint64_t before = netio::NowMs();
  const json result = Ok(StartRequest(kFeeder));
  EXPECT_EQ(result.at("running"), true);
  EXPECT_EQ(result.at("ip"), "127.0.0.1");
  EXPECT_GT(result.at("port").get<int>(), 0);
  EXPECT_EQ(result.at("capabilities"),
            json::parse(R"(["versioned_updates","atomic_control_feedback",
                "control_selection_events","standard_controls","goose_aware","goose_bus",
                "typed_controls","mms_access","compact_batches"])"));
  EXPECT_GE(result.at("started_at").get<uint64_t>(), before);
  EXPECT_LE(result.at("started_at").get<uint64_t>(), netio::NowMs());
  EXPECT_EQ(result.at("stamped_times"), 3);
  EXPECT_EQ(result.at("time_quality"), 170);
  EXPECT_EQ(result.at("goose"), json::parse(R"({"active":false,"compiled":true,
      "control_blocks":2,"requested":false})"));
  // The stamped times read back as the start time.
  EXPECT_EQ(Ok({{"op", "read"}, {"ref", "F1CTRL/XCBR1.Pos.t"}}), result.at("started_at"));

  // A second start leaves the running server alone.
  EXPECT_EQ(Error(StartRequest(kFeeder)), "IED already started");
  EXPECT_EQ(Ok({{"op", "read"}, {"ref", "F1CTRL/MMXU1.TotW.mag.f"}}), 1.5);
  EXPECT_EQ(context_.server()->mms_server().local_endpoint().port(), result.at("port"));
}

TEST_F(IedContextTest, StampsOnlyTimestampsCalledT) {
  const json result = Ok(StartRequest(WriteModel("values", kValuesModel)));
  EXPECT_EQ(result.at("stamped_times"), 2);
  EXPECT_EQ(Ok({{"op", "read"}, {"ref", "VLD0/GGIO1.AnIn1.when"}}), 0);
  EXPECT_EQ(Ok({{"op", "read"}, {"ref", "VLD0/GGIO1.Misc.t"}}), 5);
  EXPECT_EQ(result.at("goose"), json::parse(R"({"active":false,"compiled":true,
      "control_blocks":0,"requested":false})"));
}

TEST_F(IedContextTest, FailedStartsLeaveTheContextEmpty) {
  json request = StartRequest(kFeeder);
  request["edition"] = nullptr;
  EXPECT_EQ(Error(request), "[json.exception.type_error.302] type must be number, but is null");
  EXPECT_FALSE(context_.running());

  request = StartRequest(kFeeder);
  request.erase("ip");
  EXPECT_EQ(Error(request), "[json.exception.out_of_range.403] key 'ip' not found");

  request = StartRequest(kFeeder);
  request["ip"] = "192.0.2.1";  // an address this host does not own
  request["port"] = 40102;
  EXPECT_EQ(Error(request), "MMS bind failed: 192.0.2.1:40102");
  EXPECT_FALSE(context_.running());
  EXPECT_EQ(Error({{"op", "read"}, {"ref", "F1CTRL/XCBR1.Pos.stVal"}}), "IED is not running");

  request = StartRequest(kFeeder);
  request["port"] = 70000;
  EXPECT_EQ(Error(request), "MMS bind failed: 127.0.0.1:70000");
  request["port"] = "102";
  EXPECT_EQ(Error(request), "[json.exception.type_error.302] type must be number, but is string");

  request = StartRequest(kFeeder);
  request["writable_deadbands"] = json::array({"F1CTRL/MMXU1.TotW.db", 5});
  EXPECT_EQ(Error(request), "[json.exception.type_error.302] type must be string, but is number");
  EXPECT_FALSE(context_.running());

  // After all that a start succeeds, with the edition it names.
  request = StartRequest(kFeeder);
  request["edition"] = 1.9;
  Ok(request);
  EXPECT_EQ(context_.server()->options().edition, iec61850::Edition::kEdition1);
  Ok({{"op", "stop"}});
  EXPECT_FALSE(context_.running());
  Ok(StartRequest(kFeeder));
  EXPECT_EQ(context_.server()->options().edition, iec61850::Edition::kEdition2);
}

TEST_F(IedContextTest, DefaultPortIs102) {
  json request = StartRequest(kFeeder);
  request.erase("port");
  request["ip"] = "127.61.0.1";
  const json reply = Call(request);
  if (!reply.at("ok").get<bool>()) {
    GTEST_SKIP() << "port 102 cannot be bound here: " << reply.at("error");
  }
  EXPECT_EQ(reply.at("result").at("port"), 102);
}

TEST_F(IedContextTest, GooseStateObject) {
  json request = StartRequest(kFeeder);
  request["goose"] = {{"publish", true}, {"interface", "udp:41000:02A0B1C2D3E4"}};
  EXPECT_EQ(Ok(request).at("goose"), json::parse(R"({"active":true,"compiled":true,
      "control_blocks":2,"requested":true})"));
  Ok({{"op", "stop"}});
  request["goose"] = {{"publish", true}, {"interface", "0"}};
  EXPECT_EQ(Ok(request).at("goose"), json::parse(R"({"active":false,"compiled":true,
      "control_blocks":2,"requested":true,
      "reason":"GOOSE is sent only through the Trevalinor GOOSE engine"})"));
  Ok({{"op", "stop"}});
  request = StartRequest(WriteModel("values", kValuesModel));
  request["goose"] = {{"publish", true}, {"interface", "udp:41000:02A0B1C2D3E4"}};
  EXPECT_EQ(Ok(request).at("goose").at("requested"), false);
}

const std::string kControls =
    std::string(TRV_SOURCE_DIR) + "/native/tavrin_ied/testdata/controls.cfg";

json Standard(const std::string& ref, const std::string& status, const std::string& cdc) {
  return json{{"ref", "T1CTRL/" + ref}, {"status", "T1CTRL/" + status}, {"cdc", cdc}};
}
json Typed(const std::string& ref, const std::string& status, const std::string& cdc,
           const std::string& kind) {
  return json{
      {"ref", "T1CTRL/" + ref}, {"status", "T1CTRL/" + status}, {"cdc", cdc}, {"value_kind", kind}};
}

TEST_F(IedContextTest, ControlDescriptionsThatFailTheStart) {
  json with_compatibility = Standard("GGIO1.SPCSO1", "GGIO1.SPCSO1.stVal", "SPC");
  with_compatibility["compatibility"] = "legacy";
  json bad_trans = Typed("GGIO2.TapChg", "GGIO2.TapChg.valWTr.posVal", "BSC", "step");
  bad_trans["trans_ind"] = "T1CTRL/GGIO2.TapChg.valWTr.nope";
  json bad_label = Typed("GGIO2.EncSet", "GGIO2.EncSet.stVal", "ENC", "enum");
  bad_label["labels"] = {{"on", 1}, {"off", "2"}};
  json no_kind = Typed("GGIO2.IntSet", "GGIO2.IntSet.stVal", "INC", "int");
  no_kind.erase("value_kind");
  struct Case {
    const char* key;
    json entry;
    std::string error;
  };
  const Case cases[] = {
      {"controls", Standard("GGIO1.SPCSO1", "GGIO1.SPCSO1.stVal", "SPS"),
       "Control CDC must be SPC or DPC"},
      {"controls", with_compatibility,
       "Control compatibility profiles were removed; send standard controls only"},
      {"controls", Standard("GGIO1.SPCSO1", "GGIO1.SPCSO1.nope", "SPC"),
       "Unknown data attribute: T1CTRL/GGIO1.SPCSO1.nope"},
      {"controls", Standard("XCBR1.Pos", "XCBR1.Pos.stVal", "SPC"),
       "Control CDC does not match its feedback type"},
      {"controls", Standard("GGIO1.SPCSO1", "GGIO1.SPCSO1.stVal", "DPC"),
       "Control CDC does not match its feedback type"},
      {"controls", Standard("GGIO1.SPCSO1.stVal", "GGIO1.SPCSO1.stVal", "SPC"),
       "Invalid control object"},
      {"controls", json{{"ref", "T1CTRL/GGIO1.SPCSO1"}, {"cdc", "SPC"}},
       "[json.exception.out_of_range.403] key 'status' not found"},
      {"extended_controls", Typed("GGIO2.IntSet", "GGIO2.IntSet.stVal", "INC", "bool"),
       "Typed control value kind must be int, enum, float or step"},
      {"extended_controls", Typed("GGIO2.IntSet", "GGIO2.IntSet.stVal", "APC", "float"),
       "Typed control T1CTRL/GGIO2.IntSet does not match its feedback type"},
      {"extended_controls", Typed("GGIO2.ApcSet", "GGIO2.ApcSet.mxVal.f", "INC", "int"),
       "Typed control T1CTRL/GGIO2.ApcSet does not match its feedback type"},
      {"extended_controls", bad_trans, "Unknown data attribute: T1CTRL/GGIO2.TapChg.valWTr.nope"},
      {"extended_controls", Typed("GGIO2.IntSet.stVal", "GGIO2.IntSet.stVal", "INC", "int"),
       "Invalid control object"},
      {"extended_controls", bad_label,
       "[json.exception.type_error.302] type must be number, but is string"},
      {"extended_controls", no_kind,
       "[json.exception.out_of_range.403] key 'value_kind' not found"},
  };
  for (const Case& c : cases) {
    json request = StartRequest(kControls);
    // A good binding before the bad one: the failed start drops it again.
    request["controls"] = json::array({Standard("GGIO1.SPCSO1", "GGIO1.SPCSO1.stVal", "SPC")});
    request[c.key].push_back(c.entry);
    EXPECT_EQ(Error(request), c.error) << c.entry.dump();
    EXPECT_FALSE(context_.running());
    EXPECT_EQ(Error({{"op", "block"}, {"ref", "T1CTRL/GGIO1.SPCSO1"}, {"blocked", true}}),
              "Unknown control binding");
  }
}

TEST_F(IedContextTest, BlockAndControlChecksOperations) {
  EXPECT_EQ(Error({{"op", "block"}}), "Unknown control binding");
  EXPECT_EQ(Error({{"op", "control_checks"}, {"ref", "T1CTRL/GGIO2.IntSet"}}),
            "Unknown typed control T1CTRL/GGIO2.IntSet");
  json request = StartRequest(kControls);
  request["controls"] = {{"b", Standard("GGIO1.SPCSO1", "GGIO1.SPCSO1.stVal", "SPC")},
                         {"a", Standard("GGIO1.SPCSO1", "GGIO1.SPCSO1.stVal", "SPC")}};
  request["extended_controls"] =
      json::array({Typed("GGIO2.IntSet", "GGIO2.IntSet.stVal", "INC", "int")});
  Ok(request);

  EXPECT_EQ(Ok({{"op", "block"}, {"ref", "T1CTRL/GGIO1.SPCSO1"}, {"blocked", true}}), true);
  EXPECT_EQ(Error({{"op", "block"}, {"ref", "T1CTRL/GGIO1.SPCSO1"}, {"blocked", 1}}),
            "[json.exception.type_error.302] type must be boolean, but is number");
  EXPECT_EQ(
      Error({{"op", "block"}, {"ref", json::array({"T1CTRL/GGIO1.SPCSO1"})}, {"blocked", true}}),
      "Unknown control binding");
  EXPECT_EQ(Error({{"op", "block"}}), "[json.exception.out_of_range.403] key 'ref' not found");
  // A typed control is no standard binding, and the other way round.
  EXPECT_EQ(Error({{"op", "block"}, {"ref", "T1CTRL/GGIO2.IntSet"}, {"blocked", true}}),
            "Unknown control binding");
  EXPECT_EQ(Error({{"op", "control_checks"}, {"ref", "T1CTRL/GGIO1.SPCSO1"}}),
            "Unknown typed control T1CTRL/GGIO1.SPCSO1");

  EXPECT_EQ(
      Ok({{"op", "control_checks"}, {"ref", "T1CTRL/GGIO2.IntSet"}, {"synchro_blocked", true}}),
      true);
  EXPECT_EQ(Error({{"op", "control_checks"},
                   {"ref", "T1CTRL/GGIO2.IntSet"},
                   {"blocked", true},
                   {"interlock_blocked", "yes"}}),
            "[json.exception.type_error.302] type must be boolean, but is string");
  EXPECT_EQ(Error({{"op", "control_checks"}, {"ref", 5}}),
            "[json.exception.type_error.302] type must be string, but is number");
}

class ValuesTest : public IedContextTest {
 protected:
  void SetUp() override { Ok(StartRequest(WriteModel("values", kValuesModel))); }
  json Read(const std::string& ref) { return Ok({{"op", "read"}, {"ref", "VLD0/" + ref}}); }
  json Update(const std::string& ref, const json& value) {
    return Call({{"op", "update"}, {"ref", "VLD0/" + ref}, {"value", value}});
  }
  uint64_t Revision(const std::string& ref) {
    return Ok({{"op", "read_versioned"}, {"ref", "VLD0/" + ref}}).at("revision");
  }
  static json Entry(const std::string& ref, const json& value) {
    return json{{"ref", "VLD0/" + ref}, {"value", value}};
  }
};

TEST_F(ValuesTest, UpdateReadsBackThroughTheModel) {
  struct Case {
    const char* ref;
    json value;
    json reply;  // the result, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"GGIO1.AnIn1.i8", 127, 127, true},
      {"GGIO1.AnIn1.i8", 128, "Value 128 is out of range", false},
      {"GGIO1.AnIn1.i8", 300.9, "Value 300 is out of range", false},
      {"GGIO1.AnIn1.u16", 65535, 65535, true},
      {"GGIO1.AnIn1.u16", -1, "Value is out of range", false},
      {"GGIO1.AnIn1.u32", -1, 4294967295u, true},
      {"GGIO1.AnIn1.pos", 2, 2, true},
      {"GGIO1.AnIn1.f32", true, 1.0, true},
      {"GGIO1.AnIn1.f64", true,
       "[json.exception.type_error.302] type must be number, but is boolean", false},
      {"GGIO1.AnIn1.b", 1, "[json.exception.type_error.302] type must be boolean, but is number",
       false},
      {"GGIO1.AnIn1.txt", "Bay 1", "Bay 1", true},
      {"GGIO1.AnIn1.oct", 1, "Unsupported scalar type", false},
      {"GGIO1.AnIn1.when", 1700000000123u, 1700000000123u, true},
      {"GGIO1.AnIn1.mag", 1, "Attribute has no value or could not be cloned", false},
      {"GGIO1.AnIn1", 1, "Unknown data attribute: VLD0/GGIO1.AnIn1", false},
      {"GGIO1.AnIn1.nope", 1, "Unknown data attribute: VLD0/GGIO1.AnIn1.nope", false},
  };
  for (const Case& c : cases) {
    const json reply = Update(c.ref, c.value);
    EXPECT_EQ(reply.at("ok"), c.ok) << c.ref << " " << reply.dump();
    EXPECT_EQ(c.ok ? reply.at("result") : reply.at("error"), c.reply) << c.ref;
  }
  EXPECT_TRUE(Read("GGIO1.AnIn1.oct").is_null());
  EXPECT_TRUE(Read("GGIO1.AnIn1.mag").is_null());
  EXPECT_EQ(Read("GGIO1.AnIn1.mag.f"), 0.0);
  // The position's bits as a client sees them.
  iec61850::ModelLock lock(context_.server()->model());
  EXPECT_EQ(
      mms::ToString(context_.server()->model().FindAttribute("VLD0/GGIO1.AnIn1.pos")->value()),
      "10");
}

TEST_F(ValuesTest, BatchesAreAllOrNothing) {
  const std::string kBatchSize = "Update batch must contain 1 to 4096 attributes";
  EXPECT_EQ(Error({{"op", "update_batch"}, {"updates", json::array()}}), kBatchSize);
  EXPECT_EQ(Error({{"op", "update_batch"}, {"updates", json::object()}}), kBatchSize);
  EXPECT_EQ(Error({{"op", "update_batch"}}),
            "[json.exception.out_of_range.403] key 'updates' not found");
  json too_many = json::array();
  for (int k = 0; k < 4097; ++k) too_many.push_back(Entry("GGIO1.AnIn1.u32", k));
  EXPECT_EQ(Error({{"op", "update_batch"}, {"updates", too_many}}), kBatchSize);
  too_many.erase(too_many.size() - 1);
  EXPECT_EQ(Ok({{"op", "update_batch"}, {"updates", too_many}}),
            json({{"VLD0/GGIO1.AnIn1.u32", 4095}}));
  EXPECT_EQ(Revision("GGIO1.AnIn1.u32"), 4096u) << "every entry raises the revision";

  // One bad entry among good ones: nothing is written.
  for (const json& bad : {Entry("GGIO1.AnIn1.nope", 1), Entry("GGIO1.AnIn1.i8", 1000)}) {
    const json updates =
        json::array({Entry("GGIO1.AnIn1.u16", 7), bad, Entry("GGIO1.AnIn1.f64", 2)});
    const std::string error = Error({{"op", "update_batch"}, {"updates", updates}});
    EXPECT_TRUE(error == "Unknown data attribute: VLD0/GGIO1.AnIn1.nope" ||
                error == "Value 1000 is out of range")
        << error;
  }
  EXPECT_EQ(Read("GGIO1.AnIn1.u16"), 0);
  EXPECT_EQ(Revision("GGIO1.AnIn1.u16"), 0u);
  EXPECT_EQ(Error({{"op", "update_batch"}, {"updates", json::array({5})}}),
            "[json.exception.type_error.304] cannot use at() with number");
  EXPECT_EQ(
      Error({{"op", "update_batch"}, {"updates", json::array({{{"ref", "VLD0/GGIO1.AnIn1.b"}}})}}),
      "[json.exception.out_of_range.403] key 'value' not found");

  // The same reference twice: its one key holds the final value.
  const json twice = json::array(
      {Entry("GGIO1.AnIn1.f64", 1.5), Entry("GGIO1.AnIn1.b", true), Entry("GGIO1.AnIn1.f64", 2.5)});
  EXPECT_EQ(Ok({{"op", "update_batch"}, {"updates", twice}}),
            json({{"VLD0/GGIO1.AnIn1.f64", 2.5}, {"VLD0/GGIO1.AnIn1.b", true}}));
  EXPECT_EQ(Revision("GGIO1.AnIn1.f64"), 2u);
}

// The compact form: two lists of one length, answered with the values read back in the order
// of the references; all or nothing like the form of objects.
TEST_F(ValuesTest, CompactBatchesAnswerInOrder) {
  auto compact = [](json refs, json values) {
    for (json& r : refs) {
      if (r.is_string()) r = "VLD0/" + r.get<std::string>();
    }
    return json{{"op", "update_batch"}, {"refs", refs}, {"values", values}};
  };
  EXPECT_EQ(Ok(compact({"GGIO1.AnIn1.f64", "GGIO1.AnIn1.b", "GGIO1.AnIn1.u16", "GGIO1.AnIn1.f64"},
                       {1.5, true, 7.9, 2.5})),
            json({2.5, true, 7, 2.5}));
  EXPECT_EQ(Revision("GGIO1.AnIn1.f64"), 2u);
  EXPECT_EQ(Revision("GGIO1.AnIn1.u16"), 1u);

  const std::string kLengths = "Update batch needs as many values as references";
  const std::string kBatchSize = "Update batch must contain 1 to 4096 attributes";
  const struct {
    json request;
    std::string error;
  } failures[] = {
      {compact({"GGIO1.AnIn1.u16"}, {1, 2}), kLengths},
      {compact({"GGIO1.AnIn1.u16"}, json::object()), kLengths},
      {{{"op", "update_batch"}, {"refs", json::array()}},
       "[json.exception.out_of_range.403] key 'values' not found"},
      {compact(json::array(), json::array()), kBatchSize},
      {compact({"GGIO1.AnIn1.u16", 5}, {3, 4}),
       "[json.exception.type_error.302] type must be string, but is number"},
      {compact({"GGIO1.AnIn1.u16", "GGIO1.AnIn1.nope"}, {3, 4}),
       "Unknown data attribute: VLD0/GGIO1.AnIn1.nope"},
      {compact({"GGIO1.AnIn1.u16", "GGIO1.AnIn1.i8"}, {3, 1000}), "Value 1000 is out of range"},
  };
  for (const auto& f : failures) EXPECT_EQ(Error(f.request), f.error) << f.request.dump();
  EXPECT_EQ(Read("GGIO1.AnIn1.u16"), 7) << "a refused batch writes nothing";
  EXPECT_EQ(Revision("GGIO1.AnIn1.u16"), 1u);
}

TEST_F(ValuesTest, GuardedUpdatesRefuseStaleRevisions) {
  const json guard{{"ref", "VLD0/GGIO1.AnIn1.b"}, {"revision", 0}};
  EXPECT_EQ(Ok({{"op", "read_versioned"}, {"ref", "VLD0/GGIO1.AnIn1.b"}}),
            json({{"revision", 0}, {"value", false}}));
  for (int k = 0; k < 4; ++k) Update("GGIO1.AnIn1.b", k % 2 == 0);
  json stale = guard;
  stale["revision"] = 3;
  EXPECT_EQ(Error({{"op", "update_guarded"},
                   {"guard", stale},
                   {"updates", json::array({Entry("GGIO1.AnIn1.u16", 9)})}}),
            "Signal changed; stale pulse action cancelled");
  EXPECT_EQ(Read("GGIO1.AnIn1.u16"), 0);
  EXPECT_EQ(Revision("GGIO1.AnIn1.b"), 4u);

  json current = guard;
  current["revision"] = 4.7;  // a float is truncated
  EXPECT_EQ(Ok({{"op", "update_guarded"},
                {"guard", current},
                {"updates", json::array({Entry("GGIO1.AnIn1.u16", 9)})}}),
            json::parse(R"({"revision":4,"values":{"VLD0/GGIO1.AnIn1.u16":9}})"));
  // The guard among the entries: its revision rises with the write.
  current["revision"] = 4;
  EXPECT_EQ(Ok({{"op", "update_guarded"},
                {"guard", current},
                {"updates", json::array({Entry("GGIO1.AnIn1.b", false)})}})
                .at("revision"),
            5);
  // A null guard is a plain batch.
  EXPECT_EQ(Ok({{"op", "update_guarded"},
                {"guard", nullptr},
                {"updates", json::array({Entry("GGIO1.AnIn1.u16", 3)})}}),
            json({{"VLD0/GGIO1.AnIn1.u16", 3}}));
  EXPECT_EQ(Error({{"op", "update_guarded"}, {"updates", json::array()}}),
            "[json.exception.out_of_range.403] key 'guard' not found");
  EXPECT_EQ(Error({{"op", "update_guarded"},
                   {"guard", {{"ref", "VLD0/GGIO1.AnIn1.b"}, {"revision", "4"}}},
                   {"updates", json::array({Entry("GGIO1.AnIn1.u16", 3)})}}),
            "[json.exception.type_error.302] type must be number, but is string");
  EXPECT_EQ(Error({{"op", "update_guarded"},
                   {"guard", json::array()},
                   {"updates", json::array({Entry("GGIO1.AnIn1.u16", 3)})}}),
            "[json.exception.type_error.304] cannot use at() with array");

  // A new start begins with revisions at 0.
  Ok({{"op", "stop"}});
  Ok(StartRequest(WriteModel("values", kValuesModel)));
  EXPECT_EQ(Revision("GGIO1.AnIn1.b"), 0u);
}

TEST_F(IedContextTest, DeadbandWritesOfSignedAttributes) {
  json request = StartRequest(WriteModel("values", kValuesModel));
  request["writable_deadbands"] =
      json::array({"VLD0/GGIO1.AnIn1.db", "VLD0/GGIO1.AnIn1.mag", "VLD0/GGIO1.AnIn1.nope"});
  const json started = Ok(request);
  iec61850::testing::ReportClient client(started.at("port").get<uint16_t>());
  struct Case {
    mms::Value value;
    mms::DataAccessError result;
  };
  const Case cases[] = {
      {mms::Value::Integer(-1, 32), mms::DataAccessError::kObjectValueInvalid},
      {mms::Value::Integer(100001, 32), mms::DataAccessError::kObjectValueInvalid},
      {mms::Value::Integer(0, 32), mms::DataAccessError::kSuccess},
      {mms::Value::Integer(100000, 32), mms::DataAccessError::kSuccess},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(client.Write("VLD0", "GGIO1$CF$AnIn1$db", c.value), c.result)
        << mms::ToString(c.value);
  }
  ASSERT_TRUE(events_.WaitFor(
      [](const json& f) {
        return f.value("event", "") == "deadband_written" && f.at("value") == 100000;
      },
      milliseconds(5000)));
  const auto written = events_.Events("deadband_written");
  ASSERT_EQ(written.size(), 2u);
  EXPECT_EQ(written[0],
            json::parse(R"({"event":"deadband_written","ref":"VLD0/GGIO1.AnIn1.db","value":0})"));
  // The client's write is stored; revisions count only the worker's own writes.
  EXPECT_EQ(Ok({{"op", "read_versioned"}, {"ref", "VLD0/GGIO1.AnIn1.db"}}),
            json({{"revision", 0}, {"value", 100000}}));
}

// The handlers, seen through an MMS client.
TEST_F(IedContextTest, ClientEventsAndStatistics) {
  json request = StartRequest(kFeeder);
  request["writable_deadbands"] = json::array({"F1CTRL/MMXU1.TotW.db", "F1CTRL/NOPE1.x.db"});
  const json started = Ok(request);
  const uint16_t port = started.at("port");
  {
    iec61850::testing::ReportClient client(port);
    const std::string peer = client.connection.local_text();
    auto connected = events_.WaitForEvent("connection", milliseconds(5000));
    ASSERT_TRUE(connected);
    EXPECT_EQ(*connected, json({{"event", "connection"}, {"connected", true}, {"peer", peer}}));

    // Reads are counted per logical node.
    client.Read("F1CTRL", "MMXU1$MX$TotW$mag$f");
    client.Read("F1CTRL", "MMXU1$MX");
    auto access = events_.WaitFor(
        [&](const json& f) {
          return f.value("event", "") == "mms_access" && !f.at("clients").empty() &&
                 f.at("clients")[0].at("total_reads") == 2;
        },
        milliseconds(5000));
    ASSERT_TRUE(access);
    EXPECT_EQ(access->at("clients")[0].at("reads"), json({{"F1CTRL/MMXU1", 2}}));
    EXPECT_EQ(access->at("clients")[0].at("peer"), peer);

    // A writable deadband: 0..100000 are taken and reported; beyond is refused.
    EXPECT_EQ(client.Write("F1CTRL", "MMXU1$CF$TotW$db", mms::Value::Unsigned(100000, 32)),
              mms::DataAccessError::kSuccess);
    auto written = events_.WaitForEvent("deadband_written", milliseconds(5000));
    ASSERT_TRUE(written);
    EXPECT_EQ(*written, json::parse(R"({"event":"deadband_written","ref":"F1CTRL/MMXU1.TotW.db",
        "value":100000})"));
    EXPECT_EQ(client.Write("F1CTRL", "MMXU1$CF$TotW$db", mms::Value::Unsigned(100001, 32)),
              mms::DataAccessError::kObjectValueInvalid);
    EXPECT_EQ(events_.Events("deadband_written").size(), 1u);

    // Enabling a report block: kind 4 with the client; the next statistics list the block.
    EXPECT_EQ(client.Write("F1CTRL", "LLN0$RP$urcbEv01$RptEna", mms::Value::Boolean(true)),
              mms::DataAccessError::kSuccess);
    auto enabled = events_.WaitFor(
        [](const json& f) { return f.value("event", "") == "report_control" && f.at("kind") == 4; },
        milliseconds(5000));
    ASSERT_TRUE(enabled);
    EXPECT_EQ(*enabled, json({{"event", "report_control"},
                              {"name", "urcbEv01"},
                              {"kind", 4},
                              {"parameter", ""},
                              {"error", -1},
                              {"peer", peer}}));
    auto listed = events_.WaitFor(
        [](const json& f) {
          return f.value("event", "") == "mms_access" && !f.at("clients").empty() &&
                 f.at("clients")[0].at("rcbs") == json::array({"LLN0.urcbEv01"});
        },
        milliseconds(5000));
    EXPECT_TRUE(listed);

    // A value change while enabled creates a report: kind 9.
    Ok({{"op", "update"}, {"ref", "F1CTRL/XCBR1.Pos.stVal"}, {"value", 2}});
    EXPECT_TRUE(events_.WaitFor(
        [](const json& f) { return f.value("event", "") == "report_control" && f.at("kind") == 9; },
        milliseconds(5000)));
    client.Next();

    // Stop with the block enabled: its disable event comes before the reply.
    events_.Clear();
    HandleRequest(context_, json::parse(R"({"version":1,"id":"s","op":"stop"})"), events_.sink());
    const auto frames = events_.frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.back(), json::parse(R"({"id":"s","ok":true})"));
    bool disabled_first = false;
    for (const json& f : frames) {
      if (f.value("event", "") == "report_control" && f.at("kind") == 5) disabled_first = true;
    }
    EXPECT_TRUE(disabled_first);
  }
}

}  // namespace
}  // namespace tavrin_ied
