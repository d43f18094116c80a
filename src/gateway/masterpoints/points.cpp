/*
 * Turns loosely typed JSON points into normalised ones and derives cells, commands, display texts
 * and read ranges from them. CheckPoint takes one point through its checks, stops at the first
 * problem and otherwise builds a new object. Validate runs it over a whole list, refuses points
 * that share a cell by means of Cells and Use, and calls GiveIDs once everything has passed.
 * CommandOf, Engineering and PollRanges later read the keys that CheckPoint wrote, so a renamed
 * key must change on both sides. The tables at the top are constant, and the working state lives
 * in each call.
 */
#include "gateway/masterpoints/points.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <map>
#include <tuple>
#include <unordered_set>

#include "apperr/error.h"
#include "gateway/tables.h"
#include "tools/pytext/pytext.h"

namespace gateway::masterpoints {

namespace {

// The highest address is meant for a point one cell wide; CheckAddress lowers it for wider types.
constexpr std::array<ProtocolFacts, 3> kFacts = {{
    {"iec104", "IEC 104", "IOA", 1, 16777215},
    {"dnp3", "DNP3", "index", 0, 65535},
    {"modbus", "Modbus", "address", 0, 65535},
}};

// The default must be one of the allowed values, because CommandFields sends a missing value
// through the same check; otherwise a command without a value would be refused.
struct CommandValues {
  std::string_view command;
  int64_t default_value;
  std::array<double, 2> allowed;
};
// The command kinds with a fixed choice of values; every other command takes any number and
// defaults to 0.
constexpr std::array<CommandValues, 5> kCommandValues = {{
    {"single", 1, {0, 1}},
    {"double", 2, {1, 2}},
    {"regulating", 2, {1, 2}},
    {"coil", 1, {0, 1}},
    {"binary_output", 1, {0, 1}},
}};

// The received-value groups whose values are numbers.
constexpr std::array<std::string_view, 10> kNumericGroups = {
    "normalized",     "scaled",           "float",          "counter", "analog", "analog_output",
    "frozen_counter", "holding_register", "input_register", "step"};

// The protocols that a copied-from link may name.
constexpr std::array<std::string_view, 3> kFromProtocols = {"iec104", "modbus", "dnp3"};

// A double holds every whole number up to 2^53, about 9e15, exactly, so an integer within this
// limit passes through Number and Whole unchanged.
constexpr double kMaxMagnitude = 1e12;

// Treats a null object, a missing key and a JSON null alike, which lets callers chain lookups
// without checking each step. The pointer leads into the object, so it must not outlive it.
const Value* Field(const Object* o, std::string_view key) {
  if (o == nullptr) return nullptr;
  const Value* v = o->Find(key);
  return v == nullptr || v->IsNull() ? nullptr : v;
}

// The view points into the object's own text; copy it before that key is set again, as GiveIDs
// does.
std::string_view TextOf(const Object* o, std::string_view key) {
  const Value* v = Field(o, key);
  const std::string* s = v ? v->GetString() : nullptr;
  return s ? std::string_view(*s) : std::string_view();
}

size_t CodePoints(std::string_view text) {
  size_t n = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx and are not counted: "é" is the bytes C3 A9,
  // and only C3 adds one.
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// Accepted (with the float) or refused: absent is the default; booleans, texts, lists and
// objects are refused; a number must be finite and at most 1e12 in magnitude.
std::optional<double> Number(const Value* v, double fallback) {
  if (v == nullptr) return fallback;
  double x;
  if (const int64_t* i = v->GetInt()) {
    x = static_cast<double>(*i);
  } else if (const double* f = v->GetFloat()) {
    x = *f;
  } else if (v->IsBigInt()) {
    return std::nullopt;  // beyond 64 bits, so far beyond the magnitude limit
  } else {
    return std::nullopt;
  }
  // The finite test is needed for NaN, which compares false with the limit and would otherwise
  // pass.
  if (!std::isfinite(x) || std::fabs(x) > kMaxMagnitude) return std::nullopt;
  return x;
}

std::string KeptID(const Value* v) {
  const std::string* s = v ? v->GetString() : nullptr;
  // Keeps "m" with 1 to 11 digits. Anything else becomes the empty id, which is not an error:
  // GiveIDs fills it in later.
  if (s == nullptr || s->size() < 2 || s->size() > 12 || (*s)[0] != 'm') return {};
  for (size_t i = 1; i < s->size(); ++i) {
    if ((*s)[i] < '0' || (*s)[i] > '9') return {};
  }
  return *s;
}

int Registers(const MasterType& t) { return t.Registers(); }

std::string CheckAddress(const ProtocolFacts& facts, const Value* v, const MasterType& t,
                         int64_t& address) {
  // The last register of a point must also fit: a two-register Modbus point may start at 65535 - 2
  // + 1 = 65534 at most. The refusal text quotes this lowered limit.
  int64_t top = facts.highest - Registers(t) + 1;
  const int64_t* i = v ? v->GetInt() : nullptr;
  if (i != nullptr && *i >= facts.lowest && *i <= top) {
    address = *i;
    return {};
  }
  return "the " + std::string(facts.address_word) + " is a whole number from " +
         std::to_string(facts.lowest) + " to " + std::to_string(top);
}

const CommandValues* ChoicesOf(std::string_view command) {
  for (const auto& c : kCommandValues) {
    if (c.command == command) return &c;
  }
  return nullptr;
}

// Writes to out only after the value has passed, so a refused command leaves it unchanged.
std::string CommandFields(std::string_view protocol, const Object& given, Object& out,
                          const MasterType& t) {
  // Modbus commands get select false whatever was sent. The other protocols default to true, and
  // only a boolean changes that.
  bool select = protocol != "modbus";
  if (const Value* s = Field(&given, "select"); s && s->IsBool() && protocol != "modbus") {
    select = s->AsBool();
  }
  // A missing value falls back to the default of the command: a "double" without one gets 2, while
  // a sent 3 is refused because only 1 or 2 is allowed.
  auto value = Number(
      Field(&given, "value"),
      DefaultValue(t.command).IsInt() ? static_cast<double>(DefaultValue(t.command).AsInt()) : 0.0);
  if (!value) return "the command value is a number";
  if (const CommandValues* c = ChoicesOf(t.command)) {
    if (*value != c->allowed[0] && *value != c->allowed[1]) {
      return "the command value of a " + std::string(t.name) + " is " +
             JoinNumbers({c->allowed.begin(), c->allowed.end()});
    }
  }
  out.Set("command", t.command);
  out.Set("select", select);
  out.Set("value", Whole(*value));
  if (!t.code.empty()) out.Set("code", t.code);
  return {};
}

// A missing link is fine and leaves link null, but one that is present must be complete. Only the
// three named keys are copied; others are dropped.
std::string CheckFrom(const Value* v, ObjectPtr& link) {
  if (v == nullptr) return {};
  const Object* o = v->GetObject();
  if (o != nullptr) {
    std::string_view protocol = TextOf(o, "protocol");
    std::string_view kind = TextOf(o, "kind");
    const Value* address = Field(o, "address");
    if (Contains(kFromProtocols, protocol) && !kind.empty() && address && address->IsInteger()) {
      link = pyjson::NewObjectSize(3);
      link->Set("protocol", protocol);
      link->Set("address", *address);
      link->Set("kind", kind);
      return {};
    }
  }
  return "the copied-from part names the gateway protocol, address and kind";
}

// "m" followed by decimal digits: the number, else nullopt.
std::optional<int64_t> IDNumber(std::string_view id) {
  // At most 18 digits fit here, so the number stays below 10^18 and the one added by GiveIDs
  // cannot overflow.
  if (id.size() < 2 || id.size() > 19 || id[0] != 'm') return std::nullopt;
  int64_t n = 0;
  auto [p, ec] = std::from_chars(id.data() + 1, id.data() + id.size(), n);
  // Parsing must reach the end of the text, so "m12x" is no id number.
  if (ec != std::errc() || p != id.data() + id.size()) return std::nullopt;
  return n;
}

}  // namespace

const ProtocolFacts* FactsOf(std::string_view protocol) {
  for (const auto& f : kFacts) {
    if (f.key == protocol) return &f;
  }
  return nullptr;
}

std::string_view ProtocolName(std::string_view protocol) {
  const ProtocolFacts* f = FactsOf(protocol);
  return f ? f->name : std::string_view();
}

// Positions start at 1, which leaves 0 free to mean that no cell is taken.
size_t Use::Taken(const std::vector<Cell>& cells) const {
  for (const Cell& c : cells) {
    if (auto it = cells_.find(c); it != cells_.end()) return it->second;
  }
  return 0;
}

void Use::Claim(const std::vector<Cell>& cells, size_t position) {
  for (const Cell& c : cells) cells_.try_emplace(c, position);
}

// Points clash only within one space. All IEC 104 types share a single space, while Modbus coil 5
// and holding register 5 lie in different tables and can stand side by side.
std::string Space(std::string_view protocol, const MasterType& type) {
  if (protocol == "iec104") return "ioa";
  if (protocol == "modbus") return std::string(type.table);
  if (!type.group.empty()) return std::string(type.group);
  return type.command == "binary_output" ? "crob" : "analog_command";
}

Checked CheckPoint(std::string_view protocol, const Value& point) {
  const Object* given = point.GetObject();
  if (given == nullptr) return {nullptr, "a point must be an object"};
  const ProtocolFacts* facts = FactsOf(protocol);
  // An unknown protocol leaves facts null and type empty, so the return below also keeps the later
  // use of *facts away from a null pointer.
  std::optional<MasterType> type =
      facts ? addpoints::MasterEntry(protocol, TextOf(given, "type")) : std::nullopt;
  if (!type)
    return {nullptr, "choose one of the " + std::string(ProtocolName(protocol)) + " types"};
  int64_t address = 0;
  if (std::string p = CheckAddress(*facts, Field(given, "address"), *type, address); !p.empty()) {
    return {nullptr, std::move(p)};
  }
  std::string_view name = tools::pytext::Trim(TextOf(given, "name"));
  std::string_view unit = tools::pytext::Trim(TextOf(given, "unit"));
  // Lengths are measured after trimming and in characters, not bytes, so accented names get the
  // full 120.
  if (CodePoints(name) > 120 || CodePoints(unit) > 16) {
    return {nullptr, "the name has at most 120 characters and the unit at most 16"};
  }
  auto scale = Number(Field(given, "scale"), 1);
  auto offset = Number(Field(given, "offset"), 0);
  // A scale of 0 would turn every reading into the bare offset, since the shown value is value x
  // scale + offset.
  if (!scale || *scale == 0 || !offset) {
    return {nullptr, "the scale is a number other than 0 and the offset a number"};
  }
  auto out = pyjson::NewObjectSize(16);
  out->Set("id", KeptID(Field(given, "id")));
  out->Set("name", name);
  out->Set("type", type->key);
  out->Set("address", address);
  out->Set("scale", *scale);
  out->Set("offset", *offset);
  out->Set("unit", unit);
  if (protocol == "modbus") {
    const Value* order = Field(given, "word_order");
    // Word order matters only where a value spans two registers. For one-register types, and for
    // anything but the text "little", the point is stored as "big" without a refusal.
    bool little =
        order && order->IsString() && order->AsString() == "little" && Registers(*type) == 2;
    out->Set("table", type->table);
    out->Set("data_type", type->data_type);
    out->Set("registers", Registers(*type));
    out->Set("word_order", little ? "little" : "big");
  }
  if (!type->command.empty()) {
    if (std::string p = CommandFields(protocol, *given, *out, *type); !p.empty()) {
      return {nullptr, std::move(p)};
    }
  }
  ObjectPtr link;
  if (std::string p = CheckFrom(Field(given, "from"), link); !p.empty()) {
    return {nullptr, std::move(p)};
  }
  if (link) out->Set("from", std::move(link));
  return {std::move(out), {}};
}

// An unknown protocol, a non-list or an overlong list throws at once. Problems of single points
// are collected first, so that one error can report several of them.
ListPtr Validate(std::string_view protocol, const Value& points) {
  const ProtocolFacts* facts = FactsOf(protocol);
  if (facts == nullptr) throw apperr::ValueError("Choose IEC 104, DNP3 or Modbus TCP");
  const List* list = points.GetList();
  if (list == nullptr || list->size() > kMaxPoints) {
    throw apperr::ValueError("Send the point list as a list of at most " +
                             std::to_string(kMaxPoints) + " points");
  }
  auto result = pyjson::NewList();
  result->reserve(list->size());
  std::vector<std::string> problems;
  Use use;
  for (size_t i = 0; i < list->size(); ++i) {
    // Positions count the entries as sent, refused ones included, so the numbers in messages match
    // the sender's list.
    size_t position = i + 1;
    Checked c = CheckPoint(protocol, (*list)[i]);
    std::vector<Cell> cells;
    if (c.point) {
      // Cells come from the normalised point. With an int32 at 100 as point 1, an int16 at 101 as
      // point 2 finds cell 101 taken and is reported as used by point 1.
      cells = Cells(protocol, Value(c.point));
      if (size_t owner = use.Taken(cells); owner != 0) {
        c.problem = std::string(facts->address_word) + " " +
                    std::to_string(c.point->Find("address")->AsInt()) +
                    " is already used by point " + std::to_string(owner);
      }
    }
    if (!c.problem.empty()) {
      problems.push_back("Point " + std::to_string(position) + ": " + c.problem);
      continue;
    }
    // Only accepted points claim cells, so a refused point does not cause further clashes for
    // those after it.
    use.Claim(cells, position);
    result->push_back(Value(std::move(c.point)));
  }
  if (!problems.empty()) {
    std::string message;
    // Keeps the message short: five problems show the first three, then "and 2 more".
    for (size_t i = 0; i < problems.size() && i < 3; ++i) {
      if (i > 0) message += "; ";
      message += problems[i];
    }
    if (problems.size() > 3) {
      message += "; and " + std::to_string(problems.size() - 3) + " more";
    }
    throw apperr::ValueError(std::move(message));
  }
  GiveIDs(*result);
  return result;
}

// Needs two passes: the first finds the highest number in use, so that no new id can equal one
// further down the list. The ids m3, empty and m3 become m3, m4 and m5, as the first holder of a
// repeated id keeps it.
void GiveIDs(List& points) {
  int64_t next = 1;
  for (const Value& p : points) {
    if (auto n = IDNumber(TextOf(p.GetObject(), "id")); n && *n >= next) next = *n + 1;
  }
  std::unordered_set<std::string> seen;
  for (Value& p : points) {
    Object* o = p.GetObject();
    if (o == nullptr) continue;
    std::string id(TextOf(o, "id"));
    if (id.empty() || seen.count(id)) {
      id = "m" + std::to_string(next++);
      o->Set("id", id);
    }
    seen.insert(std::move(id));
  }
}

// An unknown type or an address that is no 64-bit integer gives no cells, so such a point neither
// blocks others nor clashes. A two-register point at 100 gives the cells 100 and 101.
std::vector<Cell> Cells(std::string_view protocol, const Value& point) {
  const Object* o = point.GetObject();
  auto type = addpoints::MasterEntry(protocol, TextOf(o, "type"));
  const Value* address = Field(o, "address");
  if (!type || address == nullptr || !address->IsInt()) return {};
  std::vector<Cell> cells{{Space(protocol, *type), address->AsInt()}};
  if (Registers(*type) == 2) cells.push_back({cells[0].space, address->AsInt() + 1});
  return cells;
}

Use UseOf(std::string_view protocol, const List& points) {
  Use use;
  for (size_t i = 0; i < points.size(); ++i) {
    // Skipped entries still count, so position - 1 is the index of the owner in the same list.
    if (points[i].IsObject()) use.Claim(Cells(protocol, points[i]), i + 1);
  }
  return use;
}

int64_t Address(const Value& point) {
  const Value* a = Field(point.GetObject(), "address");
  // Since 0 is also a valid DNP3 and Modbus address, the result alone does not tell a missing
  // address from a real 0.
  return a && a->IsInt() ? a->AsInt() : 0;
}

ObjectPtr CommandOf(std::string_view, const Value& point) {
  const Object* o = point.GetObject();
  std::string_view command = TextOf(o, "command");
  // TextOf gives an empty text for a null object as well, so o is not null after this return.
  if (command.empty()) return nullptr;
  auto out = pyjson::NewObjectSize(6);
  out->Set("kind", command);
  out->Set("address", Address(point));
  const Value* value = o->Find("value");
  out->Set("value", value ? *value : Value());
  const Value* select = o->Find("select");
  out->Set("select", select && select->IsBool() && select->AsBool());
  if (std::string_view code = TextOf(o, "code"); !code.empty()) out->Set("code", code);
  if (command.starts_with("registers_")) out->Set("word_order", TextOf(o, "word_order"));
  return out;
}

Value DefaultValue(std::string_view command) {
  const CommandValues* c = ChoicesOf(command);
  return Value(c ? c->default_value : int64_t{0});
}

Value Whole(double x) {
  // The limit keeps the cast within 64 bits and below 2^53, where whole numbers are exact: 2.0
  // becomes the integer 2, 2.5 stays a float.
  if (std::isfinite(x) && x == std::trunc(x) && std::fabs(x) < 1e15) {
    return Value(static_cast<int64_t>(x));
  }
  return Value(x);
}

std::string JoinNumbers(const std::vector<double>& numbers) {
  std::string out;
  for (double x : numbers) {
    if (!out.empty()) out += " or ";
    // Fixed notation can be long: the largest double has 309 digits and the smallest, 5e-324,
    // takes 326 characters. Both fit with a sign, so the result needs no error check.
    char buf[400];
    auto r = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::fixed);
    out.append(buf, r.ptr);
  }
  return out;
}

std::vector<Received> ReadReceived(const List& rows) {
  std::vector<Received> out;
  out.reserve(rows.size());
  for (const Value& r : rows) {
    const Object* o = r.GetObject();
    const Value* address = Field(o, "address");
    // This also skips rows that are not objects, because Field returns null for them.
    if (address == nullptr || !address->IsInt()) continue;
    out.push_back({r.AsObject(), std::string(TextOf(o, "key")), std::string(TextOf(o, "group")),
                   address->AsInt(), std::string(TextOf(o, "type"))});
  }
  return out;
}

std::optional<MasterType> TypeOfReceived(std::string_view protocol, std::string_view group,
                                         std::string_view type) {
  for (const MasterType& t : addpoints::MasterTypes(protocol)) {
    // Outside Modbus the group alone decides and the received type is ignored. Several matches
    // resolve to the first one in catalogue order, so that order matters.
    if (t.group == group && (protocol != "modbus" || t.data_type == type)) return t;
  }
  return std::nullopt;
}

// Expects a normalised point. A value of 250 with scale 0.1 and offset 5 gives 30, followed by a
// space and the unit if there is one. A numeric group whose value is neither number nor boolean
// falls back to value_text.
std::string Engineering(const Value& point, const Received& received) {
  const Object* row = received.row.get();
  const Value* v = Field(row, "value");
  if (Contains(kNumericGroups, received.group) && v && (v->IsNumber() || v->IsBool())) {
    auto as_float = [](const Value* x) -> double {
      if (x == nullptr) return 0;
      if (const bool* b = x->GetBool()) return *b ? 1 : 0;
      if (const int64_t* i = x->GetInt()) return static_cast<double>(*i);
      if (const double* f = x->GetFloat()) return *f;
      if (x->IsBigInt()) return static_cast<double>(x->AsBigInt());
      return 0;
    };
    const Object* p = point.GetObject();
    auto number = [&](std::string_view key) {
      const Value* x = Field(p, key);
      // A missing scale counts as 0 here, not 1; CheckPoint sets both scale and offset on each
      // point it accepts.
      return x && x->IsNumber() ? as_float(x) : 0.0;
    };
    std::string out = tools::pytext::FormatG(6, as_float(v) * number("scale") + number("offset"));
    if (std::string_view unit = TextOf(p, "unit"); !unit.empty()) {
      out += ' ';
      out += unit;
    }
    return out;
  }
  return std::string(TextOf(row, "value_text"));
}

ListPtr StoredList(const Value& master, std::string_view protocol) {
  const Value* lists = Field(master.GetObject(), "point_list");
  const Value* list = lists ? Field(lists->GetObject(), protocol) : nullptr;
  if (list == nullptr || !list->IsList()) return pyjson::NewList();
  return list->AsList();
}

ObjectPtr WithList(const Value& master, std::string_view protocol, ListPtr points) {
  ObjectPtr out = CopyObject(master);
  const Value* lists = Field(master.GetObject(), "point_list");
  // The inner object needs its own copy because CopyObject shares the values; setting the list in
  // the shared one would change the given section. Lists of other protocols are carried over.
  ObjectPtr copy = lists && lists->IsObject() ? CopyObject(*lists) : pyjson::NewObject();
  copy->Set(protocol, std::move(points));
  out->Set("point_list", std::move(copy));
  return out;
}

bool CheckIED(const Value& master) {
  const Value* v = Field(master.GetObject(), "check_ied");
  return v && v->IsBool() && v->AsBool();
}

ObjectPtr CopyObject(const Value& value) {
  const Object* o = value.GetObject();
  if (o == nullptr) return pyjson::NewObject();
  return pyjson::Object::FromEntries(o->entries());
}

std::string Text(const Object* object, std::string_view key) {
  return std::string(TextOf(object, key));
}

// Groups points by table, data type and word order, sorts the addresses of each group and joins
// neighbours into spans. The ordered map makes the output order independent of the order of the
// list.
ListPtr PollRanges(const List& points) {
  struct Group {
    std::vector<int64_t> addresses;
    int64_t width = 1;
  };
  std::map<std::tuple<std::string, std::string, std::string>, Group> groups;
  for (const Value& p : points) {
    const Object* o = p.GetObject();
    const Value* registers = Field(o, "registers");
    std::string_view table = TextOf(o, "table");
    if (registers == nullptr || !registers->IsInt() || table.empty()) continue;
    // A width below one register cannot come from a saved list; such a point is left out.
    if (registers->AsInt() < 1) continue;
    Group& g = groups[{std::string(table), std::string(TextOf(o, "data_type")),
                       std::string(TextOf(o, "word_order"))}];
    g.addresses.push_back(Address(p));
    // One width serves the whole group, so points with the same table, data type and word order
    // must have the same register count.
    g.width = registers->AsInt();
  }
  auto out = pyjson::NewList();
  for (auto& [key, g] : groups) {
    const auto& [table, data_type, order] = key;
    // The read limit is divided by the width to get values per read: a limit of 125 registers
    // would allow 62 two-register values. A table without a limit gives 0, and then no span grows
    // beyond one value.
    int64_t most = Lookup(kReadLimits, table).value_or(0) / g.width;
    std::sort(g.addresses.begin(), g.addresses.end());
    std::vector<std::pair<int64_t, int64_t>> spans;  // start, count
    for (int64_t a : g.addresses) {
      if (!spans.empty()) {
        auto& [s, c] = spans.back();
        int64_t next = s + g.width * c;
        // With width 2, the addresses 100, 102 and 104 grow one span to start 100, count 3. A gap
        // or a full span starts a new one, so registers between points are not read.
        if (a == next && c < most) {
          ++c;
          continue;
        }
        // Drops an address inside the current span, such as a second 100 when next is 102. Lists
        // passed by Validate hold no such overlap.
        if (a < next) continue;
      }
      spans.emplace_back(a, 1);
    }
    for (const auto& [s, c] : spans) {
      auto r = pyjson::NewObjectSize(5);
      r->Set("table", table);
      r->Set("start", s);
      // The count is in values, not registers: three float32 values from 100 cover the registers
      // 100 to 105.
      r->Set("count", c);
      r->Set("data_type", data_type);
      r->Set("word_order", order);
      out->push_back(Value(std::move(r)));
    }
  }
  return out;
}

}  // namespace gateway::masterpoints
