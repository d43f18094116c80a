#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "acquisition/livedom/livedom.h"
#include "acquisition/livedom/tables.h"
#include "acquisition/pyv/pyv.h"
#include "pyjson/arena.h"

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
std::string LeafKey(const std::string& ref, const std::string& fc) {
  std::string key = std::to_string(ref.size());
  key += ':';
  key += ref;
  key += fc;
  return key;
}

struct Leaf {
  std::string ref;
  std::string fc;
  Value kind;
};

struct DeviceIndex {
  std::unordered_map<std::string, size_t> leaf_at;  // key -> position in leaves
  std::vector<Leaf> leaves;                         // one per key, first-seen order
  std::unordered_map<std::string, std::vector<std::string>> datasets;
  std::unordered_set<std::string> blocks;
};

std::string DescribeDevice(const Value& kind) {
  if (const double* f = kind.GetFloat()) {
    if (std::isfinite(*f) && std::floor(*f) == *f && std::fabs(*f) < 9007199254740992.0) {
      if (*f >= 0 && *f < 16) return detail::KindName(static_cast<int64_t>(*f));
      return "MMS type " + pyv::Repr(kind);
    }
  }
  return DescribeMMS(kind);
}

DeviceIndex IndexDevice(const Object* answer) {
  DeviceIndex index;
  size_t leaf_count = 0;
  for (const Value& dv : pyv::GetList(answer, "devices")) {
    for (const Value& nv : pyv::GetList(dv.GetObject(), "nodes")) {
      leaf_count += pyv::GetList(nv.GetObject(), "leaves").size();
    }
  }
  index.leaf_at.reserve(leaf_count);
  index.leaves.reserve(leaf_count);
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
        std::string fc = TextOf(pyv::GetOr(leaf, "fc"));
        if (std::find(kBlockFCs.begin(), kBlockFCs.end(), fc) != kBlockFCs.end()) continue;
        std::string ref = TextOf(pyv::GetOr(leaf, "ref"));
        Value kind = pyv::GetOr(leaf, "mms_type");
        auto [it, fresh] = index.leaf_at.try_emplace(LeafKey(ref, fc), index.leaves.size());
        if (fresh) {
          index.leaves.push_back({std::move(ref), std::move(fc), std::move(kind)});
        } else {
          index.leaves[it->second].kind = std::move(kind);  // the later leaf wins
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
          index.datasets[prefix + "$" + e.key] = std::move(list);
        }
      }
      for (const Value& b : pyv::GetList(node, "buffered_reports")) {
        index.blocks.insert(prefix + ".BR." + TextOf(b));
      }
      for (const Value& b : pyv::GetList(node, "unbuffered_reports")) {
        index.blocks.insert(prefix + ".RP." + TextOf(b));
      }
    }
  }
  return index;
}

// The sorted texts of a that b does not hold.
ListPtr SetMinus(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  const std::unordered_set<std::string> other(b.begin(), b.end());
  std::vector<std::string> out;
  std::unordered_set<std::string> taken;
  for (const auto& t : a) {
    if (!other.count(t) && taken.insert(t).second) out.push_back(t);
  }
  std::sort(out.begin(), out.end());
  auto list = pyjson::NewList();
  list->reserve(out.size());
  for (auto& t : out) list->push_back(std::move(t));
  return list;
}

// Takes the index: its lookup is let go once the signals are matched, and the texts of the
// device's extra leaves move into their rows.
ObjectPtr CompareIndexed(const Object* ied, DeviceIndex index) {
  int64_t match = 0, missing = 0, extra = 0, mismatch = 0;

  auto signals = pyjson::NewList();
  std::vector<bool> seen(index.leaves.size(), false);
  const ListPtr held = pyv::SignalObjects(ied, {"ref", "fc", "kind"});
  for (const Value& sv : *held) {
    const Object* signal = sv.GetObject();
    if (signal == nullptr) continue;
    const Value ref = pyv::GetOr(signal, "ref");
    const Value fc = pyv::GetOr(signal, "fc");
    const Value kind = pyv::GetOr(signal, "kind");
    std::string_view category;
    Value device_type;
    auto it = index.leaf_at.find(LeafKey(TextOf(ref), TextOf(fc)));
    if (it != index.leaf_at.end()) {
      seen[it->second] = true;
      const Value& declared = index.leaves[it->second].kind;
      if (TypeMatches(pyv::GetStr(signal, "kind"), declared)) {
        category = "match";
        ++match;
      } else {
        category = "type_mismatch";
        ++mismatch;
      }
      device_type = DescribeDevice(declared);
    } else {
      category = "missing_on_device";
      ++missing;
    }
    std::string_view hint = category == "match"           ? std::string_view()
                            : category == "type_mismatch" ? kMismatchHint
                                                          : kMissingHint;
    signals->push_back(pyv::O({"ref", ref, "fc", fc, "category", category, "scd_type", kind,
                               "device_type", device_type, "hint", HintValue(hint)}));
  }

  index.leaf_at = {};
  std::vector<Leaf*> extras;
  for (size_t i = 0; i < index.leaves.size(); ++i) {
    if (!seen[i]) extras.push_back(&index.leaves[i]);
  }
  std::sort(extras.begin(), extras.end(), [](const Leaf* a, const Leaf* b) {
    return a->ref != b->ref ? a->ref < b->ref : a->fc < b->fc;
  });
  // A device may have many more leaves than the SCD has signals: their rows are carved together.
  pyjson::ObjectArena arena;
  signals->reserve(signals->size() + extras.size());
  for (const Leaf* leaf : extras) {
    std::vector<Object::Entry> row;
    row.reserve(6);
    row.push_back({"ref", std::move(leaf->ref)});
    row.push_back({"fc", std::move(leaf->fc)});
    row.push_back({"category", "extra_on_device"});
    row.push_back({"scd_type", nullptr});
    row.push_back({"device_type", DescribeDevice(leaf->kind)});
    row.push_back({"hint", HintValue(kExtraHint)});
    signals->push_back(arena.FromEntries(std::move(row)));
    ++extra;
  }

  auto datasets = pyjson::NewList();
  int64_t datasets_different = 0;
  for (const Value& dv : pyv::GetList(ied, "datasets")) {
    const Object* dataset = dv.GetObject();
    if (dataset == nullptr) continue;
    const Value ref = pyv::GetOr(dataset, "ref");
    const std::string* ref_text = ref.GetString();
    auto found = ref_text ? index.datasets.find(*ref_text) : index.datasets.end();
    ListPtr missing_members = pyjson::NewList(), extra_members = pyjson::NewList();
    std::string_view status = "missing_on_device";
    if (found != index.datasets.end()) {
      std::vector<std::string> scl;
      for (const Value& m : pyv::GetList(dataset, "fcda_refs")) scl.push_back(TextOf(m));
      missing_members = SetMinus(scl, found->second);
      extra_members = SetMinus(found->second, scl);
      status = missing_members->empty() && extra_members->empty() ? "match" : "different";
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
    const bool found = text && index.blocks.count(*text);
    if (!found) ++reports_missing;
    reports->push_back(pyv::O({"ref", ref, "status", found ? "match" : "missing_on_device"}));
  }

  auto summary = pyv::O({"match", match, "missing_on_device", missing, "extra_on_device", extra,
                         "type_mismatch", mismatch, "datasets_different", datasets_different,
                         "reports_missing", reports_missing});
  return pyv::O({"summary", summary, "signals", signals, "datasets", datasets, "reports", reports});
}

// What a row keeps beside its texts, in the octets of a leaf as the worker writes it: less than
// a leaf's framing in the reply ({"fc":"","mms_type":,"ref":""}, 30 octets), so that a model of
// extra leaves of the ordinary kinds is charged no more than the reply that carried it.
constexpr size_t kLeafFraming = 16;
// A device type text up to this length is a kind's name (or a short "MMS type N").
constexpr size_t kKindNameOctets = 32;

size_t TextSize(const Value& v) {
  const std::string* s = v.GetString();
  return s ? s->size() : 0;
}

}  // namespace

size_t DeviceOctets(const Object& comparison) {
  size_t octets = 0;
  for (const Value& row : pyv::GetList(&comparison, "signals")) {
    const Object* o = row.GetObject();
    if (o == nullptr) continue;
    const size_t type = TextSize(pyv::GetOr(o, "device_type"));
    if (pyv::GetStr(o, "category") == "extra_on_device") {
      octets +=
          kLeafFraming + TextSize(pyv::GetOr(o, "ref")) + TextSize(pyv::GetOr(o, "fc")) + type;
    } else if (type > kKindNameOctets) {
      octets += type - kKindNameOctets;
    }
  }
  for (const Value& row : pyv::GetList(&comparison, "datasets")) {
    for (const Value& m : pyv::GetList(row.GetObject(), "extra")) octets += 3 + TextSize(m);
  }
  return octets;
}

ObjectPtr Compare(const Object* ied, const Object* answer) {
  return CompareIndexed(ied, IndexDevice(answer));
}

ObjectPtr Compare(const Object* ied, Value answer) {
  DeviceIndex index = IndexDevice(answer.GetObject());
  answer = Value();
  return CompareIndexed(ied, std::move(index));
}

}  // namespace acquisition::livedom
