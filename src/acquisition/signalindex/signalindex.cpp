/*
 * Turns an IED's signal list into lookup tables and derives point kinds, text matches, stored
 * values and logical nodes from them. Build makes one pass over the signals for the records, the
 * by-reference maps and the haystacks, then joins the haystacks into the corpus and resolves
 * datasets and reports. A position in signals_ is the common key: text starts, kind codes, node
 * ids and member positions all use it. Kinds and LogicalNodes fill their tables on demand from
 * what Build left fixed, and Cache::For decides when an IED needs a new index.
 */
#include "acquisition/signalindex/signalindex.h"

#include <algorithm>

#include "acquisition/pyv/pyv.h"

namespace acquisition::signalindex {

namespace {

bool In(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

constexpr std::string_view kNumericTypes[] = {"INT8",   "INT16",   "INT24",   "INT32",  "INT64",
                                              "INT128", "INT8U",   "INT16U",  "INT24U", "INT32U",
                                              "INT64U", "INT128U", "FLOAT32", "FLOAT64"};
constexpr std::string_view kTextTypes[] = {"ObjRef",     "Currency",   "Check",
                                           "PhyComAddr", "TrgOps",     "OptFlds",
                                           "SvOptFlds",  "LogOptFlds", "EntryID"};
constexpr std::string_view kAttributeTypes[] = {"Quality", "Timestamp", "EntryTime"};
constexpr std::string_view kSettingFCs[] = {"SP", "SG", "SE", "CF"};
constexpr std::string_view kDescriptionFCs[] = {"DC", "EX"};
constexpr std::string_view kBlockFCs[] = {"SR", "BR", "RP", "LG", "GO", "MS", "US"};
constexpr std::string_view kSettingClasses[] = {"SPG", "ING", "ENG", "ORG",   "TSG",
                                                "CUG", "VSG", "ASG", "CURVE", "CSG"};
constexpr std::string_view kDescriptionClasses[] = {"DPL", "LPL", "CSD"};

struct ControlClass {
  std::string_view cls;
  KindCode kind;
};
constexpr ControlClass kControlClasses[] = {{"SPC", kSC}, {"DPC", kDC}, {"APC", kSE}, {"BAC", kSE},
                                            {"INC", kSE}, {"ENC", kSE}, {"BSC", kSE}, {"ISC", kSE}};

template <size_t N>
bool Member(const std::string_view (&set)[N], std::string_view s) {
  return std::find(std::begin(set), std::end(set), s) != std::end(set);
}

bool Numeric(std::string_view kind) { return Member(kNumericTypes, kind); }

bool TextType(std::string_view kind) {
  return kind.starts_with("VisString") || kind.starts_with("Unicode") ||
         kind.starts_with("Octet") || Member(kTextTypes, kind);
}

// A missing member is treated like a null one. A signal without a ref therefore gets the reference
// "None", and a missing description adds "none" to the folded haystack.
std::string TextOrRepr(const Value* v) {
  if (v != nullptr && v->IsString()) return v->AsString();
  return pyv::Repr(v == nullptr ? Value() : *v);
}

// Shares ownership of the map, so a reader may outlive its index. Read looks into the signal
// object at call time, so a "value" set after Build is seen.
class StoredValues final : public ValueReader {
 public:
  explicit StoredValues(std::shared_ptr<std::unordered_map<std::string, ObjectPtr>> last)
      : last_(std::move(last)) {}
  std::optional<Value> Read(const std::string& ref) override {
    auto it = last_->find(ref);
    if (it == last_->end() || !it->second) return std::nullopt;
    const Value* v = it->second->Find("value");
    if (v == nullptr) return std::nullopt;
    return *v;
  }

 private:
  std::shared_ptr<std::unordered_map<std::string, ObjectPtr>> last_;
};

}  // namespace

// The rules run in order and the first that fits wins, so moving one changes results. BL with
// Quality is CF because the fc test comes before the attribute types, while ST with Quality is AT.
KindCode PointKind(std::string_view fc, std::string_view kind, std::string_view cls) {
  if (fc == "SV" || fc == "BL") return kCF;
  if (Member(kAttributeTypes, kind)) return kAT;
  if (fc == "CO") {
    for (const auto& c : kControlClasses) {
      if (c.cls == cls) return c.kind;
    }
    // Without a listed control class the type decides: CO with INT32 gives SE, CO with BOOLEAN
    // gives CM.
    return Numeric(kind) ? kSE : kCM;
  }
  if (Member(kSettingFCs, fc)) return kCF;
  if (Member(kDescriptionFCs, fc) || Member(kBlockFCs, fc)) return kTX;
  if (!In(fc, {"ST", "MX", "OR"})) return kUN;
  // The data class outranks the type from here on: ST with INT32 is CF in an ING but IS when the
  // class is unknown.
  if (Member(kSettingClasses, cls)) return kCF;
  if (Member(kDescriptionClasses, cls) || TextType(kind)) return kTX;
  if (kind == "Dbpos") return kDP;
  if (kind == "BOOLEAN") return kSP;
  if (Numeric(kind)) {
    if (fc == "MX" || cls == "HST") return kMV;
    if (cls == "BCR" || cls == "SEC") return kCT;
    return kIS;
  }
  if (kind == "Enum" || kind == "Tcmd") return kIS;
  return kUN;
}

// Cuts one name at a time from the end. For "LD0/MMXU1.TotW.mag.f" it tries the whole text, then
// "LD0/MMXU1.TotW.mag", then "LD0/MMXU1.TotW".
std::string DataClassOf(std::string_view ref, const Object* classes) {
  if (classes == nullptr) return {};
  std::string_view path = ref;
  while (true) {
    const Value* v = classes->Find(path);
    // An entry that is not text still ends the walk with "", so a shorter prefix is not consulted.
    if (v != nullptr) return v->IsString() ? v->AsString() : std::string();
    size_t dot = path.rfind('.');
    if (dot == std::string_view::npos) return {};
    path = path.substr(0, dot);
  }
}

std::string_view LogicalNodeOf(std::string_view ref) {
  size_t slash = ref.find('/');
  // The dot is sought after the slash, so a dot in the device part does not cut: "A.B/LN1.Pos"
  // gives "A.B/LN1".
  size_t dot = slash == std::string_view::npos ? ref.find('.') : ref.find('.', slash + 1);
  return dot == std::string_view::npos ? ref : ref.substr(0, dot);
}

// Each hit is mapped to its haystack by the start offsets, and the search resumes at the next
// start, so a signal is listed once. With haystacks "ab" and "cab" the starts are 0 and 3; "ab"
// hits at 0 (position 0) and, from offset 3, at 4 (position 1).
std::optional<std::vector<size_t>> TextIndex::Matches(std::string_view text) const {
  // NUL separates the haystacks in the corpus, so a text holding one could match across two
  // signals.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<size_t> out;
  size_t off = 0;
  while (off <= corpus.size()) {
    size_t hit = corpus.find(text, off);
    if (hit == std::string::npos) break;
    auto it = std::upper_bound(starts.begin(), starts.end(), hit);
    if (it == starts.begin()) break;  // cannot happen: starts[0] is 0
    size_t pos = static_cast<size_t>(it - starts.begin()) - 1;
    out.push_back(pos);
    // After the last haystack the offset goes one past the corpus size, which ends the loop even
    // for an empty text.
    off = pos + 1 < starts.size() ? starts[pos + 1] : corpus.size() + 1;
  }
  return out;
}

std::shared_ptr<Index> Index::Build(ObjectPtr ied) {
  std::shared_ptr<Index> x(new Index());
  x->ied_ = ied ? std::move(ied) : pyjson::NewObject();
  x->last_ = std::make_shared<std::unordered_map<std::string, ObjectPtr>>();
  std::set<std::string> devices;
  std::vector<std::string> haystacks;
  // The index holds the signals: an imported IED's table is made for it alone.
  const ListPtr signals = pyv::SignalObjects(x->ied_);
  for (const Value& item : *signals) {
    if (!item.IsObject()) continue;
    const ObjectPtr& o = item.AsObject();
    Signal s;
    s.object = o;
    s.ref = TextOrRepr(o->Find("ref"));
    if (const Value* fc = o->Find("fc"); fc != nullptr && fc->IsString()) {
      s.fc = fc->AsString();
      s.fc_ok = true;
    }
    if (const Value* kind = o->Find("kind"); kind != nullptr && kind->IsString()) {
      s.kind = kind->AsString();
      s.kind_ok = true;
    }
    const Value* writable = o->Find("writable");
    s.writable = writable != nullptr && pyjson::Truthy(*writable) && s.fc != "CF";
    size_t slash = s.ref.find('/');
    s.ld = slash == std::string::npos ? s.ref : s.ref.substr(0, slash);
    // A reference without a slash is its own ld but adds no device.
    if (slash != std::string::npos) devices.insert(s.ld);
    haystacks.push_back(pyv::Casefold(s.ref + " " + TextOrRepr(o->Find("description"))));
    if (const Value* q = o->Find("quality_ref")) s.quality_ref = *q;
    if (const Value* t = o->Find("timestamp_ref")) s.time_ref = *t;
    size_t pos = x->signals_.size();
    // Duplicate references keep all their positions in by_ref_, while last_ is overwritten and
    // ends with the later object. Both use s.ref, so they must come before the move below.
    x->by_ref_[s.ref].push_back(pos);
    (*x->last_)[s.ref] = o;
    x->signals_.push_back(std::move(s));
  }
  size_t total = 0;
  for (const auto& h : haystacks) total += h.size() + 1;
  x->text_.corpus.reserve(total);
  x->text_.starts.reserve(haystacks.size());
  for (const auto& h : haystacks) {
    x->text_.starts.push_back(x->text_.corpus.size());
    x->text_.corpus += h;
    x->text_.corpus.push_back('\0');
  }
  // The views are taken once the corpus is complete, since an append that reallocates would leave
  // them dangling. Their length leaves out the NUL separator.
  for (size_t i = 0; i < x->signals_.size(); ++i) {
    x->signals_[i].haystack =
        std::string_view(x->text_.corpus).substr(x->text_.starts[i], haystacks[i].size());
  }
  x->devices_.assign(devices.begin(), devices.end());

  // Dataset and report membership.
  std::vector<ObjectPtr> datasets;
  for (const Value& d : pyv::GetList(x->ied_.get(), "datasets")) {
    if (d.IsObject()) datasets.push_back(d.AsObject());
  }
  auto member_set = [&](const Object& dataset, MemberSet& out) {
    // References that are not text are stored by their Repr, the same form a signal's ref gets, so
    // the two still meet.
    for (const Value& r : pyv::GetList(&dataset, "signal_refs")) {
      out.refs.insert(r.IsString() ? r.AsString() : pyv::Repr(r));
    }
    out.positions = x->Members(out);
  };
  for (const auto& d : datasets) {
    for (const Value& r : pyv::GetList(d.get(), "signal_refs")) {
      x->in_dataset_.refs.insert(r.IsString() ? r.AsString() : pyv::Repr(r));
    }
  }
  x->in_dataset_.positions = x->Members(x->in_dataset_);
  for (const Value& r : pyv::GetList(x->ied_.get(), "reports")) {
    if (!r.IsObject()) continue;
    const Value* ref = r.AsObject()->Find("ref");
    // The first report with a given reference wins; later ones are skipped.
    if (ref == nullptr || !ref->IsString() || x->reports_.count(ref->AsString()) > 0) continue;
    MemberSet set;
    Value want = pyv::GetOr(r.AsObject(), "dataset_ref");
    for (const auto& d : datasets) {
      if (pyv::Equal(pyv::GetOr(d, "ref"), want)) {
        member_set(*d, set);
        break;
      }
    }
    // A report whose dataset is not found is stored with an empty set, so it stays a known report
    // that has no signals.
    x->reports_.emplace(ref->AsString(), std::move(set));
  }
  return x;
}

// References without a signal add nothing. The sort is needed because the set runs in text order,
// not signal order; there are no duplicates, as each position belongs to one reference.
std::vector<size_t> Index::Members(const MemberSet& set) const {
  std::vector<size_t> out;
  for (const auto& ref : set.refs) {
    auto it = by_ref_.find(ref);
    if (it != by_ref_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

ObjectPtr Index::SignalObject(const std::string& ref) const {
  auto it = last_->find(ref);
  return it == last_->end() ? nullptr : it->second;
}

std::shared_ptr<ValueReader> Index::Stored() const { return std::make_shared<StoredValues>(last_); }

// The codes are computed between two separate locks, so threads asking for the same new map at
// once may each build a table. Their contents agree, and the cost is a second slot.
std::shared_ptr<const std::vector<uint8_t>> Index::Kinds(const DataClasses& classes) const {
  {
    std::lock_guard lock(kind_mu_);
    for (const auto& slot : kind_tables_) {
      // Comparing addresses is enough because the slot owns its map, so the address cannot pass to
      // another map meanwhile. A hit does not reorder the slots: the table built earlier is the
      // one dropped.
      if (slot && slot->classes.get() == classes.get()) return slot->codes;
    }
  }
  auto codes = std::make_shared<std::vector<uint8_t>>();
  codes->reserve(signals_.size());
  for (const auto& s : signals_) {
    if (!s.fc_ok || !s.kind_ok) {
      codes->push_back(kUN);
      continue;
    }
    codes->push_back(PointKind(s.fc, s.kind, DataClassOf(s.ref, classes.get())));
  }
  std::lock_guard lock(kind_mu_);
  kind_tables_[1] = std::move(kind_tables_[0]);
  kind_tables_[0] = KindTable{classes, codes};
  ++kind_builds_;
  return codes;
}

int Index::KindBuilds() const {
  std::lock_guard lock(kind_mu_);
  return kind_builds_;
}

const NodeTable& Index::LogicalNodes() const {
  std::call_once(nodes_once_, [this] {
    nodes_.ids.reserve(signals_.size());
    for (const auto& s : signals_) {
      std::string name(LogicalNodeOf(s.ref));
      // The proposed id is the current length of names, so an id indexes names. A name already
      // present keeps its first id, and the proposal is discarded.
      auto [it, fresh] = nodes_.index.emplace(name, static_cast<uint32_t>(nodes_.names.size()));
      if (fresh) nodes_.names.push_back(name);
      nodes_.ids.push_back(it->second);
    }
  });
  return nodes_;
}

IndexPtr Cache::For(const ObjectPtr& ied) {
  std::string key = ied ? TextOrRepr(ied->Find("id")) : std::string("None");
  {
    std::lock_guard lock(mu_);
    auto it = entries_.find(key);
    // The entry owns its IED, so an equal pointer means the same object and not a reused address.
    if (it != entries_.end() && it->second.ied == ied) return it->second.index;
  }
  // Threads that miss together may each build an index; the one stored last stays in the cache,
  // and each caller keeps its own.
  IndexPtr index = Index::Build(ied);
  std::lock_guard lock(mu_);
  // Every import brings new ids: an entry whose IED only the cache still holds (here and in its
  // index) and whose index nobody uses goes, with the signals the index made.
  std::erase_if(entries_, [](const auto& e) {
    return e.second.index.use_count() == 1 && e.second.ied.use_count() <= 2;
  });
  entries_[key] = Entry{ied, index};
  return index;
}

Value PointValue(ValueReader& reader, const Value& ref) {
  if (ref.IsString()) {
    if (auto v = reader.Read(ref.AsString())) return *v;
  }
  return Value(int64_t{0});
}

bool BadQuality(ValueReader& reader, const Value& quality_ref) {
  Value ref = pyjson::Truthy(quality_ref) ? quality_ref : Value(std::string());
  // A quality that the reader does not have comes back as 0 and so counts as good.
  Value v = PointValue(reader, ref);
  if (v.IsNull()) return false;
  return !pyv::Equal(v, Value(int64_t{0}));
}

}  // namespace acquisition::signalindex
