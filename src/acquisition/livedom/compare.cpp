#include <algorithm>
#include <array>
#include <cmath>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "acquisition/livedom/livedom.h"
#include "acquisition/livedom/tables.h"
#include "acquisition/pyv/pyv.h"

namespace acquisition::livedom {

namespace {

constexpr std::string_view kMissingHint =
    "The SCD has this point but the device does not. The device may run a different "
    "configuration (CID) than the SCD expects.";
constexpr std::string_view kExtraHint =
    "The device has this point but the SCD does not. Usually harmless, but it can mean the SCD "
    "is older than the device configuration.";
constexpr std::string_view kMismatchHint =
    "Both have the point but with different data types, so clients may misread it.";

// Functional constraints of control blocks: such leaves are not data points.
constexpr std::array<std::string_view, 8> kBlockFCs = {"GO", "GS", "MS", "US",
                                                       "RP", "BR", "LG", "SV"};

using pyv::TextOf;

// The hints as shared texts: every row holds the same text instead of its own copy.
const Value& HintValue(std::string_view hint) {
  static const Value kMissing = Value::Shared(std::make_shared<const std::string>(kMissingHint));
  static const Value kExtra = Value::Shared(std::make_shared<const std::string>(kExtraHint));
  static const Value kMismatch = Value::Shared(std::make_shared<const std::string>(kMismatchHint));
  static const Value kNone = Value("");
  return hint == kMissingHint    ? kMissing
         : hint == kExtraHint    ? kExtra
         : hint == kMismatchHint ? kMismatch
                                 : kNone;
}

// One key for a (reference, functional constraint) pair that no two pairs share.
std::string LeafKey(std::string_view ref, std::string_view fc) {
  std::string key = std::to_string(ref.size());
  key += ':';
  key += ref;
  key += fc;
  return key;
}

// The device's datasets and report blocks, read from its answer while it is compared.
struct DeviceSide {
  std::unordered_map<std::string, std::vector<std::string>> datasets;
  std::unordered_set<std::string> blocks;
};

// A device leaf the SCD does not have, seen in the device's answer (which outlives it).
struct Extra {
  std::string_view ref;
  std::string_view fc;
  const Value* kind;
};

// The place of a kind's name among kKindNames plus one, or 0 for any other text.
uint8_t KindNumber(std::string_view text) {
  for (size_t k = 0; k < detail::kKindNames.size(); ++k) {
    if (text == detail::kKindNames[k]) return static_cast<uint8_t>(k + 1);
  }
  return 0;
}

std::string DescribeDevice(const Value& kind) {
  if (const double* f = kind.GetFloat()) {
    if (std::isfinite(*f) && std::floor(*f) == *f && std::fabs(*f) < 9007199254740992.0) {
      if (*f >= 0 && *f < 16) return detail::KindName(static_cast<int64_t>(*f));
      return "MMS type " + pyv::Repr(kind);
    }
  }
  return DescribeMMS(kind);
}

// What the allocator holds for one block of n bytes asked for, beyond them: its header.
constexpr size_t kAllocOverhead = 16;
// The texts a string keeps inside itself, without a block of its own.
constexpr size_t kInlineChars = 15;
// The entries of a row: ref, fc, category, scd_type, device_type, hint.
constexpr size_t kRowEntries = 6;
// The shared count that make_shared puts before what it makes.
constexpr size_t kSharedCount = 16;

// What a block of its own of n bytes costs (nothing for none).
size_t BlockBytes(size_t n) { return n > 0 ? n + kAllocOverhead : 0; }

// What a text of n bytes costs beside the value or key that holds it.
size_t TextBytes(size_t n) { return n > kInlineChars ? n + 1 + kAllocOverhead : 0; }

// What one comparison row costs in memory as an object: its place in the list, the object
// carved with its shared count, its entries and the texts it holds beyond the keys (which are
// all short). What a reader holds that makes the compact rows into a list of objects.
size_t RowBytes(size_t ref, size_t fc, size_t device_type) {
  return sizeof(Value) + sizeof(Object) + 2 * sizeof(void*) +
         kRowEntries * sizeof(Object::Entry) + kAllocOverhead + TextBytes(ref) + TextBytes(fc) +
         TextBytes(device_type);
}

// What one text in a list of text values costs.
size_t MemberBytes(size_t n) { return sizeof(Value) + TextBytes(n); }

// What a compact list costs beside its block and records: its source and the lazy list over
// it, each made with its shared count.
template <typename Source>
constexpr size_t kCompactBytes =
    sizeof(Source) + sizeof(pyjson::LazyList) + 2 * (kSharedCount + kAllocOverhead);

// Texts a device gave a comparison (a dataset's members that the SCD lacks), held as one block
// and the end of each text in it, so that they cost about their length; made into text values
// only where someone reads them (an answer writes them one at a time).
class TextList final : public pyjson::ListSource {
 public:
  explicit TextList(const std::vector<std::string>& texts) : chars_(Chars(texts)) {
    block_ = std::make_unique_for_overwrite<char[]>(chars_);
    ends_.reserve(texts.size());
    size_t at = 0;
    for (const std::string& t : texts) {
      std::copy(t.begin(), t.end(), block_.get() + at);
      at += t.size();
      ends_.push_back(at);
    }
  }
  size_t Size() const override { return ends_.size(); }
  Value Item(size_t i) const override {
    const size_t from = i == 0 ? 0 : ends_[i - 1];
    return Value(std::string_view(block_.get() + from, ends_[i] - from));
  }
  // What a list of count texts of chars bytes in all holds in memory.
  static size_t Bytes(size_t count, size_t chars) {
    return kCompactBytes<TextList> + BlockBytes(count * sizeof(size_t)) + BlockBytes(chars);
  }
  size_t Bytes() const { return Bytes(ends_.size(), chars_); }
  static size_t Chars(const std::vector<std::string>& texts) {
    size_t n = 0;
    for (const std::string& t : texts) n += t.size();
    return n;
  }

 private:
  size_t chars_;
  std::unique_ptr<char[]> block_;
  std::vector<size_t> ends_;
};

// The list of the texts: compact when there are any.
Value TextListOf(const std::vector<std::string>& texts) {
  if (texts.empty()) return pyjson::NewList();
  return Value::Lazy(std::make_shared<pyjson::LazyList>(std::make_shared<TextList>(texts)));
}

// A comparison's rows: those of the SCD's points as the objects they are (the project bounds
// them), then those of the points the device has beyond its SCD, each a small record and its
// texts in one block, made into row objects only where someone reads them. A device may have
// many more points than its SCD describes (an SCD older than the device, say), so these cost
// about the texts of their references: less than what the device's answer spent on them.
// Immutable once made; any thread.
class Rows final : public pyjson::ListSource {
 public:
  // One row the SCD lacks: its reference, its constraint and (unless its device type is a
  // kind's name) its device type text, from `at` in the block to the next row's start or the
  // block's end.
  struct Record {
    uint64_t at : 56;
    uint64_t kind : 8;  // KindNumber of the device type
    uint32_t ref;
    uint32_t fc;
  };
  static_assert(sizeof(Record) == 16);

  // The extras are unique and in order; kinds[i] is the KindNumber of the device type of
  // extras[i], and chars what Chars counted of them.
  Rows(pyjson::List own, const std::vector<Extra>& extras, const std::vector<uint8_t>& kinds,
       size_t chars)
      : own_(std::move(own)), chars_(chars) {
    block_ = std::make_unique_for_overwrite<char[]>(chars_);
    records_.reserve(extras.size());
    char* const start = block_.get();
    char* out = start;
    for (size_t i = 0; i < extras.size(); ++i) {
      const Extra& e = extras[i];
      records_.push_back({static_cast<uint64_t>(out - start), kinds[i],
                          static_cast<uint32_t>(e.ref.size()), static_cast<uint32_t>(e.fc.size())});
      out = std::copy(e.ref.begin(), e.ref.end(), out);
      out = std::copy(e.fc.begin(), e.fc.end(), out);
      if (kinds[i] == 0) {
        const std::string type = DescribeDevice(*e.kind);
        out = std::copy(type.begin(), type.end(), out);
      }
    }
  }

  size_t Size() const override { return own_.size() + records_.size(); }

  // A row of an SCD point is its object, which nobody changes; a row the SCD lacks is made
  // anew, as it always read.
  Value Item(size_t i) const override {
    if (i < own_.size()) return own_[i];
    i -= own_.size();
    const Record& r = records_[i];
    const char* at = block_.get() + r.at;
    Value type;
    if (r.kind != 0) {
      type = Value(detail::kKindNames[r.kind - 1]);
    } else {
      const size_t end = i + 1 < records_.size() ? records_[i + 1].at : chars_;
      type = Value(std::string_view(at + r.ref + r.fc, end - r.at - r.ref - r.fc));
    }
    std::vector<Object::Entry> row;
    row.reserve(kRowEntries);
    row.push_back({"ref", std::string_view(at, r.ref)});
    row.push_back({"fc", std::string_view(at + r.ref, r.fc)});
    row.push_back({"category", "extra_on_device"});
    row.push_back({"scd_type", nullptr});
    row.push_back({"device_type", std::move(type)});
    row.push_back({"hint", HintValue(kExtraHint)});
    return Object::FromEntries(std::move(row));
  }

  // What count rows the SCD lacks, of chars bytes of texts in all, hold in memory.
  static size_t Bytes(size_t count, size_t chars) {
    return kCompactBytes<Rows> + BlockBytes(count * sizeof(Record)) + BlockBytes(chars);
  }
  // The bytes of texts the rows of the extras hold in the block, and the KindNumber of each
  // one's device type into kinds.
  static size_t Chars(const std::vector<Extra>& extras, std::vector<uint8_t>& kinds) {
    kinds.reserve(extras.size());
    size_t n = 0;
    for (const Extra& e : extras) {
      const std::string type = DescribeDevice(*e.kind);
      kinds.push_back(KindNumber(type));
      n += e.ref.size() + e.fc.size() + (kinds.back() == 0 ? type.size() : 0);
    }
    return n;
  }
  // What the rows the SCD lacks hold in memory.
  size_t ExtraBytes() const { return Bytes(records_.size(), chars_); }
  const pyjson::List& own() const { return own_; }

 private:
  pyjson::List own_;
  size_t chars_;
  std::unique_ptr<char[]> block_;
  std::vector<Record> records_;
};

// A device type text up to this length is a kind's name (or a short "MMS type N"): what a row
// for one of the SCD's own points holds, bounded by the project like the row itself.
constexpr size_t kKindNameOctets = 32;

// What a row for one of the SCD's points holds of the device: a device type text longer than a
// kind's name.
size_t OwnRowBytes(size_t device_type) {
  return device_type > kKindNameOctets ? TextBytes(device_type) : 0;
}

// A value's text as a view into it when it is a text; else its text form, kept in `owned`.
std::string_view TextView(const Value& v, std::deque<std::string>& owned) {
  if (const std::string* s = v.GetString()) return *s;
  return owned.emplace_back(TextOf(v));
}

// The sorted texts of a that b does not hold, each once.
std::vector<std::string> SetMinus(const std::vector<std::string>& a,
                                  const std::vector<std::string>& b) {
  const std::unordered_set<std::string> other(b.begin(), b.end());
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  for (const auto& t : a) {
    if (!other.count(t) && taken.insert(t).second) out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The texts as a list of values.
ListPtr ValueList(std::vector<std::string> texts) {
  auto list = pyjson::NewList();
  list->reserve(texts.size());
  for (auto& t : texts) list->push_back(std::move(t));
  return list;
}

// The device's answer is walked in place, against an index of the SCD's own points (which the
// project bounds): nothing is built per device leaf but a view of each one the SCD lacks, and
// the rows of those are charged before one is made, so that a refusal costs no rows.
ObjectPtr CompareModel(const Object* ied, const Object* answer, const Charge& charge) {
  int64_t match = 0, missing = 0, extra = 0, mismatch = 0;

  const ListPtr held = pyv::SignalObjects(ied, {"ref", "fc", "kind"});
  // Each SCD point's slot: points of one reference and constraint share one.
  std::unordered_map<std::string, size_t> slot_of;
  slot_of.reserve(held->size());
  std::vector<size_t> slot(held->size(), 0);
  for (size_t i = 0; i < held->size(); ++i) {
    const Object* signal = (*held)[i].GetObject();
    if (signal == nullptr) continue;
    const std::string key =
        LeafKey(TextOf(pyv::GetOr(signal, "ref")), TextOf(pyv::GetOr(signal, "fc")));
    slot[i] = slot_of.try_emplace(key, slot_of.size()).first->second;
  }
  std::vector<const Value*> declared(slot_of.size(), nullptr);  // the later leaf wins

  std::deque<std::string> owned;  // texts of leaves whose ref or fc is not a text
  std::vector<Extra> extras;
  DeviceSide side;
  static const Value kNull;
  for (const Value& dv : pyv::GetList(answer, "devices")) {
    const Object* device = dv.GetObject();
    if (device == nullptr) continue;
    const std::string device_name = TextOf(pyv::GetOr(device, "name"));
    for (const Value& nv : pyv::GetList(device, "nodes")) {
      const Object* node = nv.GetObject();
      if (node == nullptr) continue;
      const std::string prefix = device_name + "/" + TextOf(pyv::GetOr(node, "name"));
      for (const Value& lv : pyv::GetList(node, "leaves")) {
        const Object* leaf = lv.GetObject();
        if (leaf == nullptr) continue;
        // A member the leaf lacks reads as null, as the SCD's side does.
        auto member = [&](std::string_view key) {
          const Value* v = leaf->Find(key);
          return v ? v : &kNull;
        };
        const std::string_view fc = TextView(*member("fc"), owned);
        if (std::find(kBlockFCs.begin(), kBlockFCs.end(), fc) != kBlockFCs.end()) continue;
        const std::string_view ref = TextView(*member("ref"), owned);
        const Value* kind = member("mms_type");
        auto it = slot_of.find(LeafKey(ref, fc));
        if (it != slot_of.end()) {
          declared[it->second] = kind;
        } else {
          extras.push_back({ref, fc, kind});
        }
      }
      if (ObjectPtr members = pyv::GetObj(node, "dataset_members")) {
        for (const auto& e : members->entries()) {
          std::vector<std::string> list;
          for (const Value& m : pyv::GetList(e.value.GetObject(), "members")) {
            std::string text = TextOf(m);
            if (size_t at = text.find('['); at != std::string::npos) text.resize(at);
            list.push_back(std::move(text));
          }
          side.datasets[prefix + "$" + e.key] = std::move(list);
        }
      }
      for (const Value& b : pyv::GetList(node, "buffered_reports")) {
        side.blocks.insert(prefix + ".BR." + TextOf(b));
      }
      for (const Value& b : pyv::GetList(node, "unbuffered_reports")) {
        side.blocks.insert(prefix + ".RP." + TextOf(b));
      }
    }
  }
  slot_of = {};

  // One row per reference and constraint, in their order; of leaves that repeat one, the
  // later one's kind.
  std::stable_sort(extras.begin(), extras.end(), [](const Extra& a, const Extra& b) {
    return a.ref != b.ref ? a.ref < b.ref : a.fc < b.fc;
  });
  size_t kept = 0;
  for (size_t i = 0; i < extras.size(); ++i) {
    if (i + 1 < extras.size() && extras[i + 1].ref == extras[i].ref &&
        extras[i + 1].fc == extras[i].fc) {
      continue;
    }
    extras[kept++] = extras[i];
  }
  extras.resize(kept);

  // What the rows will hold of the device, charged before any is made.
  std::vector<std::string> scd_types(held->size());
  for (size_t i = 0; i < held->size(); ++i) {
    if ((*held)[i].GetObject() != nullptr && declared[slot[i]] != nullptr) {
      scd_types[i] = DescribeDevice(*declared[slot[i]]);
    }
  }
  std::vector<uint8_t> extra_kinds;
  const size_t extra_chars = Rows::Chars(extras, extra_kinds);
  if (charge) {
    size_t bytes = 0;
    for (const std::string& t : scd_types) bytes += OwnRowBytes(t.size());
    if (!extras.empty()) bytes += Rows::Bytes(extras.size(), extra_chars);
    if (bytes > 0) charge(bytes);
  }

  pyjson::List signals;
  signals.reserve(held->size());
  for (size_t i = 0; i < held->size(); ++i) {
    const Object* signal = (*held)[i].GetObject();
    if (signal == nullptr) continue;
    const Value ref = pyv::GetOr(signal, "ref");
    const Value fc = pyv::GetOr(signal, "fc");
    const Value kind = pyv::GetOr(signal, "kind");
    std::string_view category;
    Value device_type;
    if (const Value* found = declared[slot[i]]) {
      if (TypeMatches(pyv::GetStr(signal, "kind"), *found)) {
        category = "match";
        ++match;
      } else {
        category = "type_mismatch";
        ++mismatch;
      }
      device_type = std::move(scd_types[i]);
    } else {
      category = "missing_on_device";
      ++missing;
    }
    std::string_view hint = category == "match"           ? std::string_view()
                            : category == "type_mismatch" ? kMismatchHint
                                                          : kMissingHint;
    signals.push_back(pyv::O({"ref", ref, "fc", fc, "category", category, "scd_type", kind,
                              "device_type", device_type, "hint", HintValue(hint)}));
  }
  scd_types = {};

  // A device may have many more points than the SCD has signals: their rows stay compact.
  Value signal_list;
  if (extras.empty()) {
    signal_list = pyjson::NewList(std::move(signals));
  } else {
    extra = static_cast<int64_t>(extras.size());
    signal_list = Value::Lazy(std::make_shared<pyjson::LazyList>(
        std::make_shared<Rows>(std::move(signals), extras, extra_kinds, extra_chars)));
  }
  extras = {};
  extra_kinds = {};

  auto datasets = pyjson::NewList();
  int64_t datasets_different = 0;
  for (const Value& dv : pyv::GetList(ied, "datasets")) {
    const Object* dataset = dv.GetObject();
    if (dataset == nullptr) continue;
    const Value ref = pyv::GetOr(dataset, "ref");
    const std::string* ref_text = ref.GetString();
    auto found = ref_text ? side.datasets.find(*ref_text) : side.datasets.end();
    Value missing_members = pyjson::NewList(), extra_members = pyjson::NewList();
    std::string_view status = "missing_on_device";
    if (found != side.datasets.end()) {
      std::vector<std::string> scl;
      for (const Value& m : pyv::GetList(dataset, "fcda_refs")) scl.push_back(TextOf(m));
      std::vector<std::string> gone = SetMinus(scl, found->second);
      // The members the device adds are its texts: compact, and charged before they are made.
      const std::vector<std::string> added = SetMinus(found->second, scl);
      if (charge && !added.empty()) charge(TextList::Bytes(added.size(), TextList::Chars(added)));
      status = gone.empty() && added.empty() ? "match" : "different";
      missing_members = ValueList(std::move(gone));
      extra_members = TextListOf(added);
    }
    if (status != "match") ++datasets_different;
    datasets->push_back(
        pyv::O({"ref", ref, "status", status, "missing", missing_members, "extra", extra_members}));
  }

  auto reports = pyjson::NewList();
  int64_t reports_missing = 0;
  for (const Value& rv : pyv::GetList(ied, "reports")) {
    const Object* block = rv.GetObject();
    if (block == nullptr) continue;
    const Value ref = pyv::GetOr(block, "ref");
    const std::string* text = ref.GetString();
    const bool found = text && side.blocks.count(*text);
    if (!found) ++reports_missing;
    reports->push_back(pyv::O({"ref", ref, "status", found ? "match" : "missing_on_device"}));
  }

  auto summary = pyv::O({"match", match, "missing_on_device", missing, "extra_on_device", extra,
                         "type_mismatch", mismatch, "datasets_different", datasets_different,
                         "reports_missing", reports_missing});
  return pyv::O(
      {"summary", summary, "signals", signal_list, "datasets", datasets, "reports", reports});
}

size_t TextSize(const Value& v) {
  const std::string* s = v.GetString();
  return s ? s->size() : 0;
}

// The compact source of a list value while its items are not made, else null.
template <typename Source>
const Source* CompactOf(const Value& v) {
  const pyjson::LazyListPtr& lazy = v.LazyListOf();
  if (!lazy) return nullptr;
  const std::shared_ptr<const pyjson::ListSource> source = lazy->Pending();
  // The lazy list holds the source as long as the comparison does.
  return dynamic_cast<const Source*>(source.get());
}

// What the device adds to one row of a list of rows made as objects.
size_t RowObjectBytes(const Value& row) {
  const Object* o = row.GetObject();
  if (o == nullptr) return 0;
  const size_t type = TextSize(pyv::GetOr(o, "device_type"));
  if (pyv::GetStr(o, "category") == "extra_on_device") {
    return RowBytes(TextSize(pyv::GetOr(o, "ref")), TextSize(pyv::GetOr(o, "fc")), type);
  }
  return OwnRowBytes(type);
}

}  // namespace

size_t DeviceBytes(const Object& comparison) {
  size_t bytes = 0;
  static const Value kNone;
  const Value* signals = comparison.Find("signals");
  if (const Rows* rows = CompactOf<Rows>(signals ? *signals : kNone)) {
    for (const Value& row : rows->own()) bytes += RowObjectBytes(row);
    bytes += rows->ExtraBytes();
  } else if (signals != nullptr) {
    // Rows a reader made into objects cost what objects do.
    pyjson::ForEachItem(*signals, [&](const Value& row) {
      bytes += RowObjectBytes(row);
      return true;
    });
  }
  for (const Value& row : pyv::GetList(&comparison, "datasets")) {
    const Value& extra = pyv::GetOr(row.GetObject(), "extra");
    if (const TextList* texts = CompactOf<TextList>(extra)) {
      bytes += texts->Bytes();
    } else {
      pyjson::ForEachItem(extra, [&](const Value& m) {
        bytes += MemberBytes(TextSize(m));
        return true;
      });
    }
  }
  return bytes;
}

ObjectPtr Compare(const Object* ied, const Object* answer, const Charge& charge) {
  return CompareModel(ied, answer, charge);
}

ObjectPtr Compare(const Object* ied, Value answer, const Charge& charge) {
  // The answer is held while it is compared: the views of its leaves point into it (the rows
  // copy their texts).
  return CompareModel(ied, answer.GetObject(), charge);
}

}  // namespace acquisition::livedom
