#include "gateway/proposal.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "apperr/error.h"
#include "gateway/iedsignals.h"
#include "gateway/internal.h"
#include "gateway/points.h"
#include "gateway/tables.h"
#include "pycompat/unicode.h"
#include "pycompat/utf8.h"
#include "tools/pytext/pytext.h"

namespace gateway {
namespace {

using internal::CheckHashable;

constexpr std::array<std::string_view, 11> kSingleClasses = {
    "XCBR", "XSWI", "CSWI", "CILO", "GGIO", "SIMG", "SIML", "SARC", "SPDC", "SCBR", "SOPM"};
constexpr std::array<std::string_view, 9> kMeasurementClasses = {
    "MMXU", "MMXN", "MSQI", "MHAI", "MMTR", "MSTA", "GGIO", "ATCC", "YLTC"};
constexpr std::array<std::string_view, 3> kHealthObjects = {"Health", "Beh", "PhyHealth"};
constexpr std::array<std::string_view, 5> kHarmonicObjects = {"ThdA", "ThdPhV", "ThdPPV", "ThdAmp",
                                                              "ThdVol"};

// Proposed first: positions, then commands, then statuses and measurements.
int RankOf(std::string_view kind) {
  constexpr std::array<std::string_view, 6> kRanked = {"double", "command_double", "command_single",
                                                       "single", "integer",        "float"};
  for (size_t i = 0; i < kRanked.size(); ++i) {
    if (kRanked[i] == kind) return static_cast<int>(i);
  }
  return static_cast<int>(kRanked.size());
}

[[noreturn]] void NoAttribute(const Value& v, std::string_view name) {
  throw Crash("AttributeError", std::string("'") + pyjson::TypeName(v) +
                                    "' object has no attribute '" + std::string(name) + "'");
}

const std::string& TextFor(const Value& v, std::string_view attribute) {
  const std::string* s = v.GetString();
  if (s == nullptr) NoAttribute(v, attribute);
  return *s;
}

// The part after the first "/" (the whole text when there is none).
std::string_view AfterDevice(std::string_view ref) {
  const size_t slash = ref.find('/');
  return slash == std::string_view::npos ? ref : ref.substr(slash + 1);
}

// The data object of a reference: the second "."-separated part after the device.
std::string_view DataObject(std::string_view ref) {
  std::string_view rest = AfterDevice(ref);
  const size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return {};
  rest.remove_prefix(dot + 1);
  return rest.substr(0, rest.find('.'));
}

// The logical-node class as a view into the reference.
std::string_view NodeClassView(std::string_view ref) {
  std::string_view name = AfterDevice(ref);
  name = name.substr(0, name.find('.'));
  if (name == "LLN0") return name;
  if (!name.empty() && name.back() == '\n') name.remove_suffix(1);
  // Drop the trailing instance number, in any script's decimal digits.
  bool ascii = true;
  for (char c : name) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    while (!name.empty() && name.back() >= '0' && name.back() <= '9') name.remove_suffix(1);
  } else {
    std::vector<size_t> starts;
    for (size_t i = 0; i < name.size();) {
      starts.push_back(i);
      i += pycompat::DecodeRune(name.substr(i)).size;
    }
    while (!starts.empty() &&
           pycompat::DecimalValue(pycompat::DecodeRune(name.substr(starts.back())).cp) >= 0) {
      name = name.substr(0, starts.back());
      starts.pop_back();
    }
  }
  if (name.size() < 4) return {};
  const std::string_view last = name.substr(name.size() - 4);
  for (char c : last) {
    if (c < 'A' || c > 'Z') return {};
  }
  return last;
}

// The value under a key of an object, or the missing-key failure.
const Value& Member(const Object& o, std::string_view key) {
  if (const Value* v = o.Find(key)) return *v;
  throw Crash("KeyError", tools::pytext::ReprString(key));
}

// The kind of a signal (an index into kBasicKinds) by its reference, its basic type (k, null
// when `kind` is no text) and its functional constraint (empty when no text), or nullopt.
std::optional<size_t> KindOf(std::string_view ref, const std::string* k, const Value* kind,
                             std::string_view fc) {
  const std::string_view cls = NodeClassView(ref);
  const bool st = fc == "ST";
  const bool mx = fc == "MX";
  auto is = [&](std::string_view text) { return k && *k == text; };
  auto starts = [&](std::string_view prefix) {
    if (k == nullptr) NoAttribute(*kind, "startswith");
    return k->starts_with(prefix);
  };
  constexpr size_t kSingle = 0, kDouble = 1, kFloat = 2, kInteger = 3;
  const std::optional<size_t> none;
  const bool st_val = ref.ends_with(".stVal");
  if (st && st_val && is("Dbpos")) return kDouble;
  if (st && st_val && is("BOOLEAN")) return Contains(kSingleClasses, cls) ? kSingle : none;
  if (st && ref.ends_with(".general") && is("BOOLEAN")) {
    return !cls.empty() && (cls[0] == 'P' || cls[0] == 'R') ? kSingle : none;
  }
  const std::string_view object = DataObject(ref);
  if (st && st_val && Contains(kHealthObjects, object)) {
    if (cls != "LLN0" && cls != "LPHD") return none;
    return is("Enum") || starts("INT") ? kInteger : none;
  }
  if (cls == "MHAI" && !Contains(kHarmonicObjects, object)) return none;
  if (mx && ref.ends_with(".mag.f") && starts("FLOAT")) {
    return Contains(kMeasurementClasses, cls) ? kFloat : none;
  }
  if (mx && ref.ends_with(".mag.i") && starts("INT")) {
    return Contains(kMeasurementClasses, cls) ? kInteger : none;
  }
  return none;
}

// The kind of a signal object, or nullopt.
std::optional<size_t> SmartKindOf(const Object& signal) {
  const Value& ref_value = Member(signal, "ref");
  const Value& kind = Member(signal, "kind");
  const Value& fc = Member(signal, "fc");
  const std::string& ref = TextFor(ref_value, "split");
  const std::string* fc_text = fc.GetString();
  return KindOf(ref, kind.GetString(), &kind, fc_text ? std::string_view(*fc_text) : "");
}

// Whether a signal of that reference and description counts as engineered (see Engineered).
bool EngineeredRef(std::string_view ref, bool described, const DatasetRefs& refs) {
  if (NodeClassView(ref) != "GGIO" || !refs) return true;
  return refs->contains(std::string(ref)) || described;
}

bool EngineeredObject(const Object& signal, const DatasetRefs& refs) {
  const Value* ref = signal.Find("ref");
  const std::string* r = ref ? ref->GetString() : nullptr;
  if (r == nullptr) return true;  // no text, no GGIO
  const Value* description = signal.Find("description");
  return EngineeredRef(*r, description && pyjson::Truthy(*description), refs);
}

// A proposed signal or control before it has an address. The values stay in the IED objects,
// or in the compact signal table that the candidates' owner keeps alive (then ref is null).
struct Candidate {
  size_t kind;  // index into kBasicKinds
  const Value* ied;
  const Value* ref;
  std::string_view ref_text;  // the signal's reference in the table when ref is null
  bool generic = false;
  int rank = 0;
};

bool Before(const Candidate& a, const Candidate& b) {
  if (a.generic != b.generic) return !a.generic;
  return a.rank < b.rank;
}

// The candidates of a proposal, of which only the first `limit` in the proposal's order are
// kept: a large station offers hundreds of thousands, and those past the cut are only counted.
class Candidates {
 public:
  explicit Candidates(size_t limit) : limit_(limit) {}

  void Add(Candidate c, std::string_view ref) {
    c.generic = NodeClassView(ref) == "GGIO";
    c.rank = RankOf(kBasicKinds[c.kind]);
    ++offered_;
    list_.push_back(c);
    // The stable order keeps equal candidates in the order found, so the first `limit` of a
    // sorted prefix are the only ones of it that can be among the first `limit` of all.
    if (list_.size() >= 4 * std::max<size_t>(limit_, 1024)) Cut();
  }
  // A control whose reference is no text: the proposal fails on the first one once every IED
  // has been read, as it did when the reference was first split.
  void AddBadRef(const Value* ref) {
    ++offered_;
    if (bad_ref_ == nullptr) bad_ref_ = ref;
  }
  // The kept candidates in the proposal's order, at most `limit`.
  std::vector<Candidate>& Sorted() {
    if (bad_ref_ != nullptr) TextFor(*bad_ref_, "split");
    Cut();
    return list_;
  }
  size_t Offered() const { return offered_; }
  void Keep(std::shared_ptr<const void> owner) { owners_.push_back(std::move(owner)); }

 private:
  void Cut() {
    std::stable_sort(list_.begin(), list_.end(), Before);
    if (list_.size() > limit_) list_.resize(limit_);
  }
  size_t limit_;
  size_t offered_ = 0;
  const Value* bad_ref_ = nullptr;
  std::vector<Candidate> list_;
  std::vector<std::shared_ptr<const void>> owners_;  // the walked lists and signal tables
};

void Collect(const Value& ied, Candidates& out) {
  const Value role = GetAny(ied, "role");
  if (const std::string* r = role.GetString(); r && *r == "off") return;
  const DatasetRefs refs = DatasetRefsOf(ied);
  const Object& o = *ied.GetObject();  // GetAny failed for anything else
  const Value& signals = Member(o, "signals");
  const Value* id_value = nullptr;  // asked for when the first candidate is found
  const auto id = [&] {
    if (id_value == nullptr) id_value = &Member(o, "id");
    return id_value;
  };
  if (std::shared_ptr<const scl::SignalTable> table = PendingSignals(signals)) {
    // The import's records, read in place: every one has a text reference, type and fc.
    for (size_t i = 0; i < table->size(); ++i) {
      const scl::SignalTable::Record& r = (*table)[i];
      const std::optional<size_t> kind = KindOf(r.ref, r.kind, nullptr, table->fc(r));
      if (!kind || !EngineeredRef(r.ref, !r.description->empty(), refs)) continue;
      out.Add({*kind, id(), nullptr, r.ref}, r.ref);
    }
    out.Keep(std::move(table));
  } else {
    const ListPtr list = Iterate(signals);
    out.Keep(list);
    for (const Value& signal : *list) {
      const Object* s = signal.GetObject();
      if (s == nullptr) Subscript(signal, "ref");  // the subscript failure
      const std::optional<size_t> kind = SmartKindOf(*s);
      if (!kind || !EngineeredObject(*s, refs)) continue;
      const Value& ref = Member(*s, "ref");
      out.Add({*kind, id(), &ref, {}}, ref.AsString());
    }
  }
  const ListPtr controls = Iterate(GetAny(ied, "controls", Value(pyjson::NewList())));
  out.Keep(controls);
  for (const Value& control : *controls) {
    const Value cdc = GetAny(control, "cdc");
    const std::string* c = cdc.GetString();
    const size_t kind = c && *c == "DPC" ? 5 : 4;  // command_double, command_single
    const Value* ied_id = id();
    const Value& ref = Member(*control.GetObject(), "ref");
    if (const std::string* text = ref.GetString()) {
      out.Add({kind, ied_id, &ref, {}}, *text);
    } else {
      out.AddBadRef(&ref);
    }
  }
}

}  // namespace

std::string NodeClass(std::string_view ref) { return std::string(NodeClassView(ref)); }

std::string SmartKind(const Value& signal) {
  const Object* s = signal.GetObject();
  if (s == nullptr) Subscript(signal, "ref");  // the subscript failure
  const std::optional<size_t> kind = SmartKindOf(*s);
  return kind ? std::string(kBasicKinds[*kind]) : std::string();
}

DatasetRefs DatasetRefsOf(const Value& ied) {
  DatasetRefs refs;
  const ListPtr datasets = Iterate(GetAny(ied, "datasets", Value(pyjson::NewList())));
  for (const Value& dataset : *datasets) {
    const ListPtr signal_refs = Iterate(GetAny(dataset, "signal_refs", Value(pyjson::NewList())));
    for (const Value& ref : *signal_refs) {
      if (!refs) refs.emplace();
      CheckHashable(ref);
      if (const std::string* s = ref.GetString()) refs->insert(*s);
    }
  }
  return refs;
}

bool Engineered(const Value& signal, const DatasetRefs& refs) {
  if (!signal.IsObject()) GetAny(signal, "ref");  // the attribute failure
  return EngineeredObject(*signal.GetObject(), refs);
}

std::string CapNote(size_t offered, size_t proposed) {
  return "The IEDs offer " + std::to_string(offered) + " points; the first " +
         std::to_string(proposed) +
         " were proposed. Remove what SCADA does not need, or import your own point list as CSV.";
}

Proposal Propose(const List& ieds, std::string_view protocol) {
  return Propose(ieds, protocol, kMaxPoints);
}

Proposal Propose(const List& ieds, std::string_view protocol, size_t limit) {
  if (!Contains(kGatewayProtocols, protocol)) {
    throw apperr::ValueError("Choose IEC 104, Modbus TCP or DNP3");
  }
  limit = std::min(limit, kMaxPoints);
  Candidates found(limit);
  for (const Value& ied : ieds) Collect(ied, found);
  std::vector<Candidate>& candidates = found.Sorted();
  Proposal out{pyjson::NewList(), {}, found.Offered()};
  if (out.offered > limit) out.notes.push_back(CapNote(out.offered, limit));
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.kind < b.kind; });

  Cells used;
  std::unordered_map<std::string_view, int64_t> next;  // by address class
  out.points->reserve(candidates.size());
  for (const Candidate& c : candidates) {
    const std::string_view kind = kBasicKinds[c.kind];
    const std::string_view cls = AddressClass(kind);
    auto it = next.find(cls);
    if (it == next.end()) it = next.emplace(cls, FirstAddress(protocol, kind).value_or(0)).first;
    // At most 5000 points, two cells each, always fit every class of every protocol.
    const int64_t address = FreeAddress(protocol, kind, it->second, used).value();
    const std::vector<Cell> cells = CellsOf(protocol, kind, "", address);
    used.insert(cells.begin(), cells.end());
    it->second = cells.back().address + 1;
    const Value ref = c.ref ? *c.ref : Value(c.ref_text);
    ObjectPtr p = pyjson::NewObjectSize(7);
    p->Set("id", PointIDOf(*c.ied, ref, Value(kind)))
        .Set("kind", kind)
        .Set("ied", *c.ied)
        .Set("ref", ref)
        .Set("address", address)
        .Set("scale", 1.0)
        .Set("description", "");
    out.points->emplace_back(std::move(p));
  }
  if (out.offered == 0) {
    out.notes.push_back(
        "No position, status, measurement or command was found. Import IEDs first, or add points "
        "from a CSV point list.");
  }
  return out;
}

}  // namespace gateway
