/*
 * Serves the point table to IEC 60870-5-104 masters and passes their commands to the router. Start
 * stores the common address and the allowed host, registers the callbacks and starts the library
 * server; the callbacks then read both settings. Values leave spontaneously from ValuesChanged and
 * on request from the interrogation and read handlers, and both ways build their objects with
 * MakeInformationObject. A command runs from OnAsdu through the common address check into
 * HandleCommand, which parses it, finds its point, forwards it and sends the outcome back with
 * Answer.
 */
#include "tavrin_gateway/iec104_server.h"

#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "iec104/server.h"
#include "iec104/types.h"
#include "netio/error.h"
#include "scadacommon/allowed.h"
#include "scadacommon/numbers.h"
#include "tavrin_gateway/listen.h"

namespace tavrin_gateway {

using iec104::Asdu;
using iec104::Cp56Time;
using iec104::InformationObject;
using iec104::ServerConnection;
using iec104::ServerEvent;
using nlohmann::json;
using scadacommon::Rounding;

namespace iec104_text {
namespace {

// Saturates before clamping, so that huge values cannot overflow the integer: 2.9 gives 2, 7 gives
// 3 and -5 gives 0. ValueText uses the result as an index into four texts and depends on this
// range.
int32_t ClampedState(double value) {
  return std::clamp(scadacommon::SaturatingInt32(value, Rounding::kTowardZero), 0, 3);
}

// Kinds that may carry the overflow flag. step_position belongs here, unlike in Dnp3Flags, where a
// tap position does not get the over-range flag.
bool IsMeasuredKind(const std::string& kind) {
  return kind == "float" || kind == "integer" || kind == "step_position";
}

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

}  // namespace

std::string AsduTypeText(int type) {
  switch (type) {
    case iec104::M_SP_NA_1:
    case iec104::M_DP_NA_1:
    case iec104::M_ST_NA_1:
    case iec104::M_ME_NB_1:
    case iec104::M_ME_NC_1:
    case iec104::M_SP_TB_1:
    case iec104::M_DP_TB_1:
    case iec104::M_ST_TB_1:
    case iec104::M_ME_TE_1:
    case iec104::M_ME_TF_1:
    case iec104::C_SC_NA_1:
    case iec104::C_DC_NA_1:
    case iec104::C_RC_NA_1:
    case iec104::C_SE_NA_1:
    case iec104::C_SE_NB_1:
    case iec104::C_SE_NC_1:
    case iec104::C_SC_TA_1:
    case iec104::C_DC_TA_1:
    case iec104::C_RC_TA_1:
    case iec104::C_SE_TA_1:
    case iec104::C_SE_TB_1:
    case iec104::C_SE_TC_1:
    case iec104::C_IC_NA_1:
    case iec104::C_RD_NA_1:
    case iec104::C_CS_NA_1:
    case iec104::C_TS_TA_1:
      return iec104::TypeIdName(static_cast<uint8_t>(type));
    default:
      return "other";
  }
}

// Bits are collected independently: quality 1028 (1024 plus 4) on a float with a live source gives
// substituted and overflow, while on a single point it gives substituted alone.
uint8_t QualityDescriptor(const GatewayPoint& point) {
  uint8_t q = 0;
  if (point.is_invalid()) q |= iec104::quality::kInvalid;
  if (!point.source_ok || point.is_questionable() || (point.quality & 128) != 0) {
    q |= iec104::quality::kNotTopical;
  }
  if ((point.quality & 1024) != 0) q |= iec104::quality::kSubstituted;
  if ((point.quality & 4096) != 0) q |= iec104::quality::kBlocked;
  if ((point.quality & 4) != 0 && IsMeasuredKind(point.kind)) q |= iec104::quality::kOverflow;
  return q;
}

std::string ValueText(const GatewayPoint& point) {
  std::string text;
  if (point.kind == "single") {
    text = point.value != 0 ? "ON" : "OFF";
  } else if (point.kind == "double") {
    static constexpr const char* kStates[] = {"intermediate", "OFF", "ON", "bad state"};
    text = kStates[ClampedState(point.value)];
  } else {
    text = scadacommon::FormatG6(point.value * point.scale);
  }
  // Invalid hides the other flags in the text: a point that is both invalid and substituted shows
  // [IV] alone. The descriptor sent to the master still has both.
  if (point.is_invalid()) {
    text += " [IV]";
  } else if (QualityDescriptor(point) != 0) {
    text += " [quality flags]";
  }
  return text;
}

InformationObject MakeInformationObject(const GatewayPoint& point, bool time_tagged,
                                        uint8_t& type) {
  // The caller must build the ASDU with the type set here, since the type decides how the value is
  // encoded on the wire.
  InformationObject o;
  o.ioa = static_cast<uint32_t>(point.address);
  o.quality = QualityDescriptor(point);
  const double scaled = point.value * point.scale;
  if (point.kind == "single") {
    type = time_tagged ? iec104::M_SP_TB_1 : iec104::M_SP_NA_1;
    o.value = point.value != 0 ? 1 : 0;
  } else if (point.kind == "double") {
    type = time_tagged ? iec104::M_DP_TB_1 : iec104::M_DP_NA_1;
    o.value = ClampedState(point.value);
  } else if (point.kind == "step_position") {
    type = time_tagged ? iec104::M_ST_TB_1 : iec104::M_ST_NA_1;
    // A step position has 7 bits, -64 to 63. The value is rounded first and then limited, so 63.5
    // becomes 64 and is sent as 63.
    o.value =
        std::clamp(scadacommon::SaturatingInt32(scaled, Rounding::kHalfAwayFromZero), -64, 63);
  } else if (point.kind == "integer") {
    type = time_tagged ? iec104::M_ME_TE_1 : iec104::M_ME_NB_1;
    // Scaled values have 16 bits, so 40000 is sent as 32767. The overflow flag follows the point's
    // quality, not this limit.
    o.value = scadacommon::SaturatingInt16(scaled, Rounding::kHalfAwayFromZero);
  } else {
    type = time_tagged ? iec104::M_ME_TF_1 : iec104::M_ME_NC_1;
    o.value = static_cast<float>(scaled);
  }
  if (point.kind == "single" || point.kind == "double") {
    // In the quality octet of single and double points the lowest bits hold the value itself, so
    // the overflow bit has no place there.
    o.quality &= static_cast<uint8_t>(~iec104::quality::kOverflow);
  }
  if (time_tagged) {
    // Time-tagged types must carry a time, so a point without a source time is stamped with the
    // current one.
    o.time = Cp56Time::FromMs(point.time_ms > 0 ? static_cast<uint64_t>(point.time_ms) : NowMs());
  }
  return o;
}

}  // namespace iec104_text

namespace {

using iec104_text::AsduTypeText;
using iec104_text::ValueText;

constexpr const char* kMonitorKinds[] = {"single", "double", "float", "integer", "step_position"};

struct ParsedCommand {
  bool present = false;
  int32_t ioa = 0;
  bool select = false;
  // A boolean for single and double commands, an integer for steps and scaled set points, and the
  // value as received for the other set points.
  json value;
  // Single commands are mapped to the double command's codes, 1 for off and 2 for on, so a state
  // of 2 means on for both. Set points leave it at 0.
  int32_t state = 0;
  std::string kind;
  std::string format;
  std::string line_base;
  std::string line;
};

// Single and double commands are handled in both modes, steps and set points just when the router
// is typed. On false, OnAsdu hands the ASDU back to the library unanswered.
bool AcceptsType(int type, bool typed) {
  switch (type) {
    case iec104::C_SC_NA_1:
    case iec104::C_DC_NA_1:
    case iec104::C_SC_TA_1:
    case iec104::C_DC_TA_1:
      return true;
    case iec104::C_RC_NA_1:
    case iec104::C_SE_NA_1:
    case iec104::C_SE_NB_1:
    case iec104::C_SE_NC_1:
    case iec104::C_RC_TA_1:
    case iec104::C_SE_TA_1:
    case iec104::C_SE_TB_1:
    case iec104::C_SE_TC_1:
      return typed;
    default:
      return false;
  }
}

ParsedCommand ParseCommand(const Asdu& asdu) {
  ParsedCommand c;
  if (asdu.element_count() == 0) return c;
  const InformationObject o = asdu.Element(0);
  c.present = true;
  c.ioa = static_cast<int32_t>(o.ioa);
  c.select = o.select;
  std::string value_text;
  switch (asdu.type()) {
    case iec104::C_SC_NA_1:
    case iec104::C_SC_TA_1:
      c.kind = "command_single";
      c.value = o.value != 0;
      c.state = o.value != 0 ? 2 : 1;
      value_text = o.value != 0 ? "ON" : "OFF";
      break;
    case iec104::C_DC_NA_1:
    case iec104::C_DC_TA_1:
      c.kind = "command_double";
      c.state = static_cast<int32_t>(o.value);
      // States 0 and 3 give false here as well; HandleCommand refuses them before the value is
      // forwarded.
      c.value = c.state == 2;
      value_text = c.state == 2 ? "ON" : c.state == 1 ? "OFF" : "invalid";
      break;
    case iec104::C_RC_NA_1:
    case iec104::C_RC_TA_1:
      c.kind = "command_step";
      c.state = static_cast<int32_t>(o.value);
      c.value = c.state;
      value_text = c.state == 2 ? "raise" : c.state == 1 ? "lower" : "invalid step";
      break;
    case iec104::C_SE_NA_1:
    case iec104::C_SE_TA_1:
      c.kind = "command_setpoint";
      c.format = "normalized";
      c.value = o.value;
      value_text = "= " + scadacommon::FormatG6(o.value);
      break;
    case iec104::C_SE_NB_1:
    case iec104::C_SE_TB_1:
      c.kind = "command_setpoint";
      c.format = "scaled";
      c.value = static_cast<int32_t>(o.value);
      value_text = "= " + scadacommon::FormatG6(o.value);
      break;
    default:
      c.kind = "command_setpoint";
      c.format = "float";
      c.value = o.value;
      value_text = "= " + scadacommon::FormatG6(o.value);
      break;
  }
  c.line_base = AsduTypeText(asdu.type()) + " IOA " + std::to_string(c.ioa) + " " + value_text;
  c.line = c.line_base + (c.select ? " (select)" : " (execute)");
  return c;
}

std::string DescribeCommandPoint(const GatewayPoint& point) {
  if (point.kind == "command_step") return "regulating step command (C_RC_NA_1 47 / C_RC_TA_1 60)";
  if (point.kind == "command_setpoint") {
    if (point.format == "normalized") return "normalized set point (C_SE_NA_1 48 / C_SE_TA_1 61)";
    if (point.format == "scaled") return "scaled set point (C_SE_NB_1 49 / C_SE_TB_1 62)";
    return "float set point (C_SE_NC_1 50 / C_SE_TC_1 63)";
  }
  if (point.kind == "command_single") return "single command";
  return "double command";
}

bool IsTypedKind(const std::string& kind) {
  return kind == "command_step" || kind == "command_setpoint";
}

// The received ASDU sent back to its master with a new cause: every confirmation,
// termination and refusal of a command.
void Answer(ServerConnection& connection, const Asdu& request, int cause, bool negative) {
  // A full copy, so the master gets its own type, address and value back and can match the answer
  // to its request. The received ASDU stays unchanged, which lets HandleCommand answer an execute
  // twice.
  Asdu answer = request;
  answer.SetCot(cause);
  answer.SetNegative(negative);
  connection.SendAsdu(answer);
}

class Iec104Server : public ProtocolServer {
 public:
  Iec104Server(PointTable& table, CommandRouter& router) : table_(table), router_(router) {}
  ~Iec104Server() override { Stop(); }

  json Start(const json& settings) override;
  void ValuesChanged(const std::vector<GatewayPoint>& points) override;
  void Stop() override {
    if (!slave_) return;
    // Stopped before it is destroyed, as its callbacks point into this object. The null pointer
    // afterwards makes a repeated Stop return at once.
    slave_->Stop();
    slave_.reset();
  }

 private:
  bool OnConnectionRequest(const std::string& address);
  void OnConnectionEvent(ServerConnection& c, ServerEvent event);
  bool CheckCommonAddress(ServerConnection& c, const Asdu& asdu);
  bool OnInterrogation(ServerConnection& c, const Asdu& asdu, int qoi);
  bool OnRead(ServerConnection& c, const Asdu& asdu, uint32_t ioa);
  bool OnClockSync(ServerConnection& c, const Asdu& asdu, Cp56Time& time);
  bool OnAsdu(ServerConnection& c, const Asdu& asdu);
  void HandleCommand(ServerConnection& c, const Asdu& asdu, const std::string& peer);
  std::optional<GatewayPoint> FindCommandPoint(int32_t ioa) const;

  PointTable& table_;
  CommandRouter& router_;
  std::unique_ptr<iec104::Server> slave_;
  int32_t common_address_ = 1;
  std::string allowed_;
};

json Iec104Server::Start(const json& settings) {
  common_address_ = settings.value("common_address", int32_t{1});
  // 0 is not used as a station address and 65535 addresses all stations at once, so neither can be
  // this station's own.
  if (common_address_ < 1 || common_address_ > 65534) {
    throw std::runtime_error("Common address must be 1 to 65534");
  }
  const std::string bind = settings.value("bind", std::string("127.0.0.1"));
  const int32_t port = settings.value("port", int32_t{2404});
  allowed_ = settings.value("allowed", std::string());
  // Held locally until it is known to run, so that slave_ stays null after a failed start.
  auto slave = std::make_unique<iec104::Server>(settings.value("queue", int32_t{1000}));
  slave->SetLocalAddress(bind);
  slave->SetLocalPort(port);
  slave->SetMaxOpenConnections(settings.value("max_connections", int32_t{4}));
  iec104::ApciParameters& p = slave->connection_parameters();
  // A missing key keeps the library's default. p refers into the server object itself, which does
  // not move when its owning pointer does, so the reply below can still read it.
  p.t1 = settings.value("t1", p.t1);
  p.t2 = settings.value("t2", p.t2);
  p.t3 = settings.value("t3", p.t3);
  p.k = settings.value("k", p.k);
  p.w = settings.value("w", p.w);
  // The handlers are set before the server starts, as a master may connect at once. They capture
  // this, so the server must not outlive the object.
  slave->SetConnectionRequestHandler(
      [this](const std::string& a) { return OnConnectionRequest(a); });
  slave->SetConnectionEventHandler(
      [this](ServerConnection& c, ServerEvent e) { OnConnectionEvent(c, e); });
  slave->SetInterrogationHandler(
      [this](ServerConnection& c, const Asdu& a, int qoi) { return OnInterrogation(c, a, qoi); });
  slave->SetReadHandler(
      [this](ServerConnection& c, const Asdu& a, uint32_t ioa) { return OnRead(c, a, ioa); });
  slave->SetClockSyncHandler(
      [this](ServerConnection& c, const Asdu& a, Cp56Time& t) { return OnClockSync(c, a, t); });
  slave->SetAsduHandler([this](ServerConnection& c, const Asdu& a) { return OnAsdu(c, a); });
  const int error = slave->Start();
  // A zero result is not enough: the server may still not be running, and then a probe of the same
  // address supplies the error to report.
  if (error != 0 || !slave->IsRunning()) {
    slave.reset();
    throw std::runtime_error(
        DescribeListenError(bind, port, error != 0 ? error : ProbeListen(bind, port)));
  }
  slave_ = std::move(slave);
  return json{{"bind", bind},
              {"common_address", common_address_},
              {"k", p.k},
              {"port", port},
              {"protocol", "iec104"},
              {"t1", p.t1},
              {"t2", p.t2},
              {"t3", p.t3},
              {"w", p.w}};
}

void Iec104Server::ValuesChanged(const std::vector<GatewayPoint>& points) {
  if (!slave_) return;
  for (const GatewayPoint& point : points) {
    // Command points have no value to monitor and would otherwise fall into the float branch of
    // MakeInformationObject.
    if (IsCommandKind(point.kind)) continue;
    uint8_t type = 0;
    const InformationObject o = iec104_text::MakeInformationObject(point, true, type);
    Asdu asdu = Asdu::Create(type, false, iec104::cot::kSpontaneous, 0, common_address_);
    asdu.AddObject(o);
    router_.EmitTraffic("tx", "all",
                        AsduTypeText(type) + " spont IOA " + std::to_string(point.address) + " = " +
                            ValueText(point));
    slave_->Enqueue(asdu);
  }
}

bool Iec104Server::OnConnectionRequest(const std::string& address) {
  // Splits off the port at the last colon, which leaves the colons inside an IPv6 address alone.
  const size_t colon = address.rfind(':');
  const std::string host = colon == std::string::npos ? address : address.substr(0, colon);
  // Compared as parsed addresses: a mapped IPv6 form admits its IPv4 master, and an
  // `allowed` that is no address admits nobody rather than everybody.
  if (!scadacommon::AddressAllowed(allowed_, host)) {
    router_.EmitTraffic(
        "rx", address,
        "connection refused: only the allowed SCADA address " + allowed_ + " may connect");
    return false;
  }
  router_.EmitTraffic("rx", address, "TCP connection request accepted");
  return true;
}

void Iec104Server::OnConnectionEvent(ServerConnection& c, ServerEvent event) {
  if (event == ServerEvent::kEvicted) {
    router_.EmitTraffic("rx", c.peer_text(),
                        "no STARTDT yet: connection closed to free the slot for another master");
    return;
  }
  router_.EmitClient(event == ServerEvent::kClosed ? "closed" : "open", c.peer_text());
  static constexpr const char* kTexts[] = {"connected", "disconnected", "started (STARTDT)",
                                           "stopped (STOPDT)"};
  // The enum's number picks the text, so the texts must keep the order of ServerEvent. The range
  // check drops a value without a text.
  const int index = static_cast<int>(event);
  if (index >= 0 && index < 4)
    router_.EmitTraffic("rx", c.peer_text(), std::string("Master ") + kTexts[index]);
}

bool Iec104Server::CheckCommonAddress(ServerConnection& c, const Asdu& asdu) {
  // False means the request is meant for this station and the caller goes on; true means it has
  // been refused and answered. 65535 is the broadcast address and is accepted.
  if (asdu.ca() == common_address_ || asdu.ca() == 65535) return false;
  router_.EmitTraffic("rx", c.peer_text(),
                      AsduTypeText(asdu.type()) + " for unknown common address " +
                          std::to_string(asdu.ca()) + ": refused (COT 46)");
  Answer(c, asdu, iec104::cot::kUnknownCommonAddress, true);
  return true;
}

bool Iec104Server::OnInterrogation(ServerConnection& c, const Asdu& asdu, int qoi) {
  if (CheckCommonAddress(c, asdu)) return true;
  // 20 asks for the whole station. Groups follow it, so qualifier 21 is reported as group 1.
  if (qoi != 20) {
    router_.EmitTraffic(
        "rx", c.peer_text(),
        "C_IC_NA_1 group " + std::to_string(qoi - 20) + ": not configured, refused");
    c.SendActCon(asdu, true);
    return true;
  }
  // The protocol fixes the order: confirmation, then data, then termination, which tells the
  // master that the answer is complete.
  c.SendActCon(asdu, false);
  int count = 0;
  for (const char* kind : kMonitorKinds) {
    // The ASDU being filled. An ASDU holds objects of one type, which is why the points are
    // gathered kind by kind.
    std::optional<Asdu> open;
    for (const GatewayPoint& point : table_.Snapshot()) {
      if (point.kind != kind) continue;
      uint8_t type = 0;
      const InformationObject o = iec104_text::MakeInformationObject(point, false, type);
      if (!open) {
        open = Asdu::Create(type, false, iec104::cot::kInterrogatedByStation, 0, common_address_);
      }
      // False means the ASDU is full: it is sent, and the same object opens the next one, so the
      // point is not lost.
      if (!open->AddObject(o)) {
        c.SendAsdu(*open);
        open = Asdu::Create(type, false, iec104::cot::kInterrogatedByStation, 0, common_address_);
        open->AddObject(o);
      }
      ++count;
    }
    if (open) c.SendAsdu(*open);
  }
  c.SendActTerm(asdu);
  router_.EmitTraffic(
      "rx", c.peer_text(),
      "C_IC_NA_1 station interrogation: answered with " + std::to_string(count) + " points");
  return true;
}

bool Iec104Server::OnRead(ServerConnection& c, const Asdu& asdu, uint32_t ioa) {
  if (CheckCommonAddress(c, asdu)) return true;
  const std::string prefix = "C_RD_NA_1 IOA " + std::to_string(ioa);
  for (const GatewayPoint& point : table_.Snapshot()) {
    // Command kinds are skipped, so an address that belongs to a command point alone is answered
    // as unknown.
    if (IsCommandKind(point.kind) || static_cast<uint32_t>(point.address) != ioa) continue;
    uint8_t type = 0;
    const InformationObject o = iec104_text::MakeInformationObject(point, false, type);
    Asdu answer = Asdu::Create(type, false, iec104::cot::kRequest, 0, common_address_);
    answer.AddObject(o);
    c.SendAsdu(answer);
    router_.EmitTraffic("rx", c.peer_text(), prefix + " = " + ValueText(point));
    return true;
  }
  router_.EmitTraffic("rx", c.peer_text(), prefix + ": unknown IOA (COT 47)");
  Answer(c, asdu, iec104::cot::kUnknownObjectAddress, true);
  return true;
}

bool Iec104Server::OnClockSync(ServerConnection& c, const Asdu&, Cp56Time& time) {
  router_.EmitTraffic("rx", c.peer_text(),
                      "C_CS_NA_1 clock sync accepted (the PC clock is not changed)");
  // The confirmation carries this PC's time; the PC clock itself is never set from a master.
  time = Cp56Time::FromMs(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count()));
  return true;
}

bool Iec104Server::OnAsdu(ServerConnection& c, const Asdu& asdu) {
  // The type is tested before the common address, so an unhandled type goes back to the library
  // whatever station it names.
  if (!AcceptsType(asdu.type(), router_.typed())) return false;
  if (CheckCommonAddress(c, asdu)) return true;
  HandleCommand(c, asdu, c.peer_text());
  return true;
}

std::optional<GatewayPoint> Iec104Server::FindCommandPoint(int32_t ioa) const {
  // The command space wins when the same address exists as a command and as a set point.
  if (std::optional<GatewayPoint> p = table_.FindByAddress("command", ioa)) return p;
  return table_.FindByAddress("setpoint", ioa);
}

// Checks go from the general to the specific, and the first that fails decides the cause sent
// back: object count, cause, address, kind, permission, state. A request that passes them is
// confirmed right here or forwarded, and an accepted execute gets both a confirmation and a
// termination.
void Iec104Server::HandleCommand(ServerConnection& c, const Asdu& asdu, const std::string& peer) {
  const ParsedCommand cmd = ParseCommand(asdu);
  if (!cmd.present) {
    router_.EmitTraffic("rx", peer,
                        AsduTypeText(asdu.type()) + " without information object: ignored");
    return;
  }
  if (asdu.element_count() > 1) {
    // A command is one object: running only the first while the answer echoes them all would
    // report the others as done, so none of them runs.
    router_.EmitTraffic("rx", peer,
                        AsduTypeText(asdu.type()) + " with " +
                            std::to_string(asdu.element_count()) +
                            " information objects: one command per ASDU, refused (COT 44)");
    Answer(c, asdu, iec104::cot::kUnknownType, true);
    return;
  }
  const int cause = asdu.cot();
  const bool typed = router_.typed();
  const std::string line =
      cause == iec104::cot::kDeactivation && typed ? cmd.line_base + " (cancel)" : cmd.line;
  // Simple mode keeps nothing for a select, so a cancel is confirmed without looking up its point.
  if (cause == iec104::cot::kDeactivation && !typed) {
    router_.EmitTraffic("rx", peer, line + ": cancel confirmed");
    Answer(c, asdu, iec104::cot::kDeactivationCon, false);
    return;
  }
  if (cause != iec104::cot::kActivation && cause != iec104::cot::kDeactivation) {
    router_.EmitTraffic("rx", peer, line + ": wrong cause of transmission, refused (COT 45)");
    Answer(c, asdu, iec104::cot::kUnknownCause, true);
    return;
  }
  const std::optional<GatewayPoint> point = FindCommandPoint(cmd.ioa);
  if (!point) {
    router_.EmitTraffic("rx", peer, line + ": no command at this IOA, refused (COT 47)");
    Answer(c, asdu, iec104::cot::kUnknownObjectAddress, true);
    return;
  }
  // The format matters for set points alone: a scaled command to a float point is refused although
  // both are set points.
  const bool fits =
      point->kind == cmd.kind && (cmd.kind != "command_setpoint" || point->format == cmd.format);
  if (!fits) {
    std::string text;
    if (point->kind.rfind("command_", 0) == 0 && !IsTypedKind(point->kind) &&
        !IsTypedKind(cmd.kind)) {
      // Both are switch commands here and they differ, so the expected one is simply the other.
      text = line + ": this IOA expects a " + (cmd.kind == "command_single" ? "double" : "single") +
             " command (COT 44)";
    } else {
      text = line + ": this IOA expects a " + DescribeCommandPoint(*point) + ", refused (COT 44)";
    }
    router_.EmitTraffic("rx", peer, text);
    Answer(c, asdu, iec104::cot::kUnknownType, true);
    return;
  }
  // From here on a refusal is a negative confirmation that matches the request's own cause, not an
  // unknown type or address.
  const int confirmation = cause == iec104::cot::kDeactivation ? iec104::cot::kDeactivationCon
                                                               : iec104::cot::kActivationCon;
  if (point->monitor_only) {
    router_.EmitTraffic(
        "rx", peer,
        line + ": real IED, and commands to real IEDs are off in the gateway settings (negative)");
    Answer(c, asdu, confirmation, true);
    return;
  }
  // A double command has two bits, and just 1 (off) and 2 (on) are orders.
  if (cmd.kind == "command_double" && (cmd.state == 0 || cmd.state == 3)) {
    router_.EmitTraffic("rx", peer, line + ": invalid double command state (negative)");
    Answer(c, asdu, confirmation, true);
    return;
  }
  if (!typed && cmd.select) {
    // The simple mode confirms a select itself: only the execute reaches the main program.
    router_.EmitTraffic("rx", peer, line + ": select confirmed");
    Answer(c, asdu, iec104::cot::kActivationCon, false);
    return;
  }
  router_.EmitTraffic("rx", peer,
                      cause == iec104::cot::kDeactivation ? line + ": asking Trevalinor"
                      : cmd.select                        ? line + ": select, asking Trevalinor"
                                                          : line + ": operating the simulated IED");
  // Typed mode passes the value with cause, select, test flag and type, so the main program can
  // tell selects, cancels and executes apart. Simple mode reduces the command to on or off.
  const CommandResult result =
      typed ? router_.Forward(*point, cmd.value,
                              json{{"cot", cause},
                                   {"select", cmd.select},
                                   {"test", asdu.test()},
                                   {"type_id", asdu.type()}},
                              "iec104", peer, kCommandTimeoutMs)
            : router_.Forward(*point, cmd.state == 2, "iec104", peer, kCommandTimeoutMs);
  if (!result.ok) {
    router_.EmitTraffic("tx", peer, line + ": negative confirmation, " + result.reason);
    Answer(c, asdu, confirmation, true);
    return;
  }
  Answer(c, asdu, confirmation, false);
  if (cause == iec104::cot::kDeactivation) {
    router_.EmitTraffic("tx", peer, line + ": cancel confirmed");
  } else if (cmd.select) {
    router_.EmitTraffic("tx", peer, line + ": select confirmed");
  } else {
    // Termination follows an execute alone; a select or cancel is complete with its confirmation.
    Answer(c, asdu, iec104::cot::kActivationTerm, false);
    router_.EmitTraffic("tx", peer, line + ": confirmed and terminated");
  }
}

}  // namespace

std::unique_ptr<ProtocolServer> MakeIec104Server(PointTable& table, CommandRouter& router) {
  return std::make_unique<Iec104Server>(table, router);
}

}  // namespace tavrin_gateway
