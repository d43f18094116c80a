#include "tavrin_gateway/modbus_map.h"

#include <bit>
#include <cmath>
#include <optional>
#include <stdexcept>

#include "scadacommon/numbers.h"

namespace tavrin_gateway {
namespace {

using scadacommon::Rounding;

constexpr const char* kMonitorOnly =
    ": real IED, and commands to real IEDs are off in the gateway settings (exception 1)";
constexpr const char* kNothingMapped = ": nothing mapped there (exception 2)";

uint16_t Word(std::span<const uint8_t> pdu, size_t at) {
  return static_cast<uint16_t>((pdu[at] << 8) | pdu[at + 1]);
}

ModbusAnswer Exception(uint8_t fc, uint8_t code, std::string text) {
  return {{static_cast<uint8_t>(fc | 0x80), code}, std::move(text)};
}

std::string RangeText(int32_t start, int32_t quantity) {
  if (quantity < 2) return std::to_string(start);
  return std::to_string(start) + ".." + std::to_string(start + quantity - 1);
}

// The registers of a monitored point, high word first, as far as they fall into the window.
class RegisterWindow {
 public:
  RegisterWindow(int32_t start, int32_t quantity)
      : start_(start), words_(static_cast<size_t>(quantity)), set_(static_cast<size_t>(quantity)) {}

  void Put(int64_t reg, uint16_t word) {
    if (reg < start_ || reg >= start_ + static_cast<int64_t>(words_.size())) return;
    words_[static_cast<size_t>(reg - start_)] = word;
    set_[static_cast<size_t>(reg - start_)] = true;
  }
  void Put(const GatewayPoint& p) {
    if (p.kind == "double") {
      Put(p.address,
          static_cast<uint16_t>(scadacommon::SaturatingInt64(p.value, Rounding::kTowardZero)));
    } else if (p.kind == "step_position") {
      Put(p.address, static_cast<uint16_t>(scadacommon::SaturatingInt64(
                         p.value * p.scale, Rounding::kHalfAwayFromZero)));
    } else if (p.kind == "integer" || p.kind == "float") {
      uint32_t bits;
      if (p.kind == "integer") {
        bits = static_cast<uint32_t>(
            scadacommon::SaturatingInt32(p.value * p.scale, Rounding::kHalfAwayFromZero));
      } else {
        bits = p.is_invalid() ? 0x7FC00000u
                              : std::bit_cast<uint32_t>(static_cast<float>(p.value * p.scale));
      }
      Put(p.address, static_cast<uint16_t>(bits >> 16));
      Put(int64_t{p.address} + 1, static_cast<uint16_t>(bits & 0xFFFF));
    }
  }
  bool any() const {
    for (bool b : set_) {
      if (b) return true;
    }
    return false;
  }
  uint16_t word(size_t i) const { return words_[i]; }

 private:
  int32_t start_;
  std::vector<uint16_t> words_;
  std::vector<bool> set_;
};

double DecodeSetpoint(const GatewayPoint& p, uint16_t first, uint16_t second) {
  if (p.format == "int16") return static_cast<int16_t>(first);
  if (p.format == "uint16") return first;
  const uint32_t bits =
      p.low_first ? (uint32_t{second} << 16) | first : (uint32_t{first} << 16) | second;
  if (p.format == "int32") return static_cast<int32_t>(bits);
  return std::bit_cast<float>(bits);
}

}  // namespace

int RegisterWidth(const GatewayPoint& point) {
  if (point.kind == "double" || point.kind == "step_position") return 1;
  if (point.kind == "float" || point.kind == "integer") return 2;
  if (point.kind == "command_setpoint") {
    return point.format == "int16" || point.format == "uint16" ? 1 : 2;
  }
  return 0;
}

void ModbusHandler::CheckRegisters() const {
  std::map<int64_t, std::string> claimed;
  for (const GatewayPoint& p : table_.Snapshot()) {
    for (int i = 0; i < RegisterWidth(p); ++i) {
      const int64_t reg = int64_t{p.address} + i;
      auto [it, added] = claimed.emplace(reg, p.id);
      if (!added) {
        throw std::runtime_error("Points " + it->second + " and " + p.id +
                                 " both use Modbus register " + std::to_string(reg) +
                                 " (float, integer, int32 and float set points use 2 registers)");
      }
    }
  }
}

namespace {

// The functions this map serves, with the shortest PDU each needs.
size_t ShortestPdu(uint8_t fc) {
  if (fc >= 1 && fc <= 6) return 5;
  if (fc == 15 || fc == 16) return 6;
  return 0;  // not served
}

}  // namespace

bool ModbusHandler::Serves(std::span<const uint8_t> pdu) {
  const size_t shortest = pdu.empty() ? 0 : ShortestPdu(pdu[0]);
  return shortest != 0 && pdu.size() >= shortest;
}

ModbusAnswer ModbusHandler::HandlePdu(std::span<const uint8_t> pdu, const std::string& peer) {
  const uint8_t fc = pdu.empty() ? 0 : pdu[0];
  const std::string fc_text = "FC" + std::to_string(fc);
  const size_t n = pdu.size();
  if (n < ShortestPdu(fc)) return Exception(fc, 3, fc_text + " too short");
  switch (fc) {
    case 1:
    case 2:
      return ReadBits(fc, Word(pdu, 1), Word(pdu, 3));
    case 3:
    case 4:
      return ReadRegisters(fc, Word(pdu, 1), Word(pdu, 3));
    case 5: {
      const uint16_t value = Word(pdu, 3);
      if (value != 0xFF00 && value != 0x0000) {
        return Exception(
            fc, 3,
            "FC5 coil " + std::to_string(Word(pdu, 1)) + ": value must be ON (FF00) or OFF (0000)");
      }
      return WriteCoils(pdu, Word(pdu, 1), {value == 0xFF00}, peer);
    }
    case 6:
      return WriteRegisters(pdu, Word(pdu, 1), {Word(pdu, 3)}, peer);
    case 15: {
      const uint16_t quantity = Word(pdu, 3);
      if (quantity < 1 || quantity > 1968 || n < (quantity + 7u) / 8 + 6) {
        return Exception(fc, 3, "FC15 bad length");
      }
      std::vector<bool> states(quantity);
      for (size_t i = 0; i < quantity; ++i) states[i] = (pdu[6 + i / 8] >> (i % 8)) & 1;
      return WriteCoils(pdu, Word(pdu, 1), states, peer);
    }
    case 16: {
      const uint16_t quantity = Word(pdu, 3);
      if (quantity < 1 || quantity > 123 || pdu[5] != 2 * quantity || n < 2u * quantity + 6) {
        return Exception(fc, 3, "FC16 bad length");
      }
      std::vector<uint16_t> words(quantity);
      for (size_t i = 0; i < quantity; ++i) words[i] = Word(pdu, 6 + 2 * i);
      return WriteRegisters(pdu, Word(pdu, 1), words, peer);
    }
    default:
      return Exception(fc, 1, fc_text + " is not supported by this gateway");
  }
}

ModbusAnswer ModbusHandler::ReadBits(uint8_t fc, uint16_t start, uint16_t quantity) {
  std::string text =
      (fc == 1 ? "FC1 read coils " : "FC2 read discrete inputs ") + RangeText(start, quantity);
  if (quantity < 1 || quantity > 2000) return Exception(fc, 3, std::move(text));
  const size_t bytes = (quantity + 7u) / 8;
  std::vector<uint8_t> pdu(2 + bytes, 0);
  pdu[0] = fc;
  pdu[1] = static_cast<uint8_t>(bytes);
  bool mapped = false;
  for (int32_t i = 0; i < quantity; ++i) {
    const int32_t address = start + i;
    const std::optional<GatewayPoint> p =
        table_.FindByAddress(fc == 2 ? "single" : "command", address);
    if (!p) continue;
    mapped = true;
    bool on;
    if (fc == 2) {
      on = p->value != 0;  // NaN counts as not 0
    } else {
      std::lock_guard lock(store_mu_);
      auto it = coils_.find(address);
      on = it != coils_.end() && it->second;
    }
    if (on) pdu[2 + i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  }
  if (!mapped) return Exception(fc, 2, text + kNothingMapped);
  return {std::move(pdu), std::move(text)};
}

ModbusAnswer ModbusHandler::ReadRegisters(uint8_t fc, uint16_t start, uint16_t quantity) {
  std::string text = (fc == 3 ? "FC3 read holding registers " : "FC4 read input registers ") +
                     RangeText(start, quantity);
  if (quantity < 1 || quantity > 125) return Exception(fc, 3, std::move(text));
  // Only the points that reach into the range matter: a two-register point may begin one
  // register before it. The values are those of this moment, as with a whole snapshot.
  RegisterWindow image(start, quantity);
  const int32_t last = start + quantity - 1;
  for (const char* space : {"double", "step_position", "integer", "float"}) {
    for (const GatewayPoint& p : table_.InAddressRange(space, start - 1, last)) image.Put(p);
  }
  if (fc == 3) {
    std::lock_guard lock(store_mu_);
    for (auto it = written_.lower_bound(start); it != written_.end() && it->first <= last; ++it) {
      image.Put(it->first, it->second);
    }
  }
  std::vector<uint8_t> pdu(2 + 2u * quantity, 0);
  pdu[0] = fc;
  pdu[1] = static_cast<uint8_t>(2 * quantity);
  for (size_t i = 0; i < quantity; ++i) {
    pdu[2 + 2 * i] = static_cast<uint8_t>(image.word(i) >> 8);
    pdu[3 + 2 * i] = static_cast<uint8_t>(image.word(i) & 0xFF);
  }
  const bool mapped = image.any();
  if (!mapped) return Exception(fc, 2, text + kNothingMapped);
  return {std::move(pdu), std::move(text)};
}

ModbusAnswer ModbusHandler::WriteCoils(std::span<const uint8_t> pdu, uint16_t start,
                                       const std::vector<bool>& states, const std::string& peer) {
  const uint8_t fc = pdu[0];
  const int32_t count = static_cast<int32_t>(states.size());
  std::string text = "FC" + std::to_string(fc) + " write coil " + RangeText(start, count);
  for (int32_t i = 0; i < count; ++i) {
    const std::optional<GatewayPoint> p = table_.FindByAddress("command", start + i);
    if (!p) {
      return Exception(
          fc, 2, text + ": no command at coil " + std::to_string(start + i) + " (exception 2)");
    }
    if (p->monitor_only) return Exception(fc, 1, text + kMonitorOnly);
  }
  for (int32_t i = 0; i < count; ++i) {
    const std::optional<GatewayPoint> p = table_.FindByAddress("command", start + i);
    // The table cannot change under a running server, but a lookup may still find nothing.
    const CommandResult result =
        p ? router_.Forward(*p, static_cast<bool>(states[i]), "modbus", peer, kCommandTimeoutMs)
          : CommandResult{false, "the point is gone"};
    if (!result.ok) {
      return Exception(fc, 4,
                       text + " " + (states[i] ? "ON" : "OFF") + ": failed, " + result.reason +
                           " (exception 4)");
    }
    std::lock_guard lock(store_mu_);
    coils_[start + i] = states[i];
  }
  text += " ";
  if (count == 1) text += states[0] ? "ON" : "OFF";
  text += ": operated";
  return {std::vector<uint8_t>(pdu.begin(), pdu.begin() + 5), std::move(text)};
}

ModbusAnswer ModbusHandler::WriteRegisters(std::span<const uint8_t> pdu, uint16_t start,
                                           const std::vector<uint16_t>& words,
                                           const std::string& peer) {
  const uint8_t fc = pdu[0];
  const std::string fc_text = "FC" + std::to_string(fc);
  bool any_setpoint = false;
  for (const GatewayPoint& p : table_.Snapshot()) any_setpoint |= p.kind == "command_setpoint";
  if (!any_setpoint) return Exception(fc, 1, fc_text + " is not supported by this gateway");
  const int32_t count = static_cast<int32_t>(words.size());
  std::string text = fc_text + " write register " + std::to_string(start);
  if (count > 1) text += ".." + std::to_string(start + count - 1);
  struct Planned {
    GatewayPoint point;
    double value;
    int32_t idx;
    int32_t width;
  };
  std::vector<Planned> plan;
  for (int32_t idx = 0; idx < count;) {
    const int32_t reg = start + idx;
    std::optional<GatewayPoint> p = table_.FindByAddress("setpoint", reg);
    if (!p) {
      return Exception(
          fc, 2,
          text + ": no set point starts at register " + std::to_string(reg) + " (exception 2)");
    }
    const int32_t width = RegisterWidth(*p);
    if (idx + width > count) {
      return Exception(fc, 3,
                       text + ": the set point at register " + std::to_string(reg) +
                           " has 2 registers; write both with FC16 (exception 3)");
    }
    if (p->monitor_only) return Exception(fc, 1, text + kMonitorOnly);
    const double value = DecodeSetpoint(*p, words[idx], width == 2 ? words[idx + 1] : 0);
    plan.push_back({std::move(*p), value, idx, width});
    idx += width;
  }
  for (const Planned& step : plan) {
    const CommandResult result =
        router_.Forward(step.point, nlohmann::json(step.value), nlohmann::json{{"function", fc}},
                        "modbus", peer, kCommandTimeoutMs);
    const std::string value_text = " = " + scadacommon::FormatG6(step.value);
    if (!result.ok) {
      return Exception(fc, 4, text + value_text + ": failed, " + result.reason + " (exception 4)");
    }
    {
      std::lock_guard lock(store_mu_);
      for (int32_t i = 0; i < step.width; ++i) written_[start + step.idx + i] = words[step.idx + i];
    }
    text += value_text;
  }
  text += ": operated";
  return {std::vector<uint8_t>(pdu.begin(), pdu.begin() + 5), std::move(text)};
}

}  // namespace tavrin_gateway
