/*
 * Runs one simulated IED at a time: Start reads a model, builds the MMS server around it, attaches
 * handlers, controls and GOOSE publishers, and only then opens the port and starts the threads.
 * Stop takes this down in order of dependency and also cleans up after a failed Start. In between,
 * requests read and write attributes by reference; a batch is first resolved and converted by
 * PendingOf, then written by Commit in one hold of the data-model lock. The revision counters,
 * shared with the controls, let a guarded batch refuse to act on a value that has changed since it
 * was read.
 */
#include "tavrin_ied/ied_context.h"

#include <fmt/format.h>

#include <array>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "iec61850/model_reader.h"
#include "netio/clock.h"
#include "tavrin_ied/values.h"

namespace tavrin_ied {
namespace {

using iec61850::DataAttribute;
using iec61850::IedServer;
using iec61850::Node;
using nlohmann::json;

constexpr std::array<const char*, 7> kCapabilities = {"versioned_updates",
                                                      "atomic_control_feedback",
                                                      "control_selection_events",
                                                      "standard_controls",
                                                      "goose_aware",
                                                      "goose_bus",
                                                      "typed_controls"};
constexpr const char* kAccessCapability = "mms_access";
// update_batch also takes the compact form of two lists (`refs`, `values`).
constexpr const char* kCompactBatchCapability = "compact_batches";

constexpr size_t kMaxConnections = 8;
constexpr size_t kReportBufferSize = 1048576;
constexpr int64_t kDefaultPort = 102;
constexpr int64_t kMaxDeadband = 100000;
// How long the server thread turns every millisecond after publishers changed.
constexpr uint64_t kGooseFastTicksMs = 20;

// The elements of a list argument: none for a missing or null key.
std::vector<json> ListArgument(const json& request, const char* key) {
  std::vector<json> out;
  auto it = request.find(key);
  if (it == request.end() || it->is_null()) return out;
  // Iterating a JSON object gives its values and a lone scalar gives itself, so neither is refused
  // here.
  for (const json& element : *it) out.push_back(element);
  return out;
}

// The attribute named by a reference ("IED is not running", "Unknown data attribute: "). The
// bindings of a start look up thousands of attributes once each: they use this directly and
// leave the reference cache to the attributes that updates name.
DataAttribute& LookUpAttribute(IedServer* server, const std::string& ref) {
  if (server == nullptr) throw std::runtime_error("IED is not running");
  DataAttribute* attribute = server->model().FindAttribute(ref);
  if (attribute == nullptr) throw std::runtime_error("Unknown data attribute: " + ref);
  return *attribute;
}

// Walks the subtree of a node, sets each timestamp attribute called "t" to ms and returns how many
// it wrote. Timestamps under other names keep the model's value, as does a "t" that holds
// something other than a UTC time. The caller holds the data-model lock.
uint64_t StampNode(IedServer& server, Node& node, uint64_t ms) {
  uint64_t stamped = 0;
  if (node.kind() == iec61850::NodeKind::kDataAttribute) {
    auto& attribute = static_cast<DataAttribute&>(node);
    if (attribute.type() == iec61850::BasicType::kTimestamp && attribute.name() == "t" &&
        attribute.value().Is(mms::Type::kUtcTime)) {
      server.Update(attribute, mms::Value::UtcTime(ms, kTimeQuality));
      ++stamped;
    }
  }
  for (const auto& child : node.children()) stamped += StampNode(server, *child, ms);
  return stamped;
}

// The deadband a client writes: integers as signed, unsigned values as unsigned 32-bit.
mms::DataAccessError CheckDeadband(const mms::Value& value, int64_t& number) {
  if (value.Is(mms::Type::kInteger)) {
    number = value.ToInt64();
  } else if (value.Is(mms::Type::kUnsigned)) {
    number = value.ToUint32();
  } else {
    return mms::DataAccessError::kTypeInconsistent;
  }
  // Negative numbers are beyond the limit when read as unsigned.
  if (static_cast<uint64_t>(number) > static_cast<uint64_t>(kMaxDeadband)) {
    // -1 reads as 18446744073709551615 and is refused here, as is 100001, while 0 and 100000 pass.
    return mms::DataAccessError::kObjectValueInvalid;
  }
  return mms::DataAccessError::kSuccess;
}

}  // namespace

// The controls get addresses of members and a lookup that reads server_ at the moment of the call,
// so the one Controls object serves each server that Start creates.
IedContext::IedContext(FrameSink events)
    : events_(std::move(events)),
      controls_(Controls::Env{
          &events_, &access_stats_,
          [this](const std::string& ref) -> DataAttribute& {
            return LookUpAttribute(server_.get(), ref);
          },
          &revisions_}),
      access_stats_(events_) {}

// A std::thread that is still joinable when destroyed terminates the process, so the threads have
// to be joined before the members go.
IedContext::~IedContext() { Stop(); }

// Installs the handlers, bindings and publishers before the server thread exists, so they need no
// guard against it. A failure after the model has been read goes through Stop and is thrown on,
// which leaves the object ready for another Start.
json IedContext::Start(const json& request) {
  if (server_) throw std::runtime_error("IED already started");
  const std::string cfg = request.at("cfg").get<std::string>();
  std::unique_ptr<iec61850::Model> model;
  try {
    model = iec61850::ReadModelFile(cfg);
  } catch (const std::exception&) {
    // The parser's own message gives way to a fixed one. Nothing has been built yet, so this path
    // needs no Stop.
    throw std::runtime_error("Native model parser rejected configuration");
  }
  try {
    const int64_t edition = request.contains("edition") ? TruncatedInt64(request.at("edition")) : 2;
    iec61850::IedServerOptions options;
    // Only 1 selects edition 1; a missing key or any other number gives edition 2.
    options.edition = edition == 1 ? iec61850::Edition::kEdition1 : iec61850::Edition::kEdition2;
    options.mms.max_connections = kMaxConnections;
    options.report_buffer_size = kReportBufferSize;
    options.identity = {"Trevalinor", "Simulated IED", "1"};
    options.time_quality = kTimeQuality;
    try {
      // The model moves into the server, so pointers to its attributes are good only until server_
      // is reset.
      server_ = std::make_unique<IedServer>(std::move(model), std::move(options));
    } catch (const std::exception&) {
      throw std::runtime_error("Unable to construct MMS server");
    }

    started_at_ = netio::NowMs();
    const uint64_t stamped = StampTimes();
    const std::string ip = request.at("ip").get<std::string>();

    InstallHandlers();
    for (const json& entry : ListArgument(request, "controls")) {
      controls_.AddStandard(*server_, entry);
    }
    for (const json& entry : ListArgument(request, "extended_controls")) {
      controls_.AddTyped(*server_, entry);
    }
    InstallDeadbandHooks(request);
    // Has to come before Driver, which looks at goose_ once, when it builds its callbacks.
    json goose = SetUpGoose(request);

    const int64_t port =
        request.contains("port") ? TruncatedInt64(request.at("port")) : kDefaultPort;
    const std::string bind_failed = fmt::format("MMS bind failed: {}:{}", ip, port);
    // Checked ahead of the cast to 16 bits below, which would turn 65638 into 102 and open the
    // wrong port.
    if (port < 0 || port > 65535) throw std::runtime_error(bind_failed);
    try {
      server_->Start(ip, static_cast<uint16_t>(port));
    } catch (const std::exception&) {
      throw std::runtime_error(bind_failed);
    }
    if (!server_->is_listening()) throw std::runtime_error(bind_failed);

    // Started once the server listens, and before the GOOSE thread, which calls into
    // server_thread_.
    server_thread_.Start(Driver());
    access_stats_.Start();
    // SetUpGoose fills the interface name only together with goose_, so PublishGoose finds its
    // publishers.
    if (!goose_interface_.empty()) {
      try {
        goose_thread_ = std::thread([this] { PublishGoose(); });
      } catch (const std::system_error& e) {
        throw std::runtime_error(e.what());
      }
    }

    json capabilities = json::array();
    for (const char* name : kCapabilities) capabilities.push_back(name);
    capabilities.push_back(kAccessCapability);
    capabilities.push_back(kCompactBatchCapability);
    // The port in the answer is the one really bound: for a requested port of 0 the system picks
    // one, and the caller learns it here.
    return json{{"running", true},
                {"ip", ip},
                {"port", server_->mms_server().local_endpoint().port()},
                {"goose", std::move(goose)},
                {"capabilities", std::move(capabilities)},
                {"started_at", started_at_},
                {"stamped_times", stamped},
                {"time_quality", kTimeQuality}};
  } catch (...) {
    Stop();
    throw;
  }
}

// Serves a finished run, the destructor and a Start that failed halfway, so the GOOSE thread and
// the server are tested before they are taken down. The order follows who uses whom: threads
// first, then publishers, server and control objects, and last the tables of pointers into the
// model.
void IedContext::Stop() {
  access_stats_.Stop();
  // PublishGoose uses goose_ and server_thread_, so it has to finish before either is taken down.
  if (goose_thread_.joinable()) goose_thread_.join();
  server_thread_.Stop();
  goose_interface_.clear();
  // The publishers go before the server they listen to, once its thread has ended.
  goose_.reset();
  if (server_) {
    // Stopping releases every report block (their events reach the main program) and closes
    // the connections.
    if (server_->is_listening()) server_->Stop();
    server_.reset();
  }
  controls_.Clear();
  // Both tables hold pointers into the model that went with the server. A later model could place
  // another attribute at the same address, which would then inherit the old entry's revision.
  attribute_cache_.clear();
  revisions_.clear();
  // The closing connections noted themselves after the statistics stopped; a new start begins
  // with an empty table.
  access_stats_.Stop();
}

// Keeps the lock for the entire walk, as StampNode writes through the server without taking it.
uint64_t IedContext::StampTimes() {
  uint64_t stamped = 0;
  iec61850::ModelLock lock(server_->model());
  for (const auto& device : server_->model().devices()) {
    for (const auto& ln : device->logical_nodes()) {
      for (const auto& node : ln->nodes()) stamped += StampNode(*server_, *node, started_at_);
    }
  }
  return stamped;
}

void IedContext::InstallHandlers() {
  server_->SetConnectionHandler([this](const iec61850::ConnectionInfo& connection, bool connected) {
    access_stats_.NoteConnection(connection.peer, connected);
    events_(json{{"event", "connection"}, {"connected", connected}, {"peer", connection.peer}});
  });
  server_->SetReportEventHandler([this](const iec61850::ReportEvent& e) {
    // A report created for a block that is not enabled is left out of both the statistics and the
    // events.
    if (e.kind == iec61850::ReportEventKind::kReportCreated && !e.enabled) return;
    // Without a connection the event still goes out, with an empty peer, but is not counted for a
    // client.
    const std::string peer = e.connection != nullptr ? e.connection->peer : "";
    const std::string ln = e.block.logical_node != nullptr ? e.block.logical_node->name() : "";
    const int kind = static_cast<int>(e.kind);
    if (!peer.empty()) access_stats_.NoteReportBlock(peer, ln + "." + e.block.name, kind);
    events_(json{{"event", "report_control"},
                 {"name", e.block.name},
                 {"kind", kind},
                 {"parameter", std::string(e.parameter)},
                 {"error", static_cast<int>(e.error)},
                 {"peer", peer}});
  });
  // Reads are counted after the server's own handler has let them through.
  auto kept = std::make_shared<iec61850::ReadAccessHandler>();
  *kept = server_->SetReadAccessHandler(
      [this, kept](const mms::ObjectName& name, const iec61850::ConnectionInfo& connection) {
        // The setter hands back the earlier handler only after it has been given this one, so the
        // lambda reaches it through a shared slot that the assignment fills. A refusal by that
        // handler ends here, uncounted.
        if (*kept) {
          const mms::DataAccessError result = (*kept)(name, connection);
          if (result != mms::DataAccessError::kSuccess) return result;
        }
        // A read without a peer or an item name is granted but not counted.
        if (!connection.peer.empty() && !name.item.empty()) {
          access_stats_.NoteRead(name.domain, name.item, connection.peer);
        }
        return mms::DataAccessError::kSuccess;
      });
}

void IedContext::InstallDeadbandHooks(const json& request) {
  for (const json& element : ListArgument(request, "writable_deadbands")) {
    const std::string ref = element.get<std::string>();
    DataAttribute* attribute = nullptr;
    try {
      attribute = &LookUpAttribute(server_.get(), ref);
    } catch (const std::runtime_error&) {
      continue;  // a deadband the model lacks is skipped without a word
    }
    // A structure holds no number a client could write; it is skipped like a missing one.
    if (attribute->is_structure()) continue;
    // The handler outlives this loop, so it keeps its own copy of the reference. A write that
    // fails the check is refused with that error and sends no event.
    server_->SetWriteAccessHandler(*attribute, [this, ref](DataAttribute&, const mms::Value& value,
                                                           const iec61850::ConnectionInfo&) {
      int64_t number = 0;
      const mms::DataAccessError result = CheckDeadband(value, number);
      if (result != mms::DataAccessError::kSuccess) return result;
      events_(json{{"event", "deadband_written"}, {"ref", ref}, {"value", number}});
      return mms::DataAccessError::kSuccess;
    });
  }
}

// The returned state tells the outcome: "requested" stays false when publishing is off or the
// model has no control blocks, and a "reason" appears when the interface is not accepted. "active"
// means that the publishers are set up; PublishGoose enables them later.
json IedContext::SetUpGoose(const json& request) {
  const size_t blocks = server_->model().GooseControlCount();
  json state{
      {"compiled", true}, {"requested", false}, {"active", false}, {"control_blocks", blocks}};
  const json goose = request.value("goose", json::object());
  const bool publish = goose.value("publish", false);
  if (!publish || blocks == 0) return state;
  state["requested"] = true;
  const std::string interface = goose.value("interface", std::string());
  // Holds only for a name that begins with "udp:", since rfind from position 0 can match nowhere
  // else.
  if (interface.rfind("udp:", 0) == 0) {
    goose_interface_ = interface;
    goose_ = std::make_unique<iec61850::goosepub::GoosePublishing>(*server_);
    goose_->group().SetTransportFactory(
        [](const std::string& name, const goose::MacAddress& destination) {
          return OpenEthernetTransport(name, &destination);
        });
    goose_->group().SetInterface(interface);
    goose_->SetEventHook([this](const iec61850::GooseControl& block, goose::ControlEvent event) {
      OnGooseControl(block, event);
    });
    state["active"] = true;
  } else {
    state["reason"] = "GOOSE is sent only through the Trevalinor GOOSE engine";
  }
  return state;
}

// Runs on goose_thread_, so the answer to Start does not wait for EnableAll. The "active" event
// comes last, after the publishers were enabled and the server thread was asked to turn faster.
void IedContext::PublishGoose() {
  events_(json{{"event", "goose_publishing"}, {"state", "starting"}});
  goose_->EnableAll();
  server_thread_.RequestFastTicks(kGooseFastTicksMs);
  events_(json{{"event", "goose_publishing"}, {"state", "active"}});
}

void IedContext::OnGooseControl(const iec61850::GooseControl& block, goose::ControlEvent event) {
  server_thread_.RequestFastTicks(kGooseFastTicksMs);
  const std::string ln = block.logical_node != nullptr ? block.logical_node->name() : "";
  events_(json{{"event", "goose_control"},
               {"gocb", ln + "$GO$" + block.name},
               {"enabled", event == goose::ControlEvent::kEnabled}});
}

// The callbacks hold references to the server and the publishers, which is why Stop ends the
// server thread before it resets either. goose_times stays unset when no publishers were set up.
ServerDriver IedContext::Driver() {
  mms::server::Server& mms = server_->mms_server();
  ServerDriver driver;
  driver.fill_handle_set = [&mms](netio::HandleSet& set) { mms.FillHandleSet(set); };
  driver.process_incoming = [&mms] { mms.ProcessIncoming(); };
  driver.run_periodic_tasks = [&mms](uint64_t now_ms) { mms.RunPeriodicTasks(now_ms); };
  driver.library_due = [&mms](uint64_t now_ms) { return mms.NextDueMs(now_ms); };
  if (goose_) {
    iec61850::goosepub::GoosePublishing& goose = *goose_;
    // Gives the minimum and maximum time of each enabled publisher, so two enabled out of three
    // yield four numbers. The list is built anew on each call and follows publishers being enabled
    // or disabled.
    driver.goose_times = [&goose] {
      std::vector<uint64_t> times;
      for (size_t i = 0; i < goose.group().size(); ++i) {
        const goose::Publisher& publisher = goose.group().at(i);
        if (!publisher.enabled()) continue;
        times.push_back(publisher.config().min_time_ms);
        times.push_back(publisher.config().max_time_ms);
      }
      return times;
    };
  }
  return driver;
}

// Only references that were found enter the cache, as a failed lookup throws before the emplace.
DataAttribute& IedContext::FindAttribute(const std::string& ref) {
  if (!server_) throw std::runtime_error("IED is not running");
  auto it = attribute_cache_.find(ref);
  if (it != attribute_cache_.end()) return *it->second;
  DataAttribute& attribute = LookUpAttribute(server_.get(), ref);
  attribute_cache_.emplace(ref, &attribute);
  return attribute;
}

// Copies the present value under the lock and converts the JSON after releasing it, so the
// conversion does not hold up the server thread. A structure has no single value to start from and
// is refused.
mms::Value IedContext::MakeAttributeValue(const DataAttribute& attribute, const json& value) {
  mms::Value current;
  {
    iec61850::ModelLock lock(server_->model());
    if (attribute.is_structure()) {
      throw std::runtime_error("Attribute has no value or could not be cloned");
    }
    current = attribute.value();
  }
  return ApplyJson(attribute.type(), current, value);
}

// The caller holds the data-model lock. A structure reads as null here, whereas writing one
// through MakeAttributeValue throws.
json IedContext::ReadAttributeJson(const DataAttribute& attribute) {
  if (attribute.is_structure()) return nullptr;
  return ToJson(attribute.type(), attribute.value());
}

json IedContext::Read(const json& request) {
  const DataAttribute& attribute = FindAttribute(request.at("ref").get<std::string>());
  iec61850::ModelLock lock(server_->model());
  return ReadAttributeJson(attribute);
}

json IedContext::ReadVersioned(const json& request) {
  const DataAttribute& attribute = FindAttribute(request.at("ref").get<std::string>());
  iec61850::ModelLock lock(server_->model());
  // Revision and value are taken under one lock and so belong together. An attribute not yet
  // updated gets a new counter of 0, and its first update makes it 1.
  return json{{"revision", revisions_[&attribute]}, {"value", ReadAttributeJson(attribute)}};
}

// A batch of one. The answer is a new read under a lock of its own, so it shows the value at that
// moment, which another writer may have changed since the commit.
json IedContext::Update(const json& request) {
  const json updates =
      json::array({json{{"ref", request.at("ref")}, {"value", request.at("value")}}});
  ApplyUpdates(updates, nullptr);
  return Read(request);
}

json IedContext::UpdateBatch(const json& request) {
  // The compact form carries the references and the values as two lists of one length and
  // is answered with the values read back in the same order; it spares both sides an object
  // per attribute. The form of objects stays for every other caller.
  if (!request.contains("updates") && request.contains("refs")) {
    const json& refs = request.at("refs");
    const json& values = request.at("values");
    if (!refs.is_array() || !values.is_array() || refs.size() != values.size()) {
      throw std::runtime_error("Update batch needs as many values as references");
    }
    // The explicit reference return types matter: a lambda that returned a copy would leave the
    // text pointer kept in each Pending dangling.
    std::vector<Pending> pending = PendingOf(
        refs.size(), [&](size_t i) -> const json& { return refs[i]; },
        [&](size_t i) -> const json& { return values[i]; });
    json out = json::array();
    auto& list = out.get_ref<json::array_t&>();
    list.reserve(pending.size());
    // Gives one value per entry, read after the whole batch is written: the same reference twice,
    // with 1 and then 2, is answered with its final value twice.
    Commit(pending, nullptr,
           [&](const Pending& p) { list.push_back(ReadAttributeJson(*p.attribute)); });
    return out;
  }
  return ApplyUpdates(request.at("updates"), nullptr);
}

// A null guard makes this a plain batch, answered with the values alone. With a guard the answer
// also carries the guard's revision after the writes, ready for the next guarded call.
json IedContext::UpdateGuarded(const json& request) {
  const json& guard = request.at("guard");
  const json& updates = request.at("updates");
  return ApplyUpdates(updates, guard.is_null() ? nullptr : &guard);
}

// Looks up and converts each entry before anything is written, so one bad entry rejects the whole
// batch and changes nothing. Pending points at the reference text, so the JSON behind ref_of must
// live until Commit has read back. Two entries for one attribute both start from the value it had
// before the batch.
template <typename RefOf, typename ValueOf>
std::vector<IedContext::Pending> IedContext::PendingOf(size_t count, RefOf ref_of,
                                                       ValueOf value_of) {
  if (count == 0 || count > kMaxBatch) {
    throw std::runtime_error("Update batch must contain 1 to 4096 attributes");
  }
  std::vector<Pending> pending;
  pending.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    const json& ref = ref_of(i);
    // A reference that is no text fails with the JSON library's own message.
    if (!ref.is_string()) ref.get<std::string>();
    const std::string& text = ref.get_ref<const std::string&>();
    DataAttribute& attribute = FindAttribute(text);
    pending.push_back({&text, &attribute, MakeAttributeValue(attribute, value_of(i))});
  }
  return pending;
}

// Writes the batch and reads it back in one hold of the lock, so nobody else who takes the lock
// sees half a batch. With a guard revision of 4, a counter still at 4 lets the writes through,
// while 5 throws before the first one. Returns the guard's counter afterwards (5 if the batch
// wrote that attribute once, 4 if it did not), or 0 without a guard. The values are moved out of
// pending.
uint64_t IedContext::Commit(std::vector<Pending>& pending, const json* guard,
                            const std::function<void(const Pending&)>& read_back) {
  DataAttribute* guard_attribute = nullptr;
  uint64_t guard_revision = 0;
  if (guard != nullptr) {
    // Resolved before the lock is taken; an unknown guard reference or a missing revision throws
    // with nothing written.
    guard_attribute = &FindAttribute(guard->at("ref").get<std::string>());
    guard_revision = TruncatedUint64(guard->at("revision"));
  }
  uint64_t revision_after = 0;
  {
    iec61850::ModelLock lock(server_->model());
    if (guard_attribute != nullptr && revisions_[guard_attribute] != guard_revision) {
      throw std::runtime_error("Signal changed; stale pulse action cancelled");
    }
    for (Pending& p : pending) {
      server_->Update(*p.attribute, std::move(p.value));
      ++revisions_[p.attribute];
    }
    // A loop of its own, since a later entry may write the same attribute again.
    for (const Pending& p : pending) read_back(p);
    if (guard_attribute != nullptr) revision_after = revisions_[guard_attribute];
  }
  // Reports triggered by the batch, and GOOSE repetitions, go out without waiting for a turn.
  server_thread_.Wake();
  return revision_after;
}

// The answer is keyed by reference, so a reference named twice appears once, with its final value,
// unlike in the compact form.
json IedContext::ApplyUpdates(const json& updates, const json* guard) {
  if (!updates.is_array()) {
    throw std::runtime_error("Update batch must contain 1 to 4096 attributes");
  }
  std::vector<Pending> pending = PendingOf(
      updates.size(), [&](size_t i) -> const json& { return updates[i].at("ref"); },
      [&](size_t i) -> const json& { return updates[i].at("value"); });
  json values = json::object();
  const uint64_t revision_after = Commit(
      pending, guard, [&](const Pending& p) { values[*p.ref] = ReadAttributeJson(*p.attribute); });
  if (guard == nullptr) return values;
  return json{{"revision", revision_after}, {"values", std::move(values)}};
}

json IedContext::Block(const json& request) { return controls_.Block(request); }

// Checks returns nothing and can report an unknown control only by throwing, so coming back from
// it means true.
json IedContext::ControlChecks(const json& request) {
  controls_.Checks(request);
  return true;
}

}  // namespace tavrin_ied
