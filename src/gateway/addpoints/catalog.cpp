/*
 * Holds the type tables of three protocols and turns typed text or a gateway kind into an entry of
 * them. Text is folded once and compared with folded copies of the tables; the position found
 * there indexes the original table, so both must keep the same order. Gateway entries lead to
 * master entries through their master key, with set points first looked up by format. The
 * protocol's index selects the table and its folded copy alike.
 */
#include "gateway/addpoints/catalog.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <array>
#include <vector>

#include "tools/pytext/pytext.h"

namespace gateway::addpoints {
namespace {

using std::string_view;

// Rows are filled by position in the field order of TypeEntry. The last column must equal a key in
// the master table of the same protocol, or MasterOfGateway finds nothing for that kind.
constexpr TypeEntry k104Types[] = {
    {"single", "Single point", "M_SP 1/30", true, "single"},
    {"double", "Double point", "M_DP 3/31", true, "double"},
    {"float", "Measured value, float", "M_ME_NC 13/36", true, "float"},
    {"integer", "Measured value, scaled", "M_ME_NB 11/35", true, "scaled"},
    {"command_single", "Single command", "C_SC 45/58", true, "command_single"},
    {"command_double", "Double command", "C_DC 46/59", true, "command_double"},
    {"command_setpoint", "Set point command", "C_SE 48-50/61-63", true, "setpoint_float"},
    {"command_step", "Regulating step command", "C_RC 47/60", false, "regulating"},
    {"step_position", "Step position (tap)", "M_ST 5/32", false, "step"},
};
// Several kinds share one master type here: float, integer and step_position all lead to "analog",
// and command_double and command_step both lead to "crob_trip_close". A master key therefore does
// not identify a single gateway kind.
constexpr TypeEntry kDNP3Types[] = {
    {"single", "Binary input", "g1v2 / g2v2", true, "binary"},
    {"double", "Double-bit binary input", "g3v2 / g4v2", true, "double_binary"},
    {"float", "Analog input, float", "g30v5 / g32v7", true, "analog"},
    {"command_single", "Binary output command (CROB)", "g12v1", true, "crob"},
    {"integer", "Analog input, 32-bit", "g30v1 / g32v3", false, "analog"},
    {"command_double", "CROB close / trip", "g12v1 close/trip", false, "crob_trip_close"},
    {"command_setpoint", "Analog output (set point)", "g41v1-3", false, "ao_float"},
    {"command_step", "CROB raise / lower (tap)", "g12v1 close=raise", false, "crob_trip_close"},
    {"step_position", "Analog input, tap position", "g30 / g32", false, "analog"},
};
// There is no command_step row, so Entry, and with it MasterOfGateway, returns nullopt for that
// kind on Modbus.
constexpr TypeEntry kModbusTypes[] = {
    {"command_single", "Coil", "FC1 read, FC5/FC15 write", true, "coil"},
    {"single", "Discrete input", "FC2", true, "discrete_input"},
    {"float", "Holding / input register, float", "FC3/FC4, 2 registers", true, "holding_float32"},
    {"integer", "Holding / input register, int32", "FC3/FC4, 2 registers", true, "holding_int32"},
    {"double", "Holding / input register, position", "FC3/FC4, 1 register", false,
     "holding_uint16"},
    {"command_double", "Coil, ON = close", "FC5/FC15", false, "coil"},
    {"command_setpoint", "Holding register set point", "FC6/FC16", false, "holding_float32"},
    {"step_position", "Input register, tap position", "FC4, int16", false, "input_int16"},
};

// The six trailing columns are group, command, table, data_type, code and status_group, where an
// empty string means not set. In this table a row has either a group or a command, not both.
constexpr MasterType k104Master[] = {
    {"single", "Single point", "M_SP 1/30", true, "single", "", "", "", "", ""},
    {"double", "Double point", "M_DP 3/31", true, "double", "", "", "", "", ""},
    {"float", "Measured value, float", "M_ME_NC 13/36", true, "float", "", "", "", "", ""},
    {"scaled", "Measured value, scaled", "M_ME_NB 11/35", true, "scaled", "", "", "", "", ""},
    {"command_double", "Double command", "C_DC 46/59", true, "", "double", "", "", "", ""},
    {"command_single", "Single command", "C_SC 45/58", true, "", "single", "", "", "", ""},
    {"normalized", "Measured value, normalised", "M_ME_NA 9/34", false, "normalized", "", "", "",
     "", ""},
    {"step", "Step position", "M_ST 5/32", false, "step", "", "", "", "", ""},
    {"bitstring", "Bitstring of 32 bits", "M_BO 7/33", false, "bitstring", "", "", "", "", ""},
    {"counter", "Integrated total (counter)", "M_IT 15/37", false, "counter", "", "", "", "", ""},
    {"regulating", "Regulating step command", "C_RC 47/60", false, "", "regulating", "", "", "",
     ""},
    {"setpoint_float", "Set point command, float", "C_SE_NC 50/63", false, "", "setpoint_float", "",
     "", "", ""},
    {"setpoint_scaled", "Set point command, scaled", "C_SE_NB 49/62", false, "", "setpoint_scaled",
     "", "", "", ""},
    {"setpoint_normalized", "Set point command, normalised", "C_SE_NA 48/61", false, "",
     "setpoint_normalized", "", "", "", ""},
};
// Both CROB rows send the same command and differ only in their code. The three ao_ rows differ in
// the command itself and share one status group.
constexpr MasterType kDNP3Master[] = {
    {"binary", "Binary input", "g1v2 / g2v2", true, "binary", "", "", "", "", ""},
    {"double_binary", "Double-bit binary input", "g3v2 / g4v2", true, "double_binary", "", "", "",
     "", ""},
    {"analog", "Analog input", "g30 / g32", true, "analog", "", "", "", "", ""},
    {"crob", "Binary output command (CROB)", "g12v1 latch", true, "", "binary_output", "", "",
     "latch", "binary_output"},
    {"crob_trip_close", "CROB close / trip", "g12v1 close/trip", false, "", "binary_output", "", "",
     "trip_close", "binary_output"},
    {"counter", "Counter", "g20 / g22", false, "counter", "", "", "", "", ""},
    {"frozen_counter", "Frozen counter", "g21 / g23", false, "frozen_counter", "", "", "", "", ""},
    {"binary_output", "Binary output status", "g10v2", false, "binary_output", "", "", "", "", ""},
    {"analog_output", "Analog output status", "g40", false, "analog_output", "", "", "", "", ""},
    {"ao_float", "Analog output command, float", "g41v3", false, "", "analog_output_float", "", "",
     "", "analog_output"},
    {"ao_int32", "Analog output command, 32-bit", "g41v1", false, "", "analog_output_int", "", "",
     "", "analog_output"},
    {"ao_int16", "Analog output command, 16-bit", "g41v2", false, "", "analog_output_int16", "", "",
     "", "analog_output"},
};
// A row with both a group and a command can be read and written, such as coil and the holding
// registers. The holding rows share one group and table, so only the data type tells how their
// registers are read. It also decides what Registers returns.
constexpr MasterType kModbusMaster[] = {
    {"coil", "Coil", "FC1 read, FC5 write", true, "coil", "coil", "coils", "bool", "", ""},
    {"discrete_input", "Discrete input", "FC2", true, "discrete_input", "", "discrete_inputs",
     "bool", "", ""},
    {"holding_float32", "Holding register, float32", "FC3, 2 registers", true, "holding_register",
     "registers_float", "holding_registers", "float32", "", ""},
    {"holding_int16", "Holding register, int16", "FC3, 1 register", true, "holding_register",
     "register", "holding_registers", "int16", "", ""},
    {"input_float32", "Input register, float32", "FC4, 2 registers", true, "input_register", "",
     "input_registers", "float32", "", ""},
    {"input_int16", "Input register, int16", "FC4, 1 register", true, "input_register", "",
     "input_registers", "int16", "", ""},
    {"holding_uint16", "Holding register, uint16", "FC3, 1 register", false, "holding_register",
     "register", "holding_registers", "uint16", "", ""},
    {"holding_int32", "Holding register, int32", "FC3, 2 registers", false, "holding_register",
     "registers_int32", "holding_registers", "int32", "", ""},
    {"input_uint16", "Input register, uint16", "FC4, 1 register", false, "input_register", "",
     "input_registers", "uint16", "", ""},
    {"input_int32", "Input register, int32", "FC4, 2 registers", false, "input_register", "",
     "input_registers", "int32", "", ""},
};

struct SetpointEntry {
  string_view protocol, format, master;
};
// Format names repeat across protocols: "float" leads to setpoint_float, ao_float or
// holding_float32. The protocol must therefore be part of the match.
constexpr SetpointEntry kSetpointTable[] = {
    {"iec104", "float", "setpoint_float"},
    {"iec104", "scaled", "setpoint_scaled"},
    {"iec104", "normalized", "setpoint_normalized"},
    {"dnp3", "float", "ao_float"},
    {"dnp3", "int16", "ao_int16"},
    {"dnp3", "int32", "ao_int32"},
    {"modbus", "float", "holding_float32"},
    {"modbus", "int16", "holding_int16"},
    {"modbus", "uint16", "holding_uint16"},
    {"modbus", "int32", "holding_int32"},
};

// The position in this array is the protocol index. The switches in Types and MasterTypes and the
// initialisers of both folded arrays rely on this order, so a new or moved protocol has to be
// changed in all of them.
constexpr std::array<string_view, 3> kProtocols = {"iec104", "dnp3", "modbus"};

// Returns -1 for an unknown name, which callers must test before they use the result as an array
// index. The comparison is exact, so case matters.
int ProtocolIndex(string_view protocol) {
  for (size_t i = 0; i < kProtocols.size(); ++i) {
    if (kProtocols[i] == protocol) return static_cast<int>(i);
  }
  return -1;
}

// The folded forms that a typed text is compared with, per catalogue entry: key, name, label
// and, for the prefix fallback, the leading word of the type id. Made once on first use.
struct Folded {
  std::string key, name, label, prefix;
};

// Produces one folded entry per table row in table order, which lets a position in the result
// index the table directly.
template <typename T>
std::vector<Folded> FoldAll(std::span<const T> entries) {
  std::vector<Folded> out;
  for (const T& e : entries) {
    // The type id is cut at its first blank: "M_SP 1/30" gives "M_SP", folded to "m sp". An id
    // without a blank, such as "FC2", is kept whole, because substr accepts npos as a length.
    const string_view id = e.type_id.substr(0, e.type_id.find(' '));
    // The two entry types name their key field differently, so the branch has to be chosen at
    // compile time; the other one would not compile.
    if constexpr (std::is_same_v<T, TypeEntry>) {
      out.push_back({Fold(e.kind), Fold(e.name), Fold(Label(e)), Fold(id)});
    } else {
      out.push_back({Fold(e.key), Fold(e.name), Fold(MasterLabel(e)), Fold(id)});
    }
  }
  return out;
}

// The index must be 0 to 2 and is not checked here; ResolveType rejects -1 first. A function-local
// static is initialised once even when several threads arrive together, and is only read
// afterwards.
const std::vector<Folded>& FoldedTypes(int protocol) {
  static const std::array<std::vector<Folded>, 3> folded = {
      FoldAll(Types("iec104")), FoldAll(Types("dnp3")), FoldAll(Types("modbus"))};
  return folded[protocol];
}
// Same scheme and same index precondition as FoldedTypes, with ResolveMasterType doing the check.
const std::vector<Folded>& FoldedMaster(int protocol) {
  static const std::array<std::vector<Folded>, 3> folded = {
      FoldAll(MasterTypes("iec104")), FoldAll(MasterTypes("dnp3")), FoldAll(MasterTypes("modbus"))};
  return folded[protocol];
}

// The position of the entry that the text names, by the resolution rule.
std::optional<size_t> Resolve(int protocol, const std::vector<Folded>& folded,
                              std::string_view text) {
  const std::string f = Fold(text);
  // Text of only blanks or underscores folds to nothing and names no type.
  if (f.empty()) return std::nullopt;
  // Exact matches are tried over the whole table before any prefix, so a full name or label cannot
  // lose to an earlier row's prefix.
  for (size_t i = 0; i < folded.size(); ++i) {
    if (f == folded[i].key || f == folded[i].name || f == folded[i].label) return i;
  }
  // Leading words are not distinct in the other protocols: "g12v1" starts three DNP3 gateway rows,
  // so a prefix would not settle which one is meant.
  if (kProtocols[protocol] != "iec104") return std::nullopt;
  for (size_t i = 0; i < folded.size(); ++i) {
    const std::string& p = folded[i].prefix;
    // "M_ME_NC_1" folds to "m me nc 1", which starts with "m me nc" and so gives the float row.
    // The gateway set point has the shorter prefix "c se", which accepts the NA, NB and NC
    // variants, while the master table tells them apart. The length test keeps prefixes of three
    // bytes or fewer from matching.
    if (p.size() > 3 && f.starts_with(p)) return i;
  }
  return std::nullopt;
}

}  // namespace

// The master key is left out of this form.
pyjson::ObjectPtr JSON(const TypeEntry& t) {
  pyjson::ObjectPtr o = pyjson::NewObjectSize(4);
  o->Set("kind", t.kind)
      .Set("name", t.name)
      .Set("type_id", t.type_id)
      .Set("most_used", t.most_used);
  return o;
}

pyjson::ObjectPtr JSON(const MasterType& t) {
  // Ten is the largest number of keys: four fixed ones and six optional ones.
  pyjson::ObjectPtr o = pyjson::NewObjectSize(10);
  o->Set("kind", t.key).Set("name", t.name).Set("type_id", t.type_id).Set("most_used", t.most_used);
  const std::pair<std::string_view, std::string_view> optional[] = {
      {"group", t.group},         {"command", t.command}, {"table", t.table},
      {"data_type", t.data_type}, {"code", t.code},       {"status_group", t.status_group}};
  for (const auto& [key, value] : optional) {
    // An unset column is omitted rather than written as an empty string, so a reader has to test
    // whether the key is present.
    if (!value.empty()) o->Set(key, value);
  }
  return o;
}

std::span<const TypeEntry> Types(std::string_view protocol) {
  switch (ProtocolIndex(protocol)) {
    case 0:
      return k104Types;
    case 1:
      return kDNP3Types;
    case 2:
      return kModbusTypes;
  }
  // With an empty span the loop in Entry does not run, so an unknown protocol ends as nullopt
  // without a separate check.
  return {};
}

// Compares the kind exactly, unlike ResolveType. The returned copy holds views of string literals,
// so it stays valid for the life of the program.
std::optional<TypeEntry> Entry(std::string_view protocol, std::string_view kind) {
  for (const TypeEntry& t : Types(protocol)) {
    if (t.kind == kind) return t;
  }
  return std::nullopt;
}

// FoldAll folds this text too, so changing the format also changes which typed labels ResolveType
// accepts.
std::string Label(const TypeEntry& t) {
  return std::string(t.name) + " (" + std::string(t.type_id) + ")";
}

std::optional<std::string> ResolveType(std::string_view protocol, std::string_view text) {
  const int p = ProtocolIndex(protocol);
  if (p < 0) return std::nullopt;
  auto i = Resolve(p, FoldedTypes(p), text);
  if (!i) return std::nullopt;
  // The position comes from the folded copy and is valid here because FoldAll keeps the row order.
  return std::string(Types(protocol)[*i].kind);
}

std::span<const MasterType> MasterTypes(std::string_view protocol) {
  switch (ProtocolIndex(protocol)) {
    case 0:
      return k104Master;
    case 1:
      return kDNP3Master;
    case 2:
      return kModbusMaster;
  }
  return {};
}

std::optional<MasterType> MasterEntry(std::string_view protocol, std::string_view key) {
  for (const MasterType& t : MasterTypes(protocol)) {
    if (t.key == key) return t;
  }
  return std::nullopt;
}

// Also an input of FoldAll, so the wording decides which labels ResolveMasterType recognises.
std::string MasterLabel(const MasterType& t) {
  return std::string(t.name) + " (" + std::string(t.type_id) + ")";
}

std::optional<MasterType> ResolveMasterType(std::string_view protocol, std::string_view text) {
  const int p = ProtocolIndex(protocol);
  if (p < 0) return std::nullopt;
  auto i = Resolve(p, FoldedMaster(p), text);
  if (!i) return std::nullopt;
  return MasterTypes(protocol)[*i];
}

// Takes two lookups: for Modbus "integer" the gateway row names "holding_int32", which is then
// searched in the master table. A miss in either gives nullopt.
std::optional<MasterType> MasterOfGateway(std::string_view protocol, std::string_view kind) {
  auto e = Entry(protocol, kind);
  return e ? MasterEntry(protocol, e->master) : std::nullopt;
}

std::optional<MasterType> MasterOfGatewayPoint(std::string_view protocol, std::string_view kind,
                                               std::string_view format) {
  if (kind == "command_setpoint") {
    for (const SetpointEntry& s : kSetpointTable) {
      // An iec104 set point with format "int16" matches no row, leaves the loop and gets
      // setpoint_float from its gateway entry.
      if (s.protocol == protocol && s.format == format) return MasterEntry(protocol, s.master);
    }
  }
  return MasterOfGateway(protocol, kind);
}

// The root locale keeps the result independent of the host's language settings; under Turkish
// rules, for instance, "I" would not become "i". Ill-formed UTF-8 comes out as replacement
// characters, since the text passes through UTF-16.
std::string Lower(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// Works in two steps: blanks are collapsed first, then the joined text is lower-cased. Table texts
// and typed texts both pass through here, so a change affects both sides of the comparison in
// Resolve.
std::string Fold(std::string_view text) {
  std::string joined;
  joined.reserve(text.size());
  bool blank = false;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    // Advances i past one code point and sets c negative for ill-formed bytes. These count as
    // non-blank and are copied as they are.
    U8_NEXT(s, i, n, c);
    if (c == '_' || (c >= 0 && tools::pytext::IsSpace(static_cast<char32_t>(c)))) {
      // A blank is only noted here and written before the next visible character. Leading blanks
      // are dropped because joined is still empty, and trailing ones because no character follows.
      blank = !joined.empty();
      continue;
    }
    if (blank) joined += ' ';
    blank = false;
    joined.append(text.substr(start, i - start));
  }
  bool ascii = true;
  for (char ch : joined) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  // Pure ASCII is lowered in place, which gives the same result as Lower without the conversion to
  // UTF-16 and back.
  if (ascii) {
    for (char& ch : joined) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return joined;
  }
  return Lower(joined);
}

// Unlike Fold it keeps the case and treats "_" as part of a word, so "IED_Name x" gives "IED_Name"
// and "x".
std::vector<std::string> SplitWords(std::string_view text) {
  std::vector<std::string> words;
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t n = static_cast<int32_t>(text.size());
  // Byte offset where the current word starts, or -1 between words.
  int32_t begin = -1;
  for (int32_t i = 0; i < n;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, n, c);
    const bool space = c >= 0 && tools::pytext::IsSpace(static_cast<char32_t>(c));
    if (space && begin >= 0) {
      words.emplace_back(text.substr(begin, start - begin));
      begin = -1;
    } else if (!space && begin < 0) {
      begin = start;
    }
  }
  // A word that reaches the end of the text has no blank after it to close it, so it is added
  // here.
  if (begin >= 0) words.emplace_back(text.substr(begin));
  return words;
}

}  // namespace gateway::addpoints
