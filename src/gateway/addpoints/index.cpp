/*
 * Turns an IED's decoded object into lookup views and picks from them what a gateway point kind
 * can use. The constructor reads identity and controls at once, while signals stay in their
 * pending table or raw list until a const call fills the mutable caches. A signal lookup therefore
 * has two paths, the record index when table_ is set and maps over the made objects otherwise, and
 * both must answer alike. CandidatesOf first tests the type fit, then describes, marks, filters,
 * sorts and cuts. Its taken marks depend on the id:ref:kind key that TakenIDs also composes.
 */
#include "gateway/addpoints/index.h"

#include <algorithm>

#include "gateway/addpoints/catalog.h"
#include "gateway/iedsignals.h"
#include "gateway/points.h"
#include "gateway/proposal.h"
#include "tools/pytext/pytext.h"

namespace gateway::addpoints {
namespace {

using tools::pytext::Trim;

bool IsCommandKind(std::string_view kind) { return kind.starts_with("command_"); }

// The object's "ref" when it is a text, else nullptr.
const std::string* RefOf(const Object& o) {
  const Value* v = o.Find("ref");
  return v ? v->GetString() : nullptr;
}

// The objects of the list under the key that have a non-empty text "ref".
void AppendWithRef(const Value* list, std::vector<ObjectPtr>& out) {
  const List* items = list ? list->GetList() : nullptr;
  if (items == nullptr) return;
  // Adds to the present size because the IED constructor appends twice to the same vector, listed
  // controls first and typed ones after them.
  out.reserve(out.size() + items->size());
  for (const Value& item : *items) {
    const Object* o = item.GetObject();
    const std::string* ref = o ? RefOf(*o) : nullptr;
    // Dropping entries without a usable ref here is what lets the rest of the class dereference
    // RefOf without a check.
    if (ref && !ref->empty()) out.push_back(item.AsObject());
  }
}

}  // namespace

std::string TextOf(const Object* o, std::string_view key) {
  const Value* v = o ? o->Find(key) : nullptr;
  const std::string* s = v ? v->GetString() : nullptr;
  return s ? *s : std::string();
}
std::string TextOf(const Value& v, std::string_view key) { return TextOf(v.GetObject(), key); }

IED::IED(const Object& ied)
    : id_(TextOf(&ied, "id")), name_(TextOf(&ied, "name")), role_(TextOf(&ied, "role")) {
  if (role_.empty()) role_ = "simulated";
  if (const Value* signals = ied.Find("signals")) {
    // Exactly one source is kept: the pending table, or the raw value when there is no table.
    // Later code tells the two apart by testing table_.
    table_ = PendingSignals(*signals);
    if (!table_) signals_value_ = *signals;
  }
  AppendWithRef(ied.Find("controls"), controls_);
  if (ListPtr typed = TypedControlsOf(ied)) {
    const Value list(typed);
    AppendWithRef(&list, controls_);
  }
  // try_emplace keeps the first control of a reference, so a listed control wins over a typed one
  // with the same ref. The keys are views into the ref texts, so a control's ref must not change
  // while the view lives.
  for (const ObjectPtr& c : controls_) control_by_ref_.try_emplace(*RefOf(*c), c.get());
}

const std::vector<ObjectPtr>& IED::Signals() const {
  if (!signals_) {
    signals_.emplace();
    if (table_) {
      signals_->reserve(table_->size());
      for (size_t i = 0; i < table_->size(); ++i) {
        // Records with an empty ref are skipped, the same rule AppendWithRef applies on the other
        // path.
        if (!(*table_)[i].ref.empty()) signals_->push_back(table_->Item(i).AsObject());
      }
    } else {
      AppendWithRef(&signals_value_, *signals_);
    }
  }
  return *signals_;
}

const IED::ByRef& IED::SignalsByRef() const {
  if (!by_ref_) {
    by_ref_.emplace();
    by_ref_->reserve(Signals().size());
    // Assignment lets the last signal of a repeated reference win: of two signals "A", the second
    // is found. The key still views the first one's text, which signals_ keeps alive too.
    for (const ObjectPtr& s : Signals()) (*by_ref_)[*RefOf(*s)] = s.get();
  }
  return *by_ref_;
}

const IED::ByRef& IED::DescribedByDataObject() const {
  if (!by_data_object_) {
    by_data_object_.emplace();
    // A size hint only; the map grows when more data objects are described.
    by_data_object_->reserve(Signals().size() / 4);
    for (const ObjectPtr& s : Signals()) {
      const Value* d = s->Find("description");
      const std::string* text = d ? d->GetString() : nullptr;
      // A description of blanks counts as none, so it cannot take the place of a later real one.
      // try_emplace then keeps the first described signal of the data object.
      if (text && !Trim(*text).empty())
        by_data_object_->try_emplace(DataObjectOf(*RefOf(*s)), s.get());
    }
  }
  return *by_data_object_;
}

// Requires table_ to be set, which Signal and Description test before they call. The flag chooses
// between two separate indexes, each built once.
const SignalIndex& IED::RecordsOf(bool described_by_data_object) const {
  std::optional<SignalIndex>& records =
      described_by_data_object ? described_records_ : records_by_ref_;
  if (!records) records.emplace(*table_, described_by_data_object);
  return *records;
}

// Holds the made object in made_, so repeated lookups of a record give the same pointer and it
// stays valid as long as the view.
const Object* IED::Made(size_t i) const {
  ObjectPtr& made = made_[i];
  if (!made) made = table_->Item(i).AsObject();
  return made.get();
}

const Object* IED::Signal(std::string_view ref) const {
  if (table_) {
    const std::optional<size_t> record = RecordsOf(false).Find(ref);
    return record ? Made(*record) : nullptr;
  }
  const ByRef& by_ref = SignalsByRef();
  auto it = by_ref.find(ref);
  return it == by_ref.end() ? nullptr : it->second;
}

const Object* IED::Control(std::string_view ref) const {
  auto it = control_by_ref_.find(ref);
  return it == control_by_ref_.end() ? nullptr : it->second;
}

std::string IED::FullRef(std::string_view ref, bool command) const {
  const std::string r(Trim(ref));
  // The exact match comes before the prefix test, so a known reference that does not begin with
  // the IED's name is left as it is.
  if (command ? Control(r) != nullptr : Signal(r) != nullptr) return r;
  // For IED1, "LD0/XCBR1.Pos" becomes "IED1LD0/XCBR1.Pos". With an empty name this test is true
  // for any text, and the reference comes back trimmed but otherwise unchanged.
  if (r.starts_with(name_)) return r;
  return name_ + r;
}

std::string IED::Description(std::string_view ref) const {
  std::unordered_set<std::string> seen;
  std::string r(ref);
  // Each turn handles one reference, and a repeated one ends the loop, so controls that name each
  // other as status cannot hang it.
  while (seen.insert(r).second) {
    if (const Object* s = Signal(r)) {
      const std::string d(Trim(TextOf(s, "description")));
      if (!d.empty()) return d;
    }
    if (const Object* c = Control(r)) {
      const std::string status = TextOf(c, "status");
      if (!status.empty() && status != r) {
        r = status;
        // Starting over with the status means that the data object searched below is the status's,
        // not the control's. A status that is no known signal can still get a description that
        // way.
        continue;
      }
    }
    const Object* described = nullptr;
    if (table_) {
      if (std::optional<size_t> record = RecordsOf(true).Find(DataObjectOf(r))) {
        described = Made(*record);
      }
    } else {
      const ByRef& by_data_object = DescribedByDataObject();
      auto it = by_data_object.find(DataObjectOf(r));
      if (it != by_data_object.end()) described = it->second;
    }
    if (described == nullptr) return "";
    return std::string(Trim(TextOf(described, "description")));
  }
  return "";  // the status references led round in a circle
}

// Derives the monitored kind from the control's cdc and accepts the status only if the signal's
// basic type can feed it. A DPC control wants "double", so a BOOLEAN status gives an empty result;
// a cdc not named here wants "single".
IED::Status IED::StatusOf(const Object& control) const {
  const std::string ref = TextOf(&control, "status");
  const Object* signal = ref.empty() ? nullptr : Signal(ref);
  if (signal == nullptr) return {};
  const std::string cdc = TextOf(&control, "cdc");
  std::string kind = "single";
  if (cdc == "DPC") {
    kind = "double";
  } else if (cdc == "BSC" || cdc == "ISC") {
    kind = "step_position";
  } else if (cdc == "APC") {
    kind = "float";
  } else if (cdc == "INC") {
    kind = "integer";
  }
  const std::string basic = TextOf(signal, "kind");
  // Allowed knows no step position, so that kind is tested here: an INT8 status of a BSC control
  // passes, an Enum one does not.
  const bool ok = kind == "step_position" ? basic.starts_with("INT") : Allowed(basic, kind);
  if (!ok) return {};
  return {ref, kind};
}

Index::Index(const gateway::List& ieds) {
  list_.reserve(ieds.size());
  for (const Value& ied : ieds) {
    // Entries that are no objects are skipped, so positions in list_ can differ from those in the
    // given list. by_id_ and lower_names_ use positions in list_.
    if (const Object* o = ied.GetObject()) list_.emplace_back(*o);
  }
  lower_names_.reserve(list_.size());
  for (size_t i = 0; i < list_.size(); ++i) {
    by_id_[list_[i].ID()] = i;
    lower_names_.push_back(Lower(list_[i].Name()));
  }
}

const IED* Index::ByID(std::string_view id) const {
  auto it = by_id_.find(std::string(id));
  return it == by_id_.end() ? nullptr : &list_[it->second];
}

const IED* Index::Find(std::string_view text) const {
  const std::string_view t = Trim(text);
  // An id match goes before a name match, even when another IED bears the text as its name. Empty
  // text can match an IED that has no id or no name, as both read as "".
  if (const IED* ied = ByID(t)) return ied;
  const std::string lower = Lower(t);
  for (size_t i = 0; i < list_.size(); ++i) {
    if (lower_names_[i] == lower) return &list_[i];
  }
  return nullptr;
}

std::string ShortName(std::string_view ref) {
  const size_t slash = ref.find('/');
  const std::string_view part = slash == std::string_view::npos ? ref : ref.substr(slash + 1);
  const size_t dot = part.find('.');
  if (dot == std::string_view::npos) return std::string(part);
  const std::string_view second = part.substr(dot + 1);
  return std::string(part.substr(0, dot)) + " " + std::string(second.substr(0, second.find('.')));
}

// The prefix tests take in all widths, such as INT8 and INT32. Types not named here, such as
// VisString255, feed no kind.
bool Allowed(std::string_view basic, std::string_view kind) {
  if (basic == "BOOLEAN") return kind == "single";
  if (basic == "Dbpos") return kind == "double";
  if (basic.starts_with("FLOAT")) return kind == "float";
  if (basic.starts_with("INT") || basic == "Enum") return kind == "float" || kind == "integer";
  return false;
}

bool Fits(const Object& signal, std::string_view kind) {
  // Allowed would refuse a command kind as well; returning early spares the lookups.
  if (IsCommandKind(kind)) return false;
  const std::string fc = TextOf(&signal, "fc");
  if (fc != "ST" && fc != "MX") return false;
  return Allowed(TextOf(&signal, "kind"), kind);
}

bool CommandFits(const Object& control, std::string_view kind) {
  const std::string cdc = TextOf(&control, "cdc");
  // The single command is the default, so an empty or unknown cdc fits it just as SPC does. ENC
  // and BAC are the exceptions that fit nothing.
  std::string_view fits = "command_single";
  if (cdc == "DPC") {
    fits = "command_double";
  } else if (cdc == "APC" || cdc == "INC") {
    fits = "command_setpoint";
  } else if (cdc == "BSC" || cdc == "ISC") {
    fits = "command_step";
  } else if (cdc == "ENC" || cdc == "BAC") {
    return false;
  }
  return kind == fits;
}

ObjectPtr Candidate::JSON() const {
  ObjectPtr o = pyjson::NewObjectSize(9);
  o->Set("ref", ref).Set("name", name).Set("description", description);
  o->Set("value_kind", value_kind).Set("fc", fc);
  if (!cdc.empty()) o->Set("cdc", cdc);
  if (!status_ref.empty()) o->Set("status_ref", status_ref);
  o->Set("taken", taken).Set("suggested", suggested);
  return o;
}

// Works in two passes: the first collects what fits by type, the second looks up descriptions,
// which the filter needs, and drops what does not match.
Candidates CandidatesOf(const IED& ied, std::string_view kind, std::string_view filter,
                        const std::unordered_set<std::string>& taken) {
  const std::vector<std::string> words = SplitWords(Lower(filter));
  std::vector<Candidate> all;
  if (IsCommandKind(kind)) {
    for (const ObjectPtr& c : ied.Controls()) {
      if (!CommandFits(*c, kind)) continue;
      Candidate cand;
      cand.ref = TextOf(c.get(), "ref");
      cand.fc = "CO";
      cand.cdc = TextOf(c.get(), "cdc");
      cand.status_ref = ied.StatusOf(*c).ref;
      cand.suggested = true;
      all.push_back(std::move(cand));
    }
  } else {
    for (const ObjectPtr& s : ied.Signals()) {
      if (!Fits(*s, kind)) continue;
      Candidate cand;
      cand.ref = TextOf(s.get(), "ref");
      cand.value_kind = TextOf(s.get(), "kind");
      cand.fc = TextOf(s.get(), "fc");
      try {
        cand.suggested = SmartKind(Value(s)) == kind;
      } catch (const std::exception&) {
        // One such signal must not fail the whole list, so it stays on offer without the
        // suggestion.
        cand.suggested = false;  // a signal the proposal cannot judge is not suggested
      }
      all.push_back(std::move(cand));
    }
  }
  Candidates out;
  for (Candidate& c : all) {
    c.description = ied.Description(c.ref);
    c.name = c.description.empty() ? ShortName(c.ref) : c.description;
    // The key must be composed as in TakenIDs, or points already in use would be offered as free.
    c.taken = taken.contains(ied.ID() + ":" + c.ref + ":" + std::string(kind));
    if (!words.empty()) {
      const std::string hay = Lower(c.ref + " " + c.description);
      bool all_words = true;
      // Words match as parts of the text and in any order: "FEEDER mmxu" finds MMXU1 in the
      // reference and "Feeder" in the description.
      for (const std::string& w : words) all_words = all_words && hay.find(w) != std::string::npos;
      if (!all_words) continue;
    }
    out.list.push_back(std::move(c));
  }
  // The sort must be stable to keep list order within both groups, and must precede the cut: of
  // 350 matches with 50 suggested, the 300 kept hold all 50.
  std::stable_sort(out.list.begin(), out.list.end(), [](const Candidate& a, const Candidate& b) {
    return a.suggested && !b.suggested;
  });
  out.total = out.list.size();
  if (out.list.size() > kMaxCandidates) out.list.resize(kMaxCandidates);
  return out;
}

// Applies the same fit tests as CandidatesOf but no filter and no cut, and does not remove
// repeated references.
std::vector<std::string> FittingRefs(const IED& ied, std::string_view kind) {
  std::vector<std::string> refs;
  if (IsCommandKind(kind)) {
    for (const ObjectPtr& c : ied.Controls()) {
      if (CommandFits(*c, kind)) refs.push_back(TextOf(c.get(), "ref"));
    }
  } else {
    for (const ObjectPtr& s : ied.Signals()) {
      if (Fits(*s, kind)) refs.push_back(TextOf(s.get(), "ref"));
    }
  }
  return refs;
}

std::unordered_set<std::string> TakenIDs(const Value& points) {
  std::unordered_set<std::string> keys;
  const List* list = points.GetList();
  if (list == nullptr) return keys;
  for (const Value& p : *list) {
    const Object* o = p.GetObject();
    if (o == nullptr) continue;
    std::string id = TextOf(o, "id");
    // An id that is not a text reads as empty, so {"id":5,"ied":"c","ref":"q","kind":"float"}
    // gives "c:q:float". A point with neither a text id nor an ied adds no key.
    if (!id.empty()) {
      keys.insert(std::move(id));
      continue;
    }
    const std::string ied = TextOf(o, "ied");
    if (!ied.empty()) keys.insert(ied + ":" + TextOf(o, "ref") + ":" + TextOf(o, "kind"));
  }
  return keys;
}

}  // namespace gateway::addpoints
