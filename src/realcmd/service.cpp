#include <thread>

#include "acquisition/pyv/pyv.h"
#include "apperr/error.h"
#include "base/random.h"
#include "project/netset/netset.h"
#include "realcmd/realcmd.h"

namespace realcmd {

namespace pyv = acquisition::pyv;
using pyv::O;

namespace {

constexpr std::chrono::milliseconds kDefaultObserve{3000};
constexpr std::chrono::milliseconds kDefaultPoll{500};
constexpr std::string_view kTypedCDCs[] = {"INC", "ENC", "APC", "BAC", "BSC", "ISC"};

struct Step {
  std::string_view action;
  std::string_view op;
  std::string_view verb;
  std::string_view event;
};
constexpr Step kSteps[] = {
    {"select", "typed_select", "Select", "real_command_selected"},
    {"operate", "typed_operate", "Operate", "real_command_applied"},
    {"cancel", "typed_cancel", "Cancel", "real_command_canceled"},
};

const Step* StepOf(std::string_view action) {
  for (const auto& s : kSteps) {
    if (s.action == action) return &s;
  }
  return nullptr;
}

bool IsTrue(const Value* v) { return v != nullptr && v->IsBool() && v->AsBool(); }

// A value of the same type as want that equals it.
bool SameTyped(const Value& got, const Value& want) {
  if (got.IsBool() != want.IsBool()) return false;
  if (got.IsInteger() != want.IsInteger()) return false;
  if (got.IsFloat() != want.IsFloat()) return false;
  if (got.IsString() != want.IsString()) return false;
  return pyv::Equal(got, want);
}

std::string StillRunning(const std::string& ref, const Object& ied) {
  return "A command to " + ref + " on " + pyv::GetStr(&ied, "name") +
         " is still running; wait for its result";
}

std::string NoAnswer(const Object& ied) {
  return pyv::GetStr(&ied, "name") +
         " did not answer in time; result unknown \xE2\x80\x94 check the position before trying "
         "again";
}

std::string LocalCard(const Object& ied) {
  ObjectPtr live = pyv::GetObj(&ied, "live");
  return live ? pyv::GetStr(live, "local") : std::string();
}

std::string HostOf(const Value& host) { return host.IsString() ? host.AsString() : std::string(); }

// Clears the in-flight mark on every way out.
class Flight {
 public:
  Flight(std::function<void()> end) : end_(std::move(end)) {}
  ~Flight() { end_(); }

 private:
  std::function<void()> end_;
};

}  // namespace

std::string Service::NewID() {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string bytes = base::RandomBytes(16);
  std::string out;
  out.reserve(32);
  for (char c : bytes) {
    auto b = static_cast<uint8_t>(c);
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

bool Service::Begin(const std::string& id, const std::string& ref) {
  std::lock_guard lock(mu_);
  return in_flight_.insert(id + '\0' + ref).second;
}

void Service::End(const std::string& id, const std::string& ref) {
  std::lock_guard lock(mu_);
  in_flight_.erase(id + '\0' + ref);
}

void Service::Publish(const std::string& name, const ObjectPtr& payload) const {
  if (Emit) Emit(name, payload);
}

SessionPtr Service::SessionFor(const std::string& id) const {
  try {
    return Sessions ? Sessions(id) : nullptr;
  } catch (...) {
    // No session (or none to be had) means the command goes without a live check.
    return nullptr;
  }
}

std::pair<std::string, bool> Service::WatchStatus(
    Session& session, const std::string& status, const std::string& fc,
    const std::function<std::pair<std::string, bool>(const Value&)>& judge) {
  const auto window = Observe.count() > 0 ? Observe : kDefaultObserve;
  const auto poll = Poll.count() > 0 ? Poll : kDefaultPoll;
  const auto deadline = Time().Monotonic() + window;
  std::string last = "not read";
  while (true) {
    try {
      auto [v, found] = session.ReadOne(status, fc);
      if (found) {
        auto [text, done] = judge(v);
        if (done) return {status + " is " + text, true};
        last = text;
      }
    } catch (...) {
      // A failed read leaves the last text; the window goes on.
    }
    if (Time().Monotonic() > deadline) {
      return {status + " still " + last + " after " + DurationText(window), false};
    }
    Time().WaitFor({}, poll);
  }
}

std::pair<std::string, bool> Service::ObserveValue(Session& session, const std::string& status,
                                                   const Value& expected) {
  return WatchStatus(session, status, "ST", [&](const Value& v) {
    std::string text = "unknown";
    if (v.IsBool()) {
      text = v.AsBool() ? "on" : "off";
    } else if (v.IsInteger()) {
      text = ValueText("DPC", v);
    }
    return std::pair<std::string, bool>(text, SameTyped(v, expected));
  });
}

ObjectPtr Service::Operate(const std::string& ied_id, const std::string& ref, const Value& value,
                           bool confirmed) {
  ObjectPtr ied = FindIED(ied_id);
  const std::string id = pyv::GetStr(ied, "id");
  SessionPtr session = SessionFor(id);
  const std::string state = session ? session->State() : "";
  std::string refusal = Refusal(*ied, ref, value, confirmed, state);
  if (!refusal.empty()) throw apperr::ValueError(refusal);
  if (!Begin(id, ref)) throw apperr::ValueError(StillRunning(ref, *ied));
  Flight flight([&] { End(id, ref); });

  ObjectPtr control = ControlOf(*ied, ref);
  auto endpoint = project::netset::RealEndpoint(*ied);
  const std::string cid = NewID();
  Publish("real_command_requested", O({"ied_id", id, "ref", ref, "value", value,
                                       "correlation_id", cid, "origin", "devices"}));
  auto options = O({"originator", "station"});
  if (ObjectPtr live = pyv::GetObj(ied, "live")) {
    if (const Value* local = live->Find("local");
        local != nullptr && !(local->IsString() && local->AsString().empty())) {
      options->Set("local", *local);
    }
  }
  ObjectPtr result;
  try {
    result = Control->Operate(HostOf(endpoint.host), endpoint.port, ref, value, Value(options));
  } catch (const std::exception& e) {
    auto error = std::current_exception();
    if (IsTimeout(error)) {
      std::string reason = NoAnswer(*ied);
      Publish("real_command_unknown",
              O({"ied_id", id, "ref", ref, "correlation_id", cid, "reason", reason}));
      throw apperr::RuntimeError(reason);
    }
    Publish("real_command_failed",
            O({"ied_id", id, "ref", ref, "correlation_id", cid, "reason", std::string(e.what())}));
    throw;
  }
  if (!result) result = pyjson::NewObject();
  const std::string summary = tools::control::Summary(*result);
  const bool ok = IsTrue(result->Find("ok"));
  Publish(ok ? "real_command_applied" : "real_command_failed",
          O({"ied_id", id, "ref", ref, "correlation_id", cid, "applied", summary}));
  auto reply = O({"ok", ok, "summary", summary, "result", result, "observed", Value(),
                  "changed", false, "correlation_id", cid});
  if (ok) {
    const std::string status = pyv::GetStr(control, "status");
    Value expected = value;
    if (pyv::GetStr(control, "cdc") == "DPC") expected = Value(int64_t{value.AsBool() ? 2 : 1});
    std::pair<std::string, bool> seen{status + " still not read after " +
                                          DurationText(Observe.count() > 0 ? Observe
                                                                           : kDefaultObserve),
                                      false};
    if (session) seen = ObserveValue(*session, status, expected);
    Publish("real_command_observed", O({"ied_id", id, "ref", ref, "correlation_id", cid,
                                        "observed", seen.first, "changed", seen.second}));
    reply->Set("observed", seen.first);
    reply->Set("changed", seen.second);
  }
  return reply;
}

void Service::StepError(const Object& ied, const std::string& id, const std::string& ref,
                        const std::string& cid, std::exception_ptr error) {
  if (IsTimeout(error)) {
    std::string reason = NoAnswer(ied);
    Publish("real_command_unknown",
            O({"ied_id", id, "ref", ref, "correlation_id", cid, "reason", reason}));
    throw apperr::RuntimeError(reason);
  }
  std::string text = "unknown error";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    text = e.what();
  } catch (...) {
  }
  Publish("real_command_failed",
          O({"ied_id", id, "ref", ref, "correlation_id", cid, "reason", text}));
  std::rethrow_exception(error);
}

std::pair<std::string, bool> Service::ObserveStep(Session& session, const std::string& status,
                                                  const Value& value,
                                                  const std::optional<Value>& before,
                                                  const typedcmd::Control& control) {
  // The status value that shows the command took effect, when one can be told beforehand.
  std::optional<Value> expected;
  if (control.value_kind == "bool") {
    if (value.IsBool()) {
      expected = control.cdc == "DPC" ? Value(int64_t{value.AsBool() ? 2 : 1}) : value;
    }
  } else if (control.value_kind == "int" || control.value_kind == "enum") {
    try {
      expected = typedcmd::Wire(value, before.value_or(Value()), control).value;
    } catch (...) {
    }
  }
  const std::string fc = status.find(".mxVal") != std::string::npos ? "MX" : "ST";
  return WatchStatus(session, status, fc, [&](const Value& v) {
    const bool done =
        expected ? SameTyped(v, *expected) : before.has_value() && !SameTyped(v, *before);
    return std::pair<std::string, bool>(ValueText(control.cdc, v), done);
  });
}

ObjectPtr Service::Command(const std::string& ied_id, const std::string& action,
                           const std::string& ref, const std::optional<Value>& value,
                           const typedcmd::Options& options, bool confirmed, bool selected) {
  ObjectPtr ied = FindIED(ied_id);
  const std::string id = pyv::GetStr(ied, "id");
  SessionPtr session = SessionFor(id);
  const std::string state = session ? session->State() : "";

  // The control: a standard one first, then the typed controls of the SCL.
  typedcmd::Control control;
  std::string status;
  if (ObjectPtr standard = ControlOf(*ied, ref)) {
    control = typedcmd::FromStandard(*standard);
    status = pyv::GetStr(standard, "status");
  } else if (Extended) {
    for (const ObjectPtr& c : Extended(*ied)) {
      if (!c || pyv::GetStr(c, "ref") != ref) continue;
      const std::string& cdc = pyv::GetStr(c, "cdc");
      if (std::find(std::begin(kTypedCDCs), std::end(kTypedCDCs), cdc) == std::end(kTypedCDCs)) {
        continue;
      }
      control = typedcmd::FromExtended(*c);
      status = pyv::GetStr(c, "status");
      break;
    }
  }
  std::string refusal =
      StepRefusal(*ied, action, ref, value, confirmed, !control.ref.empty(), state);
  if (!refusal.empty()) throw apperr::ValueError(refusal);
  typedcmd::Check(options);

  // The request.
  typedcmd::Options sent = options;
  if (sent.or_cat == 0) sent.or_cat = 3;
  auto endpoint = project::netset::RealEndpoint(*ied);
  Object request;
  request.Set("ip", HostOf(endpoint.host));
  request.Set("port", endpoint.port);
  request.Set("ref", ref);
  typedcmd::Fields(sent, request);
  if (std::string local = LocalCard(*ied); !local.empty()) request.Set("local", local);
  std::optional<Value> before;
  if (action == "operate" && session && !status.empty()) {
    try {
      auto [v, found] =
          session->ReadOne(status, status.find(".mxVal") != std::string::npos ? "MX" : "ST");
      if (found) before = v;
    } catch (...) {
    }
  }
  if (!(action == "cancel" || (action == "select" && !value))) {
    auto wire = typedcmd::Wire(value.value_or(Value()), before.value_or(Value()), control);
    request.Set("value", wire.value);
    request.Set("kind", wire.kind);
    if (action == "operate") request.Set("require_select", selected);
  }

  if (!Begin(id, ref)) throw apperr::ValueError(StillRunning(ref, *ied));
  Flight flight([&] { End(id, ref); });
  const std::string cid = NewID();
  Publish("real_command_requested",
          O({"ied_id", id, "ref", ref, "action", action, "value", value.value_or(Value()), "test",
             options.test, "correlation_id", cid, "origin", "devices"}));
  const Step* step = StepOf(action);
  ObjectPtr result;
  try {
    result = Typed->Typed(std::string(step->op), request);
  } catch (...) {
    StepError(*ied, id, ref, cid, std::current_exception());
  }
  if (!result) result = pyjson::NewObject();
  const bool ok = IsTrue(result->Find("ok"));
  std::string text = StepSummary(action, *result);
  if (!ok) {
    Value behaviour;
    if (session) {
      try {
        behaviour = session->ReadOne(BehaviourRef(ref), "ST").first;
      } catch (...) {
        behaviour = Value();
      }
    }
    text = std::string(step->verb) + " refused by " + pyv::GetStr(ied, "name") + ": " +
           Explain(*result, behaviour, options.test);
  }
  Publish(ok ? std::string(step->event) : std::string("real_command_failed"),
          O({"ied_id", id, "ref", ref, "correlation_id", cid, "applied", text}));
  const int64_t expires = ok && action == "select" ? ExpiresMs(*result) : 0;
  auto reply = O({"ok", ok, "action", action, "summary", text, "model",
                  pyv::GetOr(result, "model"), "expires_ms", expires, "result", result,
                  "observed", Value(), "changed", false, "correlation_id", cid});
  if (ok && action == "operate" && session && !status.empty()) {
    auto seen = ObserveStep(*session, status, value.value_or(Value()), before, control);
    Publish("real_command_observed", O({"ied_id", id, "ref", ref, "correlation_id", cid,
                                        "observed", seen.first, "changed", seen.second}));
    reply->Set("observed", seen.first);
    reply->Set("changed", seen.second);
  }
  return reply;
}

}  // namespace realcmd
