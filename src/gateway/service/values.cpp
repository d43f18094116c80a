/*
 * Holds the value rules that turn runtime signals into served samples and point objects into
 * worker requests and table texts. SampleOf gathers value, quality and time and decides whether
 * the source counts as up; Same then tells whether a sample differs from an earlier one, ToObject
 * gives its wire form and Display its text. The remaining functions read or build small objects.
 * Nothing here keeps state between calls.
 */
#include <cmath>

#include "gateway/service/service.h"
#include "gateway/values.h"
#include "tools/pytext/pytext.h"

namespace gateway::service {

namespace pt = tools::pytext;

namespace {

// The worker reads time_ms as an integer; anything else would fail the whole request.
Value WireTime(const Value& t) {
  if (t.IsInt()) return t;
  if (t.IsFloat()) {
    // Converting a float outside the int64 range is undefined in C++, so NaN, infinities and
    // values near the limits give 0. The cast cuts toward zero: 12.9 becomes 12 and -12.9 becomes
    // -12.
    double f = t.AsFloat();
    if (std::isfinite(f) && f > -9.2e18 && f < 9.2e18) return static_cast<int64_t>(f);
  }
  return int64_t{0};
}

constexpr std::pair<int64_t, const char*> kDoubleNames[] = {
    {0, "intermediate"}, {1, "OFF (open)"}, {2, "ON (closed)"}, {3, "bad state"}};

}  // namespace

ObjectPtr Sample::ToObject() const {
  auto o = pyjson::NewObject();
  // Only the outgoing copy of the time is converted; the member keeps what the signal held.
  o->Set("id", id)
      .Set("value", value)
      .Set("quality", quality)
      .Set("time_ms", WireTime(time_ms))
      .Set("source_ok", source_ok);
  return o;
}

bool Sample::Same(const Sample& other) const {
  // The time takes part, so a new time with the same value still makes a different sample.
  return id == other.id && source_ok == other.source_ok && pt::Equal(value, other.value) &&
         pt::Equal(quality, other.quality) && pt::Equal(time_ms, other.time_ms);
}

std::string Text(const Object* o, std::string_view key) {
  if (!o) return {};
  const Value* v = o->Find(key);
  if (!v || !v->IsString()) return {};
  return v->AsString();
}

bool IEDOnline(const Object* ied, const std::string& run_state) {
  if (run_state != "running" && run_state != "paused") return false;
  if (!ied) return false;
  std::string state = Text(ied, "state");
  // A real IED in state "running" is therefore not online, and one without a role is judged like a
  // simulated one.
  return Text(ied, "role") == "real" ? state == "real_live" : state == "running";
}

Sample SampleOf(const std::string& id, const std::string& ied_id, const std::string& ref,
                const Object* ied, const std::string& run_state, Runtime& runtime) {
  Sample s;
  s.id = id;
  auto sig = runtime.GetSignal(ied_id, ref);
  // Only the id is set at this point; the defaults make up the zero sample.
  if (!sig || !ied) return s;
  // Booleans become 1 or 0. A value that is neither Boolean nor number leaves the default 0.
  if (sig->value.IsBool()) {
    s.value = int64_t{sig->value.AsBool() ? 1 : 0};
  } else if (sig->value.IsNumber()) {
    s.value = sig->value;
  }
  if (!sig->quality_ref.empty()) {
    auto q = runtime.GetSignal(ied_id, sig->quality_ref);
    if (q && (q->value.IsBool() || q->value.IsInteger())) s.quality = q->value;
  }
  if (!sig->timestamp_ref.empty()) {
    auto t = runtime.GetSignal(ied_id, sig->timestamp_ref);
    // Taken in whatever kind it comes, because ToObject makes an integer of it later.
    if (t && !t->value.IsNull()) s.time_ms = t->value;
  }
  // Value, quality and time stay filled in when this is false, as for a stale signal.
  s.source_ok =
      (sig->live_state.empty() || sig->live_state == "fresh") && IEDOnline(ied, run_state);
  return s;
}

std::optional<int64_t> DictKey(const Value& v) {
  if (v.IsFloat()) {
    double f = v.AsFloat();
    // The upper bound is excluded because 2^63 itself does not fit an int64, while -2^63 does. So
    // 2.0 gives 2, and 2.5 gives nullopt.
    if (!std::isfinite(f) || f != std::floor(f) || f < -9223372036854775808.0 ||
        f >= 9223372036854775808.0)
      return std::nullopt;
    return static_cast<int64_t>(f);
  }
  return pt::Int64(v);
}

std::string Display(const Object& point, const Sample& sample) {
  if (!sample.source_ok) return "no value (IED not running or not connected)";
  std::string kind = Text(&point, "kind");
  std::string text;
  if (kind == "single") {
    text = pyjson::Truthy(sample.value) ? "ON" : "OFF";
  } else if (kind == "double") {
    // The printed form stands unless a name matches: 2 and 2.0 both become "ON (closed)", while 7
    // stays "7".
    text = sample.value.IsString() ? sample.value.AsString() : pt::Repr(sample.value);
    if (auto key = DictKey(sample.value)) {
      for (auto& [k, name] : kDoubleNames)
        if (k == *key) text = name;
    }
  } else {
    const Value* scale = point.Find("scale");
    // A missing scale counts as 1, but one that cannot be read as a number counts as 0. Scale 0.1
    // with value 235 shows 23.5.
    double s = scale ? pt::Float(*scale).value_or(0) : 1.0;
    text = pt::FormatG(6, s * pt::Float(sample.value).value_or(0));
  }
  // Only the two lowest bits decide: quality 6 has 2 there and is marked invalid, while 0 and 1
  // there add nothing.
  int64_t q = pt::Int64(sample.quality).value_or(0);
  if ((q & 3) == 2) text += " \u00b7 invalid";
  if ((q & 3) == 3) text += " \u00b7 questionable";
  return text;
}

ObjectPtr NativePoint(const Object& point, bool monitor_only) {
  auto o = pyjson::NewObject();
  // A key the point lacks goes out as null, so these four are present in each result.
  for (const char* key : {"id", "kind", "address", "scale"})
    o->Set(key, point.Get(key).value_or(Value()));
  o->Set("monitor_only", monitor_only);
  if (Text(&point, "kind") == "command_setpoint") {
    for (const char* key : {"format", "word_order"})
      if (const Value* v = point.Find(key)) o->Set(key, *v);
  }
  return o;
}

bool HasTypedPoints(const List& points) {
  for (const Value& p : points) {
    if (!p.IsObject()) continue;
    std::string kind = Text(p.AsObject(), "kind");
    if (kind == "step_position" || kind == "command_step" || kind == "command_setpoint")
      return true;
  }
  return false;
}

ObjectPtr StartRequest(const std::string& protocol, const ObjectPtr& settings,
                       const ListPtr& points, bool typed) {
  auto o = pyjson::NewObject();
  o->Set("protocol", protocol).Set("settings", settings).Set("points", points);
  // Left out altogether when not typed, rather than sent as false.
  if (typed) o->Set("typed_commands", true);
  return o;
}

std::string Plain(const Value* v) {
  if (!v) return pt::Repr(Value());
  return v->IsString() ? v->AsString() : pt::Repr(*v);
}

bool TruthyKey(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  return v && pyjson::Truthy(*v);
}

ObjectPtr With(const Object& o, std::string_view key, Value value) {
  auto copy = CopyObject(o);
  copy->Set(key, std::move(value));
  return copy;
}

ObjectPtr TrafficLine(const Object& event) {
  std::string text = Plain(event.Find("text"));
  // With 3 skipped lines the text "x" becomes "x (3 lines skipped)"; a missing or zero count adds
  // nothing.
  if (const Value* skipped = event.Find("skipped_before"); skipped && pyjson::Truthy(*skipped))
    text += " (" + Plain(skipped) + " lines skipped)";
  auto line = pyjson::NewObject();
  line->Set("dir", event.Get("dir").value_or(""))
      .Set("peer", event.Get("peer").value_or(""))
      .Set("text", text);
  return line;
}

ObjectPtr InfoLine(const std::string& text) {
  auto line = pyjson::NewObject();
  line->Set("dir", "info").Set("peer", "").Set("text", text);
  return line;
}

}  // namespace gateway::service
