#include "runtime/values/ied_model.h"

#include "runtime/pyval/pyval.h"
#include "scl/signals.h"

namespace runtime {
namespace {

using pyval::ListOf;
using pyval::Str;

// The object entries of a list, in order.
std::vector<pyjson::ObjectPtr> Objects(const pyjson::List& list) {
  std::vector<pyjson::ObjectPtr> out;
  for (const auto& entry : list) {
    if (entry.IsObject()) out.push_back(entry.AsObject());
  }
  return out;
}

// The choices of an "enums" object in key order; entries whose value is no 64-bit integer are
// skipped.
std::vector<signal::EnumChoice> ChoicesOf(const pyjson::Object* enums) {
  std::vector<signal::EnumChoice> out;
  if (!enums) return out;
  for (const auto& e : enums->entries()) {
    if (const int64_t* ord = e.value.GetInt()) out.push_back({e.key, *ord});
  }
  return out;
}

// The text at key, viewed in place; empty when missing or no text.
std::string_view TextAt(const pyjson::Object* o, std::string_view key) {
  const pyjson::Value* v = o ? o->Find(key) : nullptr;
  const std::string* text = v ? v->GetString() : nullptr;
  return text ? std::string_view(*text) : std::string_view();
}

// The compact table behind an IED's "signals" while its objects are not made, else null.
std::shared_ptr<const scl::SignalTable> PendingTable(const pyjson::Object* ied) {
  const pyjson::Value* v = ied ? ied->Find("signals") : nullptr;
  const pyjson::LazyListPtr& lazy = v ? v->LazyListOf() : nullptr;
  if (!lazy) return nullptr;
  return std::dynamic_pointer_cast<const scl::SignalTable>(lazy->Pending());
}

}  // namespace

std::span<const signal::EnumChoice> IedModel::SharedChoices(const pyjson::Object* enums) {
  if (!enums) return {};
  auto [it, fresh] = choices_.try_emplace(enums);
  if (fresh) it->second = ChoicesOf(enums);
  return it->second;
}

IedModel::IedModel(pyjson::ObjectPtr ied) : raw_(std::move(ied)) {
  id_ = Str(raw_.get(), "id");
  name_ = Str(raw_.get(), "name");
  role_ = raw_ ? RoleOf(*raw_) : "simulated";
  table_ = PendingTable(raw_.get());
  if (table_) {
    // The same fields the table's objects would carry (see scl::SignalTable::Item), viewed in
    // the table this model holds; the enumeration objects are shared by the table's signals of
    // one type, and so are their choices here.
    const scl::SignalTable& t = *table_;
    signals_.reserve(t.size());
    auto ref_of = [](const scl::SignalTable::Record* c) { return c ? c->ref : std::string_view(); };
    for (size_t i = 0; i < t.size(); ++i) {
      const scl::SignalTable::Record& r = t[i];
      signal::Signal s;
      s.ref = r.ref;
      s.kind = *r.kind;
      s.fc = t.fc(r);
      s.writable = r.writable;
      s.quality_ref = ref_of(t.QualityOf(r));
      s.timestamp_ref = ref_of(t.TimestampOf(r));
      s.enums = SharedChoices(t.enums(r).get());
      signals_.push_back(std::move(s));
    }
    BuildIndex();
    return;
  }
  // Viewed in the signal objects, which raw_signals_ holds.
  const pyjson::List& list = ListOf(raw_.get(), "signals");
  signals_.reserve(list.size());
  raw_signals_.reserve(list.size());
  for (const auto& entry : list) {
    const pyjson::Object* o = entry.GetObject();
    if (!o) continue;
    signal::Signal s;
    s.ref = TextAt(o, "ref");
    s.kind = TextAt(o, "kind");
    s.fc = TextAt(o, "fc");
    const pyjson::Value* writable = o->Find("writable");
    s.writable = writable && writable->IsBool() && writable->AsBool();
    s.quality_ref = TextAt(o, "quality_ref");
    s.timestamp_ref = TextAt(o, "timestamp_ref");
    s.enums = SharedChoices(pyval::Map(o, "enums").get());
    signals_.push_back(std::move(s));
    raw_signals_.push_back(entry.AsObject());
  }
  BuildIndex();
}

void IedModel::BuildIndex() {
  // Open addressing over positions at most half full; a later signal of a reference takes the
  // place of an earlier one.
  size_t capacity = 16;
  while (capacity < 2 * signals_.size()) capacity *= 2;
  index_.assign(capacity, -1);
  const size_t mask = capacity - 1;
  for (size_t pos = 0; pos < signals_.size(); ++pos) {
    const std::string_view ref = signals_[pos].ref;
    for (size_t at = std::hash<std::string_view>()(ref) & mask;; at = (at + 1) & mask) {
      int32_t& entry = index_[at];
      if (entry < 0 || signals_[static_cast<size_t>(entry)].ref == ref) {
        entry = static_cast<int32_t>(pos);
        break;
      }
    }
  }
}

pyjson::ObjectPtr IedModel::SignalObject(size_t i) const {
  if (!table_) return raw_signals_[i];
  return table_->Item(i).AsObject();
}

pyjson::Value IedModel::SignalKey(size_t i, std::string_view key) const {
  if (!table_) {
    const pyjson::Value* v = raw_signals_[i] ? raw_signals_[i]->Find(key) : nullptr;
    return v ? *v : pyjson::Value();
  }
  return table_->Field(i, key);
}

std::pair<const signal::Signal&, bool> IedModel::Lookup(std::string_view ref) const {
  static const signal::Signal kNone;
  const int32_t pos = Position(ref);
  if (pos < 0) return {kNone, false};
  return {signals_[static_cast<size_t>(pos)], true};
}

int32_t IedModel::Position(std::string_view ref) const {
  const size_t mask = index_.size() - 1;
  for (size_t at = std::hash<std::string_view>()(ref) & mask;; at = (at + 1) & mask) {
    const int32_t entry = index_[at];
    if (entry < 0 || signals_[static_cast<size_t>(entry)].ref == ref) return entry;
  }
}

namespace {
constexpr uint64_t kFound = uint64_t{1} << 63;
constexpr uint64_t kTimeFirst = uint64_t{1} << 62;
constexpr int kQualityShift = 31;
constexpr uint64_t kPositionMask = (uint64_t{1} << 31) - 1;
}  // namespace

signal::Companions IedModel::CompanionsAt(size_t pos) const {
  // Racing first calls find the same companions and store the same word, so relaxed order
  // suffices: the word is all a reader needs, and the signals it names never change.
  std::call_once(companions_once_, [this] {
    companions_ = std::make_unique<std::atomic<uint64_t>[]>(signals_.size());
  });
  std::atomic<uint64_t>& word = companions_[pos];
  uint64_t packed = word.load(std::memory_order_relaxed);
  if (packed == 0) {
    const signal::Companions found =
        signal::FindCompanions([this](std::string_view ref) { return Lookup(ref); }, signals_[pos]);
    auto slot = [&](const signal::Signal* s) {
      return s == nullptr ? 0 : static_cast<uint64_t>(s - signals_.data()) + 1;
    };
    packed =
        kFound | (found.t_first ? kTimeFirst : 0) | slot(found.q) << kQualityShift | slot(found.t);
    word.store(packed, std::memory_order_relaxed);
  }
  auto at = [&](uint64_t slot) { return slot == 0 ? nullptr : &signals_[slot - 1]; };
  signal::Companions out;
  out.q = at(packed >> kQualityShift & kPositionMask);
  out.t = at(packed & kPositionMask);
  out.t_first = (packed & kTimeFirst) != 0;
  return out;
}

IedModel::LookupFunc IedModel::Lookuper() const {
  return [this](std::string_view ref) { return Lookup(ref); };
}

pyjson::ObjectPtr IedModel::Control(std::string_view ref) const {
  return raw_ ? ControlOf(*raw_, ref) : nullptr;
}

const pyjson::List& IedModel::Controls() const { return ListOf(raw_.get(), "controls"); }

std::vector<signal::EnumChoice> EnumChoices(const pyjson::Object& signal) {
  return ChoicesOf(pyval::Map(&signal, "enums").get());
}

std::string RoleOf(const pyjson::Object& ied) {
  const pyjson::Value* role = ied.Find("role");
  if (!role) return "simulated";
  const std::string* text = role->GetString();
  return text ? *text : std::string();
}

pyjson::ObjectPtr ControlOf(const pyjson::Object& ied, std::string_view ref) {
  for (const auto& entry : ListOf(&ied, "controls")) {
    const pyjson::Object* o = entry.GetObject();
    if (o && Str(o, "ref") == ref) return entry.AsObject();
  }
  return nullptr;
}

std::vector<pyjson::ObjectPtr> ProjectIeds(const pyjson::Object& project) {
  return Objects(ListOf(&project, "ieds"));
}

pyjson::ObjectPtr FindIed(const pyjson::Object& project, std::string_view id) {
  for (const auto& entry : ListOf(&project, "ieds")) {
    const pyjson::Object* o = entry.GetObject();
    if (o && Str(o, "id") == id) return entry.AsObject();
  }
  return nullptr;
}

std::vector<pyjson::ObjectPtr> DiagramNodes(const pyjson::Object& project) {
  return Objects(ListOf(pyval::Map(&project, "diagram"), "nodes"));
}

}  // namespace runtime
