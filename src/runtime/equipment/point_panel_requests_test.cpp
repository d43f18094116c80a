/*
 * Drives PointPanelRequest through the panel's actions (set, send, select, cancel, healthy) with
 * fake hooks in place of the project, the signals and the devices. A test changes the fixture's
 * fields, calls Request and compares the answer text, then reads the recorded writes, commands and
 * events to see how far the request got. The hooks capture the fixture, so a field changed between
 * two requests takes effect on the next one. The logs add up within a test, which is why tests
 * clear them between steps. Time moves only when a test advances the fake clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "apperr/error.h"
#include "base/clock.h"
#include "runtime/equipment/point_panel.h"
#include "runtime/pyval/pyval.h"

namespace runtime {
namespace {

using pyjson::ObjectPtr;
using pyjson::Value;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The text must be a JSON object, since the result is taken with AsObject; lists and scalars do
// not fit here.
ObjectPtr J(const std::string& text) { return pyjson::Decode(text).AsObject(); }

// A project of IED A (simulated, running) with the panel P1 over its points, panels on a real
// (R), a skipped (O) and a stopped (S) IED, one without an IED and one on an unknown IED. The
// hooks record every write and command and answer writes with the values written, selects with
// a device window of 5000 ms.
class PanelRequestsTest : public ::testing::Test {
 protected:
  // The four controls of A each open a different path: Pos has a select model, SPCSO1 is operated
  // directly, ISCSO1 takes a whole number and Odd has a class that no command supports. A has no
  // role, yet its requests go through as for a simulated IED.
  PanelRequestsTest() {
    project_ = J(R"({"ieds":[
      {"id":"A","name":"Bay A","controls":[
        {"ref":"A/CSWI1.Pos","cdc":"SPC","model":4},
        {"ref":"A/GGIO1.SPCSO1","cdc":"SPC","model":1},
        {"ref":"A/GGIO1.ISCSO1","cdc":"INC","model":1},
        {"ref":"A/GGIO1.Odd","cdc":"XYZ","model":1}]},
      {"id":"R","name":"Relay","role":"real"},
      {"id":"O","name":"Spare","role":"off"},
      {"id":"S","name":"Bay S"}]})");
    // Five points carry a healthy value, but c1 is a command, so the healthy action counts four:
    // s1, d1, v1 and ro. Point ro is there to be refused as read-only, and c4 and c5 to name a
    // missing and an unsupported control.
    nodes_["P1"] = J(R"({"id":"P1","data":{"kind":"POINT_PANEL","ied_id":"A","points":[
      {"id":"s1","label":"Trip","type":"status","source":{"ied_id":"A","ref":"A/GGIO1.Ind1.stVal"},"healthy":false},
      {"id":"d1","label":"Pos","type":"double","source":{"ied_id":"A","ref":"A/XCBR1.Pos.stVal"},"healthy":2},
      {"id":"v1","label":"Tap","type":"value","source":{"ied_id":"A","ref":"A/ATCC1.TapPos.stVal"},"healthy":7.0},
      {"id":"ro","label":"Setting","type":"value","source":{"ied_id":"A","ref":"A/PTOC1.StrVal.setMag.f"},"healthy":1},
      {"id":"c1","label":"Close","type":"command","control":{"ied_id":"A","ref":"A/CSWI1.Pos"},"healthy":true},
      {"id":"c2","label":"Trip cmd","type":"command","control":{"ied_id":"A","ref":"A/GGIO1.SPCSO1"}},
      {"id":"c3","label":"Step","type":"command","control":{"ied_id":"A","ref":"A/GGIO1.ISCSO1"}},
      {"id":"c4","label":"Gone","type":"command","control":{"ied_id":"A","ref":"A/GGIO1.None"}},
      {"id":"c5","label":"Odd","type":"command","control":{"ied_id":"A","ref":"A/GGIO1.Odd"}}]}})");
    // Builds PR, PO and PS. Their points name an IED "x" that the project does not have, so a
    // refusal that speaks of Relay, Spare or Bay S must come from the panel's own ied_id.
    for (const char* ied : {"R", "O", "S"}) {
      nodes_[std::string("P") + ied] = J(std::string(R"({"data":{"ied_id":")") + ied +
                                         R"(","points":[{"id":"s1","label":"Trip","type":"status",
          "source":{"ied_id":"x","ref":"r"},"healthy":true},
          {"id":"c1","label":"Close","type":"command","control":{"ied_id":"x","ref":"A/CSWI1.Pos"}}]}})");
    }
    // PN has no IED at all, PZ names one that the project lacks, and the only healthy value of PE
    // sits on a command, which leaves the healthy action nothing to write.
    nodes_["PN"] = J(R"({"data":{"points":[]}})");
    nodes_["PZ"] = J(R"({"data":{"ied_id":"Z","points":[]}})");
    nodes_["PE"] = J(R"({"data":{"ied_id":"A","points":[{"id":"c1","type":"command","healthy":1}]}})");

    // The hooks below stay the same for the whole test; what varies is read from the fields at the
    // moment of the call, for example live_ and apply_error_.
    hooks_.project = [this] { return project_; };
    hooks_.live = [this] { return live_; };
    hooks_.running = [](const std::string& ied) { return ied == "A"; };
    hooks_.signal = [](const std::string& ied,
                       const std::string& ref) -> std::optional<signal::Signal> {
      static const std::map<std::string, std::pair<const char*, const char*>> kinds = {
          {"A/GGIO1.Ind1.stVal", {"BOOLEAN", "ST"}},  {"A/XCBR1.Pos.stVal", {"Dbpos", "ST"}},
          {"A/ATCC1.TapPos.stVal", {"INT32", "ST"}},  {"A/PTOC1.StrVal.setMag.f", {"FLOAT32", "SP"}},
      };
      // Returning nothing stands for a signal the IED does not have, which a set reports as "uses
      // a signal this IED does not have". Unknown refs of A end the same way below.
      if (ied != "A") return std::nullopt;
      signal::Signal s;
      s.ref = ref;
      // One ref alone is read-only; it makes the point ro fail before any write is tried.
      s.writable = ref != "A/PTOC1.StrVal.setMag.f";
      if (auto it = kinds.find(ref); it != kinds.end()) {
        s.kind = it->second.first;
        s.fc = it->second.second;
      } else if (ref.starts_with("A/GGIO2.")) {
        // The prefix serves the 70 generated points of the chunk test, which would otherwise each
        // need an entry in the table above.
        s.kind = "BOOLEAN";
        s.fc = "ST";
      } else {
        return std::nullopt;
      }
      return signal::Signal::Owning(s.ref, s.kind, s.fc, s.writable);
    };
    hooks_.apply = [this](const std::string& ied, const std::vector<SampleItem>& items,
                          const std::string& kind) {
      // Throws before anything is recorded, so a failed write leaves no trace in writes_ or
      // chunks_. A ValueError carries no code, so Request shows its message without a "validation"
      // prefix.
      if (!apply_error_.empty()) throw apperr::ValueError(apply_error_);
      auto out = pyjson::NewObject();
      std::string line = ied + " " + kind + ":";
      for (const auto& i : items) {
        line += " " + i.ref + "=" + pyjson::Compact(i.value);
        // The unconfirmed ref is still logged as written and is missing only from the answer. That
        // is the case where the write itself succeeds but the caller finds no value for its point.
        if (i.ref != unconfirmed_) out->Set(i.ref, i.value);
      }
      writes_.push_back(line);
      chunks_.push_back(items.size());
      return out;
    };
    hooks_.command = [this](const std::string& ied, const std::string& ref,
                            const std::function<ObjectPtr(const PanelHooks::Endpoint&)>& send) {
      // Recorded before send runs, so a request that is refused inside the callback still leaves
      // its "own" entry. Tests use this to tell a refusal made inside the callback from one made
      // before it.
      commands_.push_back("own " + ied + " " + ref);
      return send({"running", "127.0.0.1", 102});
    };
    hooks_.operate = [this](const pyjson::Object& ied, const PanelHooks::Endpoint& at,
                            const std::string& ref, const Value& value) {
      // The state is logged to show that the endpoint handed out by the command hook reaches the
      // operate call unchanged.
      commands_.push_back("operate " + pyval::Str(&ied, "id") + " " + ref + " " +
                          pyjson::Compact(value) + " " + at.state);
      return pyval::Obj({"ok", true});
    };
    hooks_.operate_typed = [this](const TypedCommand& c) {
      commands_.push_back("typed " + c.ref + " " + pyjson::Compact(c.value));
      return pyval::Obj({"ok", true});
    };
    hooks_.select_typed = [this](const TypedCommand& c) {
      // A refused select is not recorded as a command, as with a failed write above.
      if (!select_error_.empty()) throw apperr::ValueError(select_error_);
      commands_.push_back("select " + c.ref + " " + pyjson::Compact(c.value));
      // The panel shortens this window to nine tenths, so the tests expect expires_ms 4500 rather
      // than 5000.
      return SelectResult{"sbo-enhanced", 5000};
    };
    hooks_.cancel_typed = [this](const std::string& ied, const std::string& ref) {
      commands_.push_back("cancel " + ied + " " + ref);
    };
    hooks_.emit = [this](const std::string& event, const ObjectPtr& payload) {
      events_.push_back(event + " " + pyjson::Compact(payload));
    };
    // A constant id lets the tests compare whole payloads, correlation id included.
    hooks_.new_id = [] { return std::string(32, 'e'); };
    // The store belongs to the fixture and the hooks only point at it. GoogleTest builds a new
    // fixture for each test, so no selection carries over from one test to the next.
    hooks_.selections = &store_;
  }

  // The answer as compact JSON, or "!" with the error's code (when coded) and message.
  std::string Request(const std::string& node, Value action, Value row = Value(),
                      Value value = Value()) {
    // PointPanelRequest takes the value before the row, while this helper takes the row first;
    // keep the swap when touching either. Only apperr errors become text. A misspelt node name
    // makes nodes_.at throw std::out_of_range, which fails the test instead of looking like a
    // refusal.
    try {
      return pyjson::Compact(PointPanelRequest(hooks_, node, nodes_.at(node), action, value, row));
    } catch (const apperr::Error& e) {
      return "!" + (e.code().empty() ? "" : e.code() + " ") + e.message();
    }
  }

  ObjectPtr project_;
  std::map<std::string, ObjectPtr> nodes_;
  bool live_ = true;
  std::string apply_error_;
  std::string select_error_;
  std::string unconfirmed_;
  // Must stay declared before store_, whose initialiser takes its address: members are built in
  // declaration order and destroyed in reverse.
  base::FakeClock clock_;
  SelectionStore store_{&clock_};
  PanelHooks hooks_;
  std::vector<std::string> writes_;
  std::vector<size_t> chunks_;
  std::vector<std::string> commands_;
  std::vector<std::string> events_;
};

// Each case stops before a write or a command, and the exact text tells which check stopped it.
// The order of checks matters where a case breaks two rules.
TEST_F(PanelRequestsTest, RefusalsBeforeAnythingIsSent) {
  struct Case {
    const char* node;
    Value action;
    Value row;
    Value value;
    std::string want;
  };
  // A case reads node, action, row, value. Non-string actions and rows (5, 7) are included because
  // they come from a request's JSON and must get the same text as an unknown name, not a type
  // error.
  const std::vector<Case> cases = {
      {"PN", "set", "s1", true,
       "!validation This point panel has no IED yet. Choose one in its properties while the IEDs "
       "are stopped."},
      {"PZ", "set", "s1", true, "!not_found Unknown IED"},
      {"P1", "toggle", "s1", true,
       "!validation Unknown point action. Use set, send, select, cancel or healthy."},
      {"P1", 5, "s1", true,
       "!validation Unknown point action. Use set, send, select, cancel or healthy."},
      {"P1", "set", "", true,
       "!validation This panel has no such point. Choose a point of the panel."},
      {"P1", "set", Value(7), true,
       "!validation This panel has no such point. Choose a point of the panel."},
      {"P1", "select", "s1", true,
       "!validation Trip is not a command: set its value, it cannot be selected."},
      {"P1", "set", "c1", true, "!validation Close is a command: send it, it cannot be set."},
      {"P1", "send", "s1", true,
       "!validation Trip is not a command: set its value, it cannot be sent."},
      // Healthy: the panel's role texts, and a panel whose only healthy value is a command's.
      {"PR", "healthy", Value(), Value(),
       "!validation Relay is a real device. A point panel only changes IEDs that Trevalinor "
       "simulates; operate real equipment from Tools."},
      {"PO", "healthy", Value(), Value(),
       "!validation Spare is skipped in this project's run. Set it to 'Simulate' to change its "
       "points."},
      {"PS", "healthy", Value(), Value(), "!validation Bay S is not running. Run this IED first."},
      {"PE", "healthy", Value(), Value(),
       "!validation No point of this panel has a healthy value yet. Set the healthy values in the "
       "panel's editor while the IEDs are stopped."},
      // Commands on a real device are refused with the equipment's own role text (kind 1).
      {"PR", "send", "c1", true,
       "!Relay is a real device, so nothing was sent from here. Real equipment is operated only "
       "from Tools (VOD Irivozez or the gateway), after a confirmation."},
      {"PO", "select", "c1", true,
       "!Spare is skipped in this project's run. Set it to 'Simulate' to operate it."},
      {"PR", "set", "s1", true,
       "!validation Relay is a real device. A point panel only changes IEDs that Trevalinor "
       "simulates; operate real equipment from Tools."},
      {"P1", "select", "c2", true,
       "!validation Trip cmd is operated directly (direct-normal), so it needs no Select: send "
       "it."},
      {"P1", "select", "c4", true,
       "!validation Gone uses a command this IED does not have: A/GGIO1.None"},
      {"P1", "select", "c5", true,
       "!validation Odd uses a command this IED does not have: A/GGIO1.Odd"},
      {"P1", "select", "c1", 3,
       "!validation Close is sent as true or false: on or off for a single command, close or "
       "open for a double command."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Request(c.node, c.action, c.row, c.value), c.want)
        << c.node << " " << pyjson::Compact(c.action) << " " << pyjson::Compact(c.row);
  }
  // Checked once after the loop, so a single case that got through to a hook would show here. Not
  // even an "own" entry is allowed.
  EXPECT_THAT(writes_, IsEmpty());
  EXPECT_THAT(commands_, IsEmpty());
  // Only the send and the set on the real device got as far as their request events.
  ASSERT_EQ(events_.size(), 4u);
  // The send on PR gives events 0 and 1 and the set on PR gives 2 and 3, each a request followed
  // by its failure. The other refusals, the selects included, come before any event.
  EXPECT_THAT(events_[0], ::testing::StartsWith("point_panel_requested "));
  EXPECT_THAT(events_[3], ::testing::StartsWith("point_panel_failed "));

  // P1 has healthy values and its IED runs, so the refusal can only come from the live hook.
  live_ = false;
  EXPECT_EQ(Request("P1", "healthy"),
            "!validation Run the IEDs to change points. Press Run, then try again.");
}

TEST_F(PanelRequestsTest, SetWritesThePointAndReports) {
  // The double 2.0 is answered as the integer 2, the form in which it was written to the Dbpos
  // signal.
  EXPECT_EQ(Request("P1", "set", "d1", 2.0),
            R"({"ref":"A/XCBR1.Pos.stVal","value":2,"node_id":"P1","action":"set","row":"d1",)"
            R"("type":"double","ied_id":"A","correlation_id":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee"})");
  EXPECT_THAT(writes_, ElementsAre("A equipment_button: A/XCBR1.Pos.stVal=2"));
  const std::string requested =
      R"({"node_id":"P1","point_id":"d1","ied_id":"A","ref":"A/XCBR1.Pos.stVal",)"
      R"("point_type":"double","value":)";
  const std::string tail = R"(,"correlation_id":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","origin":"tavrin_api")";
  // The two events differ in the value on purpose: the request reports what was sent in, 2.0, and
  // the applied event what was written, 2.
  EXPECT_THAT(events_, ElementsAre("point_panel_requested " + requested + "2.0" + tail + "}",
                                   "point_panel_applied " + requested + "2" + tail +
                                       R"(,"message":"Pos"})"));

  // Refused values, read-only and missing signals, a failed and an unconfirmed write: each
  // fails with its own text, and the failure is reported with the point's label.
  events_.clear();
  struct Case {
    const char* row;
    Value value;
    std::string want;
  };
  // These fail while the value or the signal is checked, before the apply hook. 7.2 is too far
  // from a whole number for the INT32 signal of v1, and the text "5" is not read as a number.
  const std::vector<Case> cases = {
      {"v1", 7.2, "!validation Tap holds whole numbers, but 7.2 is not whole. Check the scale of "
                  "the point."},
      {"v1", "5", "!validation Tap is a value point: enter a number."},
      {"ro", 1, "!validation Setting cannot be changed from here: its signal is read-only in the "
                "simulated IED."},
  };
  for (const Case& c : cases) EXPECT_EQ(Request("P1", "set", c.row, c.value), c.want) << c.row;
  // Three cases with a request and a failure event each, counted from the clear above.
  EXPECT_EQ(events_.size(), 6u);
  // The name appears twice because the event puts the point's label before an error text that
  // already begins with it.
  EXPECT_THAT(events_.back(),
              ::testing::HasSubstr(R"("message":"Setting: Setting cannot be changed from here)"));
  // Appends to the node in place, so the later requests of this test see the extra point too. The
  // signal hook knows nothing under A/GGIO9.
  nodes_["P1"]->Find("data")->AsObject()->Find("points")->AsList()->push_back(Value(J(
      R"({"id":"x1","label":"Extra","type":"status","source":{"ied_id":"A","ref":"A/GGIO9.Ind.stVal"}})")));
  EXPECT_EQ(Request("P1", "set", "x1", true),
            "!validation Extra uses a signal this IED does not have: A/GGIO9.Ind.stVal");
  // The set finds no value for its ref in the answer and fails with just the quoted ref and no
  // code. The healthy action words the same situation differently, as its own test shows.
  unconfirmed_ = "A/GGIO1.Ind1.stVal";
  EXPECT_EQ(Request("P1", "set", "s1", true), "!'A/GGIO1.Ind1.stVal'");
  // unconfirmed_ is still set, but the hook throws before it looks at it, so the write error is
  // what arrives.
  apply_error_ = "IED is not running";
  EXPECT_EQ(Request("P1", "set", "s1", true), "!IED is not running");
  EXPECT_THAT(events_.back(), ::testing::HasSubstr(R"("message":"Trip: IED is not running")"));
}

// 70 points are more than one chunk of 64 holds, so this covers the join between two writes: 64
// items, then the remaining 6.
TEST_F(PanelRequestsTest, HealthyWritesInChunksWithOneRowPerPoint) {
  auto points = pyjson::NewList();
  for (int i = 0; i < 70; ++i) {
    const std::string id = "p" + std::to_string(i);
    // Every second healthy value is false, which must count as a value like true; only null means
    // that a point has none.
    points->push_back(pyval::Obj({"id", id, "label", id, "type", "status", "source",
                                  pyval::Obj({"ied_id", "A", "ref", "A/GGIO2." + id}), "healthy",
                                  i % 2 == 0}));
  }
  // The node has no id of its own; the node_id in the events comes from the name passed to
  // Request.
  nodes_["P70"] = pyval::Obj({"data", pyval::Obj({"ied_id", "A", "points", points})});
  auto answer = pyjson::Decode(Request("P70", "healthy")).AsObject();
  EXPECT_THAT(chunks_, ElementsAre(64u, 6u));
  const pyjson::List& results = *answer->Find("results")->AsList();
  ASSERT_EQ(results.size(), 70u);
  // The index must match the id over the whole list. Row p64 is the first of the second chunk, so
  // a position counted from the start of a chunk would show up there.
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(pyjson::Compact(results[i]), R"({"row":"p)" + std::to_string(i) +
                                               R"(","ok":true,"value":)" +
                                               (i % 2 == 0 ? "true" : "false") + "}");
  }
  EXPECT_EQ(pyjson::Compact(*answer->Find("applied")), "70");
  EXPECT_EQ(pyjson::Compact(*answer->Find("failed")), "0");
  // Two writes still give one request event and one applied event, with totals over both chunks.
  EXPECT_THAT(events_,
              ElementsAre(R"(point_panel_requested {"node_id":"P70","ied_id":"A","point_type":"healthy","requested":70,"correlation_id":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","origin":"tavrin_api"})",
                          R"(point_panel_applied {"node_id":"P70","ied_id":"A","point_type":"healthy","requested":70,"applied":70,"failed":0,"correlation_id":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","origin":"tavrin_api","message":"All healthy"})"));
}

// One request mixes the three outcomes: s1 and d1 are applied, v1 is written but not confirmed,
// and ro never reaches the write. The counts must add up, 2 applied and 2 failed of 4 requested.
TEST_F(PanelRequestsTest, HealthyFailsOnlyTheRowsThatFailed) {
  // The command point's healthy value is skipped; the read-only point is refused before the
  // write, the unconfirmed one fails without an error of its own.
  unconfirmed_ = "A/ATCC1.TapPos.stVal";
  EXPECT_EQ(
      Request("P1", "healthy"),
      R"({"node_id":"P1","ied_id":"A","point_type":"healthy","requested":4,"applied":2,"failed":2,)"
      R"("correlation_id":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","origin":"tavrin_api","action":"healthy","results":[)"
      R"({"row":"s1","ok":true,"value":false},{"row":"d1","ok":true,"value":2},)"
      R"({"row":"v1","ok":false,"error":"The IED did not confirm the new value."},)"
      R"({"row":"ro","ok":false,"error":"Setting cannot be changed from here: its signal is read-only in the simulated IED."}]})");
  // v1 is part of the write although its row failed, and ro is absent. The healthy value 7.0 goes
  // out as 7 because the signal is an INT32.
  EXPECT_THAT(writes_, ElementsAre("A equipment_button: A/GGIO1.Ind1.stVal=false "
                                   "A/XCBR1.Pos.stVal=2 A/ATCC1.TapPos.stVal=7"));
  // A failed write fails every row of its chunk with its error.
  apply_error_ = "IED is not running";
  // The request still answers normally, with the error in the rows, instead of failing as a whole.
  // The rows s1, d1 and v1 share the write error while ro keeps its own refusal, so nothing is
  // applied.
  auto answer = pyjson::Decode(Request("P1", "healthy")).AsObject();
  EXPECT_EQ(pyjson::Compact(answer->Find("results")->AsList()->at(0)),
            R"({"row":"s1","ok":false,"error":"IED is not running"})");
  EXPECT_EQ(pyjson::Compact(*answer->Find("applied")), "0");
}

// Follows one selection through a refused value, its use and its expiry. The steps depend on each
// other, since the store keeps its state between requests.
TEST_F(PanelRequestsTest, SelectHoldsTheWindowThatSendUses) {
  // The texts are compared as a whole, so the order of the keys matters as much as their values.
  const std::string base =
      R"("node_id":"P1","point_id":"c1","ied_id":"A","ref":"A/CSWI1.Pos","point_type":"command",)"
      R"("correlation_id":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","origin":"tavrin_api")";
  EXPECT_EQ(Request("P1", "select", "c1", true),
            "{" + base +
                R"(,"action":"select","row":"c1","value":true,"model":"sbo-enhanced","selected":true,"expires_ms":4500})");
  EXPECT_THAT(events_,
              ElementsAre("point_panel_selected {" + base + R"(,"value":true,"expires_ms":4500})"));

  // Another value is refused while the selection is held; the same value operates it.
  EXPECT_EQ(Request("P1", "send", "c1", false),
            "!validation Close is selected for true (on / close). Operate sends true (on / "
            "close); Cancel first to send another value.");
  EXPECT_THAT(events_.back(), ::testing::HasSubstr(R"("message":"Close: Close is selected for)"));
  EXPECT_THAT(Request("P1", "send", "c1", true), ::testing::StartsWith(
                                                     R"({"ref":"A/CSWI1.Pos","value":true,"command":{"ok":true},)"));
  // The first "own" entry is the refused send and the second the accepted one, so the held value
  // is compared inside the command callback. The selected send goes out as a typed operate.
  EXPECT_THAT(commands_, ElementsAre("select A/CSWI1.Pos true", "own A A/CSWI1.Pos",
                                     "own A A/CSWI1.Pos", "typed A/CSWI1.Pos true"));
  // Without a selection a Boolean of an SPC goes through the command client.
  commands_.clear();
  // The same request as the accepted send takes the other path now, which shows that a successful
  // send uses the selection up.
  Request("P1", "send", "c1", true);
  EXPECT_THAT(commands_, ElementsAre("own A A/CSWI1.Pos", "operate A A/CSWI1.Pos true running"));

  // A send after the window ran out sends nothing.
  Request("P1", "select", "c1", true);
  // Ten seconds are well past the 4500 ms window.
  clock_.Advance(std::chrono::seconds(10));
  commands_.clear();
  // The 5 s is the panel's window of 4500 ms rounded to whole seconds.
  EXPECT_EQ(Request("P1", "send", "c1", true),
            "!validation The selection of Close ran out after 5 s, so nothing was sent. Select it "
            "again.");
  // The command was entered but neither operate hook ran. An expired selection must not fall back
  // to a plain send.
  EXPECT_THAT(commands_, ElementsAre("own A A/CSWI1.Pos"));
}

TEST_F(PanelRequestsTest, CancelAndFailedSelect) {
  const std::string base =
      R"("node_id":"P1","point_id":"c1","ied_id":"A","ref":"A/CSWI1.Pos","point_type":"command",)"
      R"("correlation_id":"eeeeeeeeeeeeeeeeeeeeeeeeeeeeeeee","origin":"tavrin_api")";
  // Cancelling with nothing held is no error: it answers false and reports no event.
  EXPECT_EQ(Request("P1", "cancel", "c1"),
            "{" + base + R"(,"action":"cancel","row":"c1","cancelled":false})");
  EXPECT_THAT(events_, IsEmpty());

  Request("P1", "select", "c1", true);
  // Only the events are cleared; commands_ still starts with the select, so the check below looks
  // at its last entry.
  events_.clear();
  EXPECT_EQ(Request("P1", "cancel", "c1"),
            "{" + base + R"(,"action":"cancel","row":"c1","cancelled":true})");
  EXPECT_THAT(events_, ElementsAre("point_panel_select_cancelled {" + base + "}"));
  EXPECT_EQ(commands_.back(), "cancel A A/CSWI1.Pos");
  EXPECT_EQ(store_.Peek("P1", "c1").second, SelectionStore::State::kNone);

  // A selection that ran out is not cancelled at the device.
  Request("P1", "select", "c1", true);
  // Five seconds exceed the panel's 4500 ms, so the record has expired.
  clock_.Advance(std::chrono::seconds(5));
  commands_.clear();
  EXPECT_THAT(Request("P1", "cancel", "c1"), ::testing::HasSubstr(R"("cancelled":false)"));
  EXPECT_THAT(commands_, IsEmpty());

  events_.clear();
  select_error_ = "Select refused by the device";
  EXPECT_EQ(Request("P1", "select", "c1", true), "!Select refused by the device");
  // The failure event carries the value that was to be selected, but neither the action nor the
  // row.
  EXPECT_THAT(events_, ElementsAre("point_panel_failed {" + base +
                                   R"(,"value":true,"message":"Close: Select refused by the device"})"));
  // Neither the failed select nor the expired selection before it may leave a record that a later
  // send could pick up.
  EXPECT_EQ(store_.Peek("P1", "c1").second, SelectionStore::State::kNone);
}

// The class of the control decides both the value it takes and the hook that sends it; a Boolean
// for an SPC is covered by the select test.
TEST_F(PanelRequestsTest, SendByControlClass) {
  // An INC goes through the typed operate, with the value its class takes.
  EXPECT_THAT(Request("P1", "send", "c3", 3.0), ::testing::StartsWith(R"({"ref":"A/GGIO1.ISCSO1","value":3,)"));
  EXPECT_THAT(commands_, ElementsAre("own A A/GGIO1.ISCSO1", "typed A/GGIO1.ISCSO1 3"));
  commands_.clear();
  struct Case {
    const char* row;
    Value value;
    std::string want;
  };
  // Two rows for c4 show the order of checks: the text "on" is refused for its form before the
  // missing control is noticed, and true gets as far as that control.
  const std::vector<Case> cases = {
      {"c3", 1.5, "!validation Step takes a whole number."},
      {"c4", "on",
       "!validation Gone is sent as true or false: on or off for a single command, close or open "
       "for a double command."},
      {"c4", true, "!validation Gone uses a command this IED does not have: A/GGIO1.None"},
      {"c5", true, "!validation Odd uses a command this IED does not have: A/GGIO1.Odd"},
  };
  for (const Case& c : cases) EXPECT_EQ(Request("P1", "send", c.row, c.value), c.want) << c.row;
  // Not even "own" is recorded, so these refusals come before the command hook, unlike the
  // refusals over a selection.
  EXPECT_THAT(commands_, IsEmpty());
  // Each failed send was requested and failed with the point's label.
  ASSERT_EQ(events_.size(), 2u + 2 * cases.size());
  EXPECT_THAT(events_.back(),
              ::testing::HasSubstr(R"("message":"Odd: Odd uses a command this IED does not have)"));
}

}  // namespace
}  // namespace runtime
