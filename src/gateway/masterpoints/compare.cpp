/*
 * Matches a list of points against the rows a master has received and checks a matched value
 * against the one at its source. Compare indexes the received rows by address space and address,
 * then Classify takes the points in list order, gives each a state and marks the rows it uses in a
 * shared vector; unmarked rows are reported as not in the list. CheckAgainstIED later reads the
 * point, state and value out of a row of that shape and returns a Verdict.
 */
#include "gateway/masterpoints/compare.h"

#include <array>
#include <cmath>
#include <unordered_map>

#include "gateway/masterpoints/exchange.h"
#include "gateway/tables.h"
#include "tools/pytext/pytext.h"

namespace gateway::masterpoints {

namespace {

// How each protocol asks a device for all its values.
constexpr std::array<Entry<std::string_view>, 3> kAskingPhrases = {
    {{"iec104", "the general interrogation"},
     {"dnp3", "the integrity poll"},
     {"modbus", "reading"}}};

// The index is the double point value, 0 to 3.
constexpr std::array<std::string_view, 4> kPositions = {"Intermediate", "Open", "Closed",
                                                        "Bad state"};

// Rows in one space compete for an address. IEC 104 has a single space, so a single and a double
// point at 7 meet there, while the other protocols keep one per group. The spelling must agree
// with what Space gives for a list type, or the lookup in Classify finds nothing.
std::string GroupSpace(std::string_view protocol, std::string_view group) {
  if (protocol == "iec104") return "ioa";
  if (protocol == "modbus") return std::string(group) + "s";
  return std::string(group);
}

std::string GroupName(std::string_view protocol, std::string_view group) {
  if (protocol == "dnp3" && group == "counter") return "Counter";
  return std::string(Lookup(kTypeLabels, group).value_or(""));
}

std::string AddressWord(std::string_view protocol) {
  const ProtocolFacts* f = FactsOf(protocol);
  return f ? std::string(f->address_word) : std::string();
}

std::string AskingPhrase(std::string_view protocol) {
  return std::string(Lookup(kAskingPhrases, protocol).value_or(""));
}

// Only a real boolean true counts; a number, a text, a missing key or a null object gives false.
bool IsTrue(const Object* o, std::string_view key) {
  const Value* v = o ? o->Find(key) : nullptr;
  return v && v->IsBool() && v->AsBool();
}

// A missing key and a stored null both come back as a null value, so callers cannot tell them
// apart.
Value At(const Object* o, std::string_view key) {
  const Value* v = o ? o->Find(key) : nullptr;
  return v ? *v : Value();
}

std::string WrongTypeReason(std::string_view protocol, const MasterType& t, const Received& r) {
  std::string where = AddressWord(protocol) + " " + std::to_string(r.address);
  // On Modbus the group can be right and only the data type differ, for example float32 in the
  // list but uint16 in the reading, which points to the ranges being read rather than to the
  // device.
  if (protocol == "modbus" && r.group == t.group) {
    return "Read as " + r.type + " at " + where + ", but the list says " +
           std::string(t.data_type) + ". Check the ranges in What to read.";
  }
  std::string sent = GroupName(protocol, r.group);
  if (!r.type.empty()) sent += " (" + r.type + ")";
  return "The device sends a " + sent + " at " + where + ", not a " + std::string(t.name) + ".";
}

// Only points matched to a received row get these keys, so rows that are missing, waiting or plain
// commands have no value at all.
void WithReceived(Object& row, const Value& point, const Received& r) {
  const Object* o = r.row.get();
  row.Set("received_key", r.key);
  row.Set("received_group", r.group);
  row.Set("received_type", r.type);
  row.Set("value", At(o, "value"));
  row.Set("value_text", Text(o, "value_text"));
  row.Set("engineering", Engineering(point, r));
  row.Set("quality_text", Text(o, "quality_text"));
  row.Set("good", IsTrue(o, "good"));
  row.Set("stale", IsTrue(o, "stale"));
  row.Set("time_ms", At(o, "time_ms"));
  row.Set("cause", Text(o, "cause"));
}

using Index = std::unordered_map<Cell, std::vector<size_t>, CellHash>;

// Looks for an exact match first, then for an unclaimed row of another type at the address, and
// last lets the link decide. An exact match ignores taken, so a row that an earlier point claimed
// as wrong_type can still be received by the point it really fits.
ObjectPtr Classify(std::string_view protocol, const Value& point, const std::vector<Received>& recs,
                   const Index& index, const Link& link, const MasterType& t,
                   std::vector<bool>& taken, std::string& state) {
  auto row = pyjson::NewObjectSize(17);
  row->Set("id", Text(point.GetObject(), "id"));
  row->Set("point", point);
  ObjectPtr command = CommandOf(protocol, point);
  row->Set("command", command ? Value(command) : Value());
  std::string space = Space(protocol, t);
  std::string group(t.group);
  auto set = [&](std::string s, std::string reason) {
    state = std::move(s);
    row->Set("state", state);
    row->Set("reason", std::move(reason));
  };
  // An empty group marks a command type. If it has a status group, the rows of that group are
  // matched in its place, which also moves the search to that group's space.
  if (group.empty()) {
    if (t.status_group.empty()) {
      set("command", "A command point: devices do not report commands. Use Send.");
      return row;
    }
    group = std::string(t.status_group);
    space = GroupSpace(protocol, group);
  }
  const int64_t address = Address(point);
  const std::vector<size_t>* candidates = nullptr;
  if (auto it = index.find(Cell{space, address}); it != index.end()) candidates = &it->second;
  if (candidates) {
    for (size_t i : *candidates) {
      if (recs[i].group == group && (protocol != "modbus" || recs[i].type == t.data_type)) {
        taken[i] = true;
        set("received", "");
        WithReceived(*row, point, recs[i]);
        return row;
      }
    }
    // Runs only when no candidate fits exactly. Each mismatched row is given to one point, so a
    // second wrong point at the address moves on to missing or waiting.
    for (size_t i : *candidates) {
      if (!taken[i]) {
        taken[i] = true;
        set("wrong_type", WrongTypeReason(protocol, t, recs[i]));
        WithReceived(*row, point, recs[i]);
        return row;
      }
    }
  }
  // Silence from the device means "missing" only once it has been asked for everything; before
  // that, or without a connection, the point is still waiting.
  if (!t.group.empty()) {
    if (!link.connected) {
      set("waiting", "Not connected. Connect to compare.");
    } else if (link.asked) {
      set("missing", "Nothing received at " + AddressWord(protocol) + " " +
                         std::to_string(address) + " after " + AskingPhrase(protocol) + ".");
    } else {
      set("waiting", "Waiting for " + AskingPhrase(protocol) + " to finish.");
    }
  } else {
    set("command",
        "A command point: no output status at this " + AddressWord(protocol) + " yet. Use Send.");
  }
  return row;
}

ObjectPtr ExtraRow(std::string_view protocol, const Received& r) {
  const Object* o = r.row.get();
  auto row = pyjson::NewObjectSize(10);
  row->Set("key", r.key);
  row->Set("group", r.group);
  row->Set("group_name", GroupName(protocol, r.group));
  row->Set("address", r.address);
  row->Set("type", r.type);
  row->Set("label", Text(o, "label"));
  row->Set("value_text", Text(o, "value_text"));
  row->Set("quality_text", Text(o, "quality_text"));
  row->Set("good", IsTrue(o, "good"));
  auto t = TypeOfReceived(protocol, r.group, r.type);
  // Null when no list type corresponds to what was received.
  row->Set("list_type", t ? Value(t->key) : Value());
  return row;
}

// Text is never parsed, so "5" is not a number here. Big integers lose precision in the
// conversion.
std::optional<double> AsNumber(const Value& v) {
  if (const bool* b = v.GetBool()) return *b ? 1.0 : 0.0;
  if (const int64_t* i = v.GetInt()) return static_cast<double>(*i);
  if (const double* f = v.GetFloat()) return *f;
  if (v.IsBigInt()) return static_cast<double>(v.AsBigInt());
  return std::nullopt;
}

std::string PositionText(const Value& v) {
  std::optional<int64_t> key;
  if (const bool* b = v.GetBool()) key = *b ? 1 : 0;
  if (const int64_t* i = v.GetInt()) key = *i;
  // The range is tested before the cast because converting a NaN or a huge double to an integer is
  // undefined. So 2.0 becomes "Closed", while 2.5 falls through and is shown as it is.
  if (const double* f = v.GetFloat(); f && std::trunc(*f) == *f && *f >= 0 && *f <= 3) {
    key = static_cast<int64_t>(*f);
  }
  if (key && *key >= 0 && *key < static_cast<int64_t>(kPositions.size())) {
    return std::string(kPositions[static_cast<size_t>(*key)]);
  }
  if (const std::string* s = v.GetString()) return *s;
  return tools::pytext::Repr(v);
}

std::string OnOff(const Value& v) { return pyjson::Truthy(v) ? "ON" : "OFF"; }

// ok has three states: true, false, and null when nothing could be decided.
ObjectPtr Verdict(Value ok, std::string text, const std::string& source) {
  auto out = pyjson::NewObjectSize(3);
  out->Set("ok", std::move(ok)).Set("text", std::move(text)).Set("source", source);
  return out;
}

ObjectPtr NumberCheck(std::string_view kind, const Value& ied, double scale, const Value& master,
                      const std::string& source) {
  auto a = AsNumber(ied);
  auto b = AsNumber(master);
  if (!a || !b) return Verdict(Value(), "One of the values is not a number.", source);
  double x = *a * scale;
  // The tolerance grows with the value: 2300 with scale 0.1 gives 230 and a tolerance of 0.023, so
  // 230.02 agrees and 230.05 does not. Near zero the floor of 0.01 applies.
  double tolerance = std::max(0.01, 0.0001 * std::fabs(x));
  // Allows for rounding to a whole number: 230.4 against 230 still agrees.
  if (kind == "integer") tolerance += 0.5;
  auto g = [](double d) { return tools::pytext::FormatG(6, d); };
  if (std::fabs(x - *b) <= tolerance) return Verdict(true, "Both say " + g(*b) + ".", source);
  return Verdict(false,
                 "IED says " + g(x) + ", master got " + g(*b) +
                     ": check the scale and the type of this point.",
                 source);
}

}  // namespace

ObjectPtr Compare(std::string_view protocol, const List& points, const List& received,
                  const Link& link) {
  const std::vector<Received> recs = ReadReceived(received);
  Index index;
  for (size_t i = 0; i < recs.size(); ++i) {
    // Stores positions in recs, which also index taken, so recs must not be reordered after this.
    index[Cell{GroupSpace(protocol, recs[i].group), recs[i].address}].push_back(i);
  }
  std::vector<bool> taken(recs.size(), false);
  constexpr std::array<std::string_view, 5> kStates = {"received", "missing", "wrong_type",
                                                       "waiting", "command"};
  std::array<int64_t, 5> counts{};
  auto rows = pyjson::NewList();
  for (const Value& p : points) {
    const Object* o = p.GetObject();
    if (o == nullptr) continue;
    auto t = addpoints::MasterEntry(protocol, Text(o, "type"));
    // Entries that are not objects or have an unknown type produce no row and are not part of the
    // total.
    if (!t) continue;
    std::string state;
    rows->push_back(Value(Classify(protocol, p, recs, index, link, *t, taken, state)));
    // Classify sets exactly one of these states on every path, so the five counts add up to the
    // total.
    for (size_t i = 0; i < kStates.size(); ++i) counts[i] += kStates[i] == state;
  }
  auto extra = pyjson::NewList();
  int64_t untaken = 0;
  for (size_t i = 0; i < recs.size(); ++i) {
    if (taken[i]) continue;
    ++untaken;
    // The cap limits only the listed rows; the count goes on and gives the full number.
    if (extra->size() < kMaxNotInList) extra->push_back(Value(ExtraRow(protocol, recs[i])));
  }
  auto c = pyjson::NewObjectSize(7);
  for (size_t i = 0; i < kStates.size(); ++i) c->Set(kStates[i], counts[i]);
  c->Set("not_in_list", untaken);
  c->Set("total", static_cast<int64_t>(rows->size()));
  auto out = pyjson::NewObjectSize(5);
  out->Set("rows", rows).Set("not_in_list", extra).Set("counts", c);
  out->Set("asked", link.asked).Set("connected", link.connected);
  return out;
}

ObjectPtr CheckAgainstIED(std::string_view protocol, const Object& row, const Mapped& mapped) {
  FromLink from = FromOf(At(&row, "point"));
  // Null means there is nothing to check, as the point has no link to a source.
  if (!from.linked) return nullptr;
  const std::string& source = mapped.source;
  std::string where = AddressWord(protocol) + " " + std::to_string(from.address);
  if (from.kind.starts_with("command_")) {
    return Verdict(Value(), "A command point: use Send and watch the IED.", source);
  }
  if (!mapped.found) {
    return Verdict(Value(),
                   "The gateway list has no " + from.kind + " point at " + where + " any more.",
                   source);
  }
  if (!mapped.online) {
    return Verdict(Value(), "The IED has no value now (it is not running or not connected).",
                   source);
  }
  std::string state = Text(&row, "state");
  const Value master = At(&row, "value");
  if (state == "received") {
    // Positions and on/off values are compared as texts, so 2 and 2.0 agree as "Closed". The scale
    // plays no part here.
    if (from.kind == "double" || from.kind == "single") {
      bool dbl = from.kind == "double";
      std::string ied = dbl ? PositionText(mapped.value) : OnOff(mapped.value);
      std::string got = dbl ? PositionText(master) : OnOff(master);
      if (ied == got) return Verdict(true, "Both say " + ied + ".", source);
      return Verdict(false,
                     "IED says " + ied + ", master got " + got + ": check the " + from.kind +
                         " point mapping.",
                     source);
    }
    return NumberCheck(from.kind, mapped.value, mapped.scale, master, source);
  }
  if (state == "wrong_type") {
    return Verdict(false,
                   "The master got another type at this address: check the gateway point type.",
                   source);
  }
  // Reached for missing and waiting rows, where there is no master value to judge, so ok stays
  // null.
  return Verdict(Value(), "The master has not received this point yet.", source);
}

}  // namespace gateway::masterpoints
