#include "dnp3/app.h"

#include <array>
#include <cstdio>

namespace dnp3 {
namespace {

constexpr std::array<std::string_view, 34> kRequestNames = {
    "CONFIRM",
    "READ",
    "WRITE",
    "SELECT",
    "OPERATE",
    "DIRECT_OPERATE",
    "DIRECT_OPERATE_NR",
    "IMMEDIATE_FREEZE",
    "IMMEDIATE_FREEZE_NR",
    "FREEZE_CLEAR",
    "FREEZE_CLEAR_NR",
    "FREEZE_AT_TIME",
    "FREEZE_AT_TIME_NR",
    "COLD_RESTART",
    "WARM_RESTART",
    "INITIALIZE_DATA",
    "INITIALIZE_APPLICATION",
    "START_APPLICATION",
    "STOP_APPLICATION",
    "SAVE_CONFIGURATION",
    "ENABLE_UNSOLICITED",
    "DISABLE_UNSOLICITED",
    "ASSIGN_CLASS",
    "DELAY_MEASURE",
    "RECORD_CURRENT_TIME",
    "OPEN_FILE",
    "CLOSE_FILE",
    "DELETE_FILE",
    "GET_FILE_INFO",
    "AUTHENTICATE_FILE",
    "ABORT_FILE",
    "ACTIVATE_CONFIG",
    "AUTHENTICATE_REQUEST",
    "AUTHENTICATE_REQUEST_NO_ACK",
};

// IIN2.0 first, IIN1.7 last.
constexpr std::array<std::string_view, 16> kIinNames = {
    "NO_FUNC_CODE_SUPPORT",
    "OBJECT_UNKNOWN",
    "PARAMETER_ERROR",
    "EVENT_BUFFER_OVERFLOW",
    "ALREADY_EXECUTING",
    "CONFIG_CORRUPT",
    "RESERVED_2",
    "RESERVED_1",
    "BROADCAST",
    "CLASS_1_EVENTS",
    "CLASS_2_EVENTS",
    "CLASS_3_EVENTS",
    "NEED_TIME",
    "LOCAL_CONTROL",
    "DEVICE_TROUBLE",
    "DEVICE_RESTART",
};

}  // namespace

std::string_view FunctionName(FunctionCode function) {
  const auto code = static_cast<uint8_t>(function);
  if (code < kRequestNames.size()) return kRequestNames[code];
  switch (function) {
    case FunctionCode::kResponse:
      return "RESPONSE";
    case FunctionCode::kUnsolicitedResponse:
      return "UNSOLICITED_RESPONSE";
    case FunctionCode::kAuthenticateResponse:
      return "AUTHENTICATE_RESPONSE";
    default:
      return "UNKNOWN";
  }
}

std::string_view IinBitName(unsigned bit) { return bit < 16 ? kIinNames[bit] : "UNKNOWN"; }

std::string IinText(uint16_t iin) {
  std::string text;
  // IIN1.0 .. IIN1.7, then IIN2.0 .. IIN2.7: the order in which the octets are sent.
  for (unsigned i = 0; i < 16; ++i) {
    const unsigned bit = (i + 8) % 16;
    if (iin & (1u << bit)) {
      if (!text.empty()) text += ' ';
      text += kIinNames[bit];
    }
  }
  return text;
}

uint8_t AppHeader::control() const {
  return static_cast<uint8_t>((fir ? 0x80 : 0) | (fin ? 0x40 : 0) | (con ? 0x20 : 0) |
                              (uns ? 0x10 : 0) | (seq & 0x0F));
}

void AppendAppHeader(std::vector<uint8_t>& out, const AppHeader& header) {
  out.push_back(header.control());
  out.push_back(static_cast<uint8_t>(header.function));
  if (header.is_response()) {
    out.push_back(static_cast<uint8_t>(header.iin >> 8));
    out.push_back(static_cast<uint8_t>(header.iin & 0xFF));
  }
}

std::optional<AppHeader> ParseAppHeader(std::span<const uint8_t> fragment) {
  if (fragment.size() < 2) return std::nullopt;
  AppHeader header;
  const uint8_t ac = fragment[0];
  header.fir = (ac & 0x80) != 0;
  header.fin = (ac & 0x40) != 0;
  header.con = (ac & 0x20) != 0;
  header.uns = (ac & 0x10) != 0;
  header.seq = ac & 0x0F;
  header.function = static_cast<FunctionCode>(fragment[1]);
  if (header.is_response()) {
    if (fragment.size() < 4) return std::nullopt;
    header.iin = static_cast<uint16_t>((fragment[2] << 8) | fragment[3]);
  }
  return header;
}

std::string HeaderText(const AppHeader& header) {
  std::string text(FunctionName(header.function));
  text += " seq ";
  text += std::to_string(header.seq);
  if (header.fir) text += " FIR";
  if (header.fin) text += " FIN";
  if (header.con) text += " CON";
  if (header.uns) text += " UNS";
  if (header.is_response()) {
    char iin[8];
    std::snprintf(iin, sizeof iin, "%04X", static_cast<unsigned>(header.iin));
    text += " IIN ";
    text += iin;
  }
  return text;
}

}  // namespace dnp3
