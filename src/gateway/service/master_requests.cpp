// The Master's requests for values and commands, its events and its saved point list.
#include "apperr/error.h"
#include "gateway/master.h"
#include "gateway/masterpoints/points.h"
#include "gateway/service/master.h"
#include "native/ceiling.h"
#include "native/frame.h"
#include "tools/pytext/pytext.h"

namespace gateway::service {

namespace pt = tools::pytext;
using apperr::Kind;
using tools::worker::Process;

namespace {

constexpr const char* kNoRanges =
    "Add the Modbus ranges to read, or use Find registers (Modbus has no discovery)";

std::string_view AskName(std::string_view protocol) {
  if (protocol == "iec104") return "General interrogation";
  if (protocol == "dnp3") return "Integrity poll";
  if (protocol == "modbus") return "Reading the ranges";
  return "Asking for all values";
}

ObjectPtr AsObject(const Value& v) { return v.IsObject() ? v.AsObject() : pyjson::NewObject(); }

int64_t Width(const Object& range) {
  std::string type = Text(&range, "data_type");
  return type == "int32" || type == "uint32" || type == "float32" ? 2 : 1;
}

int64_t IntOr0(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  return v && v->IsInt() ? v->AsInt() : 0;
}

bool SameKey(const Object& a, const Object& b, std::string_view key) {
  return pt::Equal(a.Get(key).value_or(Value()), b.Get(key).value_or(Value()));
}

}  // namespace

// ---- asks in flight -----------------------------------------------------------------------

void Master::BeginAsk() {
  std::lock_guard lock(mu_);
  if (asking_ == 0) ask_idle_ = std::make_shared<base::Latch>();
  ++asking_;
}

void Master::EndAsk() {
  std::lock_guard lock(mu_);
  if (--asking_ == 0 && ask_idle_) ask_idle_->Set();
}

bool Master::WaitAsked(std::chrono::milliseconds limit) {
  std::shared_ptr<base::Latch> idle;
  {
    std::lock_guard lock(mu_);
    if (asking_ <= 0) return true;
    idle = ask_idle_;
  }
  return clock_.WaitFor({idle.get()}, limit) == 0;
}

// ---- asking for values ------------------------------------------------------------------

ObjectPtr Master::Interrogate() {
  AtExit raise{[this] { Changed("master.status"); }};
  std::shared_ptr<Process> process = ActiveProcess();
  ObjectPtr section = Config();
  if (Text(section, "protocol") == "modbus") return Poll(*process, section);
  BeginAsk();
  Value reply;
  try {
    reply = process->Request("interrogate", kInterrogateTimeout, nullptr);
  } catch (...) {
    EndAsk();
    throw;
  }
  EndAsk();
  ObjectPtr out = AsObject(reply);
  {
    std::lock_guard lock(mu_);
    last_asked_ = Now();
  }
  const Value* text = out->Find("text");
  Info("Asked for all values: " + (text ? Plain(text) : std::string()));
  return out;
}

ObjectPtr Master::Poll(Process& process, const ObjectPtr& section) {
  ListPtr ranges = PollRanges(section);
  auto out = pyjson::NewObject();
  if (ranges->empty()) {
    SetMessage(kNoRanges);
    out->Set("confirmed", false).Set("text", kNoRanges);
    return out;
  }
  Object args;
  args.Set("ranges", ranges);
  ObjectPtr reply = AsObject(process.Request("poll", kPollTimeout, &args));
  const Value* failed = reply->Find("failed");
  ListPtr failures = failed && failed->IsList() ? failed->AsList() : pyjson::NewList();
  std::string message;
  if (!failures->empty())
    message = std::to_string(failures->size()) + " of " + std::to_string(ranges->size()) +
              " ranges refused";
  {
    std::lock_guard lock(mu_);
    failures_ = failures;
    last_asked_ = Now();
    message_ = message;
  }
  out->Set("confirmed", true).Set("text", "read " + Plain(reply->Find("values")) + " values");
  return out;
}

ObjectPtr Master::AskAll() {
  std::shared_ptr<Process> before;
  {
    std::lock_guard lock(mu_);
    before = process_;
  }
  // Nothing attached (a first read whose task starts after a Disconnect): nothing to say.
  if (!before) return nullptr;
  try {
    return Interrogate();
  } catch (const std::exception& e) {
    {
      std::lock_guard lock(mu_);
      if (process_ != before) return nullptr;  // disconnected or replaced meanwhile
    }
    SetMessage(std::string(AskName(Text(Config(), "protocol"))) + " failed: " + e.what());
    return nullptr;
  }
}

// ---- commands -----------------------------------------------------------------------------

ObjectPtr Master::Command(const ObjectPtr& command, const std::string& who) {
  std::shared_ptr<Process> process = ActiveProcess();
  auto entry = pyjson::NewObject();
  entry->Set("who", who)
      .Set("kind", command->Get("kind").value_or(Value()))
      .Set("address", command->Get("address").value_or(Value()))
      .Set("value", command->Get("value").value_or(Value()))
      .Set("select", command->Get("select").value_or(false))
      .Set("state", "sent")
      .Set("text", "Sent, waiting for the device");
  int64_t seq = commands_.Add(entry)->Get("seq").value_or(Value(int64_t{0})).AsInt();
  Value reply;
  try {
    reply = process->Request("command", kCommandTimeout, command.get());
  } catch (const std::exception& e) {
    const apperr::Error* err = apperr::Find(e);
    // The worker's refusal (or its exit) is an answer; a time-out leaves the command "sent",
    // as the worker may still send it.
    if (native::IsTimeout(e) || !err || err->kind() != Kind::kUnavailable) throw;
    Object fields;
    fields.Set("state", "refused").Set("text", err->message());
    commands_.Update(seq, fields);
    auto out = pyjson::NewObject();
    out->Set("ok", false).Set("steps", pyjson::NewList()).Set("text", err->message());
    return out;
  }
  ObjectPtr result = AsObject(reply);
  std::string joined;
  if (const Value* steps = result->Find("steps"); steps && steps->IsList()) {
    for (const Value& step : *steps->AsList()) {
      const Object* s = step.IsObject() ? step.AsObject().get() : nullptr;
      Value name = s ? s->Get("step").value_or(Value()) : Value();
      Value text = s ? s->Get("text").value_or(Value()) : Value();
      if (!joined.empty()) joined += "; ";
      joined += Plain(name) + ": " + Plain(text);
    }
  }
  bool ok = TruthyKey(*result, "ok");
  Object fields;
  fields.Set("state", ok ? "confirmed" : "refused").Set("text", joined);
  commands_.Update(seq, fields);
  return With(*result, "text", joined);
}

// ---- Find registers -----------------------------------------------------------------------

ObjectPtr Master::FindRegisters(const std::string& table, int64_t first, int64_t last) {
  AtExit raise{[this] { Changed("master.status"); }};
  std::shared_ptr<Process> process = ActiveProcess();
  Info("Find registers: " + table + " " + std::to_string(first) + " to " + std::to_string(last));
  return probe_.Start(process, table, first, last, [this](const ObjectPtr& snapshot) {
    const Value* found = snapshot->Find("found");
    size_t n = found && found->IsList() ? found->AsList()->size() : 0;
    Info("Find registers " + Plain(snapshot->Find("state")) + ": " + std::to_string(n) +
         " ranges answer");
  });
}

ObjectPtr Master::StopFindRegisters() {
  AtExit raise{[this] { Changed("master.status"); }};
  auto out = pyjson::NewObject();
  out->Set("probe", probe_.Stop());
  return out;
}

// ---- events -------------------------------------------------------------------------------

void Master::Event(const ObjectPtr& event) {
  uint64_t generation;
  {
    std::lock_guard lock(mu_);
    generation = generation_;
  }
  OnEvent(generation, event);
}

void Master::OnEvent(uint64_t generation, const ObjectPtr& event) {
  AtExit raise{[this] { Changed("master.status"); }};
  const Value* kind = event ? event->Find("event") : nullptr;
  if (!kind || !kind->IsString()) return;
  const std::string& name = kind->AsString();
  if (name == "master_values") {
    const Value* values = event->Find("values");
    if (values && values->IsList()) received_.Merge(*values->AsList());
    if (auto on_values = on_values_.load()) (*on_values)();
    Changed("master.points");
  } else if (name == "master_link") {
    std::string state = Text(event, "state");
    {
      std::lock_guard lock(mu_);
      // Events of a worker that is no longer attached (being ended, or replaced) are late.
      bool attached = process_ && generation == generation_;
      if (attached && state == "open") {
        link_open_ = true;
      } else if (attached && state == "closed") {
        const Value* reason = event->Find("reason");
        if (!(reason && reason->IsString() && reason->AsString() == "Disconnected by you")) {
          link_open_ = false;
          state_ = "lost";
          message_ = (reason ? Plain(reason) : std::string("The link closed")) +
                     ". Trying again every " + std::to_string(kRetryWait.count()) + " s.";
        }
      }
    }
    Changed("master.points");
  } else if (name == "master_probe") {
    probe_.Progress(*event);
  } else if (name == "master_interrogation") {
    const Value* state = event->Find("state");
    if (state && state->IsString() && state->AsString() == "finished") {
      Info("All values received");
    } else {
      Info("Asking for all values " + (state ? Plain(state) : std::string("failed")));
    }
  } else if (name == "gw_traffic") {
    traffic_.Add(TrafficLine(*event));
  } else if (name == "worker_failed") {
    std::shared_ptr<base::Latch> stopping;
    {
      std::lock_guard lock(mu_);
      if (!process_ || generation != generation_) return;
      link_open_ = false;
      state_ = "failed";
      const std::string* reason = native::CeilingReason(*event);
      message_ = reason ? *reason + ". Press Connect again."
                        : "The master program stopped unexpectedly. Press Connect again.";
      stopping = stopping_;
    }
    if (stopping) stopping->Set();
  }
}

// ---- the saved point list -----------------------------------------------------------------

std::pair<std::string, ListPtr> Master::List() {
  ObjectPtr section = Config();
  std::string protocol = Text(section, "protocol");
  return {protocol, masterpoints::StoredList(Value(section), protocol)};
}

ListPtr Master::SaveList(const Value& list) {
  ObjectPtr section = Config();
  std::string protocol = Text(section, "protocol");
  ListPtr clean = masterpoints::Validate(protocol, list);
  Save(masterpoints::WithList(Value(section), protocol, clean));
  Changed("master.status");
  return clean;
}

void Master::SetCheckIED(bool flag) { Save(With(*Config(), "check_ied", flag)); }

bool Master::CheckIED() { return masterpoints::CheckIED(Value(Config())); }

masterpoints::Link Master::Link() {
  std::lock_guard lock(mu_);
  masterpoints::Link link;
  link.connected = process_ != nullptr;
  link.asked = link.connected && !last_asked_.IsNull();
  return link;
}

// ---- ranges -------------------------------------------------------------------------------

bool HasRange(const pyjson::List& ranges, const Object& range) {
  int64_t start = IntOr0(range, "start"), count = IntOr0(range, "count");
  int64_t width = Width(range);
  for (const Value& v : ranges) {
    if (!v.IsObject()) continue;
    const Object& listed = *v.AsObject();
    if (!SameKey(listed, range, "table") || !SameKey(listed, range, "data_type") ||
        !SameKey(listed, range, "word_order"))
      continue;
    int64_t ls = IntOr0(listed, "start"), lc = IntOr0(listed, "count");
    if ((start - ls) % width != 0 || start < ls) continue;
    if (ls + width * lc >= start + width * count) return true;
  }
  return false;
}

ListPtr PollRanges(const ObjectPtr& section) {
  auto out = pyjson::NewList();
  if (const Value* user = section->Find("modbus_ranges"); user && user->IsList())
    *out = *user->AsList();
  ListPtr planned = masterpoints::PollRanges(*masterpoints::StoredList(Value(section), "modbus"));
  for (const Value& r : *planned) {
    if (r.IsObject() && !HasRange(*out, *r.AsObject())) out->push_back(r);
  }
  return out;
}

}  // namespace gateway::service
