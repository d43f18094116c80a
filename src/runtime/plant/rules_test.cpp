/*
 * Checks the rules that turn equipment data and actions into commands, feedback targets, test
 * buttons and point writes, and the rules that read a state back from its points. Most tests are
 * tables: each row gives JSON text and inputs, a helper or loop flattens the result or the error
 * message into one string, and that string is compared with the wanted one. Points come from an
 * in-memory map and point types from a small lambda, so no plant has to run. The order of targets,
 * actions and writes is part of the expected text, so reordering results fails a test.
 */
#include <gtest/gtest.h>

#include <map>

#include "apperr/error.h"
#include "runtime/plant/plant.h"

namespace runtime::plant {
namespace {

using pyjson::Value;

// The text must decode to a JSON object. The returned pointer holds the decoded data, and in the
// calls below it lives until the end of the full expression that uses it.
pyjson::ObjectPtr J(std::string_view json) { return pyjson::Decode(json).AsObject(); }

// "action value" or "error <text>".
std::string CommandOutcome(const pyjson::Object& data, std::string_view action,
                           const std::optional<Value>& value) {
  // Errors are turned into text so that rows which fail and rows which succeed can share one table
  // and one comparison.
  try {
    auto c = SemanticCommand(data, action, value);
    return c.action + (c.value ? " true" : " false");
  } catch (const apperr::Error& e) {
    // A wrong error kind is recorded as a failure without leaving the helper, so the message is
    // still returned and compared as well.
    EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
    return "error " + e.message();
  }
}

// Covers both ways into SemanticCommand: a named action that must yield a Boolean, and a raw
// Boolean that must yield an action name. The trip relay rows run in both directions, because the
// default polarity makes operate send false and a raw true mean reset.
TEST(PlantSemanticCommandTest, Table) {
  const struct {
    std::string data;
    std::string action;
    // Null and nullopt are separate cases: both must count as no value, while false must count as
    // one. That is why close with false is a conflict and close with null is accepted.
    std::optional<Value> value;
    std::string want;
  } cases[] = {
      {R"({"kind":"CB"})", "close", false,
       "error Send an equipment action or a raw value, not both"},
      {R"({"kind":"RELAY"})", "close", 1,
       "error Send an equipment action or a raw value, not both"},
      {R"({"kind":"CB"})", "close", Value(), "close true"},
      {R"({"kind":"DS"})", "open", std::nullopt, "open false"},
      {R"({"kind":"ES"})", "operate", std::nullopt,
       "error Action is incompatible with this equipment"},
      {R"({"kind":"TRIP_RELAY"})", "operate", std::nullopt, "operate false"},
      {R"({"kind":"TRIP_RELAY"})", "reset", std::nullopt, "reset true"},
      {R"({"kind":"TRIP_RELAY","trip_command_polarity":"operate_true"})", "operate", std::nullopt,
       "operate true"},
      {R"({"kind":"TRIP_RELAY","trip_command_polarity":7})", "operate", std::nullopt,
       "operate false"},
      {R"({"kind":"DOUBLE_BUTTON"})", "on", std::nullopt, "on true"},
      {R"({"kind":"DOUBLE_BUTTON"})", "close", std::nullopt,
       "error Action is incompatible with this equipment"},
      {R"({"kind":"PUSH_BUTTON","push_mode":"spc_momentary"})", "press", std::nullopt,
       "press true"},
      {R"({"kind":"PUSH_BUTTON","push_mode":"spc_momentary","push_value":0})", "press",
       std::nullopt, "press false"},
      {R"({"kind":"PUSH_BUTTON","push_mode":"self_resetting"})", "press", std::nullopt,
       "press true"},
      {R"({"kind":"PUSH_BUTTON","push_mode":"self_resetting","push_rest_value":true})", "press",
       std::nullopt, "press false"},
      {R"({"kind":"PUSH_BUTTON","push_mode":"latching_status"})", "press", std::nullopt,
       "error Action is incompatible with this equipment"},
      {R"({"kind":"PUSH_BUTTON","push_mode":"latching_status"})", "", true, "press true"},
      {R"({"kind":"CB"})", "", true, "close true"},
      {R"({"kind":"CB"})", "", false, "open false"},
      {R"({"kind":"TRIP_RELAY"})", "", true, "reset true"},
      {R"({"kind":"TRIP_RELAY"})", "", false, "operate false"},
      {R"({"kind":"TRIP_RELAY","trip_command_polarity":"operate_true"})", "", true, "operate true"},
      {R"({"kind":"DOUBLE_BUTTON"})", "", false, "off false"},
      {R"({"kind":"VT"})", "", true, "error This equipment type is not controllable"},
      {R"({"kind":"CB"})", "", 1, "error Control value must be boolean"},
      {R"({"kind":"CB"})", "", 0, "error Control value must be boolean"},
      {R"({"kind":"CB"})", "", "true", "error Control value must be boolean"},
      {R"({"kind":"CB"})", "", Value(), "error Control value must be boolean"},
      {R"({"kind":"CB"})", "", std::nullopt, "error Control value must be boolean"},
  };
  // The data and action are added to a failure message, since a wanted text such as "open false"
  // does not tell which row failed.
  for (const auto& c : cases) {
    EXPECT_EQ(CommandOutcome(*J(c.data), c.action, c.value), c.want) << c.data << " " << c.action;
  }
}

// The targets as "ied/ref=value;..." or "error <text>".
std::string TargetsOutcome(const std::string& data, const std::string& mapping,
                           std::string_view action) {
  // Targets are joined in the order they are returned, so the contacts rows also fix that the open
  // point comes before the closed one.
  try {
    std::string out;
    for (const auto& t : FeedbackTargets(*J(data), pyjson::Decode(mapping), action)) {
      // The compact JSON form keeps types apart: a Boolean point shows as true and a double point
      // as 2, so a target with the wrong encoding fails.
      out += t.binding.ied_id + "/" + t.binding.ref + "=" + pyjson::Compact(t.value) + ";";
    }
    return out;
  } catch (const apperr::Error& e) {
    return "error " + e.message();
  }
}

// The first rows show that an empty mapping gives no targets even for a VT, which would otherwise
// be rejected as not controllable. The trip relay rows with a single mapping show that the mode is
// checked before the action, because close gives the error about the state point.
TEST(PlantFeedbackTargetsTest, Table) {
  // The three mappings cover the supported modes. The point names S, O and C differ, so the
  // expected text shows which binding each value went to.
  const std::string direct = R"({"mode":"direct","source":{"ied_id":"I","ref":"S"}})";
  const std::string single = R"({"mode":"single_to_dbpos","source":{"ied_id":"I","ref":"S"}})";
  const std::string contacts = R"({"mode":"contacts_to_dbpos","open":{"ied_id":"I","ref":"O"},)"
                               R"("closed":{"ied_id":"I","ref":"C"}})";
  const struct {
    std::string data, mapping, action, want;
  } cases[] = {
      {R"({"kind":"CB"})", "null", "close", ""},
      {R"({"kind":"CB"})", "{}", "close", ""},
      {R"({"kind":"VT"})", "{}", "close", ""},
      {R"({"kind":"CB"})", direct, "close", "I/S=2;"},
      {R"({"kind":"DS"})", direct, "open", "I/S=1;"},
      {R"({"kind":"ES"})", single, "close", "I/S=true;"},
      {R"({"kind":"CB"})", contacts, "close", "I/O=false;I/C=true;"},
      {R"({"kind":"CB"})", contacts, "open", "I/O=true;I/C=false;"},
      {R"({"kind":"CB"})", direct, "on", "error Switch feedback requires an Open or Close action"},
      {R"({"kind":"DOUBLE_BUTTON"})", direct, "on", "I/S=2;"},
      {R"({"kind":"DOUBLE_BUTTON"})", single, "off", "I/S=false;"},
      {R"({"kind":"DOUBLE_BUTTON"})", direct, "close", "I/S=2;"},
      {R"({"kind":"CB"})", R"({"mode":"other","source":{}})", "close",
       "error Unsupported equipment state mapping"},
      {R"({"kind":"TRIP_RELAY"})", direct, "operate", "I/S=true;"},
      {R"({"kind":"TRIP_RELAY"})", direct, "reset", "I/S=false;"},
      {R"({"kind":"TRIP_RELAY","trip_state_polarity":"operated_false"})", direct, "operate",
       "I/S=false;"},
      {R"({"kind":"TRIP_RELAY"})", direct, "close",
       "error Trip relay feedback requires an Operate or Reset action"},
      {R"({"kind":"TRIP_RELAY"})", single, "operate",
       "error Trip relay feedback requires one Boolean state point"},
      {R"({"kind":"TRIP_RELAY"})", single, "close",
       "error Trip relay feedback requires one Boolean state point"},
      {R"({"kind":"PUSH_BUTTON"})", direct, "press",
       "error This equipment type is not controllable"},
  };
  // The mapping is printed too, because the same kind and action appear in several rows that
  // differ in nothing else.
  for (const auto& c : cases) {
    EXPECT_EQ(TargetsOutcome(c.data, c.mapping, c.action), c.want)
        << c.data << " " << c.mapping << " " << c.action;
  }
}

TEST(PlantBindingsTest, KeysAndEvaluation) {
  // Null and an empty object both mean that nothing is bound, and neither may raise an error.
  EXPECT_TRUE(BindingKeys(Value()).empty());
  EXPECT_TRUE(BindingKeys(Value(pyjson::NewObject())).empty());
  auto keys = BindingKeys(pyjson::Decode(
      R"({"mode":"contacts_to_dbpos","open":{"ied_id":"I","ref":"O"},"closed":{"ied_id":"J","ref":"C"}})"));
  // An assertion that stops the test is needed here, because the next two lines index into the
  // vector.
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0], (Binding{"I", "O"}));
  EXPECT_EQ(keys[1], (Binding{"J", "C"}));
  // A member of the wrong type is replaced by an empty string, while the other member is kept.
  EXPECT_EQ(BindingOf(pyjson::Decode(R"({"ied_id":5,"ref":"R"})")), (Binding{"", "R"}));
  EXPECT_EQ(BindingOf(Value()), (Binding{"", ""}));

  std::map<std::string, Value> points;
  // The map is captured by reference, so each change to points below is seen by the next
  // EvaluateState call. A point that was not set reads as null.
  auto read = [&](const std::string& ied, const std::string& ref) {
    auto it = points.find(ied + "/" + ref);
    return it == points.end() ? Value() : it->second;
  };
  const auto contacts = pyjson::Decode(
      R"({"mode":"contacts_to_dbpos","open":{"ied_id":"I","ref":"O"},"closed":{"ied_id":"I","ref":"C"}})");
  const auto single =
      pyjson::Decode(R"({"mode":"single_to_dbpos","source":{"ied_id":"I","ref":"S"}})");
  const auto direct = pyjson::Decode(R"({"mode":"direct","source":{"ied_id":"I","ref":"S"}})");
  // The four Boolean pairs give the full contact table. The last two rows show that one null
  // contact, or integers in place of Booleans, make the whole state null instead of a guess from
  // the other contact.
  const struct {
    Value open, closed, want;
  } pairs[] = {{true, false, 1}, {false, true, 2},         {false, false, 0},
               {true, true, 3},  {Value(), true, Value()}, {1, 0, Value()}};
  for (const auto& p : pairs) {
    points["I/O"] = p.open;
    points["I/C"] = p.closed;
    // Comparing JSON text keeps null and 0 apart, which matters because 0 is the valid value for
    // moving.
    EXPECT_EQ(pyjson::Compact(EvaluateState(contacts, read)), pyjson::Compact(p.want));
  }
  // The same integer is used for two modes: single_to_dbpos rejects it because it is not a
  // Boolean, while direct returns it untouched.
  points["I/S"] = 1;
  EXPECT_TRUE(EvaluateState(single, read).IsNull());
  EXPECT_EQ(pyjson::Compact(EvaluateState(direct, read)), "1");
  points["I/S"] = true;
  EXPECT_EQ(pyjson::Compact(EvaluateState(single, read)), "2");
  points["I/S"] = false;
  EXPECT_EQ(pyjson::Compact(EvaluateState(single, read)), "1");
  // Direct mode makes no check of the type, so even text comes back as it was read.
  points["I/S"] = "text";
  EXPECT_EQ(pyjson::Compact(EvaluateState(direct, read)), "\"text\"");
}

// The first two rows show that a RELAY depends on its rows alone: one row is enough for on and
// off, and with an empty list a state_mapping does not help. The other kinds need a mapping that
// is not empty, and single_to_dbpos removes moving and bad.
TEST(PlantButtonActionsTest, ByKindAndMapping) {
  const struct {
    std::string data, want;
  } cases[] = {
      {R"({"kind":"RELAY","relay_statuses":[{"id":"r"}]})", "on,off,"},
      {R"({"kind":"RELAY","relay_statuses":[],"state_mapping":{"mode":"direct"}})", ""},
      {R"({"kind":"CB"})", ""},
      {R"({"kind":"CB","state_mapping":{}})", ""},
      {R"({"kind":"CB","state_mapping":{"mode":"single_to_dbpos"}})", "open,closed,"},
      {R"({"kind":"DS","state_mapping":{"mode":"direct"}})", "open,closed,moving,bad,"},
      {R"({"kind":"DOUBLE_BUTTON","state_mapping":{"mode":"single_to_dbpos"}})", "off,on,"},
      {R"({"kind":"DOUBLE_BUTTON","state_mapping":{"mode":"contacts_to_dbpos"}})",
       "off,on,moving,bad,"},
      {R"({"kind":"TRIP_RELAY","state_mapping":{"mode":"direct"}})", "trip,reset,"},
      {R"({"kind":"VT","state_mapping":{"mode":"direct"}})", "set,bad_quality,"},
      {R"({"kind":"INFEED","state_mapping":{"mode":"direct"}})", "live,dead,"},
      {R"({"kind":"JUNCTION","state_mapping":{"mode":"direct"}})", ""},
  };
  for (const auto& c : cases) {
    std::string got;
    // A comma follows each name, so an empty result is an empty string and the order of the
    // buttons is checked too.
    for (const auto& a : ButtonActions(*J(c.data))) got += a + ",";
    EXPECT_EQ(got, c.want) << c.data;
  }
}

// Each write is shown as value, then quality. Null in the second place means that the write
// carries no quality, as in all rows except those for CT and VT.
TEST(PlantButtonWritesTest, Table) {
  const std::string contacts =
      R"("state_mapping":{"mode":"contacts_to_dbpos","open":{"ied_id":"I","ref":"O"},)"
      R"("closed":{"ied_id":"I","ref":"C"}})";
  const std::string direct =
      R"("state_mapping":{"mode":"direct","source":{"ied_id":"I","ref":"S"}})";
  const std::string single =
      R"("state_mapping":{"mode":"single_to_dbpos","source":{"ied_id":"I","ref":"S"}})";
  // The binding differs from the direct one just in its ref D, which the type_of lambda below
  // reports as a Dbpos. It makes the same kind of equipment write 2 or 1 where it would otherwise
  // write true or false.
  const std::string dbpos_source =
      R"("state_mapping":{"mode":"direct","source":{"ied_id":"I","ref":"D"}})";
  // Two rows share the id r1, so the expected A proves that the first match is used. The third has
  // the integer id 2, which a row given as 2.0 must find.
  const std::string relay =
      R"({"kind":"RELAY","relay_statuses":[{"id":"r1","source":{"ied_id":"I","ref":"A"}},)"
      R"({"id":"r1","source":{"ied_id":"I","ref":"B"}},{"id":2,"source":{"ied_id":"I","ref":"N"}}]})";
  const struct {
    std::string data;
    // Action, value and row are plain JSON values, so a row can also pass an action of the wrong
    // type. The integer 1 must then be refused like an unknown name.
    Value action, value, row;
    std::string want;
  } cases[] = {
      {"{\"kind\":\"CB\"," + contacts + "}", "bad", Value(), Value(),
       "I/O=true,null;I/C=true,null;"},
      {"{\"kind\":\"CB\"," + contacts + "}", "moving", Value(), Value(),
       "I/O=false,null;I/C=false,null;"},
      {"{\"kind\":\"CB\"," + contacts + "}", "closed", Value(), Value(),
       "I/O=false,null;I/C=true,null;"},
      {"{\"kind\":\"DS\"," + direct + "}", "bad", Value(), Value(), "I/S=3,null;"},
      {"{\"kind\":\"DOUBLE_BUTTON\"," + direct + "}", "on", Value(), Value(), "I/S=2,null;"},
      {"{\"kind\":\"DOUBLE_BUTTON\"," + single + "}", "on", Value(), Value(), "I/S=true,null;"},
      {"{\"kind\":\"DOUBLE_BUTTON\"," + single + "}", "moving", Value(), Value(),
       "error This test action does not fit this equipment"},
      {"{\"kind\":\"CT\"," + direct + "}", "set", "12", Value(), "error Enter a number"},
      {"{\"kind\":\"CT\"," + direct + "}", "set", true, Value(), "error Enter a number"},
      {"{\"kind\":\"CT\"," + direct + "}", "set", 12, Value(), "I/S=12,0;"},
      {"{\"kind\":\"VT\"," + direct + "}", "set", 0.5, Value(), "I/S=0.5,0;"},
      {"{\"kind\":\"CT\"," + direct + "}", "bad_quality", 12, Value(), "I/S=null,2;"},
      {"{\"kind\":\"INFEED\"," + dbpos_source + "}", "live", Value(), Value(), "I/D=2,null;"},
      {"{\"kind\":\"INFEED\"," + dbpos_source + "}", "dead", Value(), Value(), "I/D=1,null;"},
      {"{\"kind\":\"SOURCE\"," + direct + "}", "live", Value(), Value(), "I/S=true,null;"},
      {"{\"kind\":\"TRIP_RELAY\"," + direct + "}", "trip", Value(), Value(), "I/S=true,null;"},
      {"{\"kind\":\"TRIP_RELAY\",\"trip_state_polarity\":\"operated_false\"," + direct + "}",
       "trip", Value(), Value(), "I/S=false,null;"},
      {"{\"kind\":\"TRIP_RELAY\",\"trip_state_polarity\":\"operated_false\"," + direct + "}",
       "reset", Value(), Value(), "I/S=true,null;"},
      {relay, "on", Value(), "r1", "I/A=true,null;"},
      {relay, "off", Value(), 2.0, "I/N=false,null;"},
      {relay, "on", Value(), "r9", "error Choose a relay panel row"},
      {R"({"kind":"CB"})", "open", Value(), Value(),
       "error This test action does not fit this equipment"},
      {"{\"kind\":\"CB\"," + direct + "}", 1, Value(), Value(),
       "error This test action does not fit this equipment"},
  };
  auto type_of = [](const std::string&, const std::string& ref) {
    return ref == "D" ? std::string("Dbpos") : std::string("BOOLEAN");
  };
  for (const auto& c : cases) {
    std::string got;
    // The try block is inside the loop so that an expected error ends just its own row and the
    // remaining rows still run.
    try {
      for (const auto& w : ButtonWrites(*J(c.data), c.action, c.value, c.row, type_of)) {
        got += w.binding.ied_id + "/" + w.binding.ref + "=" + pyjson::Compact(w.value) + "," +
               pyjson::Compact(w.quality) + ";";
      }
    } catch (const apperr::Error& e) {
      // This replaces the text instead of adding to it. ButtonWrites returns its list as a whole,
      // so an error means that there are no writes to show.
      got = "error " + e.message();
    }
    EXPECT_EQ(got, c.want) << c.data << " " << pyjson::Compact(c.action);
  }
}

}  // namespace
}  // namespace runtime::plant
