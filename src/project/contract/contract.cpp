#include "project/contract/contract.h"

#include "project/contract/rules.h"

namespace project::contract {

namespace {

using pyjson::Value;

Field Req(std::string name, Validator check) {
  return {std::move(name), std::move(check), true, {}};
}
Field Def(std::string name, Validator check, Value fallback) {
  return {std::move(name), std::move(check), false, Defaulted(std::move(fallback))};
}
Field Opt(std::string name, Validator check) {
  return {std::move(name), std::move(check), false, {}};
}

Value EmptyList() { return Value(pyjson::NewList()); }

struct Models {
  Validator avr;
  Validator tap_changer;
  Validator node;
  Validator diagram;
};

Models Build() {
  const Validator text = Text(0, 0);
  const Validator identifier = Text(0, 0, "^[A-Za-z0-9_-]{1,64}$");
  const Validator colour = Text(0, 0, "^#[0-9a-fA-F]{6}$");
  const Validator label = Text(1, 100);
  const Validator unit = Text(0, 16);
  const Validator scale = Bounded(1000000000);
  const Validator decimals = Integer(std::pair<int64_t, int64_t>{0, 6});
  const Validator& boolean = Boolean();

  Validator wire = Model(
      "Wire", false,
      {Req("id", Text(0, 128)), Req("source", text), Req("target", text),
       Def("sourceHandle", Optional(text), Value()), Def("targetHandle", Optional(text), Value())});
  const Validator text1 = Text(1, 0);
  Validator goose_link =
      Model("GooseLink", true,
            {Req("ied_id", text1), Req("gocb_ref", text1),
             Def("mode", Literal({"one", "contacts"}), Value("one")),
             Def("one", Optional(text1), Value()), Def("open", Optional(text1), Value()),
             Def("closed", Optional(text1), Value())});
  Validator signal =
      Model("SignalBinding", true,
            {Req("ied_id", text), Req("ref", text), Def("report_ref", Optional(text), Value())});
  Validator control = Model("ControlBinding", true, {Req("ied_id", text), Req("ref", text)});
  Validator relay_status = Model(
      "RelayStatus", true, {Req("id", identifier), Req("label", label), Req("source", signal)});
  Validator mapping = StateMapping(signal);
  Validator command_options =
      Model("CommandOptions", true,
            {Def("test", boolean, Value(false)), Def("interlock_check", boolean, Value(false)),
             Def("synchro_check", boolean, Value(false)),
             Def("orcat", Integer(std::pair<int64_t, int64_t>{0, 8}), Value(0)),
             Def("orident", Text(0, 64), Value(""))});
  Validator measurement =
      Model("Measurement", true,
            {Req("id", identifier), Req("label", label), Req("source", signal),
             Def("scale", scale, Value(1.0)), Def("offset", scale, Value(0.0)),
             Def("unit", unit, Value("")), Def("decimals", decimals, Value(2))});
  Validator point_row = Model(
      "PointRow", true,
      {Req("id", identifier), Req("label", label), Def("group", Text(0, 100), Value("")),
       Req("type", Literal({"status", "double", "command", "value"})),
       Def("source", Optional(signal), Value()), Def("control", Optional(control), Value()),
       Def("unit", unit, Value("")), Def("scale", scale, Value(1.0)),
       Def("offset", scale, Value(0.0)), Def("decimals", decimals, Value(2)),
       Def("pinned", boolean, Value(false)), Def("healthy", Optional(HealthyValue()), Value())});
  Validator position =
      Model("Position", false, {Req("x", Bounded(100000)), Req("y", Bounded(100000))});
  const Validator kv = Bounded(1000000);
  Validator avr = Model(
      "AvrSettings", true,
      {Def("enabled", boolean, Value(false)), Def("target_kv", kv, Value(11.0)),
       Def("bandwidth_pct", Bounded(50), Value(1.5)), Def("delay_s", Bounded(3600), Value(30.0)),
       Def("step_pct", Bounded(20), Value(1.25)), Def("hv_rated_kv", kv, Value(132.0)),
       Def("lv_rated_kv", kv, Value(11.0)), Def("source_kv", kv, Value(132.0))});
  Field avr_field{"avr", avr, false, [avr] {
                    Collector c;
                    Value out;
                    avr(c, Loc(), Value(pyjson::NewObject()), out);
                    return out;
                  }};
  const Validator value_range = Integer(std::pair<int64_t, int64_t>{-1000, 1000});
  const Validator tap = Integer(std::pair<int64_t, int64_t>{-64, 64});
  Validator tap_changer =
      Model("TapChanger", true,
            {Def("tap_source", Optional(signal), Value()),
             Def("command_mode", Literal({"none", "step", "spc_pair"}), Value("none")),
             Def("step_control", Optional(control), Value()),
             Def("raise_control", Optional(control), Value()),
             Def("lower_control", Optional(control), Value()),
             Def("mode_source", Optional(signal), Value()),
             Def("mode_control", Optional(control), Value()),
             Def("auto_value", value_range, Value(1)), Def("manual_value", value_range, Value(0)),
             Def("voltage_source", Optional(signal), Value()), Def("min_tap", tap, Value(1)),
             Def("max_tap", tap, Value(17)), Def("nominal_tap", tap, Value(9)), avr_field});
  const Validator short_label = Text(1, 12);
  Validator data =
      Model("EquipmentData", true,
            {Req("label", label),
             Req("kind", KindChoice()),
             Def("rotation", Integer(), Value(0)),
             Def("state_mapping", Optional(mapping), Value()),
             Def("control_binding", Optional(control), Value()),
             Def("relay_statuses", ListOf(50, relay_status), EmptyList()),
             Opt("measurements", ListOf(50, measurement)),
             Opt("ied_id", Optional(text)),
             Opt("points", ListOf(300, point_row)),
             Opt("tap_changer", tap_changer),
             Opt("command_options", command_options),
             Opt("goose_link", Optional(goose_link)),
             Opt("off_label", short_label),
             Opt("on_label", short_label),
             Opt("off_control", Optional(control)),
             Opt("on_control", Optional(control)),
             Def("trip_command_polarity", Literal({"operate_false", "operate_true"}),
                 Value("operate_false")),
             Def("trip_state_polarity", Literal({"operated_false", "operated_true"}),
                 Value("operated_true")),
             Def("push_mode", Literal({"spc_momentary", "latching_status", "self_resetting"}),
                 Value("spc_momentary")),
             Def("push_value", boolean, Value(true)),
             Def("push_rest_value", boolean, Value(false)),
             Def("push_reset_ms", Integer(std::pair<int64_t, int64_t>{100, 60000}), Value(1000)),
             Def("initial_position", Literal({"open", "closed"}), Value("open")),
             Def("active_color", Optional(colour), Value()),
             Def("inactive_color", Optional(colour), Value()),
             Def("infeed_type", Optional(Literal({"line", "transformer", "grid"})), Value()),
             Def("infeed_state", Optional(Literal({"live", "dead"})), Value())});
  Validator node =
      Model("EquipmentNode", false,
            {Req("id", identifier), Def("type", Literal({"equipment"}), Value("equipment")),
             Req("position", position), Req("data", data)});
  Validator diagram = Model("Diagram", false,
                            {Def("nodes", ListOf(2000, node), EmptyList()),
                             Def("edges", ListOf(5000, wire), EmptyList())});
  return {avr, tap_changer, node, diagram};
}

const Models& Tables() {
  static const Models models = Build();
  return models;
}

pyjson::ObjectPtr Run(const Validator& rule, const Loc& loc, const Value& value) {
  Collector c;
  Value out;
  if (!rule(c, loc, value, out) || !c.empty()) throw ContractError(c.details());
  return out.AsObject();
}

}  // namespace

pyjson::ObjectPtr ValidateDiagram(const Value& value) {
  return Run(Tables().diagram, Loc(), value);
}

pyjson::ObjectPtr ValidateNodeAt(const Value& value, int64_t index) {
  Loc root;
  Loc nodes = root.With(std::string_view("nodes"));
  return Run(Tables().node, nodes.With(index), value);
}

pyjson::ObjectPtr AvrDefaults() { return Run(Tables().avr, Loc(), Value(pyjson::NewObject())); }

pyjson::ObjectPtr TapChangerDefaults() {
  return Run(Tables().tap_changer, Loc(), Value(pyjson::NewObject()));
}

}  // namespace project::contract
