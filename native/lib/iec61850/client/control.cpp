#include "iec61850/client/control.h"

#include <fmt/format.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>
#include <utility>

#include "iec61850/client/reference.h"

namespace iec61850::client {
namespace {

using mms::Type;
using mms::TypeSpec;
using mms::Value;
using mms::client::ClientError;
using mms::client::ErrorCode;

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

[[noreturn]] void Refuse(const std::string& why) {
  throw ClientError(ErrorCode::kInvalidArgument, why);
}

// The width of an integer type in bits (64 when the description gives none).
int Width(const TypeSpec& spec) { return spec.size > 0 && spec.size <= 64 ? spec.size : 64; }

bool FitsSigned(int64_t n, int bits) {
  if (bits >= 64) return true;
  const int64_t limit = int64_t{1} << (bits - 1);
  return n >= -limit && n < limit;
}

bool FitsUnsigned(uint64_t n, int bits) { return bits >= 64 || n < (uint64_t{1} << bits); }

// `n` as a value of an integer or unsigned type; refused when it does not fit.
Value IntegerOf(const TypeSpec& spec, int64_t n, std::string_view what) {
  const int bits = Width(spec);
  if (spec.type == Type::kInteger) {
    if (!FitsSigned(n, bits)) Refuse(fmt::format("{} {} does not fit {} bits", what, n, bits));
    return Value::Integer(n, static_cast<uint8_t>(bits));
  }
  if (spec.type == Type::kUnsigned) {
    if (n < 0 || !FitsUnsigned(static_cast<uint64_t>(n), bits)) {
      Refuse(fmt::format("{} {} does not fit an unsigned of {} bits", what, n, bits));
    }
    return Value::Unsigned(static_cast<uint64_t>(n), static_cast<uint8_t>(bits));
  }
  Refuse(fmt::format("{} must be a number of the device's type", what));
}

bool IsNumber(const Value& v) {
  return v.Is(Type::kInteger) || v.Is(Type::kUnsigned) || v.Is(Type::kFloat);
}

double ToDouble(const Value& v) {
  if (v.Is(Type::kInteger)) return static_cast<double>(v.ToInt64());
  if (v.Is(Type::kUnsigned)) return static_cast<double>(v.ToUint64());
  return v.ToDouble();
}

Value FloatOf(const TypeSpec& spec, double d) {
  if (spec.size == 64) return Value::Double(d);
  if (std::isfinite(d) && std::fabs(d) > FLT_MAX) {
    Refuse(fmt::format("the value {} does not fit the control's 32-bit float", d));
  }
  return Value::Float(static_cast<float>(d));
}

// The component named `name` of a structure value laid out as `spec`, or nullptr.
const Value* ComponentOf(const Value& value, const TypeSpec& spec, std::string_view name) {
  if (!value.Is(Type::kStructure) || spec.type != Type::kStructure) return nullptr;
  for (size_t i = 0; i < spec.children.size() && i < value.ElementCount(); ++i) {
    if (spec.children[i].name == name) return &value.element(i);
  }
  return nullptr;
}

std::optional<int64_t> IntegerIn(const Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->Is(Type::kInteger)) return value->ToInt64();
  if (value->Is(Type::kUnsigned)) return static_cast<int64_t>(value->ToUint64());
  return std::nullopt;
}

// The octets of an orIdent, whichever string type the device gives it.
std::string TextIn(const Value& value) {
  if (value.Is(Type::kOctetString))
    return std::string(value.octets().begin(), value.octets().end());
  if (value.Is(Type::kVisibleString) || value.Is(Type::kMmsString)) return value.text();
  return {};
}

// A LastApplError structure: CntrlObj, Error, Origin, ctlNum, AddCause.
struct ReceivedApplError {
  std::string control_object;
  LastApplError error;
  const Value* origin = nullptr;
};

std::optional<ReceivedApplError> ParseApplError(const Value& value) {
  if (!value.Is(Type::kStructure) || value.ElementCount() < 5) return std::nullopt;
  const std::vector<Value>& e = value.elements();
  if (!e[0].Is(Type::kVisibleString)) return std::nullopt;
  const auto error = IntegerIn(&e[1]);
  const auto ctl_num = IntegerIn(&e[3]);
  const auto add_cause = IntegerIn(&e[4]);
  if (!error || !ctl_num || !add_cause) return std::nullopt;
  ReceivedApplError out;
  out.control_object = e[0].text();
  out.error = LastApplError{static_cast<int32_t>(*ctl_num), static_cast<int32_t>(*error),
                            static_cast<int32_t>(*add_cause)};
  out.origin = e[2].Is(Type::kStructure) ? &e[2] : nullptr;
  return out;
}

}  // namespace

std::unique_ptr<ControlObject> ControlObject::Create(IedConnection& connection,
                                                     std::string_view reference) {
  const mms::ObjectName model_name = MmsNameOf(std::string(reference) + ".ctlModel", Fc::kCF);
  const Value model = connection.mms().Read(model_name);
  if (model.Is(Type::kDataAccessError)) {
    const ErrorCode code = mms::client::FromAccessError(model.access_error());
    throw ClientError(
        code,
        fmt::format("{} has no readable ctlModel: {}", reference, mms::client::ErrorText(code)),
        std::nullopt, model.access_error());
  }
  const auto control_model = IntegerIn(&model);
  if (!control_model) {
    throw ClientError(
        ErrorCode::kUnexpectedValueReceived,
        fmt::format("the ctlModel of {} is a {}", reference, mms::TypeName(model.type())));
  }
  std::optional<TypeSpec> co_type;
  try {
    co_type = connection.mms().GetVariableAccessAttributes(MmsNameOf(reference, Fc::kCO)).type;
  } catch (const ClientError&) {
    if (*control_model != kStatusOnly || !connection.is_connected()) throw;
  }
  return std::unique_ptr<ControlObject>(new ControlObject(connection, std::string(reference),
                                                          static_cast<int32_t>(*control_model),
                                                          std::move(co_type)));
}

ControlObject::ControlObject(IedConnection& connection, std::string reference,
                             int32_t control_model, std::optional<TypeSpec> co_type)
    : connection_(connection),
      reference_(std::move(reference)),
      control_model_(control_model),
      co_type_(std::move(co_type)) {
  if (co_type_) {
    oper_ = co_type_->Component("Oper");
    sbow_ = co_type_->Component("SBOw");
    cancel_ = co_type_->Component("Cancel");
    if (oper_ != nullptr) ctl_val_ = oper_->Component("ctlVal");
  }
  if (control_model_ != kStatusOnly && ctl_val_ == nullptr) {
    throw ClientError(ErrorCode::kObjectDoesNotExist,
                      fmt::format("{} has no Oper with a ctlVal", reference_));
  }
  const mms::ObjectName co = MmsNameOf(reference_, Fc::kCO);
  control_prefix_ = co.domain + "/" + co.item + "$";
  connection_.AddControl(this);
}

ControlObject::~ControlObject() {
  connection_.RemoveControl(this);
  SetCommandTerminationHandler({});
}

std::optional<Type> ControlObject::ctl_val_type() const {
  if (ctl_val_ == nullptr) return std::nullopt;
  return ctl_val_->type;
}

void ControlObject::SetOriginator(std::string ident, int32_t category) {
  if (oper_ != nullptr) {
    if (const TypeSpec* origin = oper_->Component("origin")) {
      if (const TypeSpec* cat = origin->Component("orCat")) {
        IntegerOf(*cat, category, "the originator category");
      }
      if (const TypeSpec* id = origin->Component("orIdent"); id != nullptr && id->size != 0) {
        const size_t limit = static_cast<size_t>(std::abs(id->size));
        if (ident.size() > limit) ident.resize(limit);
      }
    }
  }
  or_ident_ = std::move(ident);
  or_cat_ = category;
}

Value ControlObject::ControlValue(const Value& value) const {
  if (ctl_val_ == nullptr) Refuse(reference_ + " takes no control value");
  const TypeSpec& spec = *ctl_val_;
  switch (spec.type) {
    case Type::kBoolean:
      if (!value.Is(Type::kBoolean)) Refuse("this control takes on/off values only");
      return value;
    case Type::kInteger:
    case Type::kUnsigned: {
      int64_t n = 0;
      if (value.Is(Type::kInteger)) {
        n = value.ToInt64();
      } else if (value.Is(Type::kUnsigned) &&
                 value.ToUint64() <= static_cast<uint64_t>(INT64_MAX)) {
        n = static_cast<int64_t>(value.ToUint64());
      } else if (value.Is(Type::kUnsigned) && spec.type == Type::kUnsigned && Width(spec) == 64) {
        return Value::Unsigned(value.ToUint64(), 64);
      } else {
        Refuse("this control takes whole numbers only");
      }
      return IntegerOf(spec, n, "the control value");
    }
    case Type::kFloat:
      if (!IsNumber(value)) Refuse("this control takes numbers only");
      return FloatOf(spec, ToDouble(value));
    case Type::kStructure: {
      if (mms::Conforms(value, spec)) return value;
      const TypeSpec* f = spec.Component("f");
      const TypeSpec* i = spec.Component("i");
      if (!IsNumber(value) || (f == nullptr && i == nullptr)) {
        Refuse("the value does not fit this control's structure");
      }
      const double d = ToDouble(value);
      std::vector<Value> parts;
      for (const TypeSpec& part : spec.children) {
        if (&part == f) {
          parts.push_back(FloatOf(part, d));
        } else if (&part == i) {
          if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) {
            Refuse(fmt::format("the control value {} has no whole-number form", d));
          }
          parts.push_back(IntegerOf(part, std::llround(d), "the control value"));
        } else {
          parts.push_back(mms::DefaultValue(part));
        }
      }
      return Value::Structure(std::move(parts));
    }
    default:
      if (!mms::Conforms(value, spec)) {
        Refuse(fmt::format("this control takes a {} value", mms::TypeName(spec.type)));
      }
      return value;
  }
}

ControlObject::Command ControlObject::Begin(bool continues_selection) {
  if (continues_selection && selection_) {
    Command command = *selection_;
    if (!constant_t_) command.t_ms = NowMs();
    return command;
  }
  Command command;
  command.ctl_num = connection_.NextCtlNum();
  command.t_ms = NowMs();
  return command;
}

Value ControlObject::CommandValue(const TypeSpec& type, const Command& command,
                                  uint64_t oper_time_ms) const {
  std::vector<Value> parts;
  for (const TypeSpec& part : type.children) {
    if (part.name == "ctlVal") {
      parts.push_back(command.ctl_val);
    } else if (part.name == "operTm" && part.type == Type::kUtcTime) {
      parts.push_back(Value::UtcTime(oper_time_ms));
    } else if (part.name == "origin" && part.type == Type::kStructure) {
      std::vector<Value> origin;
      for (const TypeSpec& o : part.children) {
        if (o.name == "orCat" && (o.type == Type::kInteger || o.type == Type::kUnsigned)) {
          origin.push_back(IntegerOf(o, or_cat_, "the originator category"));
        } else if (o.name == "orIdent" && o.type == Type::kOctetString) {
          origin.push_back(Value::OctetString({or_ident_.begin(), or_ident_.end()}));
        } else if (o.name == "orIdent" &&
                   (o.type == Type::kVisibleString || o.type == Type::kMmsString)) {
          origin.push_back(o.type == Type::kVisibleString ? Value::VisibleString(or_ident_)
                                                          : Value::MmsString(or_ident_));
        } else {
          origin.push_back(mms::DefaultValue(o));
        }
      }
      parts.push_back(Value::Structure(std::move(origin)));
    } else if (part.name == "ctlNum" &&
               (part.type == Type::kInteger || part.type == Type::kUnsigned)) {
      parts.push_back(IntegerOf(part, command.ctl_num, "the control number"));
    } else if (part.name == "T" && part.type == Type::kUtcTime) {
      parts.push_back(Value::UtcTime(command.t_ms));
    } else if (part.name == "Test" && part.type == Type::kBoolean) {
      parts.push_back(Value::Boolean(test_));
    } else if (part.name == "Check" && part.type == Type::kBitString) {
      // Check: bit 0 synchro-check, bit 1 interlock-check.
      Value check = mms::DefaultValue(part);
      if (check.BitSize() > 0) check.SetBit(0, synchro_check_);
      if (check.BitSize() > 1) check.SetBit(1, interlock_check_);
      parts.push_back(std::move(check));
    } else {
      parts.push_back(mms::DefaultValue(part));
    }
  }
  return Value::Structure(std::move(parts));
}

mms::ObjectName ControlObject::ItemName(std::string_view attribute, std::string_view fc) const {
  return MmsNameOf(reference_ + "." + std::string(attribute), *FcFromName(fc));
}

bool ControlObject::WriteCommand(const TypeSpec* type, std::string_view name,
                                 const Command& command, uint64_t oper_time_ms, bool is_operate) {
  if (type == nullptr) {
    std::lock_guard lock(mu_);
    last_error_ = ErrorCode::kObjectDoesNotExist;
    last_appl_error_ = LastApplError{command.ctl_num, 0, 0};
    return false;
  }
  const Value value = CommandValue(*type, command, oper_time_ms);
  {
    std::lock_guard lock(mu_);
    write_pending_ = command.ctl_num;
    last_appl_error_ = LastApplError{command.ctl_num, 0, 0};
    sent_or_ident_ = or_ident_;
    sent_or_cat_ = or_cat_;
    if (is_operate) awaiting_termination_ = command.ctl_num;
  }
  ErrorCode code = ErrorCode::kOk;
  try {
    connection_.mms().Write(ItemName(name, "CO"), value);
  } catch (const ClientError& e) {
    code = e.code();
  }
  std::lock_guard lock(mu_);
  write_pending_.reset();
  last_error_ = code;
  if (is_operate && code != ErrorCode::kOk && awaiting_termination_ == command.ctl_num) {
    awaiting_termination_.reset();
  }
  return code == ErrorCode::kOk;
}

bool ControlObject::Select() {
  selection_.reset();
  const Command command = Begin(false);
  {
    std::lock_guard lock(mu_);
    write_pending_ = command.ctl_num;
    last_appl_error_ = LastApplError{command.ctl_num, 0, 0};
    sent_or_ident_ = or_ident_;
    sent_or_cat_ = or_cat_;
  }
  ErrorCode code = ErrorCode::kOk;
  try {
    const Value answer = connection_.mms().Read(ItemName("SBO", "CO"));
    if (answer.Is(Type::kDataAccessError)) {
      code = mms::client::FromAccessError(answer.access_error());
    } else if (!(answer.Is(Type::kVisibleString) && !answer.text().empty())) {
      // The device answers an empty text when it does not select.
      code = ErrorCode::kAccessDenied;
    }
  } catch (const ClientError& e) {
    code = e.code();
  }
  {
    std::lock_guard lock(mu_);
    write_pending_.reset();
    last_error_ = code;
  }
  if (code != ErrorCode::kOk) return false;
  selection_ = command;
  if (ctl_val_ != nullptr) selection_->ctl_val = mms::DefaultValue(*ctl_val_);
  return true;
}

bool ControlObject::SelectWithValue(const Value& value) {
  Value ctl_val = ControlValue(value);
  selection_.reset();
  Command command = Begin(false);
  command.ctl_val = std::move(ctl_val);
  if (!WriteCommand(sbow_, "SBOw", command, 0, false)) return false;
  selection_ = std::move(command);
  return true;
}

bool ControlObject::Operate(const Value& value, uint64_t oper_time_ms) {
  Value ctl_val = ControlValue(value);
  Command command = Begin(true);
  command.ctl_val = std::move(ctl_val);
  selection_.reset();
  const bool accepted = WriteCommand(oper_, "Oper", command, oper_time_ms, true);
  last_operate_ = std::move(command);
  return accepted;
}

bool ControlObject::Cancel() {
  Command command;
  if (selection_) {
    command = Begin(true);
  } else if (last_operate_) {
    command = *last_operate_;
    if (!constant_t_) command.t_ms = NowMs();
  } else {
    command = Begin(false);
    if (ctl_val_ != nullptr) command.ctl_val = mms::DefaultValue(*ctl_val_);
  }
  selection_.reset();
  return WriteCommand(cancel_, "Cancel", command, 0, false);
}

ErrorCode ControlObject::last_error() const {
  std::lock_guard lock(mu_);
  return last_error_;
}

LastApplError ControlObject::last_appl_error() const {
  std::lock_guard lock(mu_);
  return last_appl_error_;
}

void ControlObject::SetCommandTerminationHandler(TerminationHandler handler) {
  std::lock_guard lock(handler_mu_);
  termination_handler_ = std::move(handler);
}

bool ControlObject::SameOrigin(const Value* origin) const {
  if (origin == nullptr || !origin->Is(Type::kStructure) || origin->ElementCount() < 2) {
    return true;
  }
  const std::string ident = TextIn(origin->element(1));
  if (ident.empty()) return true;  // the device does not echo it
  const auto category = IntegerIn(&origin->element(0));
  return ident == sent_or_ident_ && (!category || *category == sent_or_cat_);
}

void ControlObject::OnInformationReport(const mms::InformationReport& report) {
  if (report.access.list_name) return;
  const Value* appl_error = nullptr;
  const Value* oper = nullptr;
  const std::string oper_name = control_prefix_ + "Oper";
  for (size_t i = 0; i < report.access.variables.size() && i < report.results.size(); ++i) {
    const mms::ObjectName& name = report.access.variables[i].name;
    if (name.scope == mms::Scope::kVmd && name.item == "LastApplError") {
      appl_error = &report.results[i];
    } else if (name.scope == mms::Scope::kDomain && name.domain + "/" + name.item == oper_name) {
      oper = &report.results[i];
    }
  }
  const std::optional<ReceivedApplError> received =
      appl_error != nullptr ? ParseApplError(*appl_error) : std::nullopt;
  if (oper == nullptr) {
    // A refusal of a write: it belongs to the command whose write is in flight.
    if (!received) return;
    std::string names = received->control_object;
    std::replace(names.begin(), names.end(), '.', '$');
    if (!names.starts_with(control_prefix_)) return;
    std::lock_guard lock(mu_);
    if (write_pending_ && *write_pending_ == received->error.ctl_num &&
        SameOrigin(received->origin)) {
      last_appl_error_ = received->error;
    }
    return;
  }
  // A command termination, negative when it carries a LastApplError: it settles only the
  // last operate.
  {
    std::lock_guard lock(mu_);
    if (!awaiting_termination_ || oper_ == nullptr) return;
    const auto ctl_num = IntegerIn(ComponentOf(*oper, *oper_, "ctlNum"));
    if (ctl_num && *ctl_num != *awaiting_termination_) return;
    if (!SameOrigin(ComponentOf(*oper, *oper_, "origin"))) return;
    LastApplError settled{*awaiting_termination_, 0, 0};
    if (appl_error != nullptr) {
      // A LastApplError the device filled oddly still makes the termination negative.
      settled.error = received ? received->error.error : 1;
      settled.add_cause = received ? received->error.add_cause : 0;
      if (settled.error == 0 && settled.add_cause == 0) settled.error = 1;
    }
    last_appl_error_ = settled;
    awaiting_termination_.reset();
  }
  std::lock_guard lock(handler_mu_);
  if (termination_handler_) termination_handler_(*this);
}

}  // namespace iec61850::client
