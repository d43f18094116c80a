#include "tavrin_master/iec104_client.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "iec104/asdu.h"
#include "iec104/connection.h"
#include "iec104/types.h"
#include "scadacommon/numbers.h"
#include "tavrin_master/iec104_socket.h"

namespace tavrin_master {

using iec104::Asdu;
using iec104::ConnectionEvent;
using iec104::InformationObject;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace iec104_text {

std::string TypeName(int type) {
  // The layer also names C_RD_NA_1 and C_TS_TA_1, which this master never sends or decodes.
  if (type == iec104::C_RD_NA_1 || type == iec104::C_TS_TA_1 || type < 0 || type > 255) {
    return "other type";
  }
  const char* name = iec104::TypeIdName(static_cast<uint8_t>(type));
  return name ? name : "other type";
}

std::string CauseName(int cause) {
  switch (cause) {
    case 1:
      return "periodic";
    case 2:
      return "background scan";
    case 3:
      return "spontaneous";
    case 4:
      return "initialised";
    case 5:
      return "requested";
    case 6:
      return "activation";
    case 7:
      return "activation confirmed";
    case 8:
      return "deactivation";
    case 9:
      return "deactivation confirmed";
    case 10:
      return "activation terminated";
    case 11:
      return "return (remote command)";
    case 12:
      return "return (local command)";
    case 20:
      return "interrogated";
    case 37:
      return "counter interrogated";
    case 44:
      return "unknown type";
    case 45:
      return "unknown cause";
    case 46:
      return "unknown common address";
    case 47:
      return "unknown object address";
    default:
      return "cause " + std::to_string(cause);
  }
}

}  // namespace iec104_text

namespace {

using iec104_text::CauseName;
using iec104_text::TypeName;

constexpr const char* kNotConnected = "Not connected to the device; press Connect first";
constexpr size_t kAnswersKept = 200;
constexpr size_t kAnswersDropped = 100;

struct Answer {
  int type = 0;
  int ioa = 0;
  int cot = 0;
  bool negative = false;
  bool test = false;  // the T bit: sent in test mode
  int seq = 0;
  // The first object, for a type with element coding.
  std::optional<InformationObject> object;
};

// A command's object as the station reads it off the wire (a normalised set point, say, in
// steps of 1/32768), which is what its confirmation mirrors back.
InformationObject AsSent(uint8_t type, const InformationObject& object) {
  std::vector<uint8_t> octets(static_cast<size_t>(iec104::ElementSize(type)));
  iec104::EncodeElement(type, object, octets.data());
  return iec104::DecodeElement(type, object.ioa, octets.data());
}

// The qualifiers of the station interrogation (QOI) and of the counter interrogation (QCC)
// this master sends, and their objects as their confirmations mirror them.
constexpr int kStationInterrogation = 20;
constexpr int kAllCounters = 5;
InformationObject QualifierObject(int qualifier) {
  InformationObject o;
  o.qualifier = static_cast<uint8_t>(qualifier);
  return o;
}

// This master sends every request with T = 0: it never asks in test mode.
constexpr bool kSentInTestMode = false;

// A confirmation or termination mirrors its request: the same T bit and, for a command (`sent`),
// the same select or execute, state or set point and qualifier. Any other is the answer to
// another request: a station in test mode answers a request sent without T with T = 1, which
// confirms nothing of ours.
bool MirrorsObject(const Answer& answer, const InformationObject* sent) {
  return !sent ||
         (answer.object && answer.object->select == sent->select &&
          answer.object->value == sent->value && answer.object->qualifier == sent->qualifier);
}
bool Mirrors(const Answer& answer, const InformationObject* sent) {
  return answer.test == kSentInTestMode && MirrorsObject(answer, sent);
}

// What a wait that nothing settled adds to its text when the station answered all the same,
// but in test mode.
constexpr const char* kAnsweredInTestMode =
    "; the device answered in test mode (T=1), which answers no request sent with T=0";

struct Reading {
  const char* group;
  json value;
  int quality;
  int64_t time_ms;
};

// The value of a monitoring object, or nothing for a type that carries none.
std::optional<Reading> ReadValue(int type, const InformationObject& o) {
  const int64_t time_ms = o.time ? static_cast<int64_t>(o.time->ms) : 0;
  const auto whole = [&](const char* group) {
    return Reading{group, static_cast<int64_t>(o.value), o.quality, time_ms};
  };
  switch (type) {
    case iec104::M_SP_NA_1:
    case iec104::M_SP_TB_1:
      return whole("single");
    case iec104::M_DP_NA_1:
    case iec104::M_DP_TB_1:
      return whole("double");
    case iec104::M_ST_NA_1:
    case iec104::M_ST_TB_1:
      return whole("step");
    case iec104::M_BO_NA_1:
    case iec104::M_BO_TB_1:
      return whole("bitstring");
    case iec104::M_ME_NA_1:
    case iec104::M_ME_TD_1:
      return Reading{"normalized", o.value, o.quality, time_ms};
    case iec104::M_ME_NB_1:
    case iec104::M_ME_TE_1:
      return whole("scaled");
    case iec104::M_ME_NC_1:
    case iec104::M_ME_TF_1:
      return Reading{"float", o.value, o.quality, time_ms};
    case iec104::M_IT_NA_1:
    case iec104::M_IT_TB_1:
      return Reading{"counter", static_cast<int64_t>(o.value),
                     (o.quality & iec104::quality::kInvalid) != 0 ? 128 : 0, time_ms};
    default:
      return std::nullopt;
  }
}

json DecodeValues(const Asdu& asdu) {
  json list = json::array();
  const int type = asdu.type();
  if (!ReadValue(type, InformationObject{})) return list;
  const std::string type_name = TypeName(type);
  const std::string cause = CauseName(asdu.cot());
  for (int i = 0; i < asdu.element_count(); ++i) {
    const InformationObject o = asdu.Element(i);
    const std::optional<Reading> r = ReadValue(type, o);
    list.push_back(
        ValueRecord(r->group, type_name, o.ioa, r->value, r->quality, r->time_ms, cause));
  }
  return list;
}

uint64_t NowMs() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
}

// {"ok", "steps"[, "terminated"]}, built key by key: a brace list holding a one-element array
// is read by the JSON library as a key/value pair.
json CommandReply(bool ok, const json& steps, std::optional<bool> terminated = std::nullopt) {
  json reply = json::object();
  reply["ok"] = ok;
  reply["steps"] = steps;
  if (terminated) reply["terminated"] = *terminated;
  return reply;
}

// The command IOA: the wire keeps three octets, so anything outside them is refused before a
// send instead of wrapping onto another object.
int32_t ReadIoa(const json& address) {
  if (address.is_boolean()) return address.get<int32_t>();
  const double d = address.get<double>();
  if (!(d >= 0 && d < static_cast<double>(iec104::kMaxIoa) + 1)) {
    throw std::runtime_error("The address must be a whole number from 0 to 16777215");
  }
  return static_cast<int32_t>(d);
}

// A confirmation is awaited until its cause or a refusal comes; a termination only until its
// own cause: a refusal after the confirmation ends nothing.
bool Settles(const Answer& answer, int expected) {
  if (answer.cot == expected) return true;
  return expected != iec104::cot::kActivationTerm &&
         (answer.negative || answer.cot >= iec104::cot::kUnknownType);
}

class Client104 : public ProtocolClient {
 public:
  Client104(const Events& events, std::shared_ptr<iec104::SocketLayer> layer)
      : events_(events), layer_(layer ? std::move(layer) : LinuxConnectLayer()) {}
  ~Client104() override { Disconnect(); }

  json Connect(const json& settings) override;
  json Interrogate(const json& request) override;
  json Command(const json& request) override;
  void Disconnect() override;

 private:
  struct Built {
    InformationObject object;
    uint8_t type;
  };

  void OnConnectionEvent(ConnectionEvent event);
  void DecodeAsdu(const Asdu& asdu);
  void RecordAnswer(Answer answer);
  // `sent`: the command object that the answer must mirror; none for the clock sync.
  std::optional<Answer> AwaitAnswer(int type, int ioa, int after, int expected, int timeout_ms,
                                    const InformationObject* sent = nullptr);
  // After an AwaitAnswer that found nothing: kAnsweredInTestMode when an answer that would have
  // settled it came in test mode, else nothing.
  std::string TestModeNote(int type, int ioa, int after, int expected,
                           const InformationObject* sent = nullptr);
  int AnswerCount() {
    std::lock_guard lock(answers_mu_);
    return answer_count_;
  }
  // The common address as it goes on the wire in every ASDU this master sends.
  int StationAddress() const { return static_cast<uint16_t>(common_address_); }
  void RequireConnected() const {
    if (!connection_ || !link_open_.load()) throw std::runtime_error(kNotConnected);
  }
  std::string CounterInterrogation(int after);
  json ClockSync();
  Built BuildCommandObject(const std::string& kind, int32_t ioa, double value, bool select,
                           int qualifier) const;
  // What a sent step leaves for the termination to be matched with.
  struct Sent {
    int after = 0;
    uint8_t type = 0;
    InformationObject object;
  };
  bool SendCommandStep(const std::string& kind, int32_t ioa, double value, bool select,
                       int qualifier, int cause, json& steps, Sent* sent_out);
  static std::string NegativeText(const Answer& answer, bool select);

  const Events& events_;
  std::shared_ptr<iec104::SocketLayer> layer_;
  std::unique_ptr<iec104::Connection> connection_;
  std::string host_;
  std::string peer_;
  int32_t common_address_ = 1;
  int32_t t1_ms_ = 15000;
  bool time_tagged_ = false;
  std::atomic<bool> link_open_{false};

  std::mutex answers_mu_;
  std::condition_variable answers_cv_;
  int answer_count_ = 0;
  std::deque<Answer> answers_;
};

json Client104::Connect(const json& settings) {
  host_ = settings.at("host").get<std::string>();
  const int32_t port = settings.value("port", int32_t{2404});
  common_address_ = settings.value("common_address", int32_t{1});
  time_tagged_ = settings.value("time_tagged_commands", false);
  peer_ = PeerName(host_, port);
  connection_ = std::make_unique<iec104::Connection>(host_, port, layer_);
  const std::string local = settings.value("local", std::string());
  if (!local.empty()) connection_->SetLocalAddress(local, 0);
  iec104::ApciParameters p;
  p.k = settings.value("k", int32_t{12});
  p.w = settings.value("w", int32_t{8});
  p.t0 = settings.value("t0", int32_t{10});
  p.t1 = settings.value("t1", int32_t{15});
  p.t2 = settings.value("t2", int32_t{10});
  p.t3 = settings.value("t3", int32_t{20});
  connection_->SetApciParameters(p);
  connection_->SetOriginatorAddress(settings.value("originator_address", int32_t{0}));
  t1_ms_ = p.t1 * 1000;
  connection_->SetConnectTimeout(p.t0 * 1000);
  connection_->SetAsduHandler([this](const Asdu& asdu) {
    DecodeAsdu(asdu);
    return true;
  });
  connection_->SetConnectionHandler([this](ConnectionEvent e) { OnConnectionEvent(e); });
  events_.EmitLink("connecting", "Connecting to " + peer_);
  if (!connection_->Connect()) {
    connection_.reset();
    if (ConnectionRefused()) {
      throw std::runtime_error("Nothing is listening on " + peer_ +
                               " (the connection was refused). Check the port, and that the "
                               "device is running.");
    }
    throw std::runtime_error("No answer from " + peer_ + " within " + std::to_string(p.t0) +
                             " s. Check the address and port, and that the device accepts this "
                             "PC as its master.");
  }
  link_open_ = true;
  connection_->SendStartDt();
  events_.EmitTraffic("tx", peer_, "STARTDT act (start data transfer)");
  return json{{"common_address", common_address_}, {"host", host_}, {"port", port}};
}

void Client104::Disconnect() {
  if (!connection_) return;
  connection_->Destroy();
  connection_.reset();
  link_open_ = false;
  events_.EmitLink("closed", "Disconnected by you");
}

void Client104::OnConnectionEvent(ConnectionEvent event) {
  switch (event) {
    case ConnectionEvent::kOpened:
      link_open_ = true;
      events_.EmitLink("open", "Connected to " + peer_);
      break;
    case ConnectionEvent::kClosed:
    case ConnectionEvent::kFailed:
      link_open_ = false;
      events_.EmitLink("closed", "The connection to " + peer_ + " closed");
      break;
    case ConnectionEvent::kStartDtCon:
      events_.EmitTraffic("rx", peer_, "STARTDT con: data transfer started");
      break;
    case ConnectionEvent::kStopDtCon:
      break;
  }
}

void Client104::DecodeAsdu(const Asdu& asdu) {
  const int type = asdu.type();
  std::string text = TypeName(type) + " " + CauseName(asdu.cot());
  if (asdu.test()) text += " (test, T=1)";
  // An outstation or gateway may serve several common addresses on one link: what it sends for
  // another one is neither this station's value nor an answer to this master's request. The
  // settings keep the station off the broadcast address, which no station sends from, so a
  // broadcast ASDU is refused the same way.
  if (asdu.ca() != StationAddress()) {
    if (const std::optional<uint32_t> ioa = asdu.FirstIoa()) text += " IOA " + std::to_string(*ioa);
    text += " for common address " + std::to_string(asdu.ca()) +
            ": does not match the station's common address " + std::to_string(StationAddress()) +
            ", ignored";
    events_.EmitTraffic("rx", peer_, text);
    return;
  }
  const json values = DecodeValues(asdu);
  if (!values.empty()) {
    // Values sent in test mode are not the process's: they are shown in the traffic only, so
    // that no table, export or converted point takes them for the station's values.
    if (!asdu.test()) events_.EmitValues(values);
    if (values.size() == 1) {
      text += " IOA " + std::to_string(values[0]["address"].get<int64_t>()) + " = " +
              scadacommon::FormatG7(values[0]["value"].get<double>());
    } else {
      text += " " + std::to_string(values.size()) + " objects";
    }
    if (asdu.test()) text += ": test values, not taken";
  } else {
    const int ioa = static_cast<int>(asdu.FirstIoa().value_or(0));
    Answer answer{type, ioa, asdu.cot(), asdu.negative(), asdu.test(), 0, std::nullopt};
    if (iec104::IsCodedType(static_cast<uint8_t>(type)) && asdu.element_count() > 0) {
      answer.object = asdu.Element(0);
    }
    // Only the end of a station interrogation, as this master asks, ends the one it asked.
    const InformationObject station = QualifierObject(kStationInterrogation);
    const bool finished = type == iec104::C_IC_NA_1 && asdu.cot() == iec104::cot::kActivationTerm &&
                          Mirrors(answer, &station);
    RecordAnswer(std::move(answer));
    if (finished) events_.EmitInterrogation("finished");
    text += " IOA " + std::to_string(ioa);
    if (asdu.negative()) text += " (negative)";
  }
  events_.EmitTraffic("rx", peer_, text);
}

void Client104::RecordAnswer(Answer answer) {
  {
    std::lock_guard lock(answers_mu_);
    answer.seq = ++answer_count_;
    answers_.push_back(std::move(answer));
    if (answers_.size() > kAnswersKept) {
      answers_.erase(answers_.begin(), answers_.begin() + kAnswersDropped);
    }
  }
  answers_cv_.notify_all();
}

std::optional<Answer> Client104::AwaitAnswer(int type, int ioa, int after, int expected,
                                             int timeout_ms, const InformationObject* sent) {
  std::unique_lock lock(answers_mu_);
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(std::max(timeout_ms, 0));
  // Only answers counted after `after` match, so an older confirmation of the same object is
  // never taken for this one.
  const auto find = [&]() -> std::optional<Answer> {
    for (const Answer& a : answers_) {
      if (a.seq > after && a.type == type && a.ioa == ioa && Mirrors(a, sent) &&
          Settles(a, expected)) {
        return a;
      }
    }
    return std::nullopt;
  };
  answers_cv_.wait_until(lock, deadline, [&] { return find().has_value(); });
  return find();
}

std::string Client104::TestModeNote(int type, int ioa, int after, int expected,
                                    const InformationObject* sent) {
  std::lock_guard lock(answers_mu_);
  for (const Answer& a : answers_) {
    if (a.seq > after && a.type == type && a.ioa == ioa && a.test != kSentInTestMode &&
        MirrorsObject(a, sent) && Settles(a, expected)) {
      return kAnsweredInTestMode;
    }
  }
  return "";
}

json Client104::Interrogate(const json&) {
  RequireConnected();
  const int after = AnswerCount();
  connection_->SendInterrogation(iec104::cot::kActivation, common_address_, kStationInterrogation);
  events_.EmitTraffic(
      "tx", peer_,
      "C_IC_NA_1 station interrogation, common address " + std::to_string(common_address_));
  const InformationObject sent = QualifierObject(kStationInterrogation);
  const std::optional<Answer> r = AwaitAnswer(iec104::C_IC_NA_1, 0, after, 7, t1_ms_, &sent);
  const bool confirmed = r && !r->negative;
  const std::string counters = confirmed ? CounterInterrogation(after) : "not asked";
  const std::string text =
      confirmed ? "confirmed; counters " + counters
      : r       ? "refused by the device"
                : "no confirmation within t1" + TestModeNote(iec104::C_IC_NA_1, 0, after, 7, &sent);
  return json{{"confirmed", confirmed}, {"counters", counters}, {"text", text}};
}

std::string Client104::CounterInterrogation(int after) {
  const InformationObject station = QualifierObject(kStationInterrogation);
  AwaitAnswer(iec104::C_IC_NA_1, 0, after, iec104::cot::kActivationTerm, 20000, &station);
  const int after2 = AnswerCount();
  connection_->SendCounterInterrogation(iec104::cot::kActivation, common_address_, kAllCounters);
  events_.EmitTraffic("tx", peer_,
                      "C_CI_NA_1 counter interrogation (read all counters), common address " +
                          std::to_string(common_address_));
  const InformationObject counters = QualifierObject(kAllCounters);
  const std::optional<Answer> r = AwaitAnswer(iec104::C_CI_NA_1, 0, after2, 7, t1_ms_, &counters);
  if (!r) {
    return "not confirmed within t1" + TestModeNote(iec104::C_CI_NA_1, 0, after2, 7, &counters);
  }
  if (!r->negative && r->cot == 7) return "confirmed";
  return "refused (the device may have none)";
}

json Client104::ClockSync() {
  const int after = AnswerCount();
  connection_->SendClockSync(common_address_, iec104::Cp56Time::FromMs(NowMs()));
  events_.EmitTraffic("tx", peer_, "C_CS_NA_1 clock synchronisation with the time of this PC");
  const std::optional<Answer> r = AwaitAnswer(iec104::C_CS_NA_1, 0, after, 7, t1_ms_);
  const bool ok = r && !r->negative;
  const std::string text =
      ok  ? "confirmed"
      : r ? "refused by the device"
          : "no confirmation within t1" + TestModeNote(iec104::C_CS_NA_1, 0, after, 7);
  json steps = json::array();
  steps.push_back(json{{"ok", ok}, {"step", "clock"}, {"text", text}});
  return CommandReply(ok, steps);
}

Client104::Built Client104::BuildCommandObject(const std::string& kind, int32_t ioa, double value,
                                               bool select, int qualifier) const {
  using scadacommon::Rounding;
  Built b{};
  b.object.ioa = static_cast<uint32_t>(ioa);
  b.object.select = select;
  b.object.qualifier = static_cast<uint8_t>(qualifier);
  if (time_tagged_) b.object.time = iec104::Cp56Time::FromMs(NowMs());
  // Every integer comes through a saturating conversion, so a huge value fails its check
  // instead of truncating into a valid state.
  const int32_t whole = scadacommon::SaturatingInt32(value, Rounding::kTowardZero);
  if (kind == "single") {
    b.type = time_tagged_ ? iec104::C_SC_TA_1 : iec104::C_SC_NA_1;
    b.object.value = value != 0 ? 1 : 0;
  } else if (kind == "double") {
    if (whole != 1 && whole != 2) {
      throw std::runtime_error("A double command is 1 (OFF / open) or 2 (ON / close)");
    }
    b.type = time_tagged_ ? iec104::C_DC_TA_1 : iec104::C_DC_NA_1;
    b.object.value = whole;
  } else if (kind == "regulating") {
    if (whole != 1 && whole != 2) {
      throw std::runtime_error("A regulating step command is 1 (Lower) or 2 (Raise)");
    }
    b.type = time_tagged_ ? iec104::C_RC_TA_1 : iec104::C_RC_NA_1;
    b.object.value = whole;
  } else if (kind == "setpoint_float") {
    b.type = time_tagged_ ? iec104::C_SE_TC_1 : iec104::C_SE_NC_1;
    b.object.value = static_cast<float>(value);
  } else if (kind == "setpoint_scaled") {
    if (!(value >= -32768 && value <= 32767)) {
      throw std::runtime_error("A scaled setpoint is a whole number from -32768 to 32767");
    }
    b.type = time_tagged_ ? iec104::C_SE_TB_1 : iec104::C_SE_NB_1;
    b.object.value = whole;
  } else if (kind == "setpoint_normalized") {
    if (!(value >= -1 && value <= 1)) {
      throw std::runtime_error("A normalised setpoint is a number from -1 to +1");
    }
    b.type = time_tagged_ ? iec104::C_SE_TA_1 : iec104::C_SE_NA_1;
    b.object.value = static_cast<float>(value);
  } else {
    throw std::runtime_error("Unknown IEC 104 command kind " + kind);
  }
  return b;
}

std::string Client104::NegativeText(const Answer& answer, bool select) {
  if (answer.cot < 44) {
    return select ? "refused by the device (negative confirmation: it may accept only direct "
                    "execute; untick Select before operate)"
                  : "refused by the device (negative confirmation)";
  }
  return "refused by the device (" + CauseName(answer.cot) + ")";
}

bool Client104::SendCommandStep(const std::string& kind, int32_t ioa, double value, bool select,
                                int qualifier, int cause, json& steps, Sent* sent_out) {
  const Built b = BuildCommandObject(kind, ioa, value, select, qualifier);
  const int after = AnswerCount();
  const InformationObject sent = AsSent(b.type, b.object);
  if (sent_out) *sent_out = Sent{after, b.type, sent};
  connection_->SendProcessCommand(cause, common_address_, b.type, b.object);
  const std::string step = cause == iec104::cot::kDeactivation ? "deactivate"
                           : select                            ? "select"
                                                               : "execute";
  std::string line = TypeName(b.type) + " " + step + " IOA " + std::to_string(ioa) + " value " +
                     scadacommon::FormatG7(value);
  if (qualifier != 0) line += " QU " + std::to_string(qualifier);
  events_.EmitTraffic("tx", peer_, line);
  const int expected = cause == iec104::cot::kDeactivation ? 9 : 7;
  const std::optional<Answer> r = AwaitAnswer(b.type, ioa, after, expected, t1_ms_, &sent);
  const bool confirmed = r && !r->negative && r->cot == expected;
  const std::string text =
      !r          ? "no confirmation within t1" + TestModeNote(b.type, ioa, after, expected, &sent)
      : confirmed ? (cause == iec104::cot::kDeactivation ? "deactivation confirmed" : "confirmed")
                  : NegativeText(*r, select);
  steps.push_back(json{{"ok", confirmed}, {"step", step}, {"text", text}});
  return confirmed;
}

json Client104::Command(const json& request) {
  RequireConnected();
  const std::string kind = request.at("kind").get<std::string>();
  if (kind == "clock") return ClockSync();
  const int32_t ioa = ReadIoa(request.at("address"));
  const json& value_json = request.at("value");
  const double value = value_json.get<double>();
  const int32_t qualifier = request.value("qualifier", int32_t{0});
  if (qualifier < 0 || qualifier > 31) {
    throw std::runtime_error("The command qualifier (QU) is a whole number from 0 to 31");
  }
  const bool deactivate = request.value("deactivate", false);
  // The checks of the object come before anything is sent, select or not.
  BuildCommandObject(kind, ioa, value, false, qualifier);
  json steps = json::array();
  const int cause = deactivate ? iec104::cot::kDeactivation : iec104::cot::kActivation;
  if (!deactivate && request.value("select", false)) {
    if (!SendCommandStep(kind, ioa, value, true, qualifier, iec104::cot::kActivation, steps,
                         nullptr)) {
      return CommandReply(false, steps);
    }
  }
  Sent sent;
  if (!SendCommandStep(kind, ioa, value, false, qualifier, cause, steps, &sent)) {
    return CommandReply(false, steps);
  }
  if (deactivate) return CommandReply(true, steps, false);
  const std::optional<Answer> r =
      AwaitAnswer(sent.type, ioa, sent.after, iec104::cot::kActivationTerm, 5000, &sent.object);
  const std::string text =
      r ? "activation terminated"
        : "no termination within 5 s" +
              TestModeNote(sent.type, ioa, sent.after, iec104::cot::kActivationTerm, &sent.object);
  steps.push_back(json{{"ok", r.has_value()}, {"step", "termination"}, {"text", text}});
  return CommandReply(true, steps, r.has_value());
}

}  // namespace

std::unique_ptr<ProtocolClient> MakeIec104Client(const Events& events,
                                                 std::shared_ptr<iec104::SocketLayer> layer) {
  return std::make_unique<Client104>(events, std::move(layer));
}

}  // namespace tavrin_master
