#include "tools/control/control.h"

#include <array>
#include <chrono>
#include <filesystem>
#include <utility>

#include "apperr/error.h"
#include "tools/pytext/pytext.h"

namespace tools::control {
namespace {

using namespace std::chrono_literals;
using apperr::Kind;

constexpr auto kHelloTimeout = 10s;
constexpr auto kCommandTimeout = 30s;
constexpr std::string_view kOutdated =
    "The control program is outdated; rebuild the native programs";

struct Category {
  std::string_view name;
  int64_t number;
};
constexpr std::array<Category, 4> kCategories = {
    {{"bay", 1}, {"station", 2}, {"remote", 3}, {"maintenance", 7}}};

constexpr std::array<std::string_view, 3> kChecks = {"interlock_check", "synchro_check", "test"};

bool GivenLocal(const Value* local) {
  return local != nullptr && !local->IsNull() && !(local->IsString() && local->AsString().empty());
}

}  // namespace

bool HasCapability(const Value& reply, std::string_view name) {
  const Object* o = reply.GetObject();
  if (o == nullptr) return false;
  const Value* caps = o->Find("capabilities");
  if (caps == nullptr || !caps->IsList()) return false;
  for (const Value& c : *caps->AsList()) {
    if (c.IsString() && c.AsString() == name) return true;
  }
  return false;
}

ObjectPtr Options(const Value& options) {
  const Object* given = options.GetObject();
  Object empty;
  if (given == nullptr) {
    if (pytext::Truthy(options)) throw TextError("AttributeError: object has no attribute 'get'");
    given = &empty;
  }
  int64_t or_cat = 3;
  if (const Value* originator = given->Find("originator")) {
    if (originator->IsObject()) throw TextError("TypeError: unhashable type: 'dict'");
    if (originator->IsList()) throw TextError("TypeError: unhashable type: 'list'");
    const Category* found = nullptr;
    if (originator->IsString()) {
      for (const Category& c : kCategories) {
        if (c.name == originator->AsString()) found = &c;
      }
    }
    if (found == nullptr) {
      throw apperr::Error(Kind::kInvalid,
                          "Originator must be bay, station, remote or maintenance control");
    }
    or_cat = found->number;
  }
  ObjectPtr out = pyjson::NewObject();
  out->Set("or_cat", or_cat);
  for (std::string_view key : kChecks) {
    bool on = key == "interlock_check";
    if (const Value* v = given->Find(key)) {
      if (!v->IsBool()) {
        std::string label(key);
        for (char& ch : label) {
          if (ch == '_') ch = ' ';
        }
        throw apperr::Error(Kind::kInvalid, label + " is on or off");
      }
      on = v->AsBool();
    }
    out->Set(key, on);
  }
  return out;
}

Value CheckValue(const Value& value) {
  if (value.IsBool() || pytext::IntIn(value, -2147483648LL, 2147483647LL)) return value;
  throw apperr::Error(Kind::kInvalid,
                      "A control value is on/off (true/false) or a whole number step");
}

std::string Summary(const Object& result) {
  const Value* ok = result.Find("ok");
  if (ok != nullptr && pytext::Truthy(*ok)) {
    const Value* model = result.Find("model");
    const std::string model_text =
        model == nullptr ? "None" : (model->IsString() ? model->AsString() : pytext::Repr(*model));
    const Value* selected = result.Find("selected");
    if (selected != nullptr && pytext::Truthy(*selected)) {
      return "The device selected and operated it (" + model_text + ").";
    }
    return "The device operated it (" + model_text + ").";
  }
  const Value* error = result.Find("error");
  if (error == nullptr || !pytext::Truthy(*error)) return "The device refused the command.";
  return error->IsString() ? error->AsString() : pytext::Repr(*error);
}

Client::Client(std::string executable, worker::Spawner spawn)
    : executable_(std::move(executable)), spawn_(std::move(spawn)) {}

Client::~Client() { Close(); }

std::shared_ptr<worker::Process> Client::Worker() {
  if (process_ && process_->Alive()) return process_;
  std::error_code ec;
  if (!std::filesystem::exists(executable_, ec)) {
    throw apperr::Error(Kind::kUnavailable,
                        "The control program (tavrin_control) is not built yet; rebuild the "
                        "native programs");
  }
  std::shared_ptr<worker::Process> fresh = spawn_(executable_, nullptr);
  Value hello;
  try {
    hello = fresh->Request("hello", kHelloTimeout, nullptr);
  } catch (...) {
    fresh->Close();
    throw;
  }
  if (!HasCapability(hello, "control_operate")) {
    fresh->Close();
    throw apperr::Error(Kind::kUnavailable, std::string(kOutdated));
  }
  process_ = fresh;
  return fresh;
}

Value Client::Request(const std::shared_ptr<worker::Process>& process, std::string_view op,
                      const Object& args) {
  try {
    return process->Request(op, kCommandTimeout, &args);
  } catch (const worker::Timeout&) {
    // A worker that stopped answering is replaced: the next command starts a fresh one.
    if (auto* killer = dynamic_cast<worker::Killer*>(process.get())) killer->Kill();
    process->Close();
    if (process_ == process) process_.reset();
    throw;
  }
}

ObjectPtr Client::Operate(const std::string& host, const Value& port, const std::string& ref,
                          const Value& value, const Value& options) {
  ObjectPtr fields = Options(options);
  std::lock_guard lock(mu_);
  std::shared_ptr<worker::Process> process = Worker();
  CheckValue(value);
  Object args;
  args.Set("ip", host).Set("port", port).Set("ref", ref).Set("value", value);
  args.Set("or_ident", "Trevalinor");
  for (const auto& e : fields->entries()) args.Set(e.key, e.value);
  if (const Object* o = options.GetObject(); o != nullptr) {
    if (const Value* local = o->Find("local"); GivenLocal(local)) args.Set("local", *local);
  }
  process->SetPeer(host);
  Value result = Request(process, "operate", args);
  return result.IsObject() ? result.AsObject() : pyjson::NewObject();
}

ObjectPtr Client::Typed(const std::string& op, const Object& args) {
  std::lock_guard lock(mu_);
  std::shared_ptr<worker::Process> process = Worker();
  Value hello = process->Request("hello", kCommandTimeout, nullptr);
  if (!HasCapability(hello, "typed_commands") ||
      (GivenLocal(args.Find("local")) && !HasCapability(hello, "typed_local"))) {
    throw apperr::Error(Kind::kUnavailable, std::string(kOutdated));
  }
  const Value* ip = args.Find("ip");
  process->SetPeer(ip && ip->IsString() ? ip->AsString() : std::string());
  Value result = Request(process, op, args);
  return result.IsObject() ? result.AsObject() : pyjson::NewObject();
}

void Client::Close() {
  std::shared_ptr<worker::Process> process;
  {
    std::lock_guard lock(mu_);
    process = std::move(process_);
  }
  if (process) process->Close();
}

}  // namespace tools::control
