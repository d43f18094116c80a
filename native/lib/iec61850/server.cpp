#include "iec61850/server.h"

#include <fmt/format.h>

#include <array>
#include <map>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "mms/alternate_access.h"
#include "iec61850/report_engine.h"
#include "mms/type_description.h"

namespace iec61850 {
namespace detail {
namespace {

using mms::DataAccessError;

// The top of a node's chain: the data object below the logical node, or a control block.
Node* RootOf(Node* node) {
  while (node->parent() != nullptr) node = node->parent();
  return node;
}

const ReportControl* ReportOf(const Node& root) {
  return root.kind() == NodeKind::kControlBlock
             ? static_cast<const ControlBlockNode&>(root).report()
             : nullptr;
}

// Whether `node` lies inside what `variable` names (the variable's own node included).
bool IsInside(const Node& node, const MmsVariable& variable) {
  if (variable.node == nullptr) {
    return &node.logical_node() == variable.logical_node &&
           (!variable.fc || node.HasFc(*variable.fc));
  }
  for (const Node* n = &node; n != nullptr; n = n->parent()) {
    if (n == variable.node) return true;
  }
  return false;
}

// The interceptor installed on the variable's node or on a node around it.
template <typename Interceptor>
std::pair<Node*, const Interceptor*> InterceptorFor(
    const std::unordered_map<const Node*, Interceptor>& interceptors, const MmsVariable& variable) {
  if (interceptors.empty()) return {nullptr, nullptr};
  for (Node* n = variable.node; n != nullptr; n = n->parent()) {
    auto it = interceptors.find(n);
    if (it != interceptors.end()) return {n, &it->second};
  }
  return {nullptr, nullptr};
}

bool IsNumber(mms::Type type) {
  return type == mms::Type::kInteger || type == mms::Type::kUnsigned;
}

// Clients often send a signed number for an unsigned attribute or the other way round: the one
// stands for the other where the number is the same. Everything else is kept as sent.
mms::Value WithNumbersOf(const mms::Value& value, const mms::TypeSpec& spec) {
  using mms::Type;
  if (spec.type == Type::kUnsigned && value.Is(Type::kInteger) && value.ToInt64() >= 0) {
    return mms::Value::Unsigned(static_cast<uint64_t>(value.ToInt64()));
  }
  if (spec.type == Type::kInteger && value.Is(Type::kUnsigned) &&
      value.ToUint64() <= static_cast<uint64_t>(INT64_MAX)) {
    return mms::Value::Integer(static_cast<int64_t>(value.ToUint64()));
  }
  const bool nested =
      (spec.type == Type::kStructure && value.Is(Type::kStructure) &&
       value.ElementCount() == spec.children.size()) ||
      (spec.type == Type::kArray && value.Is(Type::kArray) && spec.children.size() == 1);
  if (!nested) return value;
  std::vector<mms::Value> parts;
  for (size_t i = 0; i < value.ElementCount(); ++i) {
    parts.push_back(WithNumbersOf(value.element(i),
                                  spec.type == Type::kArray ? spec.children[0] : spec.children[i]));
  }
  return spec.type == Type::kArray ? mms::Value::Array(std::move(parts))
                                   : mms::Value::Structure(std::move(parts));
}

// The AlternateAccess of a dataset member inside an array: element `index` and, within it, the
// component path "a$b".
std::vector<uint8_t> AlternateAccess(uint32_t index, std::string_view component) {
  std::vector<mms::AccessStep> steps{mms::AccessStep::Element(index)};
  while (!component.empty()) {
    const size_t dollar = component.find('$');
    steps.push_back(mms::AccessStep::Component(std::string(component.substr(0, dollar))));
    component =
        dollar == std::string_view::npos ? std::string_view() : component.substr(dollar + 1);
  }
  return mms::EncodeAlternateAccess(steps);
}

}  // namespace

// The model as the MMS server core sees it.
class IedVmd final : public mms::server::Vmd {
 public:
  IedVmd(Model& model, ReportEngine& reports, mms::server::Identity identity)
      : model_(model), reports_(reports), identity_(std::move(identity)) {
    for (Fc fc : {Fc::kDC, Fc::kSP, Fc::kSV, Fc::kBL}) writable[static_cast<size_t>(fc)] = true;
    for (const auto& device : model.devices()) {
      auto& lists = lists_[device->name()];
      for (const auto& ln : device->logical_nodes()) {
        for (const auto& data_set : ln->data_sets()) {
          List& list = lists[ln->name() + "$" + data_set->name()];
          list.data_set = data_set.get();
          for (size_t i = 0; i < data_set->members().size(); ++i) {
            MmsListMember m = MmsMemberOf(*data_set, i);
            mms::VariableSpec spec{mms::ObjectName::Domain(m.domain, m.item), {}};
            if (m.index) spec.alternate_access = AlternateAccess(*m.index, m.component);
            list.members.push_back(std::move(spec));
          }
        }
      }
    }
  }

  mms::server::Identity GetIdentity() override { return identity_; }
  // The name lists are made for each request from the model's fixed shape: a large IED has tens
  // of thousands of variable names, and a stored copy would stay resident for a rare browse.
  std::vector<std::string> DomainNames() override { return iec61850::DomainNames(model_); }
  std::optional<std::vector<std::string>> VariableNames(std::string_view domain) override {
    const LogicalDevice* device = model_.FindDevice(domain);
    if (device == nullptr) return std::nullopt;
    return iec61850::VariableNames(*device);
  }
  std::optional<std::vector<std::string>> VariableListNames(std::string_view domain) override {
    const LogicalDevice* device = model_.FindDevice(domain);
    if (device == nullptr) return std::nullopt;
    return iec61850::VariableListNames(*device);
  }

  std::optional<mms::TypeSpec> VariableType(const mms::ObjectName& name) override {
    std::optional<MmsVariable> variable = Find(name);
    if (!variable) return std::nullopt;
    return TypeOf(*variable);
  }

  std::optional<std::vector<mms::VariableSpec>> VariableListMembers(
      const mms::ObjectName& name) override {
    const List* list = FindList(name);
    if (list == nullptr) return std::nullopt;
    return list->members;
  }

  mms::Value Read(const mms::ObjectName& name, const ConnectionInfo& connection) override {
    std::optional<MmsVariable> variable = Find(name);
    if (!variable) return mms::Value::AccessError(DataAccessError::kObjectNonExistent);
    if (auto [node, interceptor] = InterceptorFor(read_interceptors, *variable); interceptor) {
      EnsureUnlocked();
      std::optional<mms::Value> answer =
          (*interceptor)(InterceptedAccess{*variable, *node, connection});
      if (answer) return std::move(*answer);
    }
    NoteBlockReads(*variable, connection);
    EnsureLocked();
    return ValueOf(*variable);
  }

  // A part of a variable named by an alternate access: array elements and the components below
  // them, read like a dataset member that points there. Control blocks and intercepted nodes
  // answer only whole reads, so their guards are never bypassed.
  mms::Value ReadWithAccess(const mms::ObjectName& name, std::span<const uint8_t> alternate_access,
                            const ConnectionInfo&) override {
    std::optional<MmsVariable> variable = Find(name);
    if (!variable) return mms::Value::AccessError(DataAccessError::kObjectNonExistent);
    const auto steps = mms::DecodeAlternateAccess(alternate_access);
    if (!steps || !variable->fc || variable->node == nullptr ||
        RootOf(variable->node)->kind() == NodeKind::kControlBlock ||
        InterceptorFor(read_interceptors, *variable).second != nullptr) {
      return mms::Value::AccessError(DataAccessError::kObjectAccessUnsupported);
    }
    Node* part = model_.Find(variable->node->Reference() + mms::AccessStepsText(*steps),
                             *variable->fc);
    if (part == nullptr) return mms::Value::AccessError(DataAccessError::kObjectNonExistent);
    EnsureLocked();
    return ValueOf(MmsVariable{variable->logical_node, variable->fc, part});
  }

  mms::Value ReadListMember(const mms::ObjectName& list_name, size_t index,
                            const mms::VariableSpec&, const ConnectionInfo&) override {
    const List* list = FindList(list_name);
    if (list == nullptr || index >= list->data_set->members().size()) {
      return mms::Value::AccessError(DataAccessError::kObjectNonExistent);
    }
    const DataSetMember& member = list->data_set->members()[index];
    if (member.node == nullptr) return mms::Value::AccessError(DataAccessError::kObjectNonExistent);
    EnsureLocked();
    return ValueOf(MmsVariable{&member.node->logical_node(), member.fc, member.node});
  }

  DataAccessError Write(const mms::ObjectName& name, const mms::Value& sent,
                        const ConnectionInfo& connection) override {
    std::optional<MmsVariable> variable = Find(name);
    if (!variable) return DataAccessError::kObjectNonExistent;
    // A request may name a large node thousands of times with a small value: its type is made
    // only for a value of its shape, which is as large as the type.
    if (!HasShapeOf(*variable, sent)) return DataAccessError::kTypeInconsistent;
    const mms::TypeSpec type = TypeOf(*variable);
    const mms::Value value = mms::Conforms(sent, type) ? sent : WithNumbersOf(sent, type);
    if (!mms::Conforms(value, type)) return Misfit(*variable, type, sent, connection);
    EnsureUnlocked();
    if (variable->node != nullptr) {
      Node* root = RootOf(variable->node);
      if (const ReportControl* report = ReportOf(*root)) {
        if (variable->node == root || variable->node->kind() != NodeKind::kDataAttribute) {
          return DataAccessError::kObjectAccessDenied;
        }
        return reports_.Write(*report, static_cast<DataAttribute&>(*variable->node), value,
                              connection);
      }
    }
    // The extension point of the control model and the GOOSE control blocks.
    if (auto [node, interceptor] = InterceptorFor(write_interceptors, *variable); interceptor) {
      return (*interceptor)(InterceptedAccess{*variable, *node, connection}, value);
    }
    if (CoversSpecialNodes(*variable)) return DataAccessError::kObjectAccessDenied;

    std::vector<std::pair<DataAttribute*, mms::Value>> parts = SplitValue(*variable, value);
    for (const auto& [attribute, part] : parts) {
      if (!write_handlers.contains(attribute) && !writable[static_cast<size_t>(attribute->fc())]) {
        return DataAccessError::kObjectAccessDenied;
      }
    }
    for (const auto& [attribute, part] : parts) {
      auto it = write_handlers.find(attribute);
      if (it == write_handlers.end()) continue;
      const DataAccessError result = it->second(*attribute, part, connection);
      if (result != DataAccessError::kSuccess) return result;
    }
    ModelLock lock(model_);
    for (auto& [attribute, part] : parts) model_.Update(*attribute, std::move(part));
    return DataAccessError::kSuccess;
  }

  void EndAccess() override {
    EnsureUnlocked();
    reports_.FlushEvents();
  }

  DataAccessError CheckRead(const mms::ObjectName& name, const ConnectionInfo& connection) const {
    return read_access ? read_access(name, connection) : DataAccessError::kSuccess;
  }

  // Set up by IedServer before the server runs.
  ReadAccessHandler read_access;
  std::unordered_map<const DataAttribute*, WriteAccessHandler> write_handlers;
  std::unordered_map<const Node*, WriteInterceptor> write_interceptors;
  std::unordered_map<const Node*, ReadInterceptor> read_interceptors;
  std::array<bool, kFcCount> writable{};

 private:
  struct List {
    DataSet* data_set = nullptr;
    std::vector<mms::VariableSpec> members;
  };
  std::optional<MmsVariable> Find(const mms::ObjectName& name) const {
    if (name.scope != mms::Scope::kDomain) return std::nullopt;
    return FindMmsVariable(model_, name.domain, name.item);
  }

  const List* FindList(const mms::ObjectName& name) const {
    if (name.scope != mms::Scope::kDomain) return nullptr;
    auto domain = lists_.find(name.domain);
    if (domain == lists_.end()) return nullptr;
    auto list = domain->second.find(name.item);
    return list == domain->second.end() ? nullptr : &list->second;
  }

  // A value that does not fit the variable is type-inconsistent; but a number outside the range
  // of a leaf with a write-access handler is the handler's to refuse first.
  DataAccessError Misfit(const MmsVariable& variable, const mms::TypeSpec& type,
                         const mms::Value& sent, const ConnectionInfo& connection) {
    if (variable.node != nullptr && variable.node->kind() == NodeKind::kDataAttribute &&
        IsNumber(type.type) && IsNumber(sent.type())) {
      auto* attribute = static_cast<DataAttribute*>(variable.node);
      auto it = write_handlers.find(attribute);
      if (it != write_handlers.end()) {
        const DataAccessError result = it->second(*attribute, sent, connection);
        if (result != DataAccessError::kSuccess) return result;
      }
    }
    return DataAccessError::kTypeInconsistent;
  }

  // A write that covers a control block or an intercepted node without naming it (or a node
  // inside it) would bypass what guards them.
  bool CoversSpecialNodes(const MmsVariable& variable) const {
    if (variable.node == nullptr) {
      for (const auto& node : variable.logical_node->nodes()) {
        if (node->kind() == NodeKind::kControlBlock &&
            (!variable.fc || node->HasFc(*variable.fc))) {
          return true;
        }
      }
    }
    for (const auto& [node, interceptor] : write_interceptors) {
      if (IsInside(*node, variable)) return true;
    }
    return false;
  }

  void NoteBlockReads(const MmsVariable& variable, const ConnectionInfo& connection) {
    if (variable.node != nullptr) {
      Node* root = RootOf(variable.node);
      if (const ReportControl* report = ReportOf(*root)) {
        const Node* parameter = variable.node;
        while (parameter != root && parameter->parent() != root) parameter = parameter->parent();
        reports_.NoteRead(*report, parameter == root ? std::string() : parameter->name(),
                          connection);
      }
      return;
    }
    for (const auto& report : variable.logical_node->reports()) {
      if (report->node != nullptr && (!variable.fc || report->node->HasFc(*variable.fc))) {
        reports_.NoteRead(*report, {}, connection);
      }
    }
  }

  // A read request holds the lock from its first model read to its end, so that a dataset is
  // read as one snapshot; writes and interceptors run without it.
  void EnsureLocked() {
    if (!locked_) {
      model_.Lock();
      locked_ = true;
    }
  }
  void EnsureUnlocked() {
    if (locked_) {
      locked_ = false;
      model_.Unlock();
    }
  }

  Model& model_;
  ReportEngine& reports_;
  mms::server::Identity identity_;
  std::map<std::string, std::map<std::string, List>, std::less<>> lists_;
  bool locked_ = false;
};

}  // namespace detail

namespace {

void RequireNoReportBlock(Node& node) {
  if (detail::ReportOf(*detail::RootOf(&node)) != nullptr) {
    throw std::invalid_argument(fmt::format(
        "{} belongs to a report control block, which the server handles itself", node.Reference()));
  }
}

// Installs `handler` under `key`; an empty one removes what was there.
template <typename Map, typename Key, typename Handler>
void Install(Map& map, Key key, Handler handler) {
  if (handler) {
    map[key] = std::move(handler);
  } else {
    map.erase(key);
  }
}

}  // namespace

IedServer::IedServer(std::unique_ptr<Model> model, IedServerOptions options)
    : model_(std::move(model)), options_(std::move(options)) {
  if (!model_) throw std::invalid_argument("IedServer needs a model");
  if (!model_->control_blocks_installed()) model_->InstallControlBlocks(options_.edition);
  reports_ = std::make_unique<detail::ReportEngine>(*model_, options_.report_buffer_size,
                                                    options_.report_rate, options_.report_burst);
  vmd_ = std::make_unique<detail::IedVmd>(*model_, *reports_, options_.identity);
  mms_ = std::make_unique<mms::server::Server>(*vmd_, options_.mms);
  reports_->Attach(*mms_);
  mms_->AddReadAccessHandler(
      [vmd = vmd_.get()](const mms::ObjectName& name, const ConnectionInfo& connection) {
        return vmd->CheckRead(name, connection);
      });
  mms_->AddConnectionHandler([this](const ConnectionInfo& connection, bool connected) {
    if (!connected) reports_->OnDisconnect(connection);
    if (connection_handler_) connection_handler_(connection, connected);
  });
  detail::ReportEngine* reports = reports_.get();
  mms_->AddPeriodicTask({[reports](uint64_t now) { reports->Run(now); },
                         [reports](uint64_t now) { return reports->NextDue(now); }});
}

IedServer::~IedServer() = default;

void IedServer::Start(std::string_view host, uint16_t port) { mms_->Start(host, port); }

void IedServer::Stop() {
  ReleaseAllReports();
  mms_->Stop();
}

void IedServer::UpdateMany(std::span<AttributeUpdate> updates) {
  ModelLock lock(*model_);
  for (const AttributeUpdate& update : updates) {
    if (update.attribute == nullptr || update.attribute->is_structure() ||
        !mms::SameType(update.attribute->value(), update.value)) {
      throw std::invalid_argument(update.attribute == nullptr
                                      ? std::string("An update without an attribute")
                                      : fmt::format("A {} value does not fit {}",
                                                    mms::TypeName(update.value.type()),
                                                    update.attribute->Reference()));
    }
  }
  for (AttributeUpdate& update : updates)
    model_->Update(*update.attribute, std::move(update.value));
}

void IedServer::SetConnectionHandler(ConnectionHandler handler) {
  connection_handler_ = std::move(handler);
}

void IedServer::SetReportEventHandler(ReportEventHandler handler) {
  reports_->SetHandler(std::move(handler));
}

ReadAccessHandler IedServer::SetReadAccessHandler(ReadAccessHandler handler) {
  std::swap(vmd_->read_access, handler);
  return handler;
}

void IedServer::SetWriteAccessHandler(DataAttribute& attribute, WriteAccessHandler handler) {
  if (attribute.is_structure()) {
    throw std::invalid_argument(fmt::format("{} is a structure; write-access handlers go on leaves",
                                            attribute.Reference()));
  }
  Install(vmd_->write_handlers, &attribute, std::move(handler));
}

void IedServer::SetWriteAccessPolicy(Fc fc, bool writable) {
  vmd_->writable[static_cast<size_t>(fc)] = writable;
}

void IedServer::SetWriteInterceptor(Node& node, WriteInterceptor interceptor) {
  RequireNoReportBlock(node);
  Install(vmd_->write_interceptors, &node, std::move(interceptor));
}

void IedServer::SetReadInterceptor(Node& node, ReadInterceptor interceptor) {
  RequireNoReportBlock(node);
  Install(vmd_->read_interceptors, &node, std::move(interceptor));
}

void IedServer::ReleaseAllReports() { reports_->ReleaseAll(); }

bool IedServer::IsReportEnabled(const ReportControl& block) const {
  return reports_->IsEnabled(block);
}

}  // namespace iec61850
