#include "tavrin_master/dnp3_client.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "dnp3/channel.h"
#include "dnp3/manager.h"
#include "dnp3/names.h"
#include "framechannel/request_envelope.h"
#include "netio/address.h"
#include "netio/error.h"
#include "scadacommon/numbers.h"

namespace tavrin_master {
namespace {

using nlohmann::json;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kNotConnected = "Not connected to the outstation; press Connect first";
constexpr auto kConnectWait = 10s;
constexpr auto kConnectStep = 50ms;
constexpr auto kCommandWait = 15s;

// The group text of a measurement kind; nullptr for the kinds that never reach the main
// program (times, octet strings, command events, ...).
const char* GroupOf(dnp3::ObjectKind kind) {
  switch (kind) {
    case dnp3::ObjectKind::kBinary:
      return "binary";
    case dnp3::ObjectKind::kDoubleBinary:
      return "double_binary";
    case dnp3::ObjectKind::kAnalog:
      return "analog";
    case dnp3::ObjectKind::kCounter:
      return "counter";
    case dnp3::ObjectKind::kFrozenCounter:
      return "frozen_counter";
    case dnp3::ObjectKind::kBinaryOutputStatus:
      return "binary_output";
    case dnp3::ObjectKind::kAnalogOutputStatus:
      return "analog_output";
    default:
      return nullptr;
  }
}

template <typename E>
std::string Spoken(E value) {
  return dnp3::SpokenName(dnp3::Name(value));
}

int64_t IntSetting(const json& settings, const char* key, int64_t fallback) {
  if (!settings.contains(key)) return fallback;
  return framechannel::TruncatedInt64OrBoolean(settings.at(key));
}

// Hears the TCP channel and says when it opened and closed.
class Link : public dnp3::ChannelListener {
 public:
  Link(Events events, std::string peer) : events_(std::move(events)), peer_(std::move(peer)) {}

  void OnStateChange(dnp3::ChannelState state) override {
    if (state == dnp3::ChannelState::kOpen) {
      connected_ = true;
      opened_ = true;
      events_.EmitLink("open", "Connected to " + peer_);
    } else if (state == dnp3::ChannelState::kClosed) {
      // Attempts that never opened stay quiet, and so does our own disconnect.
      if (!connected_ || closing_) return;
      connected_ = false;
      events_.EmitLink("closed", "The connection to " + peer_ + " closed");
    }
  }

  bool connected() const { return connected_; }
  bool opened() const { return opened_; }
  void set_closing() { closing_ = true; }

 private:
  Events events_;
  std::string peer_;
  std::atomic<bool> connected_{false};
  std::atomic<bool> opened_{false};  // never cleared
  std::atomic<bool> closing_{false};
};

// Ends an integrity poll with a traffic line and `master_interrogation`.
class PollDone : public dnp3::TaskCallback {
 public:
  PollDone(Events events, std::string peer) : events_(std::move(events)), peer_(std::move(peer)) {}
  void OnComplete(dnp3::TaskCompletion result) override {
    const bool ok = result == dnp3::TaskCompletion::kSuccess;
    const std::string name = Spoken(result);
    events_.EmitTraffic("info", peer_, "Integrity poll " + (ok ? std::string("finished") : name));
    events_.EmitInterrogation(ok ? "finished" : "failed: " + name);
  }

 private:
  Events events_;
  std::string peer_;
};

// What a point's control came to when the outstation did not accept it.
std::string PointText(const dnp3::CommandPointResult& point) {
  std::string refused = "refused: " + Spoken(point.status);
  if (point.status == dnp3::CommandStatus::kNotSupported) {
    refused += " (no such control point, or this control is not allowed)";
  }
  switch (point.state) {
    case dnp3::CommandPointState::kInit:
      return "no answer for this point";
    case dnp3::CommandPointState::kSelectSuccess:
      return "selected, but the operate did not complete";
    case dnp3::CommandPointState::kSelectMismatch:
      return refused + ", the select answer did not match the request";
    case dnp3::CommandPointState::kSelectFail:
      return refused + ", at select; try direct operate";
    case dnp3::CommandPointState::kOperateFail:
      return refused + ", at operate";
    default:
      return refused;
  }
}

json StepOf(const dnp3::CommandResult& result) {
  json step{{"ok", false}, {"text", "no answer (" + Spoken(result.summary) + ")"}};
  for (const dnp3::CommandPointResult& point : result.points) {
    const bool ok = point.state == dnp3::CommandPointState::kSuccess &&
                    point.status == dnp3::CommandStatus::kSuccess;
    step = json{{"ok", ok}, {"text", ok ? "accepted by the outstation" : PointText(point)}};
  }
  return step;
}

// One command's answer, handed from the I/O thread to the waiting dispatcher once.
struct ResultSlot {
  std::promise<json> promise;
  std::once_flag once;
};

class ClientDnp3 : public ProtocolClient {
 public:
  explicit ClientDnp3(const Events& events) : events_(events) {}
  ~ClientDnp3() override { Disconnect(); }

  json Connect(const json& settings) override;
  json Interrogate(const json& request) override;
  json Command(const json& request) override;
  void Disconnect() override;

 private:
  bool Connected() const { return manager_ && link_ && link_->connected(); }

  Events events_;
  std::unique_ptr<dnp3::Manager> manager_;
  std::shared_ptr<dnp3::TcpClientChannel> channel_;
  std::shared_ptr<dnp3::Master> master_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<Dnp3Values> values_;
  std::string peer_;
};

json ClientDnp3::Connect(const json& settings) {
  const std::string host = settings.at("host").get<std::string>();
  const int64_t port = IntSetting(settings, "port", 20000);
  peer_ = PeerName(host, port);
  dnp3::TcpClientConfig channel_config;
  try {
    channel_config.remote = netio::Resolve(host, static_cast<uint16_t>(port));
  } catch (const netio::Error&) {
    throw std::runtime_error("The address " + host + " could not be found");
  }
  const std::string local = settings.value("local", std::string());
  if (!local.empty()) {
    try {
      channel_config.local = netio::ParseEndpoint(local, 0);
    } catch (const netio::Error&) {
      throw std::runtime_error("This PC has no address " + local +
                               " any more. Choose another network.");
    }
  }
  const bool unsolicited = settings.value("unsolicited", true);
  dnp3::MasterConfig config;
  config.local_address = static_cast<uint16_t>(IntSetting(settings, "master_address", 1));
  config.remote_address = static_cast<uint16_t>(IntSetting(settings, "outstation_address", 10));
  config.response_timeout_ms = 5000;
  config.disable_unsolicited_at_startup = !unsolicited;
  config.unsolicited_classes = unsolicited ? dnp3::kEventClasses : 0;
  config.startup_integrity_classes = 0;
  config.ignore_restart_iin = false;
  config.integrity_on_overflow = true;
  config.task_retry_ms = 5000;
  config.max_task_retry_ms = 60000;
  config.task_start_timeout_ms = 10000;
  config.max_fragment = 2048;
  config.link_timeout_ms = 1000;
  config.keep_alive_ms = 60000;
  const int64_t event_seconds = IntSetting(settings, "event_seconds", 5);

  // Every setting is read before anything starts, and "connecting" goes out before the channel
  // can report "open": our channel starts connecting as soon as it exists.
  events_.EmitLink("connecting", "Connecting to " + peer_);
  link_ = std::make_shared<Link>(events_, peer_);
  values_ = std::make_shared<Dnp3Values>(events_, peer_);
  manager_ = std::make_unique<dnp3::Manager>();  // the library's own log lines are dropped
  channel_config.min_retry_ms = 1000;
  channel_config.max_retry_ms = 10000;
  channel_config.reconnect_delay_ms = 0;
  channel_ = manager_->AddTcpClient(channel_config, link_);
  master_ = channel_->AddMaster(config, values_);
  if (event_seconds > 0) {
    const uint32_t period_ms = event_seconds >= UINT32_MAX / 1000
                                   ? UINT32_MAX
                                   : static_cast<uint32_t>(event_seconds * 1000);
    master_->AddClassScan(dnp3::kEventClasses, period_ms);
  }
  master_->Enable();

  // Waits for the TCP channel only; no DNP3 exchange is awaited.
  const auto t0 = SteadyClock::now();
  bool refused = false;
  for (int steps = 0; !link_->opened();) {
    if (SteadyClock::now() - t0 >= kConnectWait) break;
    std::this_thread::sleep_for(kConnectStep);
    if (++steps % 4 != 0) continue;
    const dnp3::ChannelStatistics stats = channel_->statistics();
    // Only a refusal ends the wait early: another fast failure (no route, a local address that
    // is gone) may clear up while the channel retries.
    if (stats.open_failures > 0 && stats.last_open_errno == ECONNREFUSED && !link_->opened()) {
      refused = true;
      break;
    }
  }
  if (refused) {
    Disconnect();
    throw std::runtime_error("Nothing is listening on " + peer_ +
                             " (the connection was refused). Check the port, and that the "
                             "outstation is running.");
  }
  if (!link_->opened()) {
    Disconnect();
    throw std::runtime_error("No answer from " + peer_ +
                             " within 10 s. Check the address and port, and that the outstation "
                             "accepts this PC as its master.");
  }
  return json{{"host", host}, {"port", port}, {"outstation_address", config.remote_address}};
}

json ClientDnp3::Interrogate(const json&) {
  if (!Connected()) throw std::runtime_error(kNotConnected);
  master_->ScanClasses(dnp3::kAllClasses, std::make_shared<PollDone>(events_, peer_));
  events_.EmitTraffic("tx", peer_, "Integrity poll (class 0, 1, 2 and 3)");
  return json{{"confirmed", true}, {"text", "sent (integrity poll)"}};
}

json ClientDnp3::Command(const json& request) {
  if (!Connected()) throw std::runtime_error(kNotConnected);
  const std::string kind = request.at("kind").get<std::string>();
  const int64_t address = framechannel::TruncatedInt64OrBoolean(request.at("address"));
  const double v = request.at("value").get<double>();
  const bool select = request.value("select", false);
  // Only the low 16 bits would go on the wire: a larger address would operate another point.
  if (address < 0 || address > 65535) {
    throw std::runtime_error("The address must be a whole number from 0 to 65535");
  }
  const uint16_t index = static_cast<uint16_t>(address);

  auto slot = std::make_shared<ResultSlot>();
  std::future<json> answer = slot->promise.get_future();
  dnp3::CommandCallback done = [slot](const dnp3::CommandResult& result) {
    std::call_once(slot->once, [&] { slot->promise.set_value(StepOf(result)); });
  };

  std::string d;
  if (kind == "binary_output") {
    const std::string code = request.value("code", std::string("latch"));
    dnp3::Crob crob;
    crob.count = static_cast<uint8_t>(IntSetting(request, "count", 1) & 0xFF);
    crob.on_ms = static_cast<uint32_t>(IntSetting(request, "on_time_ms", 100));
    crob.off_ms = static_cast<uint32_t>(IntSetting(request, "off_time_ms", 100));
    const bool on = v != 0;
    if (code == "pulse") {
      crob.operation = on ? dnp3::OperationType::kPulseOn : dnp3::OperationType::kPulseOff;
    } else if (code == "trip_close") {
      crob.operation = dnp3::OperationType::kPulseOn;
      crob.trip_close = on ? dnp3::TripCloseCode::kClose : dnp3::TripCloseCode::kTrip;
    } else {
      crob.operation = on ? dnp3::OperationType::kLatchOn : dnp3::OperationType::kLatchOff;
    }
    d = "CROB " + Spoken(crob.operation);
    if (crob.trip_close != dnp3::TripCloseCode::kNul) d += " " + Spoken(crob.trip_close);
    d += " count " + std::to_string(crob.count) + " on " + std::to_string(crob.on_ms) + " ms off " +
         std::to_string(crob.off_ms) + " ms";
    if (select) {
      master_->SelectAndOperate(crob, index, done);
    } else {
      master_->DirectOperate(crob, index, done);
    }
  } else {
    dnp3::AnalogOutput output;
    if (kind == "analog_output_int16") {
      // The low 16 bits of the 32-bit value, as the master has always sent them.
      const int32_t wide = scadacommon::SaturatingInt32(v, scadacommon::Rounding::kTowardZero);
      const int16_t narrow = static_cast<int16_t>(static_cast<uint16_t>(wide));
      output = {2, static_cast<double>(narrow)};
      d = "Analog output (16-bit integer) " + std::to_string(narrow);
    } else if (kind == "analog_output_int") {
      const int32_t value = scadacommon::SaturatingInt32(v, scadacommon::Rounding::kTowardZero);
      output = {1, static_cast<double>(value)};
      d = "Analog output (32-bit integer) " + std::to_string(value);
    } else if (kind == "analog_output_float") {
      output = {3, static_cast<double>(static_cast<float>(v))};
      char text[400];
      std::snprintf(text, sizeof text, "%f", v);
      d = std::string("Analog output (float) ") + text;
    } else {
      throw std::runtime_error("Unknown DNP3 command kind " + kind);
    }
    if (select) {
      master_->SelectAndOperate(output, index, done);
    } else {
      master_->DirectOperate(output, index, done);
    }
  }
  const std::string step_name = select ? "select and operate" : "direct operate";
  events_.EmitTraffic("tx", peer_,
                      d + " index " + std::to_string(index) +
                          (select ? " (select before operate)" : " (direct operate)"));
  json step = answer.wait_for(kCommandWait) == std::future_status::ready
                  ? answer.get()
                  : json{{"ok", false}, {"text", "no answer within 15 s"}};
  step["step"] = step_name;
  events_.EmitTraffic("rx", peer_, "Command " + step.value("text", std::string()));
  const bool ok = step.value("ok", false);
  return json{{"ok", ok}, {"steps", json::array({step})}};
}

void ClientDnp3::Disconnect() {
  if (!manager_) return;
  // The library reports the channel closed while it shuts down; that report stays silent.
  link_->set_closing();
  manager_->Shutdown();
  manager_.reset();
  master_.reset();
  channel_.reset();
  events_.EmitLink("closed", "Disconnected by you");
}

}  // namespace

void Dnp3Values::BeginFragment(const dnp3::ResponseInfo& info) {
  unsolicited_ = info.unsolicited;
  batch_ = json::array();
}

void Dnp3Values::Process(const dnp3::HeaderInfo& header, dnp3::ObjectKind kind,
                         std::span<const dnp3::ObjectValue> values) {
  const char* group = GroupOf(kind);
  if (group == nullptr) return;
  const char* cause = unsolicited_ ? "unsolicited" : header.is_event ? "event" : "integrity poll";
  const std::string type(header.name);
  for (const dnp3::ObjectValue& v : values) {
    // The value always leaves as a floating number (a count of 7 reads 7.0).
    batch_.push_back(ValueRecord(group, type, v.index, json(static_cast<double>(v.value)), v.flags,
                                 v.time_ms != 0 ? json(v.time_ms) : json(nullptr), cause));
  }
}

void Dnp3Values::EndFragment(const dnp3::ResponseInfo&) {
  if (batch_.empty()) return;
  const size_t n = batch_.size();
  events_.EmitTraffic("rx", peer_,
                      std::string(unsolicited_ ? "Unsolicited response" : "Response") + " with " +
                          std::to_string(n) + (n == 1 ? " value" : " values"));
  events_.EmitValues(batch_);
  batch_ = json::array();
}

std::unique_ptr<ProtocolClient> MakeDnp3Client(const Events& events) {
  return std::make_unique<ClientDnp3>(events);
}

}  // namespace tavrin_master
