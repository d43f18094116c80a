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
  std::optional<uint64_t> oper_tm;  // operTm when not all zero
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
    const mms::Value* oper_tm = Component(node, value, "operTm");
    if (oper_tm != nullptr && oper_tm->Is(mms::Type::kUtcTime)) {
      const auto raw = oper_tm->UtcRaw();
      if (std::any_of(raw.begin(), raw.end(), [](uint8_t b) { return b != 0; })) {
        r.oper_tm = oper_tm->UtcMs();
      }
    }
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

// A time-activated operate waiting for its operTm: the Oper as sent, its client, and the request
// parsed from that copy.
struct ControlObject::Waiting {
  ConnectionInfo connection;
  mms::Value value;
  Request request;
};

namespace {

DataAttribute* AttributeChild(DataObject& object, std::string_view name) {
  Node* n = object.Child(name);
  return n != nullptr && n->kind() == NodeKind::kDataAttribute ? static_cast<DataAttribute*>(n)
                                                               : nullptr;
}

std::optional<ControlModel> ModelOf(const mms::Value& value) {
  auto m = NumberOf(&value);
  if (!m || *m < 0 || *m > 4) return std::nullopt;
  return static_cast<ControlModel>(*m);
}

}  // namespace

ControlObject::ControlObject(ControlService& service, DataObject& object)
    : service_(service),
      object_(object),
      sbo_timeout_ms_(kDefaultSboTimeoutMs) {
  oper_ = object.Child("Oper");
  sbow_ = object.Child("SBOw");
  cancel_ = object.Child("Cancel");
  sbo_ = object.Child("SBO");
  RefreshModel();
}

ControlObject::~ControlObject() = default;

std::string ControlObject::reference() const { return object_.Reference(); }

void ControlObject::RefreshModel() {
  ModelLock lock(service_.server().model());
  if (DataAttribute* a = AttributeChild(object_, "ctlModel"); a != nullptr) {
    model_ = ModelOf(a->value()).value_or(ControlModel::kStatusOnly);
  }
  uint32_t timeout = kDefaultSboTimeoutMs;
  if (DataAttribute* a = AttributeChild(object_, "sboTimeout"); a != nullptr) {
    if (auto t = NumberOf(&a->value()); t && *t > 0 && *t <= std::numeric_limits<uint32_t>::max()) {
      timeout = static_cast<uint32_t>(*t);
    }
  }
  sbo_timeout_ms_ = timeout;
}

bool ControlObject::Supports(ControlModel model) const {
  switch (model) {
    case ControlModel::kStatusOnly:
      return true;
    case ControlModel::kDirectNormal:
    case ControlModel::kDirectEnhanced:
      return oper_ != nullptr;
    case ControlModel::kSboNormal:
      return oper_ != nullptr && sbo_ != nullptr;
    case ControlModel::kSboEnhanced:
      return oper_ != nullptr && sbow_ != nullptr;
  }
  return false;
}

bool ControlObject::Sbo() const {
  const ControlModel m = model_;
  return m == ControlModel::kSboNormal || m == ControlModel::kSboEnhanced;
}

bool ControlObject::Enhanced() const {
  const ControlModel m = model_;
  return m == ControlModel::kDirectEnhanced || m == ControlModel::kSboEnhanced;
}

void ControlObject::AcceptModelWrites() {
  DataAttribute* attribute = AttributeChild(object_, "ctlModel");
  if (attribute == nullptr) return;
  service_.server().SetWriteAccessHandler(
      *attribute, [this](DataAttribute&, const mms::Value& value, const ConnectionInfo&) {
        // A command under way keeps the model it began with.
        if (selected_by_ || waiting_) return mms::DataAccessError::kTemporarilyUnavailable;
        const std::optional<ControlModel> model = ModelOf(value);
        if (!model || !Supports(*model)) return mms::DataAccessError::kObjectValueInvalid;
        return mms::DataAccessError::kSuccess;
      });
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
    action.oper_time_ms_ = request->oper_tm;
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
  if (!selected_by_ && !waiting_) RefreshModel();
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
  const bool sbo = Sbo();
  if (sbo) {
    if (!selected_by_ || *selected_by_ != connection.id) {
      return refuse(selected_by_ ? AddCause::kLockedByOtherClient : AddCause::kObjectNotSelected,
                    mms::DataAccessError::kObjectAccessDenied);
    }
    if (selected_value_ &&
        (!(*selected_value_ == *request.ctl_val) || selected_test_ != request.test)) {
      return refuse(AddCause::kInconsistentParameters, mms::DataAccessError::kObjectAccessDenied);
    }
  }
  if (waiting_) {
    return refuse(AddCause::kCommandAlreadyInExecution,
                  mms::DataAccessError::kTemporarilyUnavailable);
  }
  if (request.oper_tm && *request.oper_tm <= netio::NowMs()) {
    return refuse(AddCause::kTimeLimitOver, mms::DataAccessError::kObjectValueInvalid);
  }
  ControlAction action = ActionFor(&connection, &request);
  // Every operate is checked, also one whose select was: the conditions may have changed.
  const CheckResult accepted =
      Accept(action, request.ctl_val, request.test, request.interlock_check);
  if (accepted != CheckResult::kAccepted) {
    if (sbo) Deselect(&connection, SelectionReason::kFailed);
    return refuse(action.add_cause(), ToAccessError(accepted));
  }
  if (!request.oper_tm) return Execute(connection, request, value, false);
  // Time activation: answered now, executed by the periodic task at operTm. The request is
  // parsed again from the kept copy so that it points into it.
  waiting_ = std::make_unique<Waiting>(Waiting{connection, value, {}});
  waiting_->request = Request::Parse(*oper_, waiting_->value);
  return mms::DataAccessError::kSuccess;
}

// Executes an accepted operate. `answered`: the Oper write has been answered already (a time-
// activated operate at its operTm), so every outcome goes to the client as a report.
mms::DataAccessError ControlObject::Execute(const ConnectionInfo& connection,
                                            const Request& request, const mms::Value& value,
                                            bool answered) {
  const bool sbo = Sbo();
  const bool enhanced = Enhanced();
  const std::string item = ItemOf(*oper_);
  ControlAction action = ActionFor(&connection, &request);
  auto fail = [&](AddCause cause, mms::DataAccessError error) {
    if (!answered) {
      SendLastApplError(connection, item, request, cause);
      return error;
    }
    if (enhanced) {
      QueueTermination(connection, request, value, cause);
    } else {
      SendLastApplError(connection, item, request, cause);
    }
    return mms::DataAccessError::kSuccess;
  };
  if (pre_execution_ && pre_execution_(action, *request.ctl_val, request.test,
                                       request.synchro_check) != HandlerResult::kOk) {
    if (sbo) Deselect(&connection, SelectionReason::kFailed);
    return fail(action.add_cause(), mms::DataAccessError::kObjectAccessDenied);
  }
  const HandlerResult result =
      operate_ ? operate_(action, *request.ctl_val, request.test) : HandlerResult::kOk;
  if (sbo) {
    Deselect(&connection,
             result == HandlerResult::kOk ? SelectionReason::kOperated : SelectionReason::kFailed);
  }
  if (!enhanced) {
    if (result != HandlerResult::kOk) {
      return fail(action.add_cause(), mms::DataAccessError::kObjectAccessDenied);
    }
    return mms::DataAccessError::kSuccess;
  }
  // Enhanced security: the operate is answered first, its outcome follows as CommandTermination
  // after the write response (sent by the service's periodic task).
  QueueTermination(
      connection, request, value,
      result == HandlerResult::kOk ? std::nullopt : std::optional<AddCause>(action.add_cause()));
  return mms::DataAccessError::kSuccess;
}

// CommandTermination+ is the Oper alone; CommandTermination- is LastApplError and the Oper.
void ControlObject::QueueTermination(const ConnectionInfo& connection, const Request& request,
                                     const mms::Value& value, std::optional<AddCause> cause) {
  const std::string item = ItemOf(*oper_);
  const std::string domain = object_.logical_node().device().name();
  mms::InformationReport termination;
  if (!cause) {
    termination.access = mms::VariableAccess::Variables({mms::ObjectName::Domain(domain, item)});
    termination.results = {value};
  } else {
    termination.access = mms::VariableAccess::Variables(
        {mms::ObjectName::Vmd("LastApplError"), mms::ObjectName::Domain(domain, item)});
    termination.results = {LastApplError(item, request, *cause), value};
  }
  service_.pending_.emplace_back(connection.id, std::move(termination));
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
  // Also from the selecting client: its selection stays as it is.
  if (selected_by_) {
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
  selected_by_ = connection.id;
  selected_value_ = std::make_unique<mms::Value>(*request.ctl_val);
  selected_test_ = request.test;
  select_deadline_ms_ = netio::NowMs() + sbo_timeout_ms_;
  if (selection_) selection_(action, true, SelectionReason::kSelected);
  return mms::DataAccessError::kSuccess;
}

mms::DataAccessError ControlObject::Cancel(const ConnectionInfo& connection,
                                           const Request& request) {
  if (waiting_) {
    if (waiting_->connection.id != connection.id) {
      SendLastApplError(connection, ItemOf(*cancel_), request, AddCause::kLockedByOtherClient);
      return mms::DataAccessError::kObjectAccessDenied;
    }
    const std::unique_ptr<Waiting> aborted = std::move(waiting_);
    if (Enhanced()) {
      QueueTermination(connection, aborted->request, aborted->value, AddCause::kAbortionByCancel);
    }
    if (Sbo()) Deselect(&connection, SelectionReason::kCanceled);
    return mms::DataAccessError::kSuccess;
  }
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
  // A held selection (the reader's own included) is not taken again.
  if (selected_by_ || waiting_) return refused;
  RefreshModel();
  if (model_ != ControlModel::kSboNormal || oper_ == nullptr) return refused;
  ControlAction action = ActionFor(&access.connection, nullptr);
  if (Accept(action, nullptr, false, false) != CheckResult::kAccepted) return refused;
  selected_by_ = access.connection.id;
  select_deadline_ms_ = netio::NowMs() + sbo_timeout_ms_;
  if (selection_) selection_(action, true, SelectionReason::kSelected);
  return mms::Value::VisibleString(object_.logical_node().device().name() + "/" + ItemOf(*oper_));
}

uint64_t ControlObject::NextDue() const {
  if (waiting_) return waiting_->request.oper_tm.value_or(0);
  return selected_by_ ? select_deadline_ms_ : mms::server::kNoDueTime;
}

void ControlObject::OnTick(uint64_t now_ms) {
  if (waiting_) {
    if (now_ms < *waiting_->request.oper_tm) return;
    const std::unique_ptr<Waiting> due = std::move(waiting_);
    Execute(due->connection, due->request, due->value, true);
    return;
  }
  if (selected_by_ && now_ms >= select_deadline_ms_) Deselect(nullptr, SelectionReason::kTimedOut);
}

void ControlObject::OnConnection(const ConnectionInfo& connection, bool connected) {
  if (connected) return;
  if (waiting_ && waiting_->connection.id == connection.id) waiting_.reset();
  if (selected_by_ && *selected_by_ == connection.id) {
    Deselect(&connection, SelectionReason::kDisconnected);
  }
}

ControlService::ControlService(IedServer& server) : server_(server) {
  mms::server::PeriodicTask task;
  task.run = [this](uint64_t now_ms) {
    // Ticks first: the terminations of operates executed now go out in the same pass.
    for (const auto& object : objects_) object->OnTick(now_ms);
    auto pending = std::move(pending_);
    pending_.clear();
    for (const auto& [id, report] : pending) server_.mms_server().SendInformationReport(id, report);
  };
  task.next_due = [this](uint64_t now_ms) {
    if (!pending_.empty()) return now_ms;
    uint64_t due = mms::server::kNoDueTime;
    for (const auto& object : objects_) due = std::min(due, object->NextDue());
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
