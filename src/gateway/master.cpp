#include "gateway/master.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "gateway/internal.h"
#include "gateway/tables.h"
#include "pycompat/pycompat.h"
#include "pycompat/utf8.h"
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

size_t GroupPosition(const Value& group) {
  if (const std::string* g = group.GetString()) {
    for (size_t i = 0; i < kMasterGroups.size(); ++i) {
      if (kMasterGroups[i] == *g) return i;
    }
  }
  return 0;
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

}  // namespace

std::string Key(const Value& value) {
  const Value group = Subscript(value, "group");
  const Value address = Subscript(value, "address");
  return TextOrRepr(group) + ":" + TextOrRepr(address);
}

std::vector<std::string> Merge(Object& table, const List& batch) {
  std::vector<std::string> created;
  for (const Value& v : batch) {
    const Value group = GetAny(v, "group");
    const std::string* g = TextOf(group);
    const Value address = GetAny(v, "address");
    if (g == nullptr || !Contains(kMasterGroups, *g) ||
        !(address.IsInteger() || address.IsBool())) {
      continue;
    }
    const std::string key = *g + ":" + TextOrRepr(address);
    Value* found = table.Find(key);
    ObjectPtr row;
    if (found && found->IsObject()) {
      row = found->AsObject();
      if (RowChanged(*found, v)) {
        const Value* changes = row->Find("changes");
        std::optional<pyjson::BigInt> n = changes ? ToBig(*changes) : std::nullopt;
        row->Set("changes", Small(n.value_or(0) + 1));
      }
    } else {
      row = pyjson::NewObjectSize(9);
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
  const pyjson::BigInt q = ToBig(quality).value_or(0);
  std::vector<std::string> words;
  if (protocol == "dnp3") {
    if (!BitSet(q, 0x01)) words.emplace_back("offline");
    for (const BitWord& b : kDNP3FlagBits) {
      if (BitSet(q, b.bit)) words.emplace_back(b.word);
    }
    if (BitSet(q, 0x20)) {
      if (auto w = Lookup(kDNP3Bit5Words, group)) words.emplace_back(*w);
    }
    if (BitSet(q, 0x40)) {
      if (auto w = Lookup(kDNP3Bit6Words, group)) words.emplace_back(*w);
    }
  } else if (protocol == "iec104") {
    for (const BitWord& b : kIEC104QualityBits) {
      if (BitSet(q, b.bit)) words.emplace_back(b.word);
    }
  } else if (q != 0) {
    words.emplace_back("no answer");
  }
  return words;
}

std::string ValueText(const Value& row) {
  const Value value = GetAny(row, "value");
  const Value group_value = Subscript(row, "group");
  const std::string_view group = TextOrEmpty(group_value);
  if (group == "double" || group == "double_binary") {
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
  if (group == "single" || group == "binary" || group == "binary_output" || group == "coil" ||
      group == "discrete_input") {
    return pyjson::Truthy(value) ? "ON" : "OFF";
  }
  if (const double* f = value.GetFloat()) return tools::pytext::FormatG(6, *f);
  if (value.IsNull()) return "";
  return TextOrRepr(value);
}

std::optional<std::string> Command(std::string_view protocol, const Value& row) {
  const Value group_value = GetAny(row, "group");
  const std::string_view group = TextOrEmpty(group_value);
  const std::optional<std::string_view> kind = CommandKindOf(protocol, group);
  if (!kind) return std::nullopt;
  if (*kind != "register") return std::string(*kind);
  const Value type = GetAny(row, "type");
  CheckHashable(type);
  if (const std::string* t = type.GetString()) {
    if (auto wide = Lookup(kRegisterCommandKinds, *t)) return std::string(*wide);
  }
  return std::string(*kind);
}

ListPtr Rows(const Object& table, std::string_view protocol, const List& unticked,
             const Object* labels, bool current) {
  struct Order {
    size_t group;
    Value address;
    const Value* row;
  };
  std::vector<Order> order;
  order.reserve(table.Len());
  for (const auto& e : table.entries()) {
    const size_t group = GroupPosition(GetAny(e.value, "group"));
    order.push_back({group, Subscript(e.value, "address"), &e.value});
  }
  std::stable_sort(order.begin(), order.end(), [](const Order& a, const Order& b) {
    if (a.group != b.group) return a.group < b.group;
    const int64_t* x = a.address.GetInt();
    const int64_t* y = b.address.GetInt();
    if (x && y) return *x < *y;
    return CmpInt(a.address, b.address) < 0;
  });
  std::unordered_set<std::string_view> off;
  for (const Value& k : unticked) {
    if (const std::string* s = k.GetString()) off.insert(*s);
  }

  ListPtr out = pyjson::NewList();
  out->reserve(order.size());
  for (const Order& o : order) {
    const Value& row = *o.row;
    const Value quality = Subscript(row, "quality");
    const Value group_value = GetAny(row, "group");
    const std::string_view group = TextOrEmpty(group_value);
    std::vector<std::string> words = QualityWords(protocol, quality, group);
    if (!current) words.insert(words.begin(), "not current (link lost)");
    const Value key_value = GetAny(row, "key");
    const std::string_view key = TextOrEmpty(key_value);
    Value label("");
    if (labels) {
      if (const Value* l = labels->Find(key)) label = *l;
    }
    std::string value_text = ValueText(row);
    std::optional<std::string> command = Command(protocol, row);

    std::string group_name;
    if (group == "counter" && protocol == "dnp3") {
      group_name = "Counter";
    } else if (auto name = Lookup(kTypeLabels, group)) {
      group_name = std::string(*name);
    }
    std::string quality_text;
    for (const std::string& w : words) quality_text += (quality_text.empty() ? "" : ", ") + w;
    const bool good = words.empty();
    ObjectPtr shown = CopyObject(*row.AsObject());
    shown->Reserve(shown->Len() + 8);
    shown->Set("group_name", group_name)
        .Set("label", label)
        .Set("ticked", !off.contains(key))
        .Set("value_text", value_text)
        .Set("quality_text", good ? std::string("good") : quality_text)
        .Set("good", good)
        .Set("stale", !current)
        .Set("command", command ? Value(*command) : Value());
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
      out.problems.push_back("Line " + std::to_string(n) + ": unknown group '" +
                             std::string(group) + "' or address '" + std::string(address) + "'");
      continue;
    }
    if (label.empty()) continue;
    const Value number = ParseInt(address);
    const std::string key = std::string(group) + ":" + tools::pytext::Repr(number);
    out.labels->Set(key, std::string(project::pyval::FirstChars(label, 80)));
  }
  return out;
}

}  // namespace gateway
