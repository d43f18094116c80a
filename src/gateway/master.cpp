#include "gateway/master.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <span>
#include <unordered_map>
#include <unordered_set>

#include "gateway/internal.h"
#include "gateway/tables.h"
#include "pycompat/pycompat.h"
#include "pycompat/utf8.h"
#include "pyjson/members.h"
#include "tools/pycsv/pycsv.h"
#include "tools/pytext/pytext.h"

namespace gateway {
namespace {

using internal::CheckHashable;
using internal::HeaderIs;
using internal::TextOrRepr;

const std::string* TextOf(const Value& v) { return v.GetString(); }

std::string_view TextOrEmpty(const Value& v) {
  const std::string* s = v.GetString();
  return s ? std::string_view(*s) : std::string_view();
}

// Bit `bit` (a power of two) of an integer in two's complement, exactly for any size.
bool BitSet(const pyjson::BigInt& n, uint32_t bit) {
  unsigned index = 0;
  while ((1u << index) != bit) ++index;
  if (n >= 0) return boost::multiprecision::bit_test(n, index);
  const pyjson::BigInt complement = -n - 1;
  return !boost::multiprecision::bit_test(complement, index);
}

bool RowChanged(const Value& row, const Value& value) {
  const Value old = Subscript(row, "value");
  if (!pycompat::Equal(old, GetAny(value, "value"))) return true;
  const Value quality = Subscript(row, "quality");
  return !pycompat::Equal(quality, PyInt(GetAny(value, "quality", Value(int64_t{0}))));
}

// Whether a member key is the literal: the length first, then bytes of a length known when
// compiling, so that telling keys apart costs no library call (it ran for every member of
// every row of a burst).
template <size_t N>
bool KeyIs(const std::string& key, const char (&literal)[N]) {
  return key.size() == N - 1 && std::memcmp(key.data(), literal, N - 1) == 0;
}

// The members of a row that Merge made, in the order it makes them.
enum RowMember : size_t {
  kKey,
  kGroup,
  kAddress,
  kChanges,
  kType,
  kValue,
  kQuality,
  kTime,
  kCause
};
constexpr size_t kRowMembers = kCause + 1;

bool MergeLayout(const Object& row) {
  const std::vector<Object::Entry>& e = row.entries();
  return e.size() == kRowMembers && KeyIs(e[kKey].key, "key") && KeyIs(e[kGroup].key, "group") &&
         KeyIs(e[kAddress].key, "address") && KeyIs(e[kChanges].key, "changes") &&
         KeyIs(e[kType].key, "type") && KeyIs(e[kValue].key, "value") &&
         KeyIs(e[kQuality].key, "quality") && KeyIs(e[kTime].key, "time_ms") &&
         KeyIs(e[kCause].key, "cause");
}

// The members of a row or a received value object that Merge and Rows read, found in one pass
// over its entries (null: absent).
struct Members {
  explicit Members(const Object& o) {
    const auto found = pyjson::Members<8>(
        &o, {"key", "group", "type", "address", "value", "quality", "time_ms", "cause"});
    key = found[0];
    group = found[1];
    type = found[2];
    address = found[3];
    value = found[4];
    quality = found[5];
    time = found[6];
    cause = found[7];
  }
  const Value *key = nullptr, *group = nullptr, *type = nullptr, *address = nullptr,
              *value = nullptr, *quality = nullptr, *time = nullptr, *cause = nullptr;
};

// int(quality) of a received value; an integer is taken as it is.
Value QualityOf(const Value& quality) { return quality.GetInt() ? quality : PyInt(quality); }

// changes + 1, in 64 bits while it fits.
Value NextCount(const Value& changes) {
  if (const int64_t* n = changes.GetInt(); n && *n < INT64_MAX) return Value(*n + 1);
  const std::optional<pyjson::BigInt> n = ToBig(changes);
  return Small(n.value_or(0) + 1);
}

// The next row of a row in Merge's layout for a value object: the same steps as the general
// path of Merge, on the members by place. A failure leaves the steps before it in the new row,
// which takes the old one's place in any case.
void MergeInPlace(Value& slot, const Members& in) {
  static const Value kNull, kZero(int64_t{0}), kEmpty("");
  std::vector<Object::Entry> entries = slot.AsObject()->entries();
  struct Place {
    Value& slot;
    std::vector<Object::Entry>& entries;
    ~Place() { slot = Value(Object::FromEntries(std::move(entries))); }
  } place{slot, entries};
  const Value& quality_in = in.quality ? *in.quality : kZero;
  // The value is compared before the quality is read: a new value counts as a change even
  // when its quality then fails.
  const bool changed = !pycompat::Equal(entries[kValue].value, in.value ? *in.value : kNull) ||
                       !pycompat::Equal(entries[kQuality].value, QualityOf(quality_in));
  if (changed) entries[kChanges].value = NextCount(entries[kChanges].value);
  Value next_quality = QualityOf(quality_in);
  entries[kType].value = in.type ? *in.type : kEmpty;
  entries[kValue].value = in.value ? *in.value : kNull;
  entries[kQuality].value = std::move(next_quality);
  entries[kTime].value = in.time ? *in.time : kNull;
  entries[kCause].value = in.cause ? *in.cause : kEmpty;
}

// The row key of a group and an address: an integer address in decimal, any other printed.
void RowKey(std::string& key, const std::string& group, const Value& address) {
  key.assign(group);
  key += ':';
  if (const int64_t* n = address.GetInt()) {
    char digits[24];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, *n);
    key.append(digits, end);
  } else {
    key += TextOrRepr(address);
  }
}

// The place of a group among the master's groups, or nullopt for a text of no group.
std::optional<size_t> GroupIndex(const Value& group) {
  if (const std::string* g = group.GetString()) {
    for (size_t i = 0; i < kMasterGroups.size(); ++i) {
      if (kMasterGroups[i] == *g) return i;
    }
  }
  return std::nullopt;
}

// Whether every character is a digit (Unicode numeric type Decimal or Digit); false when empty.
bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  while (!text.empty()) {
    const pycompat::Rune r = pycompat::DecodeRune(text);
    text.remove_prefix(r.size);
    const int type = u_getIntPropertyValue(static_cast<UChar32>(r.cp), UCHAR_NUMERIC_TYPE);
    if (type != U_NT_DECIMAL && type != U_NT_DIGIT) return false;
  }
  return true;
}

constexpr std::array<std::string_view, 3> kLabelColumns = {"group", "address", "label"};
// The keys that a display row adds to its table row, in their order.
constexpr std::array<std::string_view, 8> kShownKeys = {
    "group_name", "label", "ticked", "value_text", "quality_text", "good", "stale", "command"};

// The display name of a group, the texts shared by all rows.
Value GroupName(std::string_view protocol, std::string_view group) {
  static const std::array<pyjson::SharedText, kTypeLabels.size()> kShared = [] {
    std::array<pyjson::SharedText, kTypeLabels.size()> texts;
    for (size_t i = 0; i < kTypeLabels.size(); ++i) {
      texts[i] = std::make_shared<const std::string>(kTypeLabels[i].value);
    }
    return texts;
  }();
  if (group == "counter" && protocol == "dnp3") return Value("Counter");
  for (size_t i = 0; i < kTypeLabels.size(); ++i) {
    if (kTypeLabels[i].key == group) return Value::Shared(kShared[i]);
  }
  return Value("");
}

// How a group's values read as text: switch states, ON/OFF, or the value itself.
enum class TextKind : uint8_t { kDouble, kSwitch, kPlain };

TextKind TextKindOf(std::string_view group) {
  if (group == "double" || group == "double_binary") return TextKind::kDouble;
  if (group == "single" || group == "binary" || group == "binary_output" || group == "coil" ||
      group == "discrete_input") {
    return TextKind::kSwitch;
  }
  return TextKind::kPlain;
}

std::string ValueTextAs(const Value& value, TextKind kind) {
  if (kind == TextKind::kDouble) {
    CheckHashable(value);
    if (value.IsNumber() || value.IsBool()) {
      for (size_t i = 0; i < kDoubleStates.size(); ++i) {
        if (pycompat::Equal(value, Value(static_cast<int64_t>(i)))) {
          return std::string(kDoubleStates[i]);
        }
      }
    }
    return TextOrRepr(value);
  }
  if (kind == TextKind::kSwitch) return pyjson::Truthy(value) ? "ON" : "OFF";
  if (const double* f = value.GetFloat()) return tools::pytext::FormatG(6, *f);
  if (value.IsNull()) return "";
  return TextOrRepr(value);
}

// What a display row takes from its protocol and group alone.
struct GroupFacts {
  GroupFacts(std::string_view protocol, std::string_view group)
      : name(GroupName(protocol, group)),
        command(CommandKindOf(protocol, group)),
        text(TextKindOf(group)) {}
  Value name;
  std::optional<std::string_view> command;
  TextKind text;
};

// The command of a holding register by its data type.
std::string RegisterCommand(const Value& type) {
  CheckHashable(type);
  if (const std::string* t = type.GetString()) {
    if (auto wide = Lookup(kRegisterCommandKinds, *t)) return std::string(*wide);
  }
  return "register";
}

}  // namespace

std::string Key(const Value& value) {
  const Value group = Subscript(value, "group");
  const Value address = Subscript(value, "address");
  return TextOrRepr(group) + ":" + TextOrRepr(address);
}

std::vector<std::string> Merge(Object& table, const List& batch) {
  std::vector<std::string> created;
  std::string key;
  for (const Value& v : batch) {
    if (const Object* element = v.GetObject()) {
      // The common case, a value object for a row that Merge made: its members are read once.
      const Members in(*element);
      const std::string* g = in.group ? in.group->GetString() : nullptr;
      if (g == nullptr || !Contains(kMasterGroups, *g) || in.address == nullptr ||
          !(in.address->IsInteger() || in.address->IsBool())) {
        continue;
      }
      RowKey(key, *g, *in.address);
      Value* found = table.Find(key);
      if (found && found->IsObject() && MergeLayout(*found->AsObject())) {
        MergeInPlace(*found, in);
        continue;
      }
    }
    const Value group = GetAny(v, "group");
    const std::string* g = TextOf(group);
    const Value address = GetAny(v, "address");
    if (g == nullptr || !Contains(kMasterGroups, *g) ||
        !(address.IsInteger() || address.IsBool())) {
      continue;
    }
    RowKey(key, *g, address);
    Value* found = table.Find(key);
    ObjectPtr row;
    if (found && found->IsObject()) {
      // A changed copy takes the row's place: a published table's rows stay as they were for
      // whoever reads it.
      const bool changed = RowChanged(*found, v);
      row = CopyObject(*found->AsObject());
      *found = Value(row);
      if (changed) {
        const Value* changes = row->Find("changes");
        std::optional<pyjson::BigInt> n = changes ? ToBig(*changes) : std::nullopt;
        row->Set("changes", Small(n.value_or(0) + 1));
      }
    } else {
      if (table.Len() >= kMaxReceivedRows) continue;
      row = pyjson::NewObjectSize(kRowMembers);
      row->Set("key", key).Set("group", group).Set("address", address).Set("changes", int64_t{0});
      table.Set(key, Value(row));
      created.push_back(key);
    }
    const Value quality = PyInt(GetAny(v, "quality", Value(int64_t{0})));
    row->Set("type", GetAny(v, "type", Value("")))
        .Set("value", GetAny(v, "value"))
        .Set("quality", quality)
        .Set("time_ms", GetAny(v, "time_ms"))
        .Set("cause", GetAny(v, "cause", Value("")));
  }
  return created;
}

std::vector<std::string> QualityWords(std::string_view protocol, const Value& quality,
                                      std::string_view group) {
  // Bits in two's complement, as exact for a big integer as for a 64-bit one.
  const int64_t* small = quality.GetInt();
  const bool* flag = quality.GetBool();
  const std::optional<pyjson::BigInt> big =
      small || flag ? std::nullopt : std::optional<pyjson::BigInt>(ToBig(quality).value_or(0));
  const int64_t q = small ? *small : (flag ? int64_t{*flag} : 0);
  auto set = [&](uint32_t bit) { return big ? BitSet(*big, bit) : (q & bit) != 0; };
  std::vector<std::string> words;
  if (protocol == "dnp3") {
    if (!set(0x01)) words.emplace_back("offline");
    for (const BitWord& b : kDNP3FlagBits) {
      if (set(b.bit)) words.emplace_back(b.word);
    }
    if (set(0x20)) {
      if (auto w = Lookup(kDNP3Bit5Words, group)) words.emplace_back(*w);
    }
    if (set(0x40)) {
      if (auto w = Lookup(kDNP3Bit6Words, group)) words.emplace_back(*w);
    }
  } else if (protocol == "iec104") {
    for (const BitWord& b : kIEC104QualityBits) {
      if (set(b.bit)) words.emplace_back(b.word);
    }
  } else if (big ? *big != 0 : q != 0) {
    words.emplace_back("no answer");
  }
  return words;
}

std::string ValueText(const Value& row) {
  const Value value = GetAny(row, "value");
  const Value group = Subscript(row, "group");
  return ValueTextAs(value, TextKindOf(TextOrEmpty(group)));
}

std::optional<std::string> Command(std::string_view protocol, const Value& row) {
  const Value group = GetAny(row, "group");
  const std::optional<std::string_view> kind = CommandKindOf(protocol, TextOrEmpty(group));
  if (!kind || *kind != "register") return kind ? std::optional<std::string>(*kind) : std::nullopt;
  const Value type = GetAny(row, "type");
  return RegisterCommand(type);
}

ListPtr Rows(const Object& table, std::string_view protocol, const List& unticked,
             const Object* labels, bool current, size_t offset, size_t limit) {
  struct Order {
    size_t group;          // its place among the master's groups; 0 for none
    bool known;            // a group of the master's
    int64_t number;        // the address when it is a 64-bit integer (small is set)
    const Value* address;  // in the row, which Rows does not change
    const Value* row;
    const Object::Entry* merged;  // the members of a row in Merge's layout, else null
    bool small;
  };
  std::vector<Order> order;
  order.reserve(table.Len());
  for (const auto& e : table.entries()) {
    const Object* o = e.value.GetObject();
    const Value* address;
    std::optional<size_t> group;
    const Object::Entry* merged = nullptr;
    if (o && MergeLayout(*o)) {
      merged = o->entries().data();
      group = GroupIndex(merged[kGroup].value);
      address = &merged[kAddress].value;
    } else {
      group = GroupIndex(GetAny(e.value, "group"));
      address = o->Find("address");
      if (address == nullptr) Subscript(e.value, "address");  // the missing-key failure
    }
    const int64_t* number = address->GetInt();
    order.push_back({group.value_or(0), group.has_value(), number ? *number : 0, address, &e.value,
                     merged, number != nullptr});
  }
  // The sort reads no row: integer addresses are in the order list itself.
  std::stable_sort(order.begin(), order.end(), [](const Order& a, const Order& b) {
    if (a.group != b.group) return a.group < b.group;
    if (a.small && b.small) return a.number < b.number;
    return CmpInt(*a.address, *b.address) < 0;
  });
  std::unordered_set<std::string_view> off;
  for (const Value& k : unticked) {
    if (const std::string* s = k.GetString()) off.insert(*s);
  }

  // The facts of each group of the master's, made when a row of it first comes.
  std::array<std::optional<GroupFacts>, kMasterGroups.size()> known_facts;

  // Only the window's rows are built: the order of all of them costs little beside that.
  const size_t begin = std::min(offset, order.size());
  const size_t end = begin + std::min(limit, order.size() - begin);
  ListPtr out = pyjson::NewList();
  out->reserve(end - begin);
  static const Value kNull;
  // Rows are read in display order, not in the order they lie in memory: the members of a row
  // a few places ahead are fetched while this one is built.
  constexpr size_t kAhead = 4;
  for (size_t i = begin; i < end; ++i) {
    if (i + kAhead < end) {
      if (const Object::Entry* ahead = order[i + kAhead].merged) {
        const char* bytes = reinterpret_cast<const char*>(ahead);
        for (size_t at = 0; at < sizeof(Object::Entry) * kRowMembers; at += 64) {
          __builtin_prefetch(bytes + at);
        }
      }
    }
    const Order& o = order[i];
    const Value& row = *o.row;
    // A row in Merge's layout is read through its members alone.
    const std::span<const Object::Entry> members =
        o.merged ? std::span<const Object::Entry>(o.merged, kRowMembers)
                 : std::span<const Object::Entry>(row.AsObject()->entries());
    const Value *quality = nullptr, *group_value = nullptr, *key_value = nullptr;
    const Value *value = nullptr, *type = nullptr;
    if (o.merged) {
      quality = &members[kQuality].value;
      group_value = &members[kGroup].value;
      key_value = &members[kKey].value;
      value = &members[kValue].value;
      type = &members[kType].value;
    } else {
      const Members found(*row.AsObject());
      quality = found.quality;
      group_value = found.group;
      key_value = found.key;
      value = found.value;
      type = found.type;
    }
    if (quality == nullptr) Subscript(row, "quality");  // the missing-key failure
    const std::string_view group = group_value ? TextOrEmpty(*group_value) : std::string_view();
    std::string quality_text = current ? "" : "not current (link lost)";
    for (const std::string& w : QualityWords(protocol, *quality, group)) {
      quality_text += (quality_text.empty() ? "" : ", ") + w;
    }
    const bool good = quality_text.empty();
    const std::string_view key = key_value ? TextOrEmpty(*key_value) : std::string_view();
    Value label("");
    if (labels) {
      if (const Value* l = labels->Find(key)) label = *l;
    }
    if (group_value == nullptr) Subscript(row, "group");  // the value text needs the group
    std::optional<GroupFacts> other_facts;
    std::optional<GroupFacts>& facts_slot = o.known ? known_facts[o.group] : other_facts;
    if (!facts_slot) facts_slot.emplace(protocol, group);
    const GroupFacts& facts = *facts_slot;
    std::string value_text = ValueTextAs(value ? *value : kNull, facts.text);
    std::optional<std::string> command;
    if (const auto kind = facts.command) {
      command = *kind == "register" ? RegisterCommand(type ? *type : kNull) : std::string(*kind);
    }
    Value group_name = facts.name;
    std::vector<Object::Entry> entries;
    entries.reserve(members.size() + kShownKeys.size());
    bool clash = false;
    for (const Object::Entry& e : members) {
      clash = clash || (!o.merged && Contains(kShownKeys, e.key));
      entries.push_back(e);
    }
    Value shown_values[] = {std::move(group_name),
                            label,
                            Value(!off.contains(key)),
                            Value(std::move(value_text)),
                            Value(good ? std::string("good") : std::move(quality_text)),
                            Value(good),
                            Value(!current),
                            command ? Value(std::move(*command)) : Value()};
    ObjectPtr shown;
    if (clash) {  // a row that holds shown keys itself: they are replaced in place
      shown = Object::FromEntries(std::move(entries));
      for (size_t k = 0; k < kShownKeys.size(); ++k) shown->Set(kShownKeys[k], shown_values[k]);
    } else {
      for (size_t k = 0; k < kShownKeys.size(); ++k) {
        entries.push_back({std::string(kShownKeys[k]), std::move(shown_values[k])});
      }
      shown = Object::FromEntries(std::move(entries));
    }
    out->emplace_back(std::move(shown));
  }
  return out;
}

std::string ExportMasterCSV(const List& rows) {
  tools::pycsv::Writer writer("\r\n");
  writer.Row(List{Value("group"), Value("address"), Value("label"), Value("value"),
                  Value("quality"), Value("watched")});
  List cells;
  for (const Value& r : rows) {
    if (!r.IsObject()) GetAny(r, "group");  // the failure of a row that is no object
    const Object& row = *r.GetObject();
    cells.clear();
    for (std::string_view key : {"group", "address", "label", "value_text", "quality_text"}) {
      const Value* v = row.Find(key);
      cells.push_back(v ? *v : Value(""));
    }
    const Value* ticked = row.Find("ticked");
    cells.push_back(Value(ticked && pyjson::Truthy(*ticked) ? "yes" : "no"));
    writer.Row(cells);
  }
  return writer.Take();
}

ImportedLabels ImportLabels(std::string_view text) {
  ImportedLabels out{pyjson::NewObject(), {}};
  tools::pycsv::Reader reader(text, false);
  tools::pycsv::Record header;
  bool found[3] = {false, false, false};
  // Which label column each header cell names, or -1.
  std::vector<int> column;
  if (reader.Next(header)) {
    for (const std::string& cell : header) {
      int c = -1;
      for (size_t i = 0; i < kLabelColumns.size() && c < 0; ++i) {
        if (HeaderIs(cell, kLabelColumns[i])) c = static_cast<int>(i);
      }
      if (c >= 0) found[c] = true;
      column.push_back(c);
    }
  }
  if (!found[0] || !found[1] || !found[2]) {
    out.problems.emplace_back(
        "The CSV needs the columns group, address and label (export one to see the layout)");
    return out;
  }
  // A record maps each distinct header text, in the order first seen, to its last cell within
  // the record; a label column takes the entry of the last header text that names it.
  std::vector<std::vector<size_t>> texts[3];  // per column: the cell positions of each text
  {
    std::unordered_map<std::string_view, size_t> seen;
    for (size_t i = 0; i < header.size(); ++i) {
      const int c = column[i];
      if (c < 0) continue;
      auto [it, fresh] = seen.emplace(header[i], texts[c].size());
      if (fresh) texts[c].emplace_back();
      texts[c][it->second].push_back(i);
    }
  }
  tools::pycsv::Record record;
  size_t n = 1;
  size_t unlisted = 0;  // problems past kMaxLabelProblems
  auto problem = [&](std::string text) {
    if (out.problems.size() < kMaxLabelProblems) {
      out.problems.push_back(std::move(text));
    } else {
      ++unlisted;
    }
  };
  auto quoted = [](std::string_view cell) {
    std::string_view kept = project::pyval::FirstChars(cell, kMaxQuotedChars);
    return std::string(kept) + (kept.size() < cell.size() ? "..." : "");
  };
  while (reader.Next(record)) {
    if (record.empty()) continue;
    ++n;
    std::string_view values[3];
    for (size_t c = 0; c < 3; ++c) {
      for (const std::vector<size_t>& cells : texts[c]) {
        auto end = std::lower_bound(cells.begin(), cells.end(), record.size());
        if (end != cells.begin()) values[c] = tools::pytext::Trim(record[*(end - 1)]);
      }
    }
    const std::string_view group = values[0], address = values[1], label = values[2];
    if (!Contains(kMasterGroups, group) || !AllDigits(address)) {
      problem("Line " + std::to_string(n) + ": unknown group '" + quoted(group) + "' or address '" +
              quoted(address) + "'");
      continue;
    }
    if (label.empty()) continue;
    const Value number = ParseInt(address);
    const std::string key = std::string(group) + ":" + tools::pytext::Repr(number);
    // No more labels than the received table has rows: the rest of the file is not read.
    if (out.labels->Len() >= kMaxReceivedRows && !out.labels->Has(key)) {
      out.problems.push_back("Line " + std::to_string(n) + ": a file names at most " +
                             std::to_string(kMaxReceivedRows) +
                             " points; this line and the rest were not read");
      break;
    }
    out.labels->Set(key, std::string(project::pyval::FirstChars(label, 80)));
  }
  if (unlisted > 0) {
    out.problems.push_back("and " + std::to_string(unlisted) + " more lines with problems");
  }
  return out;
}

}  // namespace gateway
