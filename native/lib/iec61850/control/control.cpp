#include "iec61850/control/control.h"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "iec61850/mms_mapping.h"
#include "netio/clock.h"

namespace iec61850::control {

namespace {

constexpr uint32_t kDefaultSboTimeoutMs = 30000;
// LastApplError.Error: 1 is "Unknown" (IEC 61850-8-1), which every refusal here reports.
constexpr int kApplErrorUnknown = 1;

mms::DataAccessError ToAccessError(CheckResult result) {
  switch (result) {
    case CheckResult::kAccepted:
      return mms::DataAccessError::kSuccess;
    case CheckResult::kObjectAccessDenied:
      return mms::DataAccessError::kObjectAccessDenied;
    case CheckResult::kObjectValueInvalid:
      return mms::DataAccessError::kObjectValueInvalid;
    case CheckResult::kTemporarilyUnavailable:
      return mms::DataAccessError::kTemporarilyUnavailable;
    case CheckResult::kHardwareFault:
      return mms::DataAccessError::kHardwareFault;
  }
  return mms::DataAccessError::kObjectAccessDenied;
}

const mms::Value* Component(const Node& node, const mms::Value& value, std::string_view name) {
  if (!value.Is(mms::Type::kStructure)) return nullptr;
  const auto& children = node.children();
  for (size_t i = 0; i < children.size() && i < value.ElementCount(); ++i) {
    if (children[i]->name() == name) return &value.element(i);
  }
  return nullptr;
}

std::optional<int64_t> NumberOf(const mms::Value* value) {
  if (value == nullptr) return std::nullopt;
  if (value->Is(mms::Type::kInteger) || value->Is(mms::Type::kUnsigned)) {
    return value->ToInt64();
  }
  return std::nullopt;
}

}  // namespace

// The parameters of one Oper, SBOw or Cancel write.
struct ControlObject::Request {
  const Node* node = nullptr;
  const mms::Value* value = nullptr;
  const mms::Value* ctl_val = nullptr;
  std::optional<int> or_cat;
  std::optional<std::vector<uint8_t>> or_ident;
  std::optional<int> ctl_num;
  bool test = false;
  bool synchro_check = false;
  bool interlock_check = false;
  // The origin as sent, for LastApplError (a default one when absent).
  mms::Value origin =
      mms::Value::Structure({mms::Value::Integer(0, 8), mms::Value::OctetString({})});

  static Request Parse(const Node& node, const mms::Value& value) {
    Request r;
    r.node = &node;
    r.value = &value;
    r.ctl_val = Component(node, value, "ctlVal");
    if (const mms::Value* origin = Component(node, value, "origin"); origin != nullptr) {
      const Node* origin_node = node.Child("origin");
      if (origin_node != nullptr) {
        if (auto cat = NumberOf(Component(*origin_node, *origin, "orCat"))) {
          r.or_cat = static_cast<int>(*cat);
        }
        const mms::Value* ident = Component(*origin_node, *origin, "orIdent");
        if (ident != nullptr && ident->Is(mms::Type::kOctetString)) r.or_ident = ident->octets();
      }
      r.origin = *origin;
    }
    if (auto num = NumberOf(Component(node, value, "ctlNum"))) r.ctl_num = static_cast<int>(*num);
    const mms::Value* test = Component(node, value, "Test");
    r.test = test != nullptr && test->Is(mms::Type::kBoolean) && test->ToBool();
    const mms::Value* check = Component(node, value, "Check");
    if (check != nullptr && check->Is(mms::Type::kBitString)) {
      r.synchro_check = check->Bit(0);
      r.interlock_check = check->Bit(1);
    }
    return r;
  }
};

ControlObject::ControlObject(ControlService& service, DataObject& object)
    : service_(service),
      object_(object),
      sbo_timeout_ms_(kDefaultSboTimeoutMs),
      reference_(object.Reference()) {
  oper_ = object.Child("Oper");
  sbow_ = object.Child("SBOw");
  cancel_ = object.Child("Cancel");
  sbo_ = object.Child("SBO");
  ModelLock lock(service.server().model());
  if (Node* n = object.Child("ctlModel"); n != nullptr && n->kind() == NodeKind::kDataAttribute) {
    const mms::Value& v = static_cast<DataAttribute*>(n)->value();
    if (auto m = NumberOf(&v); m && *m >= 0 && *m <= 4) model_ = static_cast<ControlModel>(*m);
  }
  if (Node* n = object.Child("sboTimeout"); n != nullptr && n->kind() == NodeKind::kDataAttribute) {
    const mms::Value& v = static_cast<DataAttribute*>(n)->value();
    if (auto t = NumberOf(&v); t && *t > 0 && *t <= std::numeric_limits<uint32_t>::max()) {
      sbo_timeout_ms_ = static_cast<uint32_t>(*t);
    }
  }
}

std::string ControlObject::ItemOf(const Node& node) const {
  return MmsItemName(MmsVariable{&node.logical_node(), Fc::kCO, const_cast<Node*>(&node)});
}

ControlAction ControlObject::ActionFor(const ConnectionInfo* connection, const Request* request) {
  ControlAction action(*this);
  action.connection_ = connection;
  if (request != nullptr) {
    action.or_cat_ = request->or_cat;
    action.or_ident_ = request->or_ident;
    action.ctl_num_ = request->ctl_num;
  }
  return action;
}

mms::Value ControlObject::LastApplError(const std::string& item, const Request& request,
                                        AddCause cause) const {
  return mms::Value::Structure({
      mms::Value::VisibleString(object_.logical_node().device().name() + "/" + item),
      mms::Value::Integer(kApplErrorUnknown, 8),
      request.origin,
      mms::Value::Unsigned(static_cast<uint64_t>(request.ctl_num.value_or(0)) & 0xFF, 8),
      mms::Value::Integer(static_cast<int>(cause), 8),
  });
}

void ControlObject::SendLastApplError(const ConnectionInfo& connection, const std::string& item,
                                      const Request& request, AddCause cause) {
  mms::InformationReport report{
      mms::VariableAccess::Variables({mms::ObjectName::Vmd("LastApplError")}),
      {LastApplError(item, request, cause)}};
  service_.server().mms_server().SendInformationReport(connection.id, report);
}

CheckResult ControlObject::Accept(ControlAction& action, const mms::Value* value, bool test,
                                  bool interlock) {
  if (!acceptance_) return CheckResult::kAccepted;
  return acceptance_(action, value, test, interlock);
}

void ControlObject::Deselect(const ConnectionInfo* connection, SelectionReason reason) {
  if (!selected_by_) return;
  selected_by_.reset();
  selected_value_.reset();
  if (selection_) {
    ControlAction action = ActionFor(connection, nullptr);
    selection_(action, false, reason);
  }
}

mms::DataAccessError ControlObject::OnWrite(const InterceptedAccess& access,
                                            const mms::Value& value) {
  // Only whole Oper, SBOw and Cancel structures carry a control service.
  if (access.variable.node != &access.node) return mms::DataAccessError::kObjectAccessDenied;
  const Request request = Request::Parse(access.node, value);
  if (&access.node == oper_) return Operate(access.connection, request, value);
  if (&access.node == sbow_) return Select(access.connection, request);
  if (&access.node == cancel_) return Cancel(access.connection, request);
  return mms::DataAccessError::kObjectAccessDenied;
}

mms::DataAccessError ControlObject::Operate(const ConnectionInfo& connection,
                                            const Request& request, const mms::Value& value) {
  const std::string item = ItemOf(*oper_);
  auto refuse = [&](AddCause cause, mms::DataAccessError error) {
    SendLastApplError(connection, item, request, cause);
    return error;
  };
  if (model_ == ControlModel::kStatusOnly) {
    return refuse(AddCause::kNotSupported, mms::DataAccessError::kObjectAccessDenied);
  }
  if (request.ctl_val == nullptr) {
    return refuse(AddCause::kInconsistentParameters, mms::DataAccessError::kObjectValueInvalid);
  }
  const bool sbo = model_ == ControlModel::kSboNormal || model_ == ControlModel::kSboEnhanced;
  const bool enhanced =
      model_ == ControlModel::kDirectEnhanced || model_ == ControlModel::kSboEnhanced;
  if (sbo) {
    if (!selected_by_ || *selected_by_ != connection.id) {
      return refuse(selected_by_ ? AddCause::kLockedByOtherClient : AddCause::kObjectNotSelected,
                    mms::DataAccessError::kObjectAccessDenied);
    }
    if (selected_value_ && !(*selected_value_ == *request.ctl_val)) {
      return refuse(AddCause::kInconsistentParameters, mms::DataAccessError::kObjectAccessDenied);
    }
  }
  ControlAction action = ActionFor(&connection, &request);
  // Every operate is checked, also one whose select was: the conditions may have changed.
  const CheckResult accepted =
      Accept(action, request.ctl_val, request.test, request.interlock_check);
  if (accepted != CheckResult::kAccepted) {
    if (sbo) Deselect(&connection, SelectionReason::kFailed);
    return refuse(action.add_cause(), ToAccessError(accepted));
  }
  if (pre_execution_ && pre_execution_(action, *request.ctl_val, request.test,
                                       request.synchro_check) != HandlerResult::kOk) {
    if (sbo) Deselect(&connection, SelectionReason::kFailed);
    return refuse(action.add_cause(), mms::DataAccessError::kObjectAccessDenied);
  }
  const HandlerResult result =
      operate_ ? operate_(action, *request.ctl_val, request.test) : HandlerResult::kOk;
  if (sbo) {
    Deselect(&connection,
             result == HandlerResult::kOk ? SelectionReason::kOperated : SelectionReason::kFailed);
  }
  if (!enhanced) {
    if (result != HandlerResult::kOk) {
      return refuse(action.add_cause(), mms::DataAccessError::kObjectAccessDenied);
    }
    return mms::DataAccessError::kSuccess;
  }
  // Enhanced security: the operate is answered now, its outcome follows as CommandTermination
  // after the write response (sent by the service's periodic task).
  const std::string domain = object_.logical_node().device().name();
  mms::InformationReport termination;
  if (result == HandlerResult::kOk) {
    termination.access = mms::VariableAccess::Variables({mms::ObjectName::Domain(domain, item)});
    termination.results = {value};
  } else {
    termination.access = mms::VariableAccess::Variables(
        {mms::ObjectName::Vmd("LastApplError"), mms::ObjectName::Domain(domain, item)});
    termination.results = {LastApplError(item, request, action.add_cause()), value};
  }
  service_.pending_.emplace_back(connection.id, std::move(termination));
  return mms::DataAccessError::kSuccess;
}

mms::DataAccessError ControlObject::Select(const ConnectionInfo& connection,
                                           const Request& request) {
  const std::string item = ItemOf(*sbow_);
  auto refuse = [&](AddCause cause, mms::DataAccessError error) {
    SendLastApplError(connection, item, request, cause);
    return error;
  };
  if (model_ != ControlModel::kSboEnhanced) {
    return refuse(AddCause::kNotSupported, mms::DataAccessError::kObjectAccessDenied);
  }
  if (selected_by_ && *selected_by_ != connection.id) {
    return refuse(AddCause::kObjectAlreadySelected, mms::DataAccessError::kTemporarilyUnavailable);
  }
  if (request.ctl_val == nullptr) {
    return refuse(AddCause::kInconsistentParameters, mms::DataAccessError::kObjectValueInvalid);
  }
  ControlAction action = ActionFor(&connection, &request);
  const CheckResult accepted =
      Accept(action, request.ctl_val, request.test, request.interlock_check);
  if (accepted != CheckResult::kAccepted) {
    return refuse(action.add_cause(), ToAccessError(accepted));
  }
  const bool again = selected_by_.has_value();
  selected_by_ = connection.id;
  selected_value_ = *request.ctl_val;
  select_deadline_ms_ = netio::NowMs() + sbo_timeout_ms_;
  if (!again && selection_) selection_(action, true, SelectionReason::kSelected);
  return mms::DataAccessError::kSuccess;
}

mms::DataAccessError ControlObject::Cancel(const ConnectionInfo& connection,
                                           const Request& request) {
  if (!selected_by_ || *selected_by_ != connection.id) {
    SendLastApplError(connection, ItemOf(*cancel_), request,
                      selected_by_ ? AddCause::kLockedByOtherClient : AddCause::kObjectNotSelected);
    return mms::DataAccessError::kObjectAccessDenied;
  }
  Deselect(&connection, SelectionReason::kCanceled);
  return mms::DataAccessError::kSuccess;
}

std::optional<mms::Value> ControlObject::OnSboRead(const InterceptedAccess& access) {
  // A successful select answers the reference of the Oper; a refused one the empty string.
  const mms::Value refused = mms::Value::VisibleString("");
  if (model_ != ControlModel::kSboNormal || oper_ == nullptr) return refused;
  if (selected_by_ && *selected_by_ != access.connection.id) return refused;
  ControlAction action = ActionFor(&access.connection, nullptr);
  if (Accept(action, nullptr, false, false) != CheckResult::kAccepted) return refused;
  const bool again = selected_by_.has_value();
  selected_by_ = access.connection.id;
  select_deadline_ms_ = netio::NowMs() + sbo_timeout_ms_;
  if (!again && selection_) selection_(action, true, SelectionReason::kSelected);
  return mms::Value::VisibleString(object_.logical_node().device().name() + "/" + ItemOf(*oper_));
}

void ControlObject::OnTick(uint64_t now_ms) {
  if (selected_by_ && now_ms >= select_deadline_ms_) Deselect(nullptr, SelectionReason::kTimedOut);
}

void ControlObject::OnConnection(const ConnectionInfo& connection, bool connected) {
  if (!connected && selected_by_ && *selected_by_ == connection.id) {
    Deselect(&connection, SelectionReason::kDisconnected);
  }
}

ControlService::ControlService(IedServer& server) : server_(server) {
  mms::server::PeriodicTask task;
  task.run = [this](uint64_t now_ms) {
    auto pending = std::move(pending_);
    pending_.clear();
    for (const auto& [id, report] : pending) server_.mms_server().SendInformationReport(id, report);
    for (const auto& object : objects_) object->OnTick(now_ms);
  };
  task.next_due = [this](uint64_t now_ms) {
    if (!pending_.empty()) return now_ms;
    uint64_t due = mms::server::kNoDueTime;
    for (const auto& object : objects_) {
      if (object->selected_by_) due = std::min(due, object->select_deadline_ms_);
    }
    return due;
  };
  server_.mms_server().AddPeriodicTask(std::move(task));
  server_.mms_server().AddConnectionHandler(
      [this](const ConnectionInfo& connection, bool connected) {
        for (const auto& object : objects_) object->OnConnection(connection, connected);
      });
}

ControlService::~ControlService() = default;

ControlObject& ControlService::Install(Node& node) {
  if (node.kind() != NodeKind::kDataObject) {
    throw std::invalid_argument("not a data object: " + node.Reference());
  }
  if (Find(node) != nullptr) return *Find(node);
  objects_.push_back(
      std::unique_ptr<ControlObject>(new ControlObject(*this, static_cast<DataObject&>(node))));
  ControlObject& object = *objects_.back();
  auto write = [&object](const InterceptedAccess& access, const mms::Value& value) {
    return object.OnWrite(access, value);
  };
  for (Node* n : {object.oper_, object.sbow_, object.cancel_}) {
    if (n != nullptr) server_.SetWriteInterceptor(*n, write);
  }
  if (object.sbo_ != nullptr) {
    server_.SetReadInterceptor(*object.sbo_, [&object](const InterceptedAccess& access) {
      return object.OnSboRead(access);
    });
  }
  return object;
}

ControlObject* ControlService::Find(const Node& node) const {
  for (const auto& object : objects_) {
    if (&object->data_object() == &node) return object.get();
  }
  return nullptr;
}

}  // namespace iec61850::control
