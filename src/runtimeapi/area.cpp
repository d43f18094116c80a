#include "runtimeapi/area.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "apperr/error.h"
#include "httpapi/body.h"
#include "httpapi/media_type.h"
#include "httpapi/respond.h"
#include "runtime/pyval/pyval.h"

namespace runtimeapi {

using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;

namespace {

// A body that had to be an object and is not: a refusal of the request (400).
class NotObject : public httpapi::BodyShapeError {
 public:
  NotObject() = default;
};

using Answer = std::pair<Value, int>;
using Fn = std::function<Answer(httpapi::Request&)>;

httpapi::Handler Serve(Fn fn) {
  return [fn = std::move(fn)](httpapi::ResponseWriter& w, httpapi::Request& r) {
    Answer answer;
    try {
      answer = fn(r);
    } catch (const httpapi::AbortHandler&) {
      throw;
    } catch (...) {
      answer = ErrorBody(std::current_exception());
    }
    httpapi::WriteJSON(w, answer.second, answer.first);
  };
}

Answer Ok(Value v) { return {std::move(v), 200}; }
Answer OkTrue() { return Ok(runtime::pyval::Obj({"ok", true})); }

// The member, or null when absent.
Value Member(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  return v ? *v : Value();
}

// The strict body that routes with required keys read: an object, else an internal error.
ObjectPtr StrictObject(httpapi::Request& r) {
  Value body = ReadStrict(r);
  if (!body.IsObject()) throw NotObject();
  return body.AsObject();
}

const Value& Required(const Object& o, const std::string& key) {
  const Value* v = o.Find(key);
  if (!v) throw apperr::KeyError(key);
  return *v;
}

Value Optional(const Object& o, std::string_view key, Value fallback) {
  const Value* v = o.Find(key);
  return v ? *v : std::move(fallback);
}

// An action: missing or null is the empty text, otherwise an identifier.
std::string Action(const Object& o) {
  const Value* v = o.Find("action");
  if (!v || v->IsNull()) return "";
  return Identifier(*v);
}

// The lenient body of an equipment route; a value that is no object fails with the message.
ObjectPtr EquipmentBody(httpapi::Request& r, const char* message) {
  Value body = ReadLenient(r);
  if (!body.IsObject()) throw apperr::ValueError(message);
  return body.AsObject();
}

TypedCommand ReadTyped(const Value& body) {
  if (!body.IsObject()) throw apperr::ValueError("Send a JSON object with ied_id and ref");
  const Object& o = *body.AsObject();
  const std::string* ied = o.Find("ied_id") ? o.Find("ied_id")->GetString() : nullptr;
  const std::string* ref = o.Find("ref") ? o.Find("ref")->GetString() : nullptr;
  if (!ied || ied->empty() || !ref || ref->empty()) {
    throw apperr::ValueError("Send the IED (ied_id) and the control reference (ref)");
  }
  TypedCommand c;
  c.ied_id = *ied;
  c.ref = *ref;
  c.value = Member(o, "value");
  c.options = typedcmd::ParseOptions(Member(o, "options"));
  return c;
}

}  // namespace

class Area::Handlers {
 public:
  Handlers(std::shared_ptr<Runtime> runtime, std::shared_ptr<Project> project)
      : rt_(std::move(runtime)), project_(std::move(project)) {}

  Answer RunState() {
    std::vector<std::string> running = rt_->Running();
    std::sort(running.begin(), running.end());
    auto ids = pyjson::NewList();
    for (auto& id : running) ids->push_back(Value(std::move(id)));
    return Ok(runtime::pyval::Obj({"state", rt_->State(), "running", ids}));
  }

  Answer RunAction(httpapi::Request& r) {
    const std::string action = r.PathValue("action");
    if (action == "start") {
      rt_->Start();
    } else if (action == "stop") {
      rt_->Stop();
    } else if (action == "pause") {
      rt_->Pause();
    } else {
      return UnknownAction();
    }
    return RunState();
  }

  Answer IEDAction(httpapi::Request& r) {
    const std::string action = r.PathValue("action");
    const std::string ied = r.PathValue("ied_id");
    if (action == "start") {
      rt_->StartIED(ied);
    } else if (action == "stop") {
      rt_->StopIED(ied);
    } else {
      return UnknownAction();
    }
    return RunState();
  }

  Answer States(httpapi::Request&) {
    Runtime::EquipmentStates s = rt_->States();
    Value states = s.states ? Value(s.states) : Value(pyjson::NewList());
    Value energization = s.energization ? Value(s.energization) : Value(pyjson::NewObject());
    return Ok(runtime::pyval::Obj({"states", states, "energization", energization}));
  }

  Answer Operate(httpapi::Request& r) {
    ObjectPtr b = EquipmentBody(r, "Equipment operation must be a JSON object");
    return Ok(rt_->OperateWith(r.PathValue("node_id"), Member(*b, "value"), Action(*b),
                               Member(*b, "options")));
  }

  Answer Test(httpapi::Request& r) {
    ObjectPtr b = EquipmentBody(r, "Equipment test must be a JSON object");
    return Ok(rt_->EquipmentTest(r.PathValue("node_id"), Member(*b, "action"), Member(*b, "value"),
                                 Member(*b, "row")));
  }

  Answer Select(httpapi::Request& r) {
    ObjectPtr b = EquipmentBody(r, "Equipment selection must be a JSON object");
    return Ok(rt_->EquipmentSelect(r.PathValue("node_id"), Action(*b), Member(*b, "options")));
  }

  Answer Cancel(httpapi::Request& r) { return Ok(rt_->EquipmentCancel(r.PathValue("node_id"))); }

  Answer Goose(httpapi::Request& r) {
    ObjectPtr b = EquipmentBody(r, "A GOOSE send must be a JSON object");
    return Ok(rt_->SendGoose(r.PathValue("node_id"), b));
  }

  Answer Runs(httpapi::Request&) {
    pyjson::ListPtr runs = rt_->ScenarioRuns();
    return Ok(runs ? Value(runs) : Value(pyjson::NewList()));
  }

  Answer StartScenario(httpapi::Request& r) {
    rt_->StartScenario(r.PathValue("key"));
    return OkTrue();
  }

  Answer Update(httpapi::Request& r) {
    ObjectPtr b = StrictObject(r);
    std::string ied = Identifier(Required(*b, "ied_id"));
    std::string ref = Identifier(Required(*b, "ref"));
    const Value& value = Required(*b, "value");
    Value written = rt_->Update(ied, ref, value, Optional(*b, "quality", Value()), "manual");
    return Ok(runtime::pyval::Obj({"value", written}));
  }

  Answer Source(httpapi::Request& r) {
    ObjectPtr b = StrictObject(r);
    std::string ied = Identifier(Required(*b, "ied_id"));
    std::string ref = Identifier(Required(*b, "ref"));
    rt_->ConfigureSource(ied, ref, Required(*b, "spec"));
    return OkTrue();
  }

  Answer Pulse(httpapi::Request& r) {
    ObjectPtr b = StrictObject(r);
    std::string ied = Identifier(Required(*b, "ied_id"));
    std::string ref = Identifier(Required(*b, "ref"));
    return Ok(rt_->StartPulse(ied, ref, Optional(*b, "active_value", Value(true)),
                              Optional(*b, "duration_ms", Value(int64_t{1000}))));
  }

  Answer Release(httpapi::Request& r) {
    ObjectPtr b = StrictObject(r);
    std::string ied = Identifier(Required(*b, "ied_id"));
    std::string ref = Identifier(Required(*b, "ref"));
    rt_->ReleaseOverride(ied, ref);
    return OkTrue();
  }

  Answer ControlOperate(httpapi::Request& r) {
    ObjectPtr b = StrictObject(r);
    std::string ied = Identifier(Required(*b, "ied_id"));
    if (!IEDExists(ied)) throw apperr::Coded("not_found", "Unknown IED");
    const Value* value = b->Find("value");
    const bool typed = b->Has("options") || (value && !value->IsNull() && !value->IsBool());
    if (typed) return Ok(rt_->OperateTyped(ReadTyped(Value(b))));
    std::string ref = Identifier(Required(*b, "ref"));
    return Ok(rt_->OperateControl(ied, ref, Required(*b, "value")));
  }

  Answer ControlSelect(httpapi::Request& r) {
    SelectResult s = rt_->SelectTyped(ReadTyped(ReadStrict(r)));
    return Ok(runtime::pyval::Obj({"ok", true, "model", s.model, "expires_ms", s.expires_ms}));
  }

  Answer ControlCancel(httpapi::Request& r) {
    TypedCommand c = ReadTyped(ReadStrict(r));
    rt_->CancelTyped(c.ied_id, c.ref);
    return OkTrue();
  }

  Answer ControlChecks(httpapi::Request& r) {
    Value body = ReadStrict(r);
    TypedCommand c = ReadTyped(body);
    rt_->SetControlChecks(c.ied_id, c.ref, body.AsObject());
    return OkTrue();
  }

  Answer Typed(httpapi::Request& r) {
    return Ok(rt_->TypedControls(httpapi::Arg(r, "ied_id").value_or("")));
  }

  Answer TestPanel(httpapi::Request&) {
    ObjectPtr project = project_ ? project_->Current() : nullptr;
    auto rows = pyjson::NewList();
    for (const Value& entry : runtime::pyval::ListOf(project, "test_panel")) {
      const Object* item = entry.GetObject();
      Value ied = item ? Member(*item, "ied_id") : Value();
      Value ref = item ? Member(*item, "ref") : Value();
      ObjectPtr signal = rt_->Signal(ied, ref);
      Runtime::SourceFlags flags = rt_->SourceState(ied, ref);
      auto row = pyjson::NewObjectSize((item ? item->Len() : 0) + 3);
      if (item) {
        for (const auto& e : item->entries()) row->Set(e.key, e.value);
      }
      row->Set("signal", signal ? Value(signal) : Value());
      row->Set("overridden", flags.overridden).Set("automatic", flags.automatic);
      rows->push_back(Value(row));
    }
    return Ok(runtime::pyval::Obj({"items", rows}));
  }

 private:
  static Answer UnknownAction() {
    return {runtime::pyval::Obj({"error", "Unknown runtime action"}), 404};
  }

  bool IEDExists(const std::string& id) {
    ObjectPtr project = project_ ? project_->Current() : nullptr;
    for (const Value& entry : runtime::pyval::ListOf(project, "ieds")) {
      const Object* o = entry.GetObject();
      if (o && runtime::pyval::Str(o, "id") == id) return true;
    }
    return false;
  }

  std::shared_ptr<Runtime> rt_;
  std::shared_ptr<Project> project_;
};

Area::Area(std::shared_ptr<Runtime> runtime, std::shared_ptr<Project> project)
    : handlers_(std::make_shared<Handlers>(std::move(runtime), std::move(project))) {}

std::vector<api::Route> Area::Routes() {
  using Method = Answer (Handlers::*)(httpapi::Request&);
  std::shared_ptr<Handlers> h = handlers_;
  std::vector<api::Route> routes;
  auto add = [&](const char* method, const char* path, Method m, bool polled = false) {
    routes.push_back({method, std::string("/api/v1") + path,
                      Serve([h, m](httpapi::Request& r) { return ((*h).*m)(r); }), polled});
  };
  add("POST", "/runtime/{action}", &Handlers::RunAction);
  add("POST", "/runtime/ieds/{ied_id}/{action}", &Handlers::IEDAction);
  add("GET", "/equipment/states", &Handlers::States);
  add("POST", "/equipment/{node_id}/operate", &Handlers::Operate);
  add("POST", "/equipment/{node_id}/test", &Handlers::Test);
  add("POST", "/equipment/{node_id}/select", &Handlers::Select);
  add("POST", "/equipment/{node_id}/cancel", &Handlers::Cancel);
  add("POST", "/equipment/{node_id}/goose", &Handlers::Goose);
  add("GET", "/scenarios/runs", &Handlers::Runs, true);
  add("POST", "/scenarios/{key}/start", &Handlers::StartScenario);
  add("POST", "/signals/update", &Handlers::Update);
  add("POST", "/signals/source", &Handlers::Source);
  add("POST", "/signals/pulse", &Handlers::Pulse);
  add("POST", "/signals/release-override", &Handlers::Release);
  add("POST", "/controls/operate", &Handlers::ControlOperate);
  add("POST", "/controls/select", &Handlers::ControlSelect);
  add("POST", "/controls/cancel", &Handlers::ControlCancel);
  add("POST", "/controls/checks", &Handlers::ControlChecks);
  add("GET", "/controls/typed", &Handlers::Typed);
  add("GET", "/project/test-panel", &Handlers::TestPanel, true);
  return routes;
}

std::pair<Value, int> ErrorBody(const std::exception_ptr& error) {
  auto internal = [] {
    return std::pair<Value, int>(
        runtime::pyval::Obj({"error", std::string(httpapi::kInternalErrorText)}), 500);
  };
  const std::exception* e = apperr::Held(error);
  if (!e) return internal();
  if (const apperr::Error* a = apperr::Find(*e)) {
    switch (a->kind()) {
      case apperr::Kind::kCoded: {
        Value details = pyjson::NewList();
        if (a->details() && pyjson::Truthy(*a->details())) details = *a->details();
        return {runtime::pyval::Obj({"error", a->message(), "code", a->code(), "details", details}),
                a->code() == "conflict" ? 409 : 400};
      }
      case apperr::Kind::kUnavailable:
        return {runtime::pyval::Obj({"error", a->message()}), 503};
      default:
        return {runtime::pyval::Obj({"error", a->message()}), 400};
    }
  }
  if (const auto* h = httpapi::FindError<httpapi::HTTPError>(*e)) {
    return {runtime::pyval::Obj({"error", h->description()}), h->code()};
  }
  return internal();
}

Value ReadStrict(httpapi::Request& request) {
  auto type = httpapi::Header(request, "Content-Type");
  if (!type || !httpapi::IsJSONMediaType(*type)) throw httpapi::ErrUnsupportedMedia();
  std::string bytes = httpapi::detail::ReadBodyLimited(request, kMaxBodyBytes);
  try {
    return pyjson::Decode(bytes);
  } catch (const std::exception&) {
    throw httpapi::ErrBadRequest();
  }
}

Value ReadLenient(httpapi::Request& request) {
  Value body;
  try {
    body = ReadStrict(request);
  } catch (const httpapi::HTTPError& e) {
    if (e.code() == httpapi::ErrTooLarge().code()) throw;
    return Value(pyjson::NewObject());
  }
  if (!pyjson::Truthy(body)) return Value(pyjson::NewObject());
  return body;
}

std::string Identifier(const Value& value) {
  if (const std::string* s = value.GetString()) return *s;
  return std::string(1, '\0') + runtime::pyval::Repr(value);
}

}  // namespace runtimeapi
