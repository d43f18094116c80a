#include "project/contract/contract.h"

#include <gtest/gtest.h>

#include <string>

namespace project::contract {
namespace {

using pyjson::Compact;
using pyjson::Decode;
using pyjson::Value;

// Each detail as "type loc msg" on one line, in order.
std::string Summary(const ContractError& e) {
  std::string out;
  for (const Value& d : *e.Details()) {
    const auto& o = *d.AsObject();
    out += o.Find("type")->AsString() + " " + Compact(*o.Find("loc")) + " " +
           o.Find("msg")->AsString() + "\n";
  }
  return out;
}

std::string Failure(const std::string& json) {
  try {
    ValidateDiagram(Decode(json));
  } catch (const ContractError& e) {
    EXPECT_STREQ(e.what(), "Invalid request");
    return Summary(e);
  }
  ADD_FAILURE() << "accepted: " << json;
  return {};
}

TEST(ValidateDiagram, EmptyAndDroppedKeys) {
  EXPECT_EQ(Compact(Value(ValidateDiagram(Decode("{}")))), R"({"nodes":[],"edges":[]})");
  EXPECT_EQ(Compact(Value(ValidateDiagram(Decode(R"({"viewport": 1, "edges": []})")))),
            R"({"nodes":[],"edges":[]})");
  EXPECT_EQ(Failure("[]"),
            "model_type [] Input should be a valid dictionary or instance of Diagram\n");
}

TEST(ValidateDiagram, NormalisesANode) {
  auto d = ValidateDiagram(Decode(R"({
    "edges": [{"target": "b", "id": "w1", "source": "a", "animated": true}],
    "nodes": [{"id": "a", "selected": true, "position": {"y": "12.5", "x": 100},
               "data": {"kind": "TAP_TRANSFORMER", "label": "T1", "rotation": 720,
                        "tap_changer": {}, "command_options": {"orcat": "3"}}}]})"));
  EXPECT_EQ(
      Compact(Value(d)),
      R"({"nodes":[{"id":"a","type":"equipment","position":{"x":100.0,"y":12.5},)"
      R"("data":{"label":"T1","kind":"TAP_TRANSFORMER","rotation":720,"state_mapping":null,)"
      R"("control_binding":null,"relay_statuses":[],)"
      R"("tap_changer":{"tap_source":null,"command_mode":"none","step_control":null,)"
      R"("raise_control":null,"lower_control":null,"mode_source":null,"mode_control":null,)"
      R"("auto_value":1,"manual_value":0,"voltage_source":null,"min_tap":1,"max_tap":17,)"
      R"("nominal_tap":9,"avr":{"enabled":false,"target_kv":11.0,"bandwidth_pct":1.5,)"
      R"("delay_s":30.0,"step_pct":1.25,"hv_rated_kv":132.0,"lv_rated_kv":11.0,)"
      R"("source_kv":132.0}},)"
      R"("command_options":{"test":false,"interlock_check":false,"synchro_check":false,)"
      R"("orcat":3,"orident":""},)"
      R"("trip_command_polarity":"operate_false","trip_state_polarity":"operated_true",)"
      R"("push_mode":"spc_momentary","push_value":true,"push_rest_value":false,)"
      R"("push_reset_ms":1000,"initial_position":"open","active_color":null,)"
      R"("inactive_color":null,"infeed_type":null,"infeed_state":null}}],)"
      R"("edges":[{"id":"w1","source":"a","target":"b","sourceHandle":null,"targetHandle":null}]})");
}

// One diagram with many faults: every detail, in walk order, with its location.
TEST(ValidateDiagram, MultiFaultFixtureKeepsOrderAndLocations) {
  const char* fixture = R"({
    "nodes": [
      {"id": "n0", "type": "wire", "position": {"x": 100000.5, "y": 0},
       "data": {"label": "Q0", "kind": "CB",
                "state_mapping": {"mode": "contacts_to_dbpos",
                                  "open": {"ied_id": "i", "ref": 5},
                                  "closed": {"ied_id": "i", "ref": "x", "extra": 1}},
                "off_label": "thirteen-char", "on_label": "", "push_reset_ms": 99,
                "command_options": {"orcat": 9}, "colour": "red"}},
      {"id": "n 1", "position": {"x": 0, "y": 0},
       "data": {"label": "M", "kind": "BREAKER",
                "measurements": [{"id": "m0", "label": "a", "source": {"ied_id": "i", "ref": "r"}},
                                 {"id": "m1", "label": "b", "source": {"ied_id": "i", "ref": "r"}},
                                 {"id": "m2", "label": "c", "source": {"ied_id": "i", "ref": "r"},
                                  "decimals": 7}],
                "points": [{"id": "p", "label": "p", "type": "status", "healthy": "ok"}],
                "tap_changer": null}},
      {"id": "n2", "data": {"kind": "IED", "state_mapping": {"mode": "direct", "open": 1},
                            "tap_changer": {"avr": null}}},
      {"id": "n3", "position": {"x": 1, "y": 2}, "data": {"label": "x", "kind": "ied",
        "state_mapping": {"mode": 5}, "active_color": "#12345g", "off_label": null}}
    ],
    "edges": [{"id": "w0", "source": "a", "target": "b"},
              {"id": "w1", "target": "b", "sourceHandle": 3}]})";
  EXPECT_EQ(
      Failure(fixture),
      "literal_error [\"nodes\",0,\"type\"] Input should be 'equipment'\n"
      "less_than_equal [\"nodes\",0,\"position\",\"x\"] Input should be less than or equal to "
      "100000\n"
      "string_type [\"nodes\",0,\"data\",\"state_mapping\",\"contacts_to_dbpos\",\"open\",\"ref\"] "
      "Input should be a valid string\n"
      "extra_forbidden "
      "[\"nodes\",0,\"data\",\"state_mapping\",\"contacts_to_dbpos\",\"closed\",\"extra\"] Extra "
      "inputs are not permitted\n"
      "less_than_equal [\"nodes\",0,\"data\",\"command_options\",\"orcat\"] Input should be less "
      "than or equal to 8\n"
      "string_too_long [\"nodes\",0,\"data\",\"off_label\"] String should have at most 12 "
      "characters\n"
      "string_too_short [\"nodes\",0,\"data\",\"on_label\"] String should have at least 1 "
      "character\n"
      "greater_than_equal [\"nodes\",0,\"data\",\"push_reset_ms\"] Input should be greater than or "
      "equal to 100\n"
      "extra_forbidden [\"nodes\",0,\"data\",\"colour\"] Extra inputs are not permitted\n"
      "string_pattern_mismatch [\"nodes\",1,\"id\"] String should match pattern "
      "'^[A-Za-z0-9_-]{1,64}$'\n"
      "literal_error [\"nodes\",1,\"data\",\"kind\"] Input should be 'CB', 'DS', 'ES', 'CT', 'VT', "
      "'SOURCE', 'RELAY', 'TRIP_RELAY', 'PUSH_BUTTON', 'JUNCTION', 'INFEED' or 'MEASUREMENT_LIST'\n"
      "less_than_equal [\"nodes\",1,\"data\",\"measurements\",2,\"decimals\"] Input should be less "
      "than or equal to 6\n"
      "healthy_type [\"nodes\",1,\"data\",\"points\",0,\"healthy\"] Input should be true, false or "
      "a number\n"
      "model_type [\"nodes\",1,\"data\",\"tap_changer\"] Input should be a valid dictionary or "
      "instance of TapChanger\n"
      "missing [\"nodes\",2,\"position\"] Field required\n"
      "missing [\"nodes\",2,\"data\",\"label\"] Field required\n"
      "missing [\"nodes\",2,\"data\",\"state_mapping\",\"direct\",\"source\"] Field required\n"
      "extra_forbidden [\"nodes\",2,\"data\",\"state_mapping\",\"direct\",\"open\"] Extra inputs "
      "are not permitted\n"
      "model_type [\"nodes\",2,\"data\",\"tap_changer\",\"avr\"] Input should be a valid "
      "dictionary or instance of AvrSettings\n"
      "literal_error [\"nodes\",3,\"data\",\"kind\"] Input should be 'CB', 'DS', 'ES', 'CT', 'VT', "
      "'SOURCE', 'RELAY', 'TRIP_RELAY', 'PUSH_BUTTON', 'JUNCTION', 'INFEED' or 'MEASUREMENT_LIST'\n"
      "union_tag_invalid [\"nodes\",3,\"data\",\"state_mapping\"] Input tag '5' found using 'mode' "
      "does not match any of the expected tags: 'direct', 'single_to_dbpos', 'contacts_to_dbpos'\n"
      "string_type [\"nodes\",3,\"data\",\"off_label\"] Input should be a valid string\n"
      "string_pattern_mismatch [\"nodes\",3,\"data\",\"active_color\"] String should match pattern "
      "'^#[0-9a-fA-F]{6}$'\n"
      "missing [\"edges\",1,\"source\"] Field required\n"
      "string_type [\"edges\",1,\"sourceHandle\"] Input should be a valid string\n");
}

TEST(ValidateDiagram, ListLimits) {
  std::string nodes = "{\"nodes\": [";
  for (int i = 0; i < 2001; ++i) nodes += i ? ",1" : "1";
  EXPECT_EQ(
      Failure(nodes + "]}"),
      "too_long [\"nodes\"] List should have at most 2000 items after validation, not 2001\n");
  std::string edges = "{\"edges\": [";
  for (int i = 0; i < 5001; ++i) edges += i ? ",1" : "1";
  EXPECT_EQ(
      Failure(edges + "]}"),
      "too_long [\"edges\"] List should have at most 5000 items after validation, not 5001\n");
}

TEST(ValidateNodeAt, LocatesAsInsideTheDiagram) {
  try {
    ValidateNodeAt(Decode(R"({"id": "a", "data": {"label": "x", "kind": "CB"}})"), 4);
    FAIL();
  } catch (const ContractError& e) {
    EXPECT_EQ(Summary(e), "missing [\"nodes\",4,\"position\"] Field required\n");
  }
  auto node = ValidateNodeAt(
      Decode(R"({"id": "a", "position": {"x": 1, "y": 2}, "data": {"label": "x", "kind": "CB"}})"),
      0);
  EXPECT_EQ(node->Find("type")->AsString(), "equipment");
  EXPECT_FALSE(node->Find("data")->AsObject()->Has("measurements"));
}

TEST(Defaults, FreshObjectsEachCall) {
  auto a = AvrDefaults();
  EXPECT_EQ(Compact(Value(a)),
            R"({"enabled":false,"target_kv":11.0,"bandwidth_pct":1.5,"delay_s":30.0,)"
            R"("step_pct":1.25,"hv_rated_kv":132.0,"lv_rated_kv":11.0,"source_kv":132.0})");
  a->Set("enabled", Value(true));
  EXPECT_FALSE(AvrDefaults()->Find("enabled")->AsBool());
  auto t = TapChangerDefaults();
  EXPECT_EQ(t->Len(), 14u);
  EXPECT_EQ(t->Find("avr")->AsObject()->Len(), 8u);
  EXPECT_NE(t->Find("avr")->AsObject(), TapChangerDefaults()->Find("avr")->AsObject());
}

}  // namespace
}  // namespace project::contract
