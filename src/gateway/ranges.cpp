/*
 * Checks decoded JSON values that describe Modbus reads, address probes and command routes, and
 * builds lists with a fixed set of keys from them. The validators go through their input in order
 * and throw at the first bad element, so a caller gets a complete result or none. RangesFromProbe
 * works on spans instead, and malformed ones raise Crash errors worded like Python's. The lookup
 * tables for read limits and registers per value together set how many values fit in one read. No
 * state is kept between calls, but the order of the checks decides which error is reported.
 */
#include "gateway/ranges.h"

#include <algorithm>

#include "apperr/error.h"
#include "gateway/internal.h"
#include "gateway/tables.h"
#include "project/pyval/pyval.h"
#include "tools/pytext/pytext.h"

namespace gateway {
namespace {

namespace pv = project::pyval;
using internal::AsCrash;

// Since this does not return, code after a failed check may rely on that check, for example by
// using a pointer just tested for null.
[[noreturn]] void Refuse(std::string message) { throw apperr::ValueError(std::move(message)); }

// An integer that is not a Boolean, within [low, high].
bool IntegerIn(const Value& v, int64_t low, int64_t high) {
  // Booleans are turned away first, so a start of true cannot count as address 1.
  return !v.IsBool() && tools::pytext::IntIn(v, low, high);
}

// Membership of a sent name: unhashable for an object or a list, a text when listed.
template <size_t N>
bool Member(const Value& v, const std::array<std::string_view, N>& names) {
  // A table of ["coils"] therefore ends in a TypeError crash and does not reach the caller's own
  // refusal.
  return AsCrash([&] { return pv::InStrings(v, std::span<const std::string_view>(names)); });
}

// A true result means that the value is a text and a key of this table. Callers depend on that
// when they use AsString and dereference Lookup without a test.
template <typename V, size_t N>
bool MemberOf(const Value& v, const std::array<Entry<V>, N>& table) {
  std::array<std::string_view, N> keys{};
  for (size_t i = 0; i < N; ++i) keys[i] = table[i].key;
  return Member(v, keys);
}

// These two tables hold single bits and are read as bool; the other Modbus tables hold 16-bit
// registers.
bool BitTable(std::string_view table) { return table == "coils" || table == "discrete_inputs"; }

}  // namespace

// A value that is not a list gets the same refusal as a list that is too long. An empty list
// passes and gives an empty list.
ListPtr ValidateRanges(const Value& value) {
  const List* list = value.GetList();
  if (list == nullptr || list->size() > kMaxRanges) Refuse("Send at most 20 Modbus ranges");
  ListPtr out = pyjson::NewList();
  out->reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const std::string prefix = "Range " + std::to_string(i + 1) + ": ";
    const Value& entry = (*list)[i];
    const Object* o = entry.GetObject();
    // The null test must come first, so that an entry such as 5 is refused before GetAny looks
    // into it.
    if (o == nullptr || !MemberOf(GetAny(entry, "table"), kReadLimits)) {
      Refuse(prefix + "choose coils, discrete inputs, holding registers or input registers");
    }
    const std::string table = o->Find("table")->AsString();
    const bool bits = BitTable(table);
    // The default follows the table, so an entry without a type passes the pairing check below.
    const Value data_type = GetAny(entry, "data_type", Value(bits ? "bool" : "uint16"));
    // The comparison with bits refuses both mismatches: coils as uint16, and input registers as
    // bool.
    if (!MemberOf(data_type, kRegistersPerValue) || (data_type.AsString() == "bool") != bits) {
      Refuse(prefix +
             "coils and inputs are read as bool, registers as uint16, int16, uint32, int32 or "
             "float32");
    }
    const int64_t width = *Lookup(kRegistersPerValue, data_type.AsString());
    const Value start = GetAny(entry, "start");
    if (!IntegerIn(start, 0, 65535)) {
      Refuse(prefix + "the start address is a whole number from 0 to 65535");
    }
    // The limit is in addresses and the count in values, so the division rounds down to whole
    // values: 125 registers hold 62 of float32.
    const int64_t max_count = *Lookup(kReadLimits, table) / width;
    const Value count = GetAny(entry, "count");
    if (!IntegerIn(count, 1, max_count)) {
      Refuse(prefix + "read 1 to " + std::to_string(max_count) + " values of this type in one range");
    }
    // The sum is one past the last address. A float32 at 65534 gives 65536 and passes, while one
    // at 65535 gives 65537 and is refused. Both operands were bounded above, so the sum cannot
    // overflow.
    if (start.AsInt() + width * count.AsInt() > 65536) {
      Refuse(prefix + "the range runs past address 65535");
    }
    const Value order = GetAny(entry, "word_order", Value("big"));
    const std::string* order_text = order.GetString();
    if (order_text == nullptr || (*order_text != "big" && *order_text != "little")) {
      Refuse(prefix + "the word order is big (high word first) or little");
    }
    // Keys are set in a fixed order whatever order was sent, and unknown keys of the entry are
    // left behind.
    ObjectPtr clean = pyjson::NewObjectSize(5);
    clean->Set("table", table)
        .Set("start", start)
        .Set("count", count)
        .Set("data_type", data_type)
        .Set("word_order", order);
    out->emplace_back(std::move(clean));
  }
  return out;
}

Probe ValidateProbe(const Value& table, const Value& first, const Value& last) {
  if (!MemberOf(table, kReadLimits)) {
    Refuse("Choose coils, discrete inputs, holding registers or input registers");
  }
  for (const Value* v : {&first, &last}) {
    if (!IntegerIn(*v, 0, 65535)) Refuse("Addresses are whole numbers from 0 to 65535");
  }
  // Both ends are included, so 100 to 10099 is 10000 addresses and passes, while 100 to 10100 is
  // refused. A reversed pair gets the same message.
  const int64_t f = first.AsInt(), l = last.AsInt();
  if (l < f || l - f + 1 > kMaxProbeAddresses) {
    Refuse("Find registers checks 1 to " + std::to_string(kMaxProbeAddresses) +
           " addresses at a time");
  }
  return {table.AsString(), f, l};
}

// The width must be above zero. A float is refused even when whole: Python's 1.0 // 1 is still a
// float, which range() rejects with this text.
int64_t SpanCount(const Value& count, int64_t width) {
  if (count.IsFloat()) throw Crash("TypeError", "'float' object cannot be interpreted as an integer");
  if (count.IsBigInt()) throw Crash("OverflowError", "the span count is too large");
  if (!count.IsInt() && !count.IsBool()) {
    throw Crash("TypeError", "unsupported operand type(s) for //: '" +
                                 std::string(pyjson::TypeName(count)) + "' and 'int'");
  }
  // For -3 and width 2 the last line computes -((3 + 1) / 2) = -2, where plain C++ division would
  // give -1.
  const int64_t n = count.IsBool() ? (count.AsBool() ? 1 : 0) : count.AsInt();
  // Floor division: toward minus infinity also for a negative count.
  return n >= 0 ? n / width : -((-n + width - 1) / width);
}

// Integers are added as BigInt, so a very large start cannot wrap around. Text and lists have
// their own messages because Python words those errors differently.
Value PlusInt(const Value& start, int64_t offset) {
  if (std::optional<pyjson::BigInt> b = ToBig(start)) return Small(*b + offset);
  if (const double* f = start.GetFloat()) return Value(*f + static_cast<double>(offset));
  if (start.IsString()) throw Crash("TypeError", "can only concatenate str (not \"int\") to str");
  if (start.IsList()) throw Crash("TypeError", "can only concatenate list (not \"int\") to list");
  throw Crash("TypeError", "unsupported operand type(s) for +: '" +
                               std::string(pyjson::TypeName(start)) + "' and 'int'");
}

ListPtr RangesFromProbe(const List& spans, const Value& data_type) {
  if (!MemberOf(data_type, kRegistersPerValue) || data_type.AsString() == "bool") {
    Refuse("Read registers as uint16, int16, uint32, int32 or float32");
  }
  ListPtr out = pyjson::NewList();
  for (const Value& span : spans) {
    const Value table = Subscript(span, "table");
    // The pointer is null when the table is not a text. The membership check below throws in that
    // case, before the pointer is dereferenced for the chunk size.
    const std::string* table_text = table.GetString();
    const std::string type =
        table_text && BitTable(*table_text) ? std::string("bool") : data_type.AsString();
    const int64_t width = *Lookup(kRegistersPerValue, type);
    if (!MemberOf(table, kReadLimits)) throw Crash("KeyError", tools::pytext::Repr(table));
    const int64_t chunk = *Lookup(kReadLimits, *table_text) / width;
    // Turns a count of addresses into whole values and drops a remainder: 3 registers hold one
    // float32.
    const int64_t values = SpanCount(Subscript(span, "count"), width);
    const Value start = Subscript(span, "start");
    // e counts values, while the start moves by registers. 300 registers from 1000 as float32 are
    // 150 values, cut into 62 at 1000, 62 at 1124 and 26 at 1248. A count of zero or less gives no
    // range, and the start is then not added to at all.
    for (int64_t e = 0; e < values; e += chunk) {
      ObjectPtr range = pyjson::NewObjectSize(5);
      range->Set("table", table)
          .Set("start", PlusInt(start, width * e))
          .Set("count", std::min(values - e, chunk))
          .Set("data_type", type)
          .Set("word_order", "big");
      out->emplace_back(std::move(range));
    }
  }
  return out;
}

ListPtr ValidateRoutes(const Value& value) {
  const List* list = value.GetList();
  if (list == nullptr || list->size() > kMaxRoutes) {
    Refuse("Send at most 500 command routes as a list");
  }
  ListPtr out = pyjson::NewList();
  out->reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const std::string prefix = "Route " + std::to_string(i + 1) + ": ";
    const Value& entry = (*list)[i];
    // The kind is checked before the other keys, so a route with several faults is reported for
    // its kind.
    if (!entry.IsObject() || !Member(GetAny(entry, "kind"), kRouteDeviceKinds)) {
      Refuse(prefix + "the device command is single, double, binary_output or coil");
    }
    const Value upstream_kind = GetAny(entry, "upstream_kind");
    const std::string* uk = upstream_kind.GetString();
    if (uk == nullptr || !Contains(kRouteUpstreamKinds, *uk)) {
      Refuse(prefix + "the upstream command is a single or double command");
    }
    for (std::string_view key : {"upstream", "address"}) {
      // A missing key reads as null and is refused here too, with the key's name in the message.
      if (!IntegerIn(GetAny(entry, key), 0, kMaxRouteAddress)) {
        Refuse(prefix + std::string(key) + " must be a whole number");
      }
    }
    // A missing select means true, but a value that is sent counts as true just when it is the
    // Boolean true, so 1 becomes false.
    const Value select = GetAny(entry, "select", Value(true));
    ObjectPtr clean = pyjson::NewObjectSize(5);
    clean->Set("upstream", GetAny(entry, "upstream"))
        .Set("upstream_kind", upstream_kind)
        .Set("kind", GetAny(entry, "kind"))
        .Set("address", GetAny(entry, "address"))
        .Set("select", select.IsBool() && select.AsBool());
    out->emplace_back(std::move(clean));
  }
  return out;
}

}  // namespace gateway
