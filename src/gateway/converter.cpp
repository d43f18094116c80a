/*
 * Lays the ticked rows of a master and the user's command routes onto the addresses of one
 * protocol, and turns single rows and commands into samples and device values. One Placer serves a
 * whole MapPoints run, and its used cells make the outcome depend on order: rows come first in
 * list order, each value point ahead of its command point, and the routes follow. Rows move
 * upwards to a free address, while routes get their exact address or a problem line. RemoteSample
 * and DeviceValue keep no state and read only their arguments.
 */
#include "gateway/converter.h"

#include <map>
#include <unordered_map>

#include "gateway/internal.h"
#include "gateway/points.h"
#include "gateway/tables.h"
#include "tools/pytext/pytext.h"

namespace gateway {
namespace {

using internal::CheckHashable;
using internal::TextOrRepr;

// The converter kind of a master group; a register read as a whole number is an integer.
std::string KindOf(const Value& group, const Value& type) {
  // Must come before the lookup, so that a list as group fails as an unhashable type and not as a
  // missing key.
  CheckHashable(group);
  const std::string* g = group.GetString();
  const std::optional<std::string_view> kind = g ? Lookup(kValueClasses, *g) : std::nullopt;
  if (!kind) throw Crash("KeyError", tools::pytext::Repr(group));
  if (*g == "holding_register" || *g == "input_register") {
    const std::string* t = type.GetString();
    // A holding register of type uint16 becomes "integer"; with float32 or no type it keeps the
    // class from the table.
    if (t && (*t == "uint16" || *t == "int16" || *t == "uint32" || *t == "int32")) return "integer";
  }
  return std::string(*kind);
}

// The free addresses of one run of MapPoints. Used cells only ever grow, so an address found
// taken for a kind stays taken: the runs known to be taken let later searches skip them, and
// every address still comes from FreeAddress.
class Placer {
 public:
  explicit Placer(std::string_view protocol) : protocol_(protocol) {
    // Looked up once here, so an unknown protocol throws even when there are no rows and no
    // routes.
    auto limits = Lookup(kAddressLimits, protocol);
    if (!limits) throw Crash("KeyError", tools::pytext::ReprString(protocol));
    limits_ = *limits;
  }
  const Limits& limits() const { return limits_; }
  std::string_view protocol() const { return protocol_; }

  // A copy of the point at the first free address from its own (raised to the low limit), its
  // cells entered as used; null when no address is free.
  ObjectPtr Place(const Object& point) {
    const auto [kind, address] = KindAndAddress(point);
    const pyjson::BigInt a = *ToBig(*address);
    // Compared as a big integer before the cast: an address beyond int64 leaves here, and one
    // below the low limit is replaced, so the cast cannot overflow.
    if (a > limits_.high) return nullptr;
    const int64_t start = a < limits_.low ? limits_.low : static_cast<int64_t>(a);
    // Kept per kind, since an address that is taken for a kind of two cells can still be free for
    // a kind of one.
    auto& runs = taken_[*kind];
    int64_t from = start;
    // Skip the runs of addresses already known to be taken for this kind.
    for (auto it = runs.upper_bound(from); it != runs.begin();) {
      --it;
      // Runs are half open, so one that ends at from does not cover it. With the run [1, 4), a
      // start of 2 jumps to 4, and the next round stops here.
      if (it->second <= from) break;
      from = it->second;
      it = runs.upper_bound(from);
    }
    const std::optional<int64_t> found = FreeAddress(protocol_, *kind, from, used_);
    if (!found) {
      // Nothing is free from start upwards, so the whole rest of the range is entered and a later
      // search of this kind skips it.
      Remember(runs, start, limits_.high + 1);
      return nullptr;
    }
    Use(*kind, *found);
    // All addresses from start up to the found one were taken, and the found one is now taken too.
    // A start of 1 that ends at 4 enters [1, 5).
    Remember(runs, start, *found + 1);
    ObjectPtr copy = CopyObject(point);
    // Written only when the point moved, so an address given as true keeps that form when it is
    // served where it asked.
    if (*found != start || a != start) copy->Set("address", *found);
    return copy;
  }

  // The point at exactly its address, or null when the address is outside the protocol or
  // taken; nothing is entered for a refused point.
  ObjectPtr PlaceExactly(const Object& point) {
    const auto [kind, address] = KindAndAddress(point);
    const pyjson::BigInt a = *ToBig(*address);
    if (a < limits_.low || a > limits_.high) return nullptr;
    const int64_t at = static_cast<int64_t>(a);
    // All cells are checked before any is entered, so a refused point leaves no trace. The runs in
    // taken_ need no update here: they only shorten searches, and FreeAddress still sees the used
    // cells.
    for (const Cell& c : CellsOf(protocol_, *kind, "", at)) {
      if (used_.contains(c)) return nullptr;
    }
    Use(*kind, at);
    return CopyObject(point);
  }

 private:
  // The returned pointers point into the given object and hold only while it lives unchanged. A
  // bool passes as an integer, as in Python; a kind that is missing or not a string throws the
  // same error as a bad address.
  std::pair<const std::string*, const Value*> KindAndAddress(const Object& point) {
    const Value* kind = point.Find("kind");
    const Value* address = point.Find("address");
    if (!kind || !kind->IsString() || !address || !(address->IsInteger() || address->IsBool())) {
      throw Crash("TypeError", "the address of a converter point must be an int");
    }
    return {kind->GetString(), address};
  }
  void Use(const std::string& kind, int64_t address) {
    for (Cell& c : CellsOf(protocol_, kind, "", address)) used_.insert(std::move(c));
  }
  // Enters [from, to) as known taken, merged with the runs it touches.
  static void Remember(std::map<int64_t, int64_t>& runs, int64_t from, int64_t to) {
    // With the runs [1, 4) and [6, 8), entering [3, 6) first widens to [1, 6) through the run
    // before it, then takes in [6, 8) because touching runs merge, and leaves the one run [1, 8).
    auto it = runs.upper_bound(from);
    if (it != runs.begin() && std::prev(it)->second >= from) {
      --it;
      from = it->first;
      to = std::max(to, it->second);
    }
    while (it != runs.end() && it->first <= to) {
      to = std::max(to, it->second);
      it = runs.erase(it);
    }
    // A run that began at the same address was erased above; otherwise emplace would keep the old
    // end.
    runs.emplace(from, to);
  }

  std::string protocol_;
  Limits limits_{};
  // Shared by all kinds, so that kinds which use the same cells push each other aside.
  Cells used_;
  std::unordered_map<std::string, std::map<int64_t, int64_t>> taken_;  // kind -> [from, to)
};

std::string ProtocolName(std::string_view protocol) {
  return std::string(Lookup(kProtocolLabels, protocol).value_or(protocol));
}

void MapRow(const Value& row, Placer& placer, MappedPoints& out) {
  Value label = GetAny(row, "label");
  // The group name is needed only for this fallback, which gives for example "Coil 0"; a row with
  // a label may lack it.
  if (!pyjson::Truthy(label)) {
    const Value group_name = Subscript(row, "group_name");
    const Value address = Subscript(row, "address");
    label = Value(TextOrRepr(group_name) + " " + TextOrRepr(address));
  }
  const std::string label_text = TextOrRepr(label);
  const Value key = Subscript(row, "key");
  const Value group = Subscript(row, "group");
  const std::string kind = KindOf(group, GetAny(row, "type"));
  const Value address = Subscript(row, "address");

  ObjectPtr value = pyjson::NewObjectSize(9);
  value->Set("id", "remote:" + TextOrRepr(key))
      .Set("kind", kind)
      .Set("address", address)
      .Set("scale", 1.0)
      .Set("ied", "")
      .Set("ref", key)
      .Set("description", label)
      .Set("source", "remote")
      .Set("remote", key);
  ObjectPtr placed = placer.Place(*value);
  if (!placed) {
    out.problems.push_back(label_text + " is not served: no free address left in this protocol");
    return;
  }
  const Value& at = *placed->Find("address");
  if (!pycompat::Equal(at, address)) {
    // An address above the high limit was refused by Place, so a moved point either began below
    // the low limit or met a taken address.
    const bool below = address.IsNumber() || address.IsBool()
                           ? CmpInt(address, Value(placer.limits().low)) < 0
                           : false;
    const std::string reason =
        below ? ProtocolName(placer.protocol()) + " has no address " + TextOrRepr(address)
              : TextOrRepr(address) + " was taken";
    out.problems.push_back(label_text + " is served at address " + TextOrRepr(at) + " (" + reason +
                           ")");
  }
  out.points->emplace_back(std::move(placed));

  const std::string* g = group.GetString();
  if (g && (*g == "binary_output" || *g == "coil")) {
    ObjectPtr route = pyjson::NewObjectSize(2);
    // The route keeps the address on the device, not the served one: on IEC 104 coil 0 is served
    // at 1 and its command at 2, yet the command still goes to 0.
    route->Set("kind", group).Set("address", address);
    ObjectPtr command = pyjson::NewObjectSize(9);
    command->Set("id", "remote-command:" + TextOrRepr(key))
        .Set("kind", "command_single")
        .Set("address", address)
        .Set("scale", 1.0)
        .Set("ied", "")
        .Set("ref", key)
        .Set("description", "Command " + label_text)
        .Set("source", "remote")
        .Set("route", Value(route));
    if (ObjectPtr c = placer.Place(*command)) out.points->emplace_back(std::move(c));
  }
}

}  // namespace

MappedPoints MapPoints(const List& rows, std::string_view protocol, const List& routes) {
  MappedPoints out{pyjson::NewList(), {}};
  Placer placer(protocol);
  for (const Value& row : rows) {
    // A row without "ticked" counts as ticked; an unticked one is skipped before its other fields
    // are read.
    if (pyjson::Truthy(GetAny(row, "ticked", Value(true)))) MapRow(row, placer, out);
  }
  for (size_t i = 0; i < routes.size(); ++i) {
    const Value& r = routes[i];
    // Counts refused routes too, so the number matches the position in the user's list.
    const std::string n = std::to_string(i + 1);
    const Value upstream_kind = Subscript(r, "upstream_kind");
    const Value upstream = Subscript(r, "upstream");
    const Value kind = Subscript(r, "kind");
    const Value address = Subscript(r, "address");
    ObjectPtr target = pyjson::NewObjectSize(3);
    target->Set("kind", kind)
        .Set("address", address)
        .Set("select", GetAny(r, "select", Value(true)));
    ObjectPtr point = pyjson::NewObjectSize(9);
    point->Set("id", "route:" + n)
        .Set("kind", upstream_kind)
        .Set("address", upstream)
        .Set("scale", 1.0)
        .Set("ied", "")
        .Set("ref", "route " + n)
        .Set("description", "Command to device " + TextOrRepr(kind) + " " + TextOrRepr(address))
        .Set("source", "remote")
        .Set("route", Value(target));
    ObjectPtr placed = placer.PlaceExactly(*point);
    if (placed) {
      out.points->emplace_back(std::move(placed));
      continue;
    }
    const pyjson::BigInt a = *ToBig(upstream);  // PlaceExactly checked it is an integer
    if (a < placer.limits().low || a > placer.limits().high) {
      out.problems.push_back("Command route " + n + ": " + ProtocolName(protocol) +
                             " has no address " + TextOrRepr(upstream));
    } else {
      out.problems.push_back("Command route " + n + ": upstream address " + TextOrRepr(upstream) +
                             " is already used");
    }
  }
  return out;
}

ObjectPtr RemoteSample(const Value& point, const Value& row, bool good, bool link_open) {
  const Value* value = nullptr;
  if (const Object* r = row.GetObject()) value = r->Find("value");
  ObjectPtr sample = pyjson::NewObjectSize(5);
  if (value == nullptr || value->IsNull()) {
    // Without a value only the id is read, so a point without a kind throws only once there is a
    // value to convert.
    sample->Set("id", Subscript(point, "id"))
        .Set("value", int64_t{0})
        .Set("quality", int64_t{0})
        .Set("time_ms", int64_t{0})
        .Set("source_ok", false);
    return sample;
  }
  const Value kind = Subscript(point, "kind");
  const std::string* k = kind.GetString();
  const bool whole = k && (*k == "single" || *k == "double" || *k == "integer");
  // PyInt cuts towards zero and takes bools, so -2.9 gives -2 and true gives 1; the other kinds
  // become floats, so 3 gives 3.0 and the text "1.5" gives 1.5.
  Value converted = whole ? PyInt(*value) : Value(PyFloat(*value));
  const Value time = GetAny(row, "time_ms");
  const bool ok = good && link_open;
  sample->Set("id", Subscript(point, "id"))
      .Set("value", std::move(converted))
      .Set("quality", int64_t{ok ? 0 : 2})
      .Set("time_ms", pyjson::Truthy(time) ? time : Value(int64_t{0}))
      .Set("source_ok", ok);
  return sample;
}

int64_t DeviceValue(const Value& route, bool on) {
  const Object* r = route.GetObject();
  const Value* kind = r ? r->Find("kind") : nullptr;
  // A route that is null or has no text kind falls through to 1 and 0.
  if (kind && kind->IsString() && kind->AsString() == "double") return on ? 2 : 1;
  return on ? 1 : 0;
}

}  // namespace gateway
