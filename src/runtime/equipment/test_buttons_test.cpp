#include "runtime/equipment/test_buttons.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "apperr/error.h"
#include "runtime/pyval/pyval.h"

namespace runtime {
namespace {

using pyjson::ObjectPtr;
using pyjson::Value;

ObjectPtr J(const std::string& text) { return pyjson::Decode(text).AsObject(); }

// A project of IEDs A and B (simulated, running), C (off) and D (simulated, not running), with
// the diagram nodes below; every write is recorded and answered with the values written.
class TestButtonsTest : public ::testing::Test {
 protected:
  TestButtonsTest() {
    project_ = J(R"({"ieds":[{"id":"A","name":"Bay A"},{"id":"B","name":"Bay B"},
      {"id":"C","name":"Spare","role":"off"},{"id":"D","name":"Bay D"}],
      "diagram":{"nodes":[
        {"id":"Q1","data":{"kind":"CB","state_mapping":{"mode":"contacts_to_dbpos",
          "open":{"ied_id":"A","ref":"O"},"closed":{"ied_id":"B","ref":"C"}}}},
        {"id":"T1","data":{"kind":"CT","state_mapping":{"mode":"direct","source":{"ied_id":"A","ref":"M"}}}},
        {"id":"T2","data":{"kind":"CT","state_mapping":{"mode":"direct","source":{"ied_id":"A","ref":"NQ"}}}},
        {"id":"R1","data":{"kind":"TRIP_RELAY","state_mapping":{"mode":"direct","source":{"ied_id":"C","ref":"S"}}}},
        {"id":"R2","data":{"kind":"TRIP_RELAY","state_mapping":{"mode":"direct","source":{"ied_id":"D","ref":"S"}}}},
        {"id":"R3","data":{"kind":"TRIP_RELAY","state_mapping":{"mode":"direct","source":{"ied_id":"A","ref":"gone"}}}},
        {"id":"R4","data":{"kind":"TRIP_RELAY","state_mapping":{"mode":"direct","source":{"ied_id":"Z","ref":"S"}}}},
        {"id":"P1","data":{"kind":"POINT_PANEL","ied_id":"A","points":[]}}]}})");
    hooks_.project = [this] { return project_; };
    hooks_.live = [this] { return live_; };
    hooks_.signal = [](const std::string& ied,
                       const std::string& ref) -> std::optional<signal::Signal> {
      if (ied != "A" && ied != "B") return std::nullopt;
      if (ref == "gone") return signal::Signal{};
      const std::string quality_ref = ref != "NQ" ? ref + ".q" : "";
      return signal::Signal::Owning(ref, ref == "M" || ref == "NQ" ? "FLOAT32" : "BOOLEAN", "",
                                    false, quality_ref);
    };
    hooks_.current = [](const std::string&, const std::string& ref) {
      return ref == "M" ? Value(41.5) : Value();
    };
    hooks_.apply = [this](const std::string& ied, const std::vector<TestItem>& items,
                          const std::string& kind) {
      auto out = pyjson::NewObject();
      std::string line = ied + " " + kind + ":";
      for (const auto& i : items) {
        line += " " + i.ref + "=" + pyjson::Compact(i.value) + "/" + pyjson::Compact(i.quality);
        out->Set(i.ref, i.value);
      }
      writes_.push_back(line);
      return out;
    };
    hooks_.emit = [this](const std::string& event, const ObjectPtr& payload) {
      events_.push_back(event + " " + pyjson::Compact(payload));
    };
  }

  // The answer as compact JSON, or "!" with the error's code (when coded) and message.
  std::string Test(const std::string& node, Value action, Value value = Value()) {
    try {
      return pyjson::Compact(EquipmentTest(hooks_, node, action, value, Value()));
    } catch (const apperr::Error& e) {
      return "!" + (e.code().empty() ? "" : e.code() + " ") + e.message();
    }
  }

  ObjectPtr project_;
  bool live_ = true;
  TestHooks hooks_;
  std::vector<std::string> writes_;
  std::vector<std::string> events_;
};

TEST_F(TestButtonsTest, WritesGroupedPerIEDInOrder) {
  EXPECT_EQ(Test("Q1", "closed"),
            R"({"node_id":"Q1","action":"closed","written":{"A":{"O":false},"B":{"C":true}}})");
  EXPECT_THAT(writes_, ::testing::ElementsAre("A equipment_test: O=false/null",
                                              "B equipment_test: C=true/null"));
  EXPECT_THAT(events_,
              ::testing::ElementsAre(R"(equipment_test {"node_id":"Q1","action":"closed"})"));

  // A quality-only write rewrites the current value with the new quality.
  writes_.clear();
  EXPECT_EQ(Test("T1", "bad_quality", 12),
            R"({"node_id":"T1","action":"bad_quality","written":{"A":{"M":41.5}}})");
  EXPECT_THAT(writes_, ::testing::ElementsAre("A equipment_test: M=41.5/2"));
  // A good quality on a signal without a quality attribute is dropped.
  writes_.clear();
  EXPECT_EQ(Test("T2", "set", 3), R"({"node_id":"T2","action":"set","written":{"A":{"NQ":3}}})");
  EXPECT_THAT(writes_, ::testing::ElementsAre("A equipment_test: NQ=3/null"));
}

TEST_F(TestButtonsTest, RefusalsBeforeAnyWrite) {
  struct Case {
    const char* node;
    Value action;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"nope", "trip", "!validation Unknown equipment"},
      {"T2", "bad_quality",
       "!validation This point has no quality attribute in its SCL, so its quality cannot be set"},
      {"Q1", "trip", "!validation This test action does not fit this equipment"},
      {"T1", "set", "!validation Enter a number"},
      {"R1", "trip",
       "!validation Spare is a real device. Test buttons only change IEDs that Trevalinor "
       "simulates; operate real equipment with its command link."},
      {"R2", "trip", "!validation Bay D is not running. Run this IED first."},
      {"R3", "trip", "!'('A', 'gone')'"},
      {"R4", "trip", "!not_found Unknown IED"},
  };
  for (const Case& c : cases) EXPECT_EQ(Test(c.node, c.action), c.want) << c.node;
  live_ = false;
  EXPECT_EQ(Test("Q1", "closed"), "!validation Run the IED before using a test button");
  EXPECT_THAT(writes_, ::testing::IsEmpty());
  EXPECT_THAT(events_, ::testing::IsEmpty());
}

TEST_F(TestButtonsTest, PointPanelsGoToThePanelEvenWhileStopped) {
  live_ = false;
  std::string seen;
  hooks_.point_panel = [&](const std::string& node_id, const ObjectPtr& node, const Value& action,
                           const Value&, const Value&) {
    seen = node_id + " " + pyval::Str(pyval::Map(node, "data"), "kind") + " " +
           pyjson::Compact(action);
    return pyval::Obj({"ok", true});
  };
  EXPECT_EQ(Test("P1", "healthy"), R"({"ok":true})");
  EXPECT_EQ(seen, "P1 POINT_PANEL \"healthy\"");
}

TEST_F(TestButtonsTest, AFailedWriteKeepsTheGroupsBefore) {
  hooks_.apply = [this](const std::string& ied, const std::vector<TestItem>&,
                        const std::string&) -> ObjectPtr {
    writes_.push_back(ied);
    if (ied == "B") throw apperr::ValueError("IED is not running");
    return pyjson::NewObject();
  };
  EXPECT_EQ(Test("Q1", "open"), "!IED is not running");
  EXPECT_THAT(writes_, ::testing::ElementsAre("A", "B"));
  EXPECT_THAT(events_, ::testing::IsEmpty());
}

}  // namespace
}  // namespace runtime
