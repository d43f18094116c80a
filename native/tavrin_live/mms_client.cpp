#include "tavrin_live/mms_client.h"

#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "iec61850/client/explorer.h"
#include "iec61850/client/reference.h"
#include "mms/client/error.h"
#include "tavrin_live/values.h"

namespace tavrin_live {

using iec61850::client::IedConnection;
using mms::client::ClientError;
using mms::client::ErrorCode;
using nlohmann::json;

namespace {

struct Target {
  std::string ip;
  int64_t port = 102;
  int64_t timeout_ms = 0;
  std::string local;
};

// The keys of an association request, all read before anything is made.
Target ReadTarget(const json& request, int64_t default_timeout_ms) {
  Target target;
  target.ip = request.at("ip").get<std::string>();
  target.port = request.value("port", int64_t{102});
  target.timeout_ms = request.value("timeout_ms", default_timeout_ms);
  return target;
}

mms::client::ClientOptions OptionsOf(const Target& target, int64_t request_timeout_ms) {
  mms::client::ClientOptions options;
  options.connect_timeout = std::chrono::milliseconds(std::max<int64_t>(target.timeout_ms, 0));
  options.request_timeout = std::chrono::milliseconds(std::max<int64_t>(request_timeout_ms, 0));
  options.local_address = target.local;
  options.local_port = 0;
  return options;
}

// Connects, or throws the client error; a port outside 0..65535 cannot start an attempt.
void Associate(IedConnection& connection, const Target& target,
               const mms::client::ClientOptions& options) {
  if (target.port < 0 || target.port > std::numeric_limits<uint16_t>::max()) {
    throw ClientError(ErrorCode::kUnknown, "unknown-error (the port is out of range)");
  }
  connection.Connect(target.ip, static_cast<uint16_t>(target.port), options);
}

// The elements of "refs": a list's in order, an object's member values in key order, a single
// other value as one, null as none.
std::vector<const json*> Elements(const json& refs) {
  std::vector<const json*> elements;
  if (refs.is_null()) return elements;
  if (refs.is_array() || refs.is_object()) {
    for (const json& element : refs) elements.push_back(&element);
  } else {
    elements.push_back(&refs);
  }
  return elements;
}

}  // namespace

void EndAssociation(IedConnection& connection) {
  try {
    connection.mms().Release();
  } catch (const std::exception&) {
    connection.Close();
  }
}

MmsClient::MmsClient(framechannel::FrameSink events, std::chrono::milliseconds read_budget,
                     std::chrono::milliseconds overrun_limit)
    : events_(std::move(events)), read_budget_(read_budget), overrun_limit_(overrun_limit) {}

MmsClient::~MmsClient() { Close(); }

IedConnection& MmsClient::Required() {
  if (!association_) throw std::runtime_error("Not connected");
  return *association_;
}

json MmsClient::Connect(const json& request) {
  std::lock_guard lock(mu_);
  if (association_) throw std::runtime_error("Already connected");
  Target target = ReadTarget(request, 5000);
  const int64_t request_timeout_ms = request.value("request_timeout_ms", int64_t{5000});
  target.local = request.value("local", std::string());

  auto connection = std::make_unique<IedConnection>();
  // An association this side ended for what the device did says why in "error"; one the
  // device or a disconnect ended has none.
  mms::client::Connection& association = connection->mms();
  association.SetStateHandler([events = events_, &association](mms::client::ConnectionState state) {
    json event{{"event", "live_connection"}, {"state", mms::client::StateName(state)}};
    if (state == mms::client::ConnectionState::kClosed) {
      if (std::string error = association.end_error(); !error.empty()) {
        event["error"] = std::move(error);
      }
    }
    events(std::move(event));
  });
  try {
    mms::client::ClientOptions options = OptionsOf(target, request_timeout_ms);
    options.overrun_limit = overrun_limit_;
    Associate(*connection, target, options);
  } catch (const ClientError& e) {
    throw std::runtime_error("Could not connect to " + target.ip + ":" +
                             std::to_string(target.port) + " (MMS error " +
                             std::to_string(e.number()) + ": " + mms::client::ErrorWords(e) + ")");
  }
  association_ = std::move(connection);
  return json{{"connected", true}, {"ip", target.ip}, {"port", target.port}};
}

void MmsClient::Close() {
  std::lock_guard lock(mu_);
  if (!association_) return;
  EndAssociation(*association_);
  // Waits for the receive thread, so its last state change is written before this returns.
  association_.reset();
}

json MmsClient::Read(const json& request) {
  const auto started = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  IedConnection& connection = Required();
  const json& refs = request.at("refs");
  if ((refs.is_array() || refs.is_object()) && refs.size() > kMaxReadReferences) {
    throw std::runtime_error("At most 2000 references per read");
  }
  struct Item {
    std::string ref;
    std::string fc;
  };
  std::vector<Item> items;
  for (const json* element : Elements(refs)) {
    std::string ref = element->at("ref").get<std::string>();
    items.push_back(Item{std::move(ref), element->at("fc").get<std::string>()});
  }

  json values = json::array();
  // One budget for the whole reply: an answer that does not fit in what is left is marked as
  // not read, and the read goes on with the next reference, which may be small.
  ReplyBudget budget;
  auto not_read = [&](const Item& item) {
    values.push_back(json{{"ref", item.ref}, {"error", kNotReadError}});
  };
  for (const Item& item : items) {
    if (std::chrono::steady_clock::now() - started >= read_budget_) break;
    try {
      const mms::ObjectName name =
          iec61850::client::ReadNameOf(item.ref, iec61850::client::FcFromText(item.fc));
      const mms::Value value = connection.mms().Read(name);
      if (value.Is(mms::Type::kDataAccessError)) {
        values.push_back(json{{"ref", item.ref},
                              {"error", "access_error"},
                              {"access_error", static_cast<int32_t>(value.access_error())}});
      } else if (value.Is(mms::Type::kArray) || value.Is(mms::Type::kStructure)) {
        std::optional<json> structure = FlattenWithin(value, nullptr, item.ref, budget);
        if (!structure) {
          not_read(item);
          continue;
        }
        values.push_back(json{{"ref", item.ref}, {"structure", std::move(*structure)}});
      } else {
        json leaf = ValueToJson(value);
        if (!budget.Take(item.ref, leaf)) {
          not_read(item);
          continue;
        }
        values.push_back(json{{"ref", item.ref}, {"value", std::move(leaf)}});
      }
    } catch (const ClientError& e) {
      values.push_back(json{
          {"ref", item.ref}, {"error", e.number()}, {"error_text", mms::client::ErrorWords(e)}});
      if (e.code() == ErrorCode::kNotConnected || e.code() == ErrorCode::kConnectionLost) break;
    }
  }
  return json{{"values", std::move(values)}};
}

json MmsClient::Discover() {
  std::lock_guard lock(mu_);
  return iec61850::client::ExploreModel(Required());
}

json MmsClient::Explore(const json& request) {
  std::lock_guard lock(mu_);
  IedConnection& connection = Required();
  const std::string node = request.value("node", std::string());
  if (!node.empty()) return iec61850::client::DescribeNode(connection, node);
  const std::string device = request.value("device", std::string());
  return json{{"names", iec61850::client::ListNames(connection, device)}};
}

json Identify(const json& request) {
  Target target = ReadTarget(request, 3000);
  target.local = request.value("local", std::string());
  IedConnection connection;
  const auto started = std::chrono::steady_clock::now();
  mms::client::ClientOptions options = OptionsOf(target, target.timeout_ms);
  // The device list is one more request of the identity, not a walk of its own time: an
  // identity stays within its connect, its Identify and this, whatever the device lists.
  options.name_list_timeout = options.request_timeout;
  try {
    Associate(connection, target, options);
  } catch (const ClientError& e) {
    return json{{"identified", false},
                {"ip", target.ip},
                {"port", target.port},
                {"reason", "no IEC 61850 association (MMS error " + std::to_string(e.number()) +
                               ": " + mms::client::ErrorWords(e) + ")"}};
  }
  const auto connect_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                              std::chrono::steady_clock::now() - started)
                              .count();
  json record{
      {"ip", target.ip}, {"port", target.port}, {"identified", true}, {"connect_ms", connect_ms},
      {"vendor", ""},    {"model", ""},         {"revision", ""},     {"devices", json::array()}};
  try {
    const mms::IdentifyResponse identity = connection.mms().Identify();
    record["vendor"] = identity.vendor;
    record["model"] = identity.model;
    record["revision"] = identity.revision;
  } catch (const ClientError& e) {
    record["identity_note"] = "the device does not answer MMS Identify (error " +
                              std::to_string(e.number()) + ": " + mms::client::ErrorWords(e) + ")";
  }
  try {
    // The search keeps a summary of a device: its first names and how many it lists, so the
    // reply holds no more than that whatever the device lists.
    std::vector<std::string> devices = iec61850::client::ListNames(connection, "");
    json kept = json::array();
    size_t bytes = 0;
    for (std::string& device : devices) {
      bytes += device.size();
      if (kept.size() >= kIdentifyNames || bytes > kIdentifyNameBytes) break;
      kept.push_back(std::move(device));
    }
    record["devices"] = std::move(kept);
    record["devices_count"] = devices.size();
  } catch (const std::exception& e) {
    record["devices_note"] = e.what();
  }
  EndAssociation(connection);
  return record;
}

}  // namespace tavrin_live
