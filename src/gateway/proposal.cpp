#include "gateway/proposal.h"

#include <algorithm>
#include <array>
#include <unordered_map>

#include "apperr/error.h"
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

// The kind of a signal object (an index into kBasicKinds), or nullopt.
std::optional<size_t> SmartKindOf(const Object& signal) {
  const Value& ref_value = Member(signal, "ref");
  const Value& kind = Member(signal, "kind");
  const Value& fc = Member(signal, "fc");
  const std::string& ref = TextFor(ref_value, "split");
  const std::string_view cls = NodeClassView(ref);
  const std::string* fc_text = fc.GetString();
  const bool st = fc_text && *fc_text == "ST";
  const bool mx = fc_text && *fc_text == "MX";
  const std::string* k = kind.GetString();
  auto is = [&](std::string_view text) { return k && *k == text; };
  auto starts = [&](std::string_view prefix) {
    return TextFor(kind, "startswith").starts_with(prefix);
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

bool EngineeredObject(const Object& signal, const DatasetRefs& refs) {
  const Value* ref = signal.Find("ref");
  const std::string* r = ref ? ref->GetString() : nullptr;
  if (NodeClassView(r ? std::string_view(*r) : std::string_view()) != "GGIO" || !refs) return true;
  if (refs->contains(*r)) return true;
  const Value* description = signal.Find("description");
  return description && pyjson::Truthy(*description);
}

// A proposed signal or control before it has an address. The values stay in the IED objects.
struct Candidate {
  size_t kind;  // index into kBasicKinds
  const Value* ied;
  const Value* ref;
  bool generic = false;
  int rank = 0;
};

void Collect(const Value& ied, std::vector<Candidate>& out, std::vector<ListPtr>& walked) {
  const Value role = GetAny(ied, "role");
  if (const std::string* r = role.GetString(); r && *r == "off") return;
  const DatasetRefs refs = DatasetRefsOf(ied);
  const Object& o = *ied.GetObject();  // GetAny failed for anything else
  const ListPtr& signals = walked.emplace_back(Iterate(Member(o, "signals")));
  for (const Value& signal : *signals) {
    const Object* s = signal.GetObject();
    if (s == nullptr) Subscript(signal, "ref");  // the subscript failure
    const std::optional<size_t> kind = SmartKindOf(*s);
    if (!kind || !EngineeredObject(*s, refs)) continue;
    out.push_back({*kind, &Member(o, "id"), &Member(*s, "ref")});
  }
  const ListPtr& controls =
      walked.emplace_back(Iterate(GetAny(ied, "controls", Value(pyjson::NewList()))));
  for (const Value& control : *controls) {
    const Value cdc = GetAny(control, "cdc");
    const std::string* c = cdc.GetString();
    const size_t kind = c && *c == "DPC" ? 5 : 4;  // command_double, command_single
    const Value* id = &Member(o, "id");
    out.push_back({kind, id, &Member(*control.GetObject(), "ref")});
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

Proposal Propose(const List& ieds, std::string_view protocol) {
  if (!Contains(kGatewayProtocols, protocol)) {
    throw apperr::ValueError("Choose IEC 104, Modbus TCP or DNP3");
  }
  std::vector<Candidate> candidates;
  std::vector<ListPtr> walked;  // keeps the walked lists, and so the candidates' values
  for (const Value& ied : ieds) Collect(ied, candidates, walked);
  for (Candidate& c : candidates) {
    c.generic = NodeClassView(TextFor(*c.ref, "split")) == "GGIO";
    c.rank = RankOf(kBasicKinds[c.kind]);
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) {
                     if (a.generic != b.generic) return !a.generic;
                     return a.rank < b.rank;
                   });
  Proposal out{pyjson::NewList(), {}};
  if (candidates.size() > kMaxPoints) {
    out.notes.push_back("The IEDs offer " + std::to_string(candidates.size()) +
                        " points; the first " + std::to_string(kMaxPoints) +
                        " were proposed. Remove what SCADA does not need, or import your own "
                        "point list as CSV.");
    candidates.resize(kMaxPoints);
  }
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
    ObjectPtr p = pyjson::NewObjectSize(7);
    p->Set("id", PointIDOf(*c.ied, *c.ref, Value(kind)))
        .Set("kind", kind)
        .Set("ied", *c.ied)
        .Set("ref", *c.ref)
        .Set("address", address)
        .Set("scale", 1.0)
        .Set("description", "");
    out.points->emplace_back(std::move(p));
  }
  if (out.points->empty()) {
    out.notes.push_back(
        "No position, status, measurement or command was found. Import IEDs first, or add points "
        "from a CSV point list.");
  }
  return out;
}

}  // namespace gateway
