/*
 * Runs the gateway's DNP3 side as one TCP server channel with one outstation on it. Start checks
 * the settings, builds the database from a table snapshot, pairs command points with status
 * points, opens the listener, loads current values and only then enables the outstation. After
 * that, value changes arrive through ValuesChanged, which turns them into one update set and lets
 * Mirror copy status values onto the paired command points. Master commands go to the shared
 * command handler, while channel states and library log lines go to the router.
 */
#include "tavrin_gateway/dnp3_outstation.h"

#include <cmath>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "dnp3/channel.h"
#include "dnp3/manager.h"
#include "dnp3/outstation.h"
#include "framechannel/request_envelope.h"
#include "netio/address.h"
#include "netio/error.h"
#include "scadacommon/allowed.h"
#include "tavrin_gateway/dnp3_commands.h"
#include "tavrin_gateway/listen.h"

namespace tavrin_gateway {
namespace {

using dnp3::PointType;
using nlohmann::json;

constexpr uint32_t kMaxLinkAddress = 65519;  // the addresses above are reserved
constexpr size_t kEventBufferSize = 1000;

struct Layout {
  PointType type;
  dnp3::PointConfig config;
};

// Where a point of `kind` lives in the database, with its variations and event class.
Layout LayoutOf(const GatewayPoint& p) {
  if (p.kind == "single") return {PointType::kBinary, {2, 2, 1}};
  if (p.kind == "double") return {PointType::kDoubleBinary, {2, 2, 1}};
  if (p.kind == "float") return {PointType::kAnalog, {5, 7, 2}};
  if (p.kind == "integer" || p.kind == "step_position") return {PointType::kAnalog, {1, 3, 2}};
  if (p.kind == "command_setpoint") {
    // The set point's format picks the width: int16 and int32 get integer variations, and every
    // other format, including an empty one, falls through to the float pair.
    if (p.format == "int16") return {PointType::kAnalogOutputStatus, {2, 4, 1}};
    if (p.format == "int32") return {PointType::kAnalogOutputStatus, {1, 3, 1}};
    return {PointType::kAnalogOutputStatus, {3, 7, 1}};
  }
  // Reached by the kinds not matched above, such as command_single, command_double and
  // command_step, so each of them shows up as a binary output.
  return {PointType::kBinaryOutputStatus, {2, 2, 1}};
}

// DNP3 indexes have 16 bits, so just the addresses 0 to 65535 come through unchanged. Start and
// ValuesChanged both use this, which keeps an update on the index that was added for the point.
uint16_t IndexOf(const GatewayPoint& p) { return static_cast<uint16_t>(p.address); }

// A time_ms of zero or less means the point carries no source time, and the master is told so
// through the invalid quality.
dnp3::DnpTime TimeOf(const GatewayPoint& p) {
  if (p.time_ms > 0) {
    return {static_cast<uint64_t>(p.time_ms), dnp3::TimeQuality::kSynchronized};
  }
  return {0, dnp3::TimeQuality::kInvalid};
}

// 0 intermediate, 1 off, 2 on, 3 indeterminate; anything beyond is clamped.
double DoubleBitState(double value) {
  // NaN has to be caught first: it fails both range comparisons below and would be returned as it
  // is. Otherwise 2.9 gives 2, 7 gives 3 and -4 gives 0.
  if (std::isnan(value)) return 0;
  const double state = std::trunc(value);
  if (state > 3) return 3;
  if (state < 0) return 0;
  return state;
}

int32_t IntSetting(const json& settings, const char* key, int32_t fallback) {
  if (!settings.contains(key)) return fallback;
  return static_cast<int32_t>(framechannel::TruncatedInt64OrBoolean(settings.at(key)));
}

class ChannelEvents : public dnp3::ChannelListener {
 public:
  explicit ChannelEvents(CommandRouter& router) : router_(router) {}
  void OnStateChange(dnp3::ChannelState state) override {
    // The master's own address is not reported for DNP3.
    if (state == dnp3::ChannelState::kOpen) router_.EmitClient("open", "master");
    if (state == dnp3::ChannelState::kClosed) router_.EmitClient("closed", "master");
  }

 private:
  CommandRouter& router_;
};

// The library's header lines as traffic, its errors and warnings as warnings.
dnp3::LogHandler TrafficLog(CommandRouter& router) {
  // The router is captured by reference, so it has to outlive the manager that keeps this handler.
  return [&router](dnp3::LogLevel level, const std::string& message) {
    switch (level) {
      case dnp3::LogLevel::kAppHeaderRx:
        router.EmitTraffic("rx", "master", message);
        break;
      case dnp3::LogLevel::kAppHeaderTx:
        router.EmitTraffic("tx", "master", message);
        break;
      case dnp3::LogLevel::kError:
      case dnp3::LogLevel::kWarning:
        router.EmitTraffic("rx", "dnp3", "warning: " + message);
        break;
      default:
        break;
    }
  };
}

class Dnp3Outstation : public ProtocolServer {
 public:
  Dnp3Outstation(PointTable& table, CommandRouter& router)
      : points_(table), router_(router), commands_(std::make_shared<Dnp3Commands>(table, router)) {}
  ~Dnp3Outstation() override { Stop(); }

  json Start(const json& settings) override;
  void ValuesChanged(const std::vector<GatewayPoint>& points) override;
  void Stop() override;

 private:
  void Mirror(dnp3::UpdateSet& set, const GatewayPoint& status) const;

  PointTable& points_;
  CommandRouter& router_;
  std::shared_ptr<Dnp3Commands> commands_;
  // Copies of the command points as they were at Start, keyed by the status point they mirror.
  CommandPairs command_pairs_;
  // Command points with a status partner. ValuesChanged skips them so that the idle zero does not
  // overwrite the state Mirror writes.
  std::set<std::string> paired_ids_;
  std::unique_ptr<dnp3::Manager> manager_;
  std::shared_ptr<dnp3::TcpServerChannel> channel_;
  std::shared_ptr<dnp3::Outstation> outstation_;
};

json Dnp3Outstation::Start(const json& settings) {
  const std::string bind = settings.value("bind", std::string("127.0.0.1"));
  const int32_t port = IntSetting(settings, "port", 20000);
  const int32_t outstation_address = IntSetting(settings, "outstation_address", 10);
  const int32_t master_address = IntSetting(settings, "master_address", 1);
  // The cast turns a negative address into a very large number, so one comparison covers both
  // ends: -1 becomes 4294967295 and is refused.
  if (static_cast<uint32_t>(outstation_address) > kMaxLinkAddress ||
      static_cast<uint32_t>(master_address) > kMaxLinkAddress) {
    throw std::runtime_error("DNP3 addresses must be 0 to 65519");
  }
  const std::string allowed = settings.value("allowed", std::string());

  dnp3::OutstationConfig config;
  const std::vector<GatewayPoint> snapshot = points_.Snapshot();
  for (const GatewayPoint& p : snapshot) {
    const Layout layout = LayoutOf(p);
    config.database.Add(layout.type, IndexOf(p), layout.config);
  }
  command_pairs_ = BuildCommandPairs(points_.Snapshot());
  paired_ids_.clear();
  for (const auto& [status_id, commands] : command_pairs_) {
    for (const GatewayPoint& c : commands) paired_ids_.insert(c.id);
  }

  const std::string where = "Could not listen on " + bind + ":" + std::to_string(port);
  dnp3::TcpServerConfig channel_config;
  try {
    channel_config.endpoint = netio::ParseEndpoint(bind, static_cast<uint16_t>(port));
  } catch (const std::exception& e) {
    throw std::runtime_error(where + ": " + e.what());
  }
  if (!allowed.empty()) {
    // Any other address is closed at once; the library writes the refusal as a warning line.
    channel_config.accept_filter = [allowed](const netio::Endpoint& peer) {
      return scadacommon::AddressAllowed(allowed, peer.Host());
    };
  }
  manager_ = std::make_unique<dnp3::Manager>(TrafficLog(router_));
  try {
    channel_ = manager_->AddTcpServer(channel_config, std::make_shared<ChannelEvents>(router_));
  } catch (const netio::Error& e) {
    // Without this reset a failed start would leave a manager behind, and the object would look
    // started to Stop.
    manager_.reset();
    // A failed bind is a failed start: a gateway that no master can reach is not running.
    if (e.sys_errno() != 0) {
      throw std::runtime_error(DescribeListenError(bind, port, e.sys_errno()));
    }
    throw std::runtime_error(where + ": " + e.what());
  } catch (const std::exception& e) {
    manager_.reset();
    throw std::runtime_error(where + ": " + e.what());
  }

  const bool unsolicited = settings.value("unsolicited", true);
  config.allow_unsolicited = unsolicited;
  config.event_buffer_size = kEventBufferSize;
  config.local_address = static_cast<uint16_t>(outstation_address);
  config.remote_address = static_cast<uint16_t>(master_address);
  config.need_time_ms = 60000;
  // Must be set before the call below, because ValuesChanged returns at once while this pointer is
  // null.
  outstation_ = channel_->AddOutstation(config, commands_);
  // Every point holds its current value before the master can read it.
  ValuesChanged(points_.Snapshot());
  outstation_->Enable();
  return json{{"protocol", "dnp3"},
              {"bind", bind},
              {"port", port},
              {"outstation_address", outstation_address},
              {"master_address", master_address},
              {"unsolicited", unsolicited}};
}

void Dnp3Outstation::ValuesChanged(const std::vector<GatewayPoint>& points) {
  if (!outstation_) return;
  dnp3::UpdateSet set;
  for (const GatewayPoint& p : points) {
    const uint16_t index = IndexOf(p);
    if (p.kind == "single") {
      set.Update(PointType::kBinary, index, p.value != 0 ? 1 : 0, Dnp3Flags(p), TimeOf(p));
    } else if (p.kind == "double") {
      set.Update(PointType::kDoubleBinary, index, DoubleBitState(p.value), Dnp3Flags(p), TimeOf(p));
    } else if (p.kind == "float" || p.kind == "integer" || p.kind == "step_position") {
      set.Update(PointType::kAnalog, index, p.value * p.scale, Dnp3Flags(p), TimeOf(p));
    } else if (IsCommandKind(p.kind) && paired_ids_.count(p.id) == 0) {
      // A command point of its own reports an idle output: its state is not known here.
      set.Update(LayoutOf(p).type, index, 0, dnp3::kFlagOnline);
    }
    // Does nothing for a command point, since the pairs are keyed by status ids.
    Mirror(set, p);
  }
  outstation_->Apply(set);
}

void Dnp3Outstation::Mirror(dnp3::UpdateSet& set, const GatewayPoint& status) const {
  auto it = command_pairs_.find(status.id);
  if (it == command_pairs_.end()) return;
  for (const GatewayPoint& c : it->second) {
    if (c.kind == "command_setpoint") {
      set.Update(PointType::kAnalogOutputStatus, IndexOf(c), status.value * status.scale,
                 Dnp3Flags(status), TimeOf(status));
    } else {
      // A double point counts as on at 2 alone: off (1), intermediate (0) and bad (3) are reported
      // as 0.
      const bool on = status.kind == "double" ? std::trunc(status.value) == 2 : status.value != 0;
      set.Update(PointType::kBinaryOutputStatus, IndexOf(c), on ? 1 : 0, Dnp3Flags(status),
                 TimeOf(status));
    }
  }
}

void Dnp3Outstation::Stop() {
  if (!manager_) return;
  // The handles go first, then the manager is shut down before it is destroyed. A second call,
  // such as the destructor's after an explicit Stop, ends at the check above.
  outstation_.reset();
  channel_.reset();
  manager_->Shutdown();
  manager_.reset();
}

}  // namespace

uint8_t Dnp3Flags(const GatewayPoint& p) {
  // The flags add up independently: quality 0x402 on a lost source gives 0x14, forced plus
  // communication lost, without ONLINE because the point is invalid.
  uint8_t flags = 0;
  if (!p.is_invalid()) flags |= dnp3::kFlagOnline;
  if (!p.source_ok) flags |= dnp3::kFlagCommLost;
  if (p.quality & 0x400) flags |= dnp3::kFlagLocalForced;
  if ((p.quality & 0x4) && (p.kind == "float" || p.kind == "integer")) {
    flags |= dnp3::kFlagOverRange;
  }
  return flags;
}

std::string IdPrefix(const std::string& id) {
  // The last colon is the one that counts because ids hold earlier ones:
  // D1:L/C1.Pos:command_double gives D1:L/C1.Pos.
  const size_t colon = id.rfind(':');
  return colon == std::string::npos ? id : id.substr(0, colon);
}

bool PairsWith(const std::string& command_kind, const std::string& status_kind) {
  if (command_kind == "command_single" || command_kind == "command_double") {
    return status_kind == "single" || status_kind == "double";
  }
  if (command_kind == "command_setpoint") {
    return status_kind == "float" || status_kind == "integer";
  }
  // command_step ends here, so it has no status partner and reports the idle value.
  return false;
}

CommandPairs BuildCommandPairs(const std::vector<GatewayPoint>& points) {
  CommandPairs pairs;
  for (const GatewayPoint& c : points) {
    if (!IsCommandKind(c.kind)) continue;
    // The trailing dot ends the match at a whole name: the prefix D1:L/C1. does not fit a status
    // point under D1:L/C10.Pos.
    const std::string wanted = IdPrefix(c.id) + ".";
    for (const GatewayPoint& s : points) {
      if (PairsWith(c.kind, s.kind) && IdPrefix(s.id).rfind(wanted, 0) == 0) {
        pairs[s.id].push_back(c);
        // One status point per command, while several commands may share one status point.
        break;
      }
    }
  }
  return pairs;
}

std::unique_ptr<ProtocolServer> MakeDnp3Outstation(PointTable& table, CommandRouter& router) {
  return std::make_unique<Dnp3Outstation>(table, router);
}

}  // namespace tavrin_gateway
