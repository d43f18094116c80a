// The fixed vocabulary of the station gateway and the SCADA-master tool: protocol keys and
// their orders, gateway point kinds and address spaces, first addresses of each address class,
// the master's point groups with their labels and commands, quality words, Modbus read limits
// and register widths, converter route kinds, listen addresses and the protocol settings of
// both tools. Constant tables, read from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace gateway {

using std::string_view;

// ---- Protocols ---------------------------------------------------------------------------------

// The gateway section's key order of objects keyed by protocol.
inline constexpr std::array<string_view, 3> kGatewayProtocols = {"iec104", "modbus", "dnp3"};
// The master section's order, also of its protocol check.
inline constexpr std::array<string_view, 3> kMasterProtocols = {"iec104", "dnp3", "modbus"};

template <typename V>
struct Entry {
  string_view key;
  V value;
};

// The value of a key in a table of entries, or nullopt.
template <typename V, size_t N>
constexpr std::optional<V> Lookup(const std::array<Entry<V>, N>& table, string_view key) {
  for (const auto& e : table) {
    if (e.key == key) return e.value;
  }
  return std::nullopt;
}

// Whether the text is one of the table's.
template <size_t N>
constexpr bool Contains(const std::array<string_view, N>& table, string_view text) {
  for (string_view t : table) {
    if (t == text) return true;
  }
  return false;
}

inline constexpr std::array<Entry<string_view>, 3> kProtocolLabels = {
    {{"iec104", "IEC 104"}, {"dnp3", "DNP3"}, {"modbus", "Modbus"}}};

// ---- Gateway points ----------------------------------------------------------------------------

inline constexpr std::array<string_view, 6> kBasicKinds = {
    "single", "double", "float", "integer", "command_single", "command_double"};
inline constexpr std::array<string_view, 3> kTypedKinds = {"step_position", "command_step",
                                                           "command_setpoint"};
// Every kind: the basic ones, then the typed ones.
inline constexpr std::array<string_view, 9> kPointKinds = {
    "single",         "double",        "float",        "integer",         "command_single",
    "command_double", "step_position", "command_step", "command_setpoint"};

struct Limits {
  int64_t low;
  int64_t high;
};
// The lowest and highest point address per protocol, both inclusive.
inline constexpr std::array<Entry<Limits>, 3> kAddressLimits = {
    {{"iec104", {1, 16777215}}, {"modbus", {0, 65535}}, {"dnp3", {0, 65535}}}};

// The address class of a point kind: "command" for the switching commands, else the kind.
constexpr string_view AddressClass(string_view kind) {
  return kind == "command_single" || kind == "command_double" || kind == "command_step"
             ? string_view("command")
             : kind;
}

struct FirstAddresses {
  int64_t iec104, modbus, dnp3;
  constexpr std::optional<int64_t> Of(string_view protocol) const {
    if (protocol == "iec104") return iec104;
    if (protocol == "modbus") return modbus;
    if (protocol == "dnp3") return dnp3;
    return std::nullopt;
  }
};
// The address from which new points of an address class are numbered.
inline constexpr std::array<Entry<FirstAddresses>, 7> kFirstAddresses = {{
    {"single", {10001, 0, 0}},
    {"double", {20001, 0, 0}},
    {"float", {30001, 1000, 0}},
    {"integer", {40001, 5000, 0}},
    {"step_position", {45001, 8000, 0}},
    {"command", {50001, 0, 0}},
    {"command_setpoint", {55001, 9000, 0}},
}};

// The first address of a kind's class for a protocol, or nullopt for an unknown one.
constexpr std::optional<int64_t> FirstAddress(string_view protocol, string_view kind) {
  auto first = Lookup(kFirstAddresses, AddressClass(kind));
  return first ? first->Of(protocol) : std::nullopt;
}

namespace detail {
inline constexpr string_view kSwitchTargets[] = {"single", "double"};
inline constexpr string_view kStepTargets[] = {"step_position", "integer"};
inline constexpr string_view kSetpointTargets[] = {"float", "integer", "step_position"};
inline constexpr string_view k104Formats[] = {"float", "scaled", "normalized"};
inline constexpr string_view kDNP3Formats[] = {"float", "int16", "int32"};
inline constexpr string_view kModbusFormats[] = {"float", "int16", "uint16", "int32"};
}  // namespace detail

// The kinds of own points that an own command point may change.
inline constexpr std::array<Entry<std::span<const string_view>>, 4> kOwnCommandTargets = {{
    {"command_single", detail::kSwitchTargets},
    {"command_double", detail::kSwitchTargets},
    {"command_step", detail::kStepTargets},
    {"command_setpoint", detail::kSetpointTargets},
}};

// The formats of a setpoint point per protocol, the first being the default.
inline constexpr std::array<Entry<std::span<const string_view>>, 3> kSetpointFormats = {{
    {"iec104", detail::k104Formats},
    {"dnp3", detail::kDNP3Formats},
    {"modbus", detail::kModbusFormats},
}};

// ---- Master point groups -----------------------------------------------------------------------

// The groups in the display order of the master's table.
inline constexpr std::array<string_view, 18> kMasterGroups = {
    "single",          "double",        "step",          "bitstring",  "normalized",
    "scaled",          "float",         "counter",       "binary",     "double_binary",
    "analog",          "frozen_counter", "binary_output", "analog_output", "coil",
    "discrete_input",  "holding_register", "input_register"};

inline constexpr std::array<Entry<string_view>, 18> kTypeLabels = {{
    {"single", "Single point"},
    {"double", "Double point"},
    {"step", "Step position"},
    {"bitstring", "Bitstring 32"},
    {"normalized", "Measured (normalised)"},
    {"scaled", "Measured (scaled)"},
    {"float", "Measured (float)"},
    {"counter", "Integrated total"},
    {"binary", "Binary input"},
    {"double_binary", "Double-bit binary input"},
    {"analog", "Analog input"},
    {"frozen_counter", "Frozen counter"},
    {"binary_output", "Binary output status"},
    {"analog_output", "Analog output status"},
    {"coil", "Coil"},
    {"discrete_input", "Discrete input"},
    {"holding_register", "Holding register"},
    {"input_register", "Input register"},
}};

// The gateway value kind of a master group.
inline constexpr std::array<Entry<string_view>, 18> kValueClasses = {{
    {"single", "single"},         {"binary", "single"},          {"coil", "single"},
    {"discrete_input", "single"}, {"binary_output", "single"},   {"double", "double"},
    {"double_binary", "double"},  {"step", "integer"},           {"bitstring", "integer"},
    {"counter", "integer"},       {"frozen_counter", "integer"}, {"normalized", "float"},
    {"scaled", "float"},          {"float", "float"},            {"analog", "float"},
    {"analog_output", "float"},   {"holding_register", "float"}, {"input_register", "float"},
}};

struct CommandKind {
  string_view protocol, group, command;
};
// The command that the master can send for a row of a group; none for other groups.
inline constexpr std::array<CommandKind, 9> kCommandKinds = {{
    {"iec104", "single", "single"},
    {"iec104", "double", "double"},
    {"iec104", "normalized", "setpoint_normalized"},
    {"iec104", "scaled", "setpoint_scaled"},
    {"iec104", "float", "setpoint_float"},
    {"dnp3", "binary_output", "binary_output"},
    {"dnp3", "analog_output", "analog_output_float"},
    {"modbus", "coil", "coil"},
    {"modbus", "holding_register", "register"},
}};
constexpr std::optional<string_view> CommandKindOf(string_view protocol, string_view group) {
  for (const auto& c : kCommandKinds) {
    if (c.protocol == protocol && c.group == group) return c.command;
  }
  return std::nullopt;
}

// The multi-register command of a holding register wider than one register.
inline constexpr std::array<Entry<string_view>, 3> kRegisterCommandKinds = {
    {{"float32", "registers_float"}, {"int32", "registers_int32"}, {"uint32", "registers_int32"}}};

// ---- Quality words -----------------------------------------------------------------------------

struct BitWord {
  uint32_t bit;
  string_view word;
};
inline constexpr std::array<BitWord, 5> kIEC104QualityBits = {{{0x80, "invalid"},
                                                               {0x40, "not topical"},
                                                               {0x20, "substituted"},
                                                               {0x10, "blocked"},
                                                               {0x01, "overflow"}}};
// Bit 0x01 is the online bit: its absence gives "offline".
inline constexpr std::array<BitWord, 4> kDNP3FlagBits = {{{0x02, "restart"},
                                                         {0x04, "communication lost"},
                                                         {0x08, "remote forced"},
                                                         {0x10, "local forced"}}};
inline constexpr std::array<Entry<string_view>, 6> kDNP3Bit5Words = {{
    {"binary", "chatter filter"},
    {"double_binary", "chatter filter"},
    {"counter", "rollover"},
    {"frozen_counter", "rollover"},
    {"analog", "over range"},
    {"analog_output", "over range"},
}};
inline constexpr std::array<Entry<string_view>, 4> kDNP3Bit6Words = {{
    {"counter", "discontinuity"},
    {"frozen_counter", "discontinuity"},
    {"analog", "reference error"},
    {"analog_output", "reference error"},
}};
inline constexpr std::array<string_view, 4> kDoubleStates = {
    "intermediate (00)", "open (OFF)", "closed (ON)", "bad state (11)"};

// ---- Modbus reads ------------------------------------------------------------------------------

// The Modbus tables in their order, with the most values one read may return.
inline constexpr std::array<Entry<int64_t>, 4> kReadLimits = {{{"coils", 2000},
                                                               {"discrete_inputs", 2000},
                                                               {"holding_registers", 125},
                                                               {"input_registers", 125}}};
// 16-bit registers per value of a data type (the bit tables use "bool").
inline constexpr std::array<Entry<int64_t>, 6> kRegistersPerValue = {{{"bool", 1},
                                                                      {"uint16", 1},
                                                                      {"int16", 1},
                                                                      {"uint32", 2},
                                                                      {"int32", 2},
                                                                      {"float32", 2}}};

// ---- Converter routes and listening ------------------------------------------------------------

inline constexpr std::array<string_view, 4> kRouteDeviceKinds = {"single", "double",
                                                                 "binary_output", "coil"};
inline constexpr std::array<string_view, 2> kRouteUpstreamKinds = {"command_single",
                                                                   "command_double"};
inline constexpr std::array<Entry<string_view>, 2> kListenAddresses = {
    {{"this_pc", "127.0.0.1"}, {"network", "0.0.0.0"}}};

// ---- Protocol settings -------------------------------------------------------------------------

// One setting of a protocol: an integer within [low, high] or an on/off flag, with its default.
struct Setting {
  string_view name;
  int64_t fallback;  // 0 or 1 for a flag
  int64_t low;
  int64_t high;
  bool flag;
};

inline constexpr Setting kGateway104[] = {
    {"port", 2404, 1, 65535, false}, {"common_address", 1, 1, 65534, false},
    {"t1", 15, 1, 255, false},       {"t2", 10, 1, 255, false},
    {"t3", 20, 1, 3600, false},      {"k", 12, 1, 32767, false},
    {"w", 8, 1, 32767, false},
};
inline constexpr Setting kGatewayModbus[] = {
    {"port", 502, 1, 65535, false},
    {"unit_id", 1, 0, 255, false},
};
inline constexpr Setting kGatewayDNP3[] = {
    {"port", 20000, 1, 65535, false},
    {"outstation_address", 10, 0, 65519, false},
    {"master_address", 1, 0, 65519, false},
    {"unsolicited", 1, 0, 0, true},
};
inline constexpr Setting kMaster104[] = {
    {"port", 2404, 1, 65535, false},
    {"common_address", 1, 1, 65534, false},
    {"originator_address", 0, 0, 255, false},
    {"t0", 10, 1, 255, false},
    {"t1", 15, 1, 255, false},
    {"t2", 10, 1, 255, false},
    {"t3", 20, 1, 3600, false},
    {"k", 12, 1, 32767, false},
    {"w", 8, 1, 32767, false},
    {"time_tagged_commands", 0, 0, 0, true},
    {"gi_minutes", 15, 0, 1440, false},
};
inline constexpr Setting kMasterDNP3[] = {
    {"port", 20000, 1, 65535, false},       {"outstation_address", 10, 0, 65519, false},
    {"master_address", 1, 0, 65519, false}, {"integrity_minutes", 15, 0, 1440, false},
    {"event_seconds", 5, 0, 3600, false},   {"unsolicited", 1, 0, 0, true},
};
inline constexpr Setting kMasterModbus[] = {
    {"port", 502, 1, 65535, false},
    {"unit_id", 1, 0, 255, false},
    {"poll_ms", 1000, 200, 60000, false},
};

// The settings of each tool by protocol, in the tool's protocol order.
inline constexpr std::array<Entry<std::span<const Setting>>, 3> kGatewayRules = {
    {{"iec104", kGateway104}, {"modbus", kGatewayModbus}, {"dnp3", kGatewayDNP3}}};
inline constexpr std::array<Entry<std::span<const Setting>>, 3> kMasterRules = {
    {{"iec104", kMaster104}, {"dnp3", kMasterDNP3}, {"modbus", kMasterModbus}}};

}  // namespace gateway
