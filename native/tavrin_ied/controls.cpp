#include "tavrin_ied/controls.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include "netio/clock.h"
#include "tavrin_ied/values.h"

namespace tavrin_ied {
namespace {

using iec61850::DataAttribute;
using iec61850::ModelLock;
using iec61850::control::AddCause;
using iec61850::control::CheckResult;
using iec61850::control::ControlAction;
using iec61850::control::HandlerResult;
using iec61850::control::SelectionReason;
using nlohmann::json;

constexpr int kCauseStepLimit = static_cast<int>(AddCause::kStepLimit);
constexpr int kCauseInconsistentParameters = static_cast<int>(AddCause::kInconsistentParameters);

ValueCheck Refused(int cause) {
  ValueCheck check;
  check.add_cause = cause;
  return check;
}

// The reference of the timestamp beside a status: the status up to its last "." (cut `levels`
// times), then ".t".
std::string TimestampRef(const std::string& status_ref, int levels) {
  std::string base = status_ref;
  for (int i = 0; i < levels; ++i) {
    const size_t dot = base.rfind('.');
    if (dot == std::string::npos) break;
    base.resize(dot);
  }
  return base + ".t";
}

// The timestamp attribute named so, when the model has one that can hold a time.
DataAttribute* FindTimestamp(iec61850::Model& model, const std::string& ref) {
  DataAttribute* attribute = model.FindAttribute(ref);
  if (attribute == nullptr || attribute->type() != iec61850::BasicType::kTimestamp) return nullptr;
  return attribute;
}

iec61850::Node& ControlNode(iec61850::Model& model, const std::string& ref) {
  iec61850::Node* node = model.Find(ref);
  if (node == nullptr || node->kind() != iec61850::NodeKind::kDataObject) {
    throw std::runtime_error("Invalid control object");
  }
  return *node;
}

mms::Type ValueTypeOf(iec61850::Model& model, const DataAttribute& attribute) {
  if (attribute.is_structure()) return mms::Type::kStructure;
  ModelLock lock(model);
  return attribute.value().type();
}

// A status value as a number: floats widened, integers as signed 64-bit, 0 for anything else.
double NumberOf(const mms::Value& value) {
  if (value.Is(mms::Type::kFloat)) return value.ToDouble();
  if (value.Is(mms::Type::kInteger)) return static_cast<double>(value.ToInt64());
  return 0;
}

std::string PeerOf(const ControlAction& action) {
  return action.connection() != nullptr ? action.connection()->peer : std::string();
}

// The Boolean that a standard control takes, or nothing.
std::optional<bool> BooleanOf(const mms::Value& value) {
  if (!value.Is(mms::Type::kBoolean)) return std::nullopt;
  return value.ToBool();
}

// The entries of a list argument's element: an object's values or a list's elements.
std::vector<json> ValuesOf(const json& value) {
  std::vector<json> out;
  if (value.is_null()) return out;
  for (const json& element : value) out.push_back(element);
  return out;
}

}  // namespace

ValueCheck CheckTypedValue(const TypedRule& rule, const mms::Value* value, double current) {
  if (value == nullptr) return Refused(kCauseInconsistentParameters);
  ValueCheck check;
  if (rule.kind == ValueKind::kStep) {
    if (!value->Is(mms::Type::kBitString)) return Refused(kCauseInconsistentParameters);
    static constexpr const char* kActions[] = {"stop", "lower", "higher", "reserved"};
    const uint32_t code = value->BitsBe() & 3;
    check.action = kActions[code];
    check.wire = check.action;
    if (code == 3) return Refused(kCauseInconsistentParameters);
    check.new_status = current;
    if (code != 0) {
      check.new_status = code == 1 ? current - rule.step : current + rule.step;
      if (rule.range_on && (check.new_status < rule.min || check.new_status > rule.max)) {
        return Refused(kCauseStepLimit);
      }
    }
    check.accepted = true;
    return check;
  }

  double number = 0;
  bool is_float = false;
  if (value->Is(mms::Type::kInteger)) {
    number = static_cast<double>(value->ToInt64());
    check.wire = value->ToInt64();
  } else if (value->Is(mms::Type::kFloat)) {
    number = value->ToDouble();
    is_float = true;
  } else if (value->Is(mms::Type::kStructure)) {
    // An analogue value: its f.
    const mms::Value* f = nullptr;
    for (size_t i = 0; i < value->ElementCount() && f == nullptr; ++i) {
      if (value->element(i).Is(mms::Type::kFloat)) f = &value->element(i);
    }
    if (f == nullptr) return Refused(kCauseInconsistentParameters);
    number = f->ToDouble();
    is_float = true;
  } else {
    return Refused(kCauseInconsistentParameters);
  }
  if (is_float != (rule.kind == ValueKind::kFloat)) return Refused(kCauseInconsistentParameters);
  if (is_float) check.wire = number;
  check.action = "set";
  check.new_status = number;
  if (rule.kind == ValueKind::kEnum) {
    bool known = false;
    for (int64_t label : rule.labels) known = known || static_cast<double>(label) == number;
    if (!known) return Refused(kCauseInconsistentParameters);
  } else if (!std::isfinite(number) ||
             (rule.range_on && (number < rule.min || number > rule.max))) {
    return Refused(kCauseInconsistentParameters);
  }
  check.accepted = true;
  return check;
}

std::string OriginatorIdentText(const std::vector<uint8_t>& octets) {
  bool printable = true;
  for (uint8_t c : octets) printable = printable && c >= 32 && c <= 126;
  if (printable) return std::string(octets.begin(), octets.end());
  std::string hex;
  for (uint8_t c : octets) hex += fmt::format("{:02x}", c);
  return hex;
}

void AddOriginator(json& event, const ControlAction& action) {
  event["or_cat"] = action.or_cat().value_or(0);
  event["or_ident"] = action.or_ident() ? OriginatorIdentText(*action.or_ident()) : std::string();
  event["ctl_num"] = action.ctl_num().value_or(-1);
}

const char* SelectionState(int reason) {
  static constexpr const char* kStates[] = {"selected", "canceled", "timed_out",
                                            "operated", "failed",   "disconnected"};
  if (reason < 0 || reason > 5) return "unknown";
  return kStates[reason];
}

// Fields common to both kinds of binding.
struct Controls::Binding {
  std::string ref;
  std::string status_ref;
  std::string cdc;
  int32_t model = 0;
  int32_t sbo_timeout_ms = 0;
  DataAttribute* status = nullptr;
  DataAttribute* timestamp = nullptr;
  std::atomic<bool> blocked{false};

  void Read(const json& entry) {
    ref = entry.at("ref").get<std::string>();
    status_ref = entry.at("status").get<std::string>();
    cdc = entry.at("cdc").get<std::string>();
  }
  void ReadSelectTiming(const json& entry) {
    model = entry.value("model", 0);
    sbo_timeout_ms = entry.value("sbo_timeout_ms", 0);
  }
  json Selection(bool selected, SelectionReason reason) const {
    return json{{"event", "control_selection"},
                {"ref", ref},
                {"state", SelectionState(static_cast<int>(reason))},
                {"selected", selected},
                {"model", model},
                {"sbo_timeout_ms", sbo_timeout_ms}};
  }
};

struct Controls::Standard : Binding {
  bool dpc = false;
};

struct Controls::Typed : Binding {
  TypedRule rule;
  DataAttribute* transient = nullptr;
  bool float_status = false;
  std::atomic<bool> interlock_blocked{false};
  std::atomic<bool> synchro_blocked{false};
};

Controls::Controls(Env env) : env_(std::move(env)) {}

Controls::~Controls() = default;

iec61850::control::ControlObject& Controls::Install(iec61850::IedServer& server,
                                                    const std::string& ref) {
  iec61850::Node& node = ControlNode(server.model(), ref);
  if (!service_) service_ = std::make_unique<iec61850::control::ControlService>(server);
  return service_->Install(node);
}

void Controls::AddStandard(iec61850::IedServer& server, const json& entry) {
  auto b = std::make_unique<Standard>();
  b->Read(entry);
  b->ReadSelectTiming(entry);
  if (b->cdc != "SPC" && b->cdc != "DPC")
    throw std::runtime_error("Control CDC must be SPC or DPC");
  if (entry.contains("compatibility")) {
    throw std::runtime_error(
        "Control compatibility profiles were removed; send standard controls only");
  }
  b->dpc = b->cdc == "DPC";
  b->status = &env_.find_attribute(b->status_ref);
  if (ValueTypeOf(server.model(), *b->status) !=
      (b->dpc ? mms::Type::kBitString : mms::Type::kBoolean)) {
    throw std::runtime_error("Control CDC does not match its feedback type");
  }
  ControlNode(server.model(), b->ref);
  b->timestamp = FindTimestamp(server.model(), TimestampRef(b->status_ref, 1));
  b->blocked = entry.value("blocked", false);

  Standard& binding = *b;
  iec61850::control::ControlObject& object = Install(server, b->ref);
  object.SetAcceptanceCheck(
      [&binding](ControlAction&, const mms::Value* value, bool, bool) -> CheckResult {
        if (binding.blocked) return CheckResult::kObjectAccessDenied;
        if (value == nullptr || BooleanOf(*value)) return CheckResult::kAccepted;
        return CheckResult::kObjectValueInvalid;
      });
  object.SetOperateHandler(
      [this, &binding, &server](ControlAction& action, const mms::Value& value, bool test) {
        const std::optional<bool> ctl = BooleanOf(value);
        if (binding.blocked || !ctl) return HandlerResult::kFailed;
        if (test) {
          Emit(json{{"event", "control_test"}, {"ref", binding.ref}});
          return HandlerResult::kOk;
        }
        const std::string peer = PeerOf(action);
        if (!peer.empty()) env_.stats->NoteWrite(peer, binding.ref);
        Emit(json{{"event", "control_requested"},
                  {"ref", binding.ref},
                  {"value", *ctl},
                  {"trigger", "Oper"},
                  {"peer", peer}});
        const uint64_t t = netio::NowMs();
        json written;
        bool changed = false;
        {
          ModelLock lock(server.model());
          const mms::Value& current = binding.status->value();
          mms::Value next = current;
          if (binding.dpc) {
            const uint32_t target = *ctl ? 2 : 1;
            changed = current.Is(mms::Type::kBitString) && current.BitsBe() != target;
            next.SetBitsBe(target);
            written = target;
          } else {
            changed = !current.Is(mms::Type::kBoolean) || current.ToBool() != *ctl;
            next.SetBool(*ctl);
            written = *ctl;
          }
          if (changed) WriteStatus(server, binding, std::move(next), t);
        }
        Emit(json{
            {"event", "control_applied"},
            {"ref", binding.ref},
            {"cdc", binding.cdc},
            {"action", binding.dpc ? (*ctl ? "close" : "open") : (*ctl ? "set_true" : "set_false")},
            {"ctl_value", *ctl},
            {"status_ref", binding.status_ref},
            {"value", written},
            {"changed", changed},
            {"timestamp", t},
            {"trigger", "Oper"},
            {"peer", peer}});
        return HandlerResult::kOk;
      });
  object.SetSelectionHandler(
      [this, &binding](ControlAction&, bool selected, SelectionReason reason) {
        Emit(binding.Selection(selected, reason));
      });
  standard_.push_back(std::move(b));
}

void Controls::AddTyped(iec61850::IedServer& server, const json& entry) {
  auto b = std::make_unique<Typed>();
  b->Read(entry);
  const std::string kind = entry.at("value_kind").get<std::string>();
  b->ReadSelectTiming(entry);
  if (kind == "int") {
    b->rule.kind = ValueKind::kInt;
  } else if (kind == "enum") {
    b->rule.kind = ValueKind::kEnum;
  } else if (kind == "float") {
    b->rule.kind = ValueKind::kFloat;
  } else if (kind == "step") {
    b->rule.kind = ValueKind::kStep;
  } else {
    throw std::runtime_error("Typed control value kind must be int, enum, float or step");
  }
  b->status = &env_.find_attribute(b->status_ref);
  const bool analogue = b->cdc == "APC" || b->cdc == "BAC";
  b->float_status = analogue;
  if (ValueTypeOf(server.model(), *b->status) !=
      (analogue ? mms::Type::kFloat : mms::Type::kInteger)) {
    throw std::runtime_error("Typed control " + b->ref + " does not match its feedback type");
  }
  if (auto it = entry.find("trans_ind"); it != entry.end() && it->is_string()) {
    b->transient = &env_.find_attribute(it->get<std::string>());
    // Only a Boolean can be told that the transition is over.
    if (ValueTypeOf(server.model(), *b->transient) != mms::Type::kBoolean) b->transient = nullptr;
  }
  ControlNode(server.model(), b->ref);
  const auto min = entry.find("min");
  const auto max = entry.find("max");
  if (min != entry.end() && max != entry.end() && min->is_number() && max->is_number()) {
    b->rule.range_on = true;
    b->rule.min = min->get<double>();
    b->rule.max = max->get<double>();
  }
  if (auto step = entry.find("step"); step != entry.end() && step->is_number()) {
    b->rule.step = step->get<double>();
  }
  if (auto labels = entry.find("labels"); labels != entry.end()) {
    for (const json& label : ValuesOf(*labels)) b->rule.labels.push_back(TruncatedInt64(label));
  }
  const bool deeper = analogue || b->cdc == "BSC" || b->cdc == "ISC";
  b->timestamp = FindTimestamp(server.model(), TimestampRef(b->status_ref, deeper ? 2 : 1));
  b->blocked = entry.value("blocked", false);
  b->interlock_blocked = entry.value("interlock_blocked", false);
  b->synchro_blocked = entry.value("synchro_blocked", false);

  Typed& binding = *b;
  iec61850::control::ControlObject& object = Install(server, b->ref);
  object.SetAcceptanceCheck([this, &binding, &server](ControlAction& action,
                                                      const mms::Value* value, bool,
                                                      bool interlock_check) {
    if (binding.blocked) {
      action.SetAddCause(AddCause::kBlockedByProcess);
      return CheckResult::kObjectAccessDenied;
    }
    if (interlock_check && binding.interlock_blocked) {
      action.SetAddCause(AddCause::kBlockedByInterlocking);
      return CheckResult::kObjectAccessDenied;
    }
    if (value == nullptr) return CheckResult::kAccepted;
    const ValueCheck check = Check(server, binding, value);
    if (!check.accepted) {
      action.SetAddCause(static_cast<AddCause>(check.add_cause));
      return CheckResult::kObjectValueInvalid;
    }
    return CheckResult::kAccepted;
  });
  object.SetPreExecutionCheck(
      [&binding](ControlAction& action, const mms::Value&, bool, bool synchro_check) {
        if (synchro_check && binding.synchro_blocked) {
          action.SetAddCause(AddCause::kBlockedBySynchrocheck);
          return HandlerResult::kFailed;
        }
        return HandlerResult::kOk;
      });
  object.SetOperateHandler(
      [this, &binding, &server](ControlAction& action, const mms::Value& value, bool test) {
        const ValueCheck check = Check(server, binding, &value);
        if (binding.blocked || !check.accepted) {
          action.SetAddCause(binding.blocked ? AddCause::kBlockedByProcess
                                             : static_cast<AddCause>(check.add_cause));
          return HandlerResult::kFailed;
        }
        const std::string peer = PeerOf(action);
        if (test) {
          json event{{"event", "control_test"},
                     {"ref", binding.ref},
                     {"cdc", binding.cdc},
                     {"value", check.wire},
                     {"peer", peer}};
          AddOriginator(event, action);
          Emit(event);
          return HandlerResult::kOk;
        }
        if (!peer.empty()) env_.stats->NoteWrite(peer, binding.ref);
        json requested{{"event", "control_requested"},
                       {"ref", binding.ref},
                       {"value", check.wire},
                       {"trigger", "Oper"},
                       {"peer", peer},
                       {"cdc", binding.cdc}};
        AddOriginator(requested, action);
        Emit(requested);
        const uint64_t t = netio::NowMs();
        bool changed = false;
        {
          ModelLock lock(server.model());
          changed = NumberOf(binding.status->value()) != check.new_status;
          if (changed) {
            WriteStatus(server, binding, StatusValue(binding, check.new_status), t);
          }
          if (binding.transient != nullptr) {
            server.Update(*binding.transient, mms::Value::Boolean(false));
          }
        }
        json applied{{"event", "control_applied"},
                     {"ref", binding.ref},
                     {"cdc", binding.cdc},
                     {"action", check.action},
                     {"ctl_value", check.wire},
                     {"status_ref", binding.status_ref},
                     {"changed", changed},
                     {"timestamp", t},
                     {"trigger", "Oper"},
                     {"peer", peer},
                     {"typed", true}};
        if (binding.float_status) {
          applied["value"] = static_cast<double>(static_cast<float>(check.new_status));
        } else {
          applied["value"] = static_cast<int64_t>(std::trunc(check.new_status));
        }
        AddOriginator(applied, action);
        Emit(applied);
        return HandlerResult::kOk;
      });
  object.SetSelectionHandler(
      [this, &binding](ControlAction&, bool selected, SelectionReason reason) {
        json event = binding.Selection(selected, reason);
        event["cdc"] = binding.cdc;
        Emit(event);
      });
  typed_.push_back(std::move(b));
}

ValueCheck Controls::Check(iec61850::IedServer& server, const Typed& binding,
                           const mms::Value* value) {
  mms::Value current;
  {
    ModelLock lock(server.model());
    current = binding.status->value();
  }
  ValueCheck check = CheckTypedValue(binding.rule, value, NumberOf(current));
  if (!check.accepted) return check;
  // A new status the attribute cannot hold is refused rather than wrapped or clipped: a step
  // beyond the type is a step limit, anything else an inconsistent value.
  try {
    if (!binding.float_status) {
      const double cut = std::trunc(check.new_status);
      if (cut < std::numeric_limits<int32_t>::min() || cut > std::numeric_limits<int32_t>::max()) {
        throw ConversionError("out of range");
      }
    }
    (void)ApplyJson(binding.status->type(), current, StatusJson(binding, check.new_status));
    if (binding.float_status && !std::isfinite(static_cast<float>(check.new_status))) {
      throw ConversionError("out of range");
    }
  } catch (const ConversionError&) {
    return Refused(binding.rule.kind == ValueKind::kStep ? kCauseStepLimit
                                                         : kCauseInconsistentParameters);
  }
  return check;
}

json Controls::StatusJson(const Typed& binding, double value) {
  if (binding.float_status) return static_cast<double>(static_cast<float>(value));
  return static_cast<int64_t>(static_cast<int32_t>(std::trunc(value)));
}

mms::Value Controls::StatusValue(const Typed& binding, double value) {
  return ApplyJson(binding.status->type(), binding.status->value(), StatusJson(binding, value));
}

void Controls::WriteStatus(iec61850::IedServer& server, const Binding& binding, mms::Value value,
                           uint64_t t) {
  server.Update(*binding.status, std::move(value));
  if (binding.timestamp != nullptr) {
    server.Update(*binding.timestamp, mms::Value::UtcTime(t, kTimeQuality));
  }
  ++(*env_.revisions)[binding.status];
}

void Controls::Emit(const json& event) { (*env_.events)(event); }

json Controls::Block(const json& request) {
  bool matched = false;
  for (const auto& binding : standard_) {
    if (request.at("ref") != json(binding->ref)) continue;
    binding->blocked.exchange(request.at("blocked").get<bool>());
    matched = true;
  }
  if (!matched) throw std::runtime_error("Unknown control binding");
  return true;
}

void Controls::Checks(const json& request) {
  const std::string ref = request.at("ref").get<std::string>();
  for (const auto& binding : typed_) {
    if (binding->ref != ref) continue;
    if (request.contains("blocked")) binding->blocked = request.at("blocked").get<bool>();
    if (request.contains("interlock_blocked")) {
      binding->interlock_blocked = request.at("interlock_blocked").get<bool>();
    }
    if (request.contains("synchro_blocked")) {
      binding->synchro_blocked = request.at("synchro_blocked").get<bool>();
    }
    return;
  }
  throw std::runtime_error("Unknown typed control " + ref);
}

void Controls::Clear() {
  service_.reset();
  standard_.clear();
  typed_.clear();
}

}  // namespace tavrin_ied
