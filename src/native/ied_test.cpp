#include "native/ied.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "platform/test_util.h"

namespace native {
namespace {

using namespace std::chrono_literals;

const std::string kFake = TRV_SOURCE_DIR "/src/native/testdata/fake_worker.py";

pyjson::ObjectPtr Parse(std::string_view json) { return pyjson::Decode(json).AsObject(); }

TEST(HasCapabilitiesTest, Table) {
  const struct {
    std::string reply;
    std::vector<std::string_view> names;
    bool want;
  } cases[] = {
      {R"({"capabilities":["a","b"]})", {"b", "a"}, true},
      {R"({"capabilities":["a",1,null,["b"]]})", {"a"}, true},
      {R"({"capabilities":["a",1,["b"]]})", {"a", "b"}, false},
      {R"({"capabilities":"a b"})", {"a"}, false},
      {R"({})", {"a"}, false},
      {R"({})", {}, true},
      {R"({"capabilities":[]})", {}, true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HasCapabilities(*Parse(c.reply), c.names), c.want) << c.reply;
}

class OperationsTest : public ::testing::Test {
 protected:
  void Script(const std::string& script) {
    const std::string path = dir_ / ("s" + std::to_string(++n_) + ".json");
    std::ofstream(path) << script;
    setenv("TRV_FAKE_WORKER", path.c_str(), 1);
  }
  std::unique_ptr<Ied> StartFakeIed(const std::string& start_result) {
    Script(R"({"ops":{"start":[{"reply":{"ok":true,"result":)" + start_result + R"(}}],
                      "stop":[{"reply":{"ok":true}},{"exit":0}],
                      "*":[{"echo_request":true}]}})");
    return StartIed(kFake, {});
  }

  platform::testing::TempFolder dir_;
  int n_ = 0;
};

constexpr std::string_view kAllSeven =
    R"("versioned_updates","atomic_control_feedback","control_selection_events",)"
    R"("standard_controls","goose_aware","goose_bus","typed_controls")";

TEST_F(OperationsTest, StartModelRefusesAnOutdatedWorker) {
  const struct {
    std::string result;
    bool ok;
  } cases[] = {
      {"{\"capabilities\":[" + std::string(kAllSeven) + "],\"port\":102}", true},
      {"{\"capabilities\":[" + std::string(kAllSeven) + ",\"mms_access\"]}", true},
      {R"({"capabilities":["versioned_updates","atomic_control_feedback",)"
       R"("control_selection_events","standard_controls","goose_aware","typed_controls"]})",
       false},
      {"[" + std::string(kAllSeven) + "]", false},
      {"null", false},
  };
  for (const auto& c : cases) {
    auto ied = StartFakeIed(c.result);
    auto payload = pyjson::NewObject();
    payload->Set("cfg", "x.cfg");
    try {
      pyjson::ObjectPtr result = ied->StartModel(payload);
      EXPECT_TRUE(c.ok) << c.result;
      EXPECT_EQ(pyjson::Compact(result), c.result);
    } catch (const apperr::Error& e) {
      EXPECT_FALSE(c.ok) << c.result;
      EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
      EXPECT_EQ(e.message(),
                "Native engine is outdated. Use the rebuilt portable application or rebuild the "
                "native worker before Run");
      EXPECT_TRUE(ied->Alive());  // left for the caller to close
    }
    ied->Close();
  }
}

TEST_F(OperationsTest, RequestKeysOfTheTypedOperations) {
  auto ied = StartFakeIed("{}");
  auto updates = pyjson::NewList({pyjson::Value(Parse(R"({"ref":"a","value":1})"))});
  const struct {
    std::function<pyjson::Value()> call;
    std::string want;  // the request after its id
  } cases[] = {
      {[&] { return *ied->Update("L/X.v", 2.5); }, R"("op":"update","ref":"L/X.v","value":2.5})"},
      {[&] { return pyjson::Value(ied->UpdateBatch(updates)); },
       R"("op":"update_batch","updates":[{"ref":"a","value":1}]})"},
      {[&] {
         return pyjson::Value(ied->UpdateGuarded(updates, Parse(R"({"ref":"g","revision":3})")));
       },
       R"("op":"update_guarded","updates":[{"ref":"a","value":1}],"guard":{"ref":"g","revision":3}})"},
      {[&] { return *ied->Read("L/X.v"); }, R"("op":"read","ref":"L/X.v"})"},
      {[&] { return *ied->SendRead("L/X.w").Wait(); }, R"("op":"read","ref":"L/X.w"})"},
      {[&] { return pyjson::Value(ied->ReadVersioned("L/X.v")); },
       R"("op":"read_versioned","ref":"L/X.v"})"},
  };
  for (const auto& c : cases) {
    const std::string request = pyjson::Compact(c.call());
    EXPECT_EQ(request.substr(request.find("\"op\"")), c.want) << request;
  }
  ied->Close();
}

// A batch of entries goes out as two lists once the worker offered them, and the values that
// come back in order are matched to their references; without the offer it goes as objects.
TEST_F(OperationsTest, UpdateBatchOfEntriesTakesTheFormTheWorkerOffers) {
  const std::string log = dir_ / "requests.log";
  setenv("TRV_FAKE_LOG", log.c_str(), 1);
  const std::vector<pyjson::Object::Entry> entries = {{"x", 0}, {"a", 1}, {"b", 2.5}, {"y", 0}};
  const struct {
    std::string capabilities;
    std::string reply;
    std::string request;  // after its op
    std::string written;
  } cases[] = {
      {",\"compact_batches\"", "[10,true]", R"("refs":["a","b"],"values":[1,2.5]})",
       R"({"a":10,"b":true})"},
      // A reply of another length or shape tells nothing of what was written.
      {",\"compact_batches\"", "[10]", R"("refs":["a","b"],"values":[1,2.5]})", "{}"},
      {",\"compact_batches\"", R"({"a":10,"b":true})", R"("refs":["a","b"],"values":[1,2.5]})",
       "{}"},
      {"", R"({"a":10,"b":true})", R"("updates":[{"ref":"a","value":1},{"ref":"b","value":2.5}]})",
       R"({"a":10,"b":true})"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(log);
    Script(R"({"ops":{"start":[{"reply":{"ok":true,"result":{"capabilities":[)" +
           std::string(kAllSeven) + c.capabilities + R"(]}}}],
                      "update_batch":[{"reply":{"ok":true,"result":)" +
           c.reply + R"(}}]}})");
    auto ied = StartIed(kFake, {});
    ied->StartModel(pyjson::NewObject());
    EXPECT_EQ(pyjson::Compact(ied->UpdateBatch(entries, 1, 3)), c.written) << c.reply;
    ied->Close();
    std::ifstream in(log);
    std::string line, request;
    while (std::getline(in, line)) {
      if (line.find("update_batch") != std::string::npos) request = pyjson::Compact(Parse(line));
    }
    const std::string op = R"("op":"update_batch",)";
    ASSERT_NE(request.find(op), std::string::npos) << request;
    EXPECT_EQ(request.substr(request.find(op) + op.size()), c.request);
  }
  unsetenv("TRV_FAKE_LOG");
}

TEST_F(OperationsTest, ControlClientOperations) {
  Script(R"({"start":[{"event":{"event":"lost"}},{"stderr":"6c6f73740a"}],
             "ops":{"hello":[{"reply":{"ok":true}}],"*":[{"echo_request":true}],
                    "die":[{"exit":2}]}})");
  auto control = StartControl(kFake);
  EXPECT_EQ(pyjson::Compact(control->Hello()), "{}");  // no result: an empty object
  const struct {
    Duration keep;
    int64_t keep_ms;
  } keeps[] = {{1999900us, 1999}, {0s, 0}, {2s, 2000}};
  for (const auto& k : keeps) {
    pyjson::ObjectPtr r =
        control->CanvasOperate("127.0.0.2", 10102, "L/CSWI1.Pos", true, k.keep, 15s);
    EXPECT_EQ(pyjson::Compact(r).substr(pyjson::Compact(r).find("\"op\"")),
              R"("op":"canvas_operate","ip":"127.0.0.2","port":10102,"ref":"L/CSWI1.Pos",)"
              R"("value":true,"keep_ms":)" +
                  std::to_string(k.keep_ms) + "}");
  }
  auto payload = Parse(R"({"ref":"L/CSWI1.Pos","value":false})");
  EXPECT_EQ(control->Typed("typed_select", payload)->Find("op")->AsString(), "typed_select");
  EXPECT_EQ(control->Operate(payload)->Find("value")->AsBool(), false);
  // Its end reaches nobody; the owner sees it through Exited.
  EXPECT_THROW(control->Request("die", 10s), apperr::Error);
  ASSERT_TRUE(control->Done().WaitFor(10s));
  EXPECT_EQ(control->Exited(), std::make_pair(true, 2));
}

TEST(ProgramNamesTest, WorkerFiles) {
  EXPECT_EQ(IedProgram(), "tavrin_ied");
  EXPECT_EQ(ControlProgram(), "tavrin_control");
}

}  // namespace
}  // namespace native
