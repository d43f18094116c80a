// The SCADA-master page of the tools area, first half: status, connection settings, connect and
// disconnect, all values, commands once or on a cycle, the two logs, and the received values
// with their ticks, labels, CSV files, read ranges, converter routes and Find registers. The
// Master and the point model decide; the routes read the request and shape the answer, and
// every save stores a copy of the master section with its other keys kept.
#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "gateway/master.h"
#include "gateway/pointcsv.h"
#include "gateway/ranges.h"
#include "gateway/settings.h"
#include "gateway/tables.h"
#include "project/pyval/pyval.h"
#include "runtime/pyval/pyval.h"
#include "tools/pytext/pytext.h"
#include "toolsapi/routes.h"

namespace toolsapi::detail {

using runtime::pyval::Obj;

namespace {

// Counted in code points, not bytes. A longer key is refused, since a shortened one would name
// another point.
constexpr size_t kMaxKeyChars = 40;
// A longer list is cut to its first 20,000 keys without a refusal.
constexpr size_t kMaxUnticked = 20000;
// A longer label is cut, not refused.
constexpr size_t kMaxLabelChars = 80;

// The who texts of the command log (the middle character is U+00B7).
constexpr std::string_view kWhoPage = "You \xC2\xB7 this page";

// ---- settings ----

ObjectPtr MasterConfig(const Deps& d) {
  // Shows the page a chosen set of keys. Other parts of the section, such as labels and unticked,
  // are left out. The role comes from the gateway's configuration and reads "gateway" when there
  // is no gateway service.
  ObjectPtr section = d.master->Config();
  Value role("gateway");
  if (d.gateway) role = Member(*d.gateway->Config(), "role", role);
  ObjectPtr view = Obj({"role", role});
  for (std::string_view key :
       {"protocol", "host", "settings", "modbus_ranges", "routes", "auto_connect"}) {
    view->Set(key, Member(*section, key));
  }
  return view;
}

// Every check comes before the one save, so a refused body stores nothing.
ObjectPtr SaveMasterSettings(const Deps& d, httpapi::Request& r) {
  ObjectPtr body = Body(r);
  // Checked before the body's values are looked at, so settings never change here while the master
  // is busy.
  if (d.master->Busy()) {
    throw apperr::ValueError("Disconnect before changing the connection settings");
  }
  ObjectPtr section = d.master->Config();
  // A body without a protocol keeps the stored one. A protocol that is present but null is not a
  // text, so it is refused and does not fall back.
  const Value* sent = body->Has("protocol") ? body->Find("protocol") : section->Find("protocol");
  if (!sent || !sent->IsString() ||
      !gateway::Contains(gateway::kMasterProtocols, sent->AsString())) {
    throw apperr::ValueError("Choose IEC 104 (iec104), DNP3 (dnp3) or Modbus TCP (modbus)");
  }
  // Copied, because sent points into the body or the section.
  std::string protocol = sent->AsString();
  // A body without a host clears the stored one.
  Value host_sent = Member(*body, "host");
  // Null, an empty text and a missing host all skip the validation and are stored as an empty
  // text.
  std::string host = pyjson::Truthy(host_sent) ? gateway::ValidateHost(host_sent) : "";
  ObjectPtr clean = gateway::ValidateMasterSettings(Value(protocol), Member(*body, "settings"));
  // Settings are kept per protocol and only this protocol's entry is replaced. After a change from
  // iec104 to dnp3 the iec104 settings are still there.
  ObjectPtr settings = CopyWith(ObjectAt(*section, "settings"), protocol, clean);
  // The ranges are checked for every protocol, so a stored list never grows past the rules.
  Value ranges =
      body->Has("modbus_ranges") ? *body->Find("modbus_ranges") : Member(*section, "modbus_ranges");
  ListPtr clean_ranges = gateway::ValidateRanges(ranges);
  // Each step works on a copy that carries the earlier changes, and all four keys reach the master
  // in one save.
  ObjectPtr next = CopyWith(*section, "protocol", protocol);
  next = CopyWith(*next, "host", host);
  next = CopyWith(*next, "settings", settings);
  next = CopyWith(*next, "modbus_ranges", clean_ranges);
  d.master->Save(next);
  return MasterConfig(d);
}

// ---- commands ----

struct KindTable {
  std::string_view protocol;
  std::vector<std::string_view> offered;  // named in the refusal
  std::vector<std::string_view> also;     // accepted, never named
};
// Built once, on the first call. The views point at string literals, so they stay valid for the
// whole run.
const std::array<KindTable, 3>& Kinds() {
  static const std::array<KindTable, 3> kinds = {{
      {"iec104",
       {"single", "double", "setpoint_float", "setpoint_scaled", "setpoint_normalized", "clock"},
       {"regulating"}},
      {"dnp3",
       {"binary_output", "analog_output_int", "analog_output_float"},
       {"analog_output_int16"}},
      {"modbus", {"coil", "register", "registers_int32", "registers_float"}, {}},
  }};
  return kinds;
}

// The master section's protocol as a text ("None", digits ... for another value).
std::string MasterProtocol(Master& m) { return TextOrRepr(*m.Config(), "protocol"); }

// Null counts as not given, so the page may send null for an option it leaves out.
bool Given(const Object& body, std::string_view key) {
  const Value* v = body.Find(key);
  return v && !v->IsNull();
}

// The command request of the page's keys for the master's protocol.
ObjectPtr BuildCommand(Master& m, const Object& body) {
  // Comes before every other check and takes only the Boolean true; 1 or "true" does not confirm a
  // command.
  const Value* confirm = body.Find("confirm");
  if (!confirm || !confirm->IsBool() || !confirm->AsBool()) {
    throw apperr::ValueError("Confirm the command first");
  }
  Value kind_sent = Member(body, "kind");
  std::string protocol = MasterProtocol(m);
  // Stays null when the stored protocol is none of the three. No kind is valid then, and the
  // refusal names no choices.
  const KindTable* table = nullptr;
  for (const auto& t : Kinds()) {
    if (t.protocol == protocol) table = &t;
  }
  bool valid = false;
  if (kind_sent.IsString() && table) {
    const std::string& k = kind_sent.AsString();
    // Both lists are accepted. For iec104, regulating passes here although the refusal below never
    // mentions it.
    for (const auto* list : {&table->offered, &table->also}) {
      for (std::string_view each : *list) valid = valid || each == k;
    }
  }
  if (!valid) {
    // A list or an object as kind gets this text instead of the list of choices.
    if (kind_sent.IsList() || kind_sent.IsObject()) throw TextError("TypeError: unhashable type");
    std::vector<std::string_view> offered;
    if (table) offered = table->offered;
    // A copy is sorted, so the shared table keeps its order. For modbus the refusal ends with
    // coil, register, registers_float, registers_int32.
    std::sort(offered.begin(), offered.end());
    std::string names;
    for (std::string_view each : offered) names += (names.empty() ? "" : ", ") + std::string(each);
    throw apperr::ValueError("This command type is not available for " + protocol +
                             ": choose one of " + names);
  }
  const std::string kind = kind_sent.AsString();
  // A clock command needs no address or value, so it leaves before those checks and carries
  // nothing but its kind.
  if (kind == "clock") return Obj({"kind", "clock"});

  Value address = Member(body, "address");
  // The top address is the largest 24-bit number for iec104 and the largest 16-bit one for the
  // other protocols: 65536 passes for iec104 and is refused for modbus.
  if (!tools::pytext::IntIn(address, 0, protocol == "iec104" ? 16777215 : 65535)) {
    throw apperr::ValueError("The address must be a whole number");
  }
  Value value = Member(body, "value");
  // Every client takes a number: on/off of the single-bit kinds becomes 1 or 0.
  if (value.IsBool() && (kind == "single" || kind == "coil" || kind == "binary_output")) {
    value = Value(int64_t{value.AsBool() ? 1 : 0});
  }
  // The single-bit kinds hold a number by now, so a Boolean that passes here belongs to another
  // kind and goes on as sent.
  if (!value.IsNumber() && !value.IsBool()) throw apperr::ValueError("The value must be a number");
  const Value* select = body.Find("select");
  // The select key is always present, and it is true only for the Boolean true.
  ObjectPtr command = Obj({"kind", kind, "address", address, "value", value, "select",
                           select && select->IsBool() && select->AsBool()});
  // Covers registers_int32 and registers_float. Anything but the exact text "little" gives "big",
  // without a refusal.
  if (kind.starts_with("registers_")) {
    const Value* order = body.Find("word_order");
    command->Set("word_order",
                 order && order->IsString() && order->AsString() == "little" ? "little" : "big");
  }
  if (kind == "binary_output") {
    // Without a code the command is a latch.
    Value code = Member(body, "code", Value("latch"));
    if (!code.IsString() || (code.AsString() != "latch" && code.AsString() != "pulse" &&
                             code.AsString() != "trip_close")) {
      if (code.IsList()) throw TextError("TypeError: unhashable type");
      throw apperr::ValueError("A CROB is latch, pulse or trip_close");
    }
    command->Set("code", code);
    struct Limit {
      std::string_view key;
      int64_t low, high;
      std::string_view refusal;
    };
    // The three options are independent. One that is missing or null is left out of the command,
    // and one out of range refuses the whole command: a count of 255 passes, 0 and 256 do not.
    for (const Limit& l :
         {Limit{"count", 1, 255, "The CROB count is a whole number from 1 to 255"},
          Limit{"on_time_ms", 0, 3600000, "The on time is milliseconds from 0 to 3600000"},
          Limit{"off_time_ms", 0, 3600000, "The off time is milliseconds from 0 to 3600000"}}) {
      if (!Given(body, l.key)) continue;
      const Value& v = *body.Find(l.key);
      if (!tools::pytext::IntIn(v, l.low, l.high)) throw apperr::ValueError(std::string(l.refusal));
      command->Set(l.key, v);
    }
  }
  if (protocol == "iec104") {
    // Only iec104 commands carry a qualifier. For another protocol the key is ignored, not
    // refused.
    if (Given(body, "qualifier")) {
      const Value& q = *body.Find("qualifier");
      if (!tools::pytext::IntIn(q, 0, 31)) {
        throw apperr::ValueError("The command qualifier (QU) is a whole number from 0 to 31");
      }
      command->Set("qualifier", q);
    }
    // Unlike select, this key is set only when it is true and is otherwise absent.
    const Value* deactivate = body.Find("deactivate");
    if (deactivate && deactivate->IsBool() && deactivate->AsBool()) {
      command->Set("deactivate", true);
    }
  }
  return command;
}

// An integer of the cycle's keys: a 64-bit integer, a Boolean as 0 or 1, or a big integer that
// fits; the refusal otherwise.
int64_t CycleNumber(const Object& body, std::string_view key, int64_t fallback,
                    std::string_view refusal) {
  // The fallback serves only a missing key. What is checked here is that the value converts to 64
  // bits; the number goes on to the master as it is.
  const Value* v = body.Find(key);
  if (!v) return fallback;
  std::optional<int64_t> n = tools::pytext::Int64(*v);
  if (!n) throw apperr::ValueError(std::string(refusal));
  return *n;
}

// Builds the command in the same way as a single one, so it needs the same confirmation and passes
// the same limits before a cycle starts.
ObjectPtr StartCyclic(Master& m, httpapi::Request& r) {
  ObjectPtr body = Body(r);
  ObjectPtr command = BuildCommand(m, *body);
  // BuildCommand accepts a clock for iec104, so it has to be turned away here.
  if (TextOr(*command, "kind") == "clock") {
    throw apperr::ValueError("Clock synchronisation cannot be sent on a cycle");
  }
  int64_t interval =
      CycleNumber(*body, "interval_ms", 1000, "The cycle time is milliseconds from 100 to 600000");
  int64_t step =
      CycleNumber(*body, "address_step", 0, "The address step is a whole number from 0 to 65535");
  const Value* toggle = body->Find("toggle");
  return m.StartCyclic(command, interval, step, toggle && toggle->IsBool() && toggle->AsBool());
}

// ---- received values ----

size_t Chars(std::string_view text) { return CodePoints(text); }

// Replaces the whole list of unticked keys of the current protocol; the lists of other protocols
// are kept. An empty list clears it.
ObjectPtr SaveSelection(Master& m, httpapi::Request& r) {
  ObjectPtr body = Body(r);
  const Value* sent = body->Find("unticked");
  bool ok = sent && sent->IsList();
  if (ok) {
    // One key that is not a text or has more than 40 characters refuses the whole list, so nothing
    // is stored in part.
    for (const Value& key : *sent->AsList()) {
      ok = ok && key.IsString() && Chars(key.AsString()) <= kMaxKeyChars;
    }
  }
  if (!ok) throw apperr::ValueError("Send the unticked point keys as a list");
  const List& keys = *sent->AsList();
  ListPtr kept =
      pyjson::NewList(List(keys.begin(), keys.begin() + std::min(keys.size(), kMaxUnticked)));
  ObjectPtr section = m.Config();
  ObjectPtr unticked = CopyWith(ObjectAt(*section, "unticked"), MasterProtocol(m), kept);
  m.Save(CopyWith(*section, "unticked", unticked));
  // Answers the keys that were kept, which can be fewer than were sent.
  return Obj({"unticked", kept});
}

// The master section, a shallow copy of its labels and of the protocol's entry in them.
struct Labels {
  // As read from the master; Save puts the changed labels into a copy of it.
  ObjectPtr section;
  std::string protocol;
  ObjectPtr all;
  ObjectPtr mine;
  // Stores the section with the protocol's changed labels.
  void Save(Master& m) {
    // Both all and mine are copies, so the stored section changes only through the save that
    // follows. An entry whose last label was removed stays as an empty object.
    all->Set(protocol, mine);
    m.Save(CopyWith(*section, "labels", all));
  }
};
// Copies both levels that will be edited. A caller that throws before Save therefore leaves the
// stored labels untouched.
Labels ProtocolLabels(Master& m) {
  Labels l{m.Config(), "", nullptr, nullptr};
  l.protocol = TextOrRepr(*l.section, "protocol");
  l.all = gateway::CopyObject(ObjectAt(*l.section, "labels"));
  l.mine = gateway::CopyObject(ObjectAt(*l.all, l.protocol));
  return l;
}

// The JSON body that carries a CSV file of kMaxCSVBytes whatever its writer escaped (at most
// six bytes for one, as \u001f), and room for the object around it.
constexpr int64_t kMaxLabelsBody = 6 * int64_t{gateway::kMaxCSVBytes} + 65536;
const std::string kCSVTooLarge = "The CSV file is larger than 2 MB";

// A protocol keeps no more labels than the received table has rows.
bool RoomForLabel(const Object& mine, const std::string& key) {
  // A key that already has a label may be renamed even when the protocol is full; only a new key
  // needs room.
  return mine.Len() < gateway::kMaxReceivedRows || mine.Has(key);
}

// One text for both ways in: the refusal of a single label and the closing note of an import.
std::string LabelsFull() {
  return "A protocol keeps at most " + std::to_string(gateway::kMaxReceivedRows) +
         " labels; clear some first";
}

// Sets, renames or clears the label of one point. A missing label counts as empty, so it clears.
ObjectPtr SaveLabel(Master& m, httpapi::Request& r) {
  ObjectPtr body = Body(r);
  const Value* key = body->Find("key");
  Value label = Member(*body, "label", Value(""));
  if (!key || !key->IsString() || Chars(key->AsString()) > kMaxKeyChars || !label.IsString()) {
    throw apperr::ValueError("Send the point key and its name");
  }
  Labels labels = ProtocolLabels(m);
  // Trimmed first and then cut, so blanks around the label do not count towards its 80 characters.
  std::string text(
      project::pyval::FirstChars(tools::pytext::Trim(label.AsString()), kMaxLabelChars));
  // A label of blanks alone is empty by now and removes the entry. This comes before the check for
  // room, so labels can be cleared from a full protocol.
  if (text.empty()) {
    labels.mine->Delete(key->AsString());
  } else if (!RoomForLabel(*labels.mine, key->AsString())) {
    throw apperr::ValueError(LabelsFull());
  } else {
    labels.mine->Set(key->AsString(), text);
  }
  labels.Save(m);
  // Answers the trimmed and cut text, which is what was stored.
  return Obj({"key", *key, "label", text});
}

// Reads the CSV text from the JSON body, parses it, merges the labels into the protocol's own and
// stores them in one save. Rows that could not be used are reported, not refused.
ObjectPtr ImportLabelsCSV(Master& m, httpapi::Request& r) {
  ObjectPtr body = Body(r, kMaxLabelsBody, kCSVTooLarge);
  const std::string text = TextOrRepr(*body, "text");
  // The text has been copied out, so the parsed body is released before the import builds its own
  // data. Otherwise both would add to the peak memory.
  body.reset();
  // The body limit leaves room for escapes, so an unescaped file well over 2 MB can pass it. The
  // size of the file itself is only known, and checked, here.
  if (text.size() > gateway::kMaxCSVBytes) throw apperr::ValueError(kCSVTooLarge);
  gateway::ImportedLabels imported = gateway::ImportLabels(text);
  Labels labels = ProtocolLabels(m);
  size_t left_out = 0;
  // Labels are taken in the order of the import until the protocol is full. With 150,000 new
  // addresses and no labels yet, 65,536 are kept and the rest counted. A key that already exists
  // is still overwritten after that point.
  for (const auto& e : imported.labels->entries()) {
    if (RoomForLabel(*labels.mine, e.key)) {
      labels.mine->Set(e.key, e.value);
    } else {
      ++left_out;
    }
  }
  labels.Save(m);
  ListPtr problems = pyjson::NewList();
  for (const auto& p : imported.problems) problems->emplace_back(p);
  // One line for all the labels left out, however many, so the answer stays small.
  if (left_out > 0)
    problems->emplace_back(std::to_string(left_out) + " labels were not kept. " + LabelsFull());
  // Each label left out is one of those imported, so the subtraction cannot go below zero.
  return Obj(
      {"imported", static_cast<int64_t>(imported.labels->Len() - left_out), "problems", problems});
}

// Rows and total come from the same call, so the answer's count belongs to its window.
ObjectPtr PointsWindow(Master& m, const httpapi::Request& r) {
  const Window w = PageArgs(r);
  auto [rows, total] = m.PointsPage(w.offset, w.limit);
  return PageAnswer(rows, total, w);
}

// Exports all received rows, not just the window the page shows.
Result PointsCSV(Master& m) {
  ListPtr rows = m.Points();
  return Download{gateway::ExportMasterCSV(*rows), "text/csv; charset=utf-8",
                  Attachment("master-" + MasterProtocol(m) + "-points.csv")};
}

// Validates before it saves, so a refused list leaves the stored one alone. The caller passes the
// section it has already read, and the save builds on that same copy.
ObjectPtr SaveRanges(Master& m, const ObjectPtr& section, const Value& ranges) {
  ListPtr clean = gateway::ValidateRanges(ranges);
  m.Save(CopyWith(*section, "modbus_ranges", clean));
  return Obj({"modbus_ranges", clean});
}

// Turns the registers found by the last search into read ranges and adds them to the stored ones.
ObjectPtr RangesFromSearch(Master& m, httpapi::Request& r) {
  ObjectPtr body = Body(r);
  ObjectPtr snapshot = m.Probe();
  // With no list of finds yet, an empty one is used and the stored ranges are saved again without
  // additions.
  const Value* found = snapshot->Find("found");
  const List none;
  ListPtr made = gateway::RangesFromProbe(found && found->IsList() ? *found->AsList() : none,
                                          Member(*body, "data_type", Value("uint16")));
  ObjectPtr section = m.Config();
  // A new list, because appending to the stored one would change the section before the ranges are
  // validated.
  ListPtr all = pyjson::NewList();
  if (const Value* stored = section->Find("modbus_ranges"); stored && stored->IsList()) {
    *all = *stored->AsList();
  }
  // The new ranges go behind the stored ones and the joined list is validated as a whole. If it is
  // refused, none of the new ranges is stored.
  all->insert(all->end(), made->begin(), made->end());
  return SaveRanges(m, section, Value(all));
}

}  // namespace

// Adds the connection, command and log routes, or none without a master. The handlers that use the
// bare pointer m also capture d, which owns the master.
void MasterRoutes(RouteList& out, const DepsPtr& d) {
  if (!d->master) return;
  Master* m = d->master.get();
  Add(
      out, "GET", "/tools/master", [m, d](auto&) -> Result { return m->Status(); }, true);
  Add(out, "GET", "/tools/master/config", [d](auto&) -> Result { return MasterConfig(*d); });
  Add(out, "PUT", "/tools/master/config",
      [d](httpapi::Request& r) -> Result { return SaveMasterSettings(*d, r); });
  Add(out, "POST", "/tools/master/connect", [m, d](auto&) -> Result { return m->Connect(); });
  Add(out, "POST", "/tools/master/disconnect",
      [m, d](auto&) -> Result { return m->Disconnect(true); });
  Add(out, "POST", "/tools/master/interrogate",
      [m, d](auto&) -> Result { return m->Interrogate(); });
  // The command is built and checked in full before the master is called, so a refused request
  // never reaches the device or the log through this route.
  Add(out, "POST", "/tools/master/command", [m, d](httpapi::Request& r) -> Result {
    return m->Command(BuildCommand(*m, *Body(r)), std::string(kWhoPage));
  });
  Add(out, "GET", "/tools/master/cyclic", [m, d](auto&) -> Result { return m->Cyclic(); });
  Add(out, "POST", "/tools/master/cyclic",
      [m, d](httpapi::Request& r) -> Result { return StartCyclic(*m, r); });
  Add(out, "POST", "/tools/master/cyclic/stop",
      [m, d](auto&) -> Result { return m->StopCyclic(); });
  AddLogRoutes(out, "/tools/master", m, d);
}

// Adds the routes for received values, separate from the connection routes but under the same
// rule: no master, no routes.
void MasterPointRoutes(RouteList& out, const DepsPtr& d) {
  if (!d->master) return;
  Master* m = d->master.get();
  Add(
      out, "GET", "/tools/master/points",
      [m, d](httpapi::Request& r) -> Result { return PointsWindow(*m, r); }, true);
  Add(out, "PUT", "/tools/master/selection",
      [m, d](httpapi::Request& r) -> Result { return SaveSelection(*m, r); });
  Add(out, "PUT", "/tools/master/label",
      [m, d](httpapi::Request& r) -> Result { return SaveLabel(*m, r); });
  Add(out, "GET", "/tools/master/points.csv", [m, d](auto&) -> Result { return PointsCSV(*m); });
  Add(out, "POST", "/tools/master/labels.csv",
      [m, d](httpapi::Request& r) -> Result { return ImportLabelsCSV(*m, r); });
  // This applies to the route added last, so it must directly follow the labels.csv import; a
  // route added in between would get the text instead. With it, a body refused for its size gives
  // the same message as a file that ImportLabelsCSV refuses.
  out.back().too_large = kCSVTooLarge;
  Add(out, "PUT", "/tools/master/ranges", [m, d](httpapi::Request& r) -> Result {
    ObjectPtr section = m->Config();
    return SaveRanges(*m, section, Member(*Body(r), "modbus_ranges"));
  });
  // The routes are validated before the section is read and saved, and the validated list is what
  // the page gets back.
  Add(out, "PUT", "/tools/master/routes", [m, d](httpapi::Request& r) -> Result {
    ListPtr clean = gateway::ValidateRoutes(Member(*Body(r), "routes"));
    m->Save(CopyWith(*m->Config(), "routes", clean));
    return Obj({"routes", clean});
  });
  Add(out, "POST", "/tools/master/probe", [m, d](httpapi::Request& r) -> Result {
    ObjectPtr body = Body(r);
    // The span is checked as a whole first, so a search starts only with a valid table, start and
    // end.
    gateway::Probe span = gateway::ValidateProbe(Member(*body, "table"), Member(*body, "start"),
                                                 Member(*body, "end"));
    return m->FindRegisters(span.table, span.first, span.last);
  });
  Add(out, "POST", "/tools/master/probe/stop",
      [m, d](auto&) -> Result { return m->StopFindRegisters(); });
  // Meant to follow a search: it reads the finds from the master, and the body only chooses the
  // data type, uint16 when none is sent.
  Add(out, "POST", "/tools/master/probe/ranges",
      [m, d](httpapi::Request& r) -> Result { return RangesFromSearch(*m, r); });
}

}  // namespace toolsapi::detail
