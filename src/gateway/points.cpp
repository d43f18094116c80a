/*
 * Checks the point list of a gateway protocol and builds a clean copy of it, finds free addresses,
 * and makes and keeps own points, which are those with the source manual. ValidatePoints drives
 * the work: each point is checked by itself, then against its IED or the own-point rules, then
 * against the addresses already claimed, and own command targets come last because they may refer
 * to later points. Problems are collected per point and the point is left out, while a fault of
 * the whole request throws. CellsOf is the shared rule for which addresses a point occupies, used
 * by validation, the address search and KeepOwn alike. The hook for typed controls is held once
 * for the process.
 */
#include "gateway/points.h"

#include <cmath>
#include <map>
#include <memory>
#include <unordered_map>

#include "apperr/error.h"
#include "gateway/iedsignals.h"
#include "gateway/internal.h"
#include "gateway/tables.h"
#include "project/pyval/pyval.h"
#include "tools/pytext/pytext.h"

namespace gateway {
namespace {

namespace pv = project::pyval;
using internal::TextOrRepr;
using internal::Unhashable;

[[noreturn]] void Refuse(std::string message) { throw apperr::ValueError(std::move(message)); }

TypedControlsHook& Hook() {
  // Made at the first call, so a caller that sets the hook during start-up does not depend on the
  // order in which statics are initialised.
  static TypedControlsHook hook;
  return hook;
}

// The sent value of a key as text: the text, the printed form of another value, "" when missing.
std::string TextOf(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  return v ? TextOrRepr(*v) : std::string();
}

// A long description is shortened and not reported as a problem.
std::string Cut120(const std::string& text) { return std::string(pv::FirstChars(text, 120)); }

// An integer within 64 bits that is not a Boolean.
std::optional<int64_t> Integer(const Value& v) {
  if (const int64_t* i = v.GetInt()) return *i;
  return std::nullopt;
}

bool IsKind(const Value& kind) {
  const std::string* s = kind.GetString();
  return s && Contains(kPointKinds, *s);
}

bool IsCommand(std::string_view kind) { return kind.starts_with("command_"); }

// Entries of a list of objects by their text `ref`, a later one replacing an earlier one.
using RefIndex = std::unordered_map<std::string, ObjectPtr>;

RefIndex IndexByRef(const Value& list) {
  RefIndex index;
  const ListPtr items = Iterate(list);  // a text or object gives a list of its own
  for (const Value& item : *items) {
    const Value ref = Subscript(item, "ref");
    // A list or object cannot be a key and fails the whole run; other refs that are not texts are
    // skipped, since lookups are made by text.
    if (ref.IsObject() || ref.IsList()) Unhashable(ref);
    if (const std::string* r = ref.GetString()) index[*r] = item.AsObject();
  }
  return index;
}

// The IEDs of one validation run, with their signal and control indexes and typed controls made
// once per IED for the run.
class IEDLookup {
 public:
  explicit IEDLookup(const List& ieds) {
    for (const Value& ied : ieds) {
      const Value id = Subscript(ied, "id");
      if (id.IsObject() || id.IsList()) Unhashable(id);
      // Ids that are not texts get no entry, and of two IEDs with one id the later is used.
      if (const std::string* s = id.GetString()) by_id_[*s] = ied.AsObject();
    }
  }

  ObjectPtr IED(const std::string& id) const {
    auto it = by_id_.find(id);
    return it == by_id_.end() ? nullptr : it->second;
  }

  // Why the point cannot serve the IED's signal or control; empty when it can.
  std::string Target(const std::string& kind, const std::string& ied_id, const std::string& ref) {
    auto it = by_id_.find(ied_id);
    if (it == by_id_.end()) return "its IED is not in the project";
    const ObjectPtr& ied = it->second;
    // The entry is created empty at the first point of this IED and filled below as needed, so
    // later points of the same run reuse its indexes.
    PerIED& per = per_ied_[ied_id];
    if (!IsCommand(kind)) {
      // Both empty means that the signals have not been indexed yet; afterwards exactly one of the
      // two is set and decides which lookup is used.
      if (!per.signals && !per.table) {
        // An imported IED's signals are looked up in their table, which stays unmade.
        const Value* signals = ied->Find("signals");
        if (signals) per.table = PendingSignals(*signals);
        if (per.table) {
          // The index works over the table that per.table holds, so the two must be kept together.
          per.by_ref.emplace(*per.table, false);
        } else {
          // Subscript fails when the IED has no signals key at all, unlike the controls below,
          // where a missing key counts as an empty list.
          per.signals = IndexByRef(Subscript(Value(ied), "signals"));
        }
      }
      Value sk;
      if (per.table) {
        const std::optional<size_t> record = per.by_ref->Find(ref);
        if (!record) return NameOf(ied) + " has no attribute " + ref;
        sk = Value(*(*per.table)[*record].kind);
      } else {
        auto sig = per.signals->find(ref);
        if (sig == per.signals->end()) return NameOf(ied) + " has no attribute " + ref;
        sk = Subscript(Value(sig->second), "kind");
      }
      const std::string* k = sk.GetString();
      // Tested before the check for a text kind, so a signal whose kind is not a text gives a
      // refusal here and not a Crash. Any kind that begins with INT is accepted.
      if (kind == "step_position") {
        if (k && k->starts_with("INT")) return "";
        return ref +
               " is not a whole number and cannot be sent as a step position (use "
               "valWTr.posVal)";
      }
      if (k == nullptr) {
        throw Crash("AttributeError", std::string("'") + pyjson::TypeName(sk) +
                                          "' object has no attribute 'startswith'");
      }
      bool allowed = false;
      // Decides which point kinds can carry the signal. A BOOLEAN goes out as single alone and a
      // Dbpos as double alone, while an INT32 or Enum may be float or integer. An INT32 sent as
      // single is refused, and so is a signal kind not named here.
      if (*k == "BOOLEAN") {
        allowed = kind == "single";
      } else if (*k == "Dbpos") {
        allowed = kind == "double";
      } else if (k->starts_with("FLOAT")) {
        allowed = kind == "float";
      } else if (k->starts_with("INT") || *k == "Enum") {
        allowed = kind == "float" || kind == "integer";
      }
      if (allowed) return "";
      return ref + " is a " + *k + " value and cannot be sent as " + kind;
    }
    if (!per.controls) {
      per.controls = IndexByRef(GetAny(Value(ied), "controls", Value(pyjson::NewList())));
    }
    auto control = per.controls->find(ref);
    ObjectPtr found = control == per.controls->end() ? nullptr : control->second;
    // For these two commands it is enough that the reference is among the IED's controls; the
    // class of the control is not looked at.
    if (kind == "command_single" || kind == "command_double") {
      return found ? "" : NameOf(ied) + " has no controllable object " + ref;
    }
    // The hook is asked for step and set-point commands whose reference the stored controls lack,
    // and at most once per IED and run.
    if (!found && Hook()) {
      if (!per.typed) {
        // Set before the call, so that a hook that throws leaves an empty index and is not called
        // again for the next point.
        per.typed.emplace();
        try {
          if (ListPtr typed = Hook()(*ied)) {
            for (const Value& t : *typed) {
              if (const Object* o = t.GetObject()) (*per.typed)[TextOf(*o, "ref")] = t.AsObject();
            }
          }
        } catch (...) {
          // The typed controls are a help; without them the control is simply not found.
        }
      }
      auto t = per.typed->find(ref);
      if (t != per.typed->end()) found = t->second;
    }
    if (!found) return NameOf(ied) + " has no controllable object " + ref;
    const Value* cdc_value = found->Find("cdc");
    // A missing class, or one that is not a text, becomes empty and is refused below as a control
    // of unknown class.
    const std::string cdc = cdc_value && cdc_value->IsString() ? cdc_value->AsString() : "";
    const bool step = kind == "command_step";
    // A step needs BSC or ISC and a set point APC or INC. A control of class SPC, for example, is
    // refused for a set point with the text that it needs APC or INC.
    const char* a = step ? "BSC" : "APC";
    const char* b = step ? "ISC" : "INC";
    if (cdc == a || cdc == b) return "";
    return ref + " is a " + (cdc.empty() ? std::string("control of unknown class") : cdc) +
           " and cannot take " + (step ? "a regulating step (lower / raise)" : "a set point") +
           " (it needs " + a + " or " + b + ")";
  }

 private:
  struct PerIED {
    // An empty optional means not built yet, which differs from an index that was built and has no
    // entries.
    std::optional<RefIndex> signals, controls;
    std::shared_ptr<const scl::SignalTable> table;                    // the signals while unmade
    std::optional<SignalIndex> by_ref;                                // over table
    std::optional<std::unordered_map<std::string, ObjectPtr>> typed;  // last one per ref
  };
  static std::string NameOf(const ObjectPtr& ied) {
    return TextOrRepr(Subscript(Value(ied), "name"));
  }

  std::unordered_map<std::string, ObjectPtr> by_id_;
  std::unordered_map<std::string, PerIED> per_ied_;
};

// The scale rule: nullopt for a bad scale; the overflow Crash for an integer too large.
std::optional<double> Scale(const Value& v) {
  // Zero is refused. A Boolean is not an integer here and matches none of the branches, so it is
  // refused at the end.
  if (const int64_t* i = v.GetInt()) return *i == 0 ? std::nullopt : std::optional<double>(*i);
  if (const double* f = v.GetFloat()) {
    // Refuses zero of either sign, the infinities and NaN.
    return *f == 0 || !std::isfinite(*f) ? std::nullopt : std::optional<double>(*f);
  }
  if (const pyjson::BigInt* b = v.GetBigInt()) return BigFloat(*b);
  return std::nullopt;
}

std::string FormatOf(std::string_view protocol, const Object* point) {
  // A missing, empty or non-text format falls back to the protocol's first listed one, and to
  // float when the protocol has none.
  const Value* f = point ? point->Find("format") : nullptr;
  if (f && f->IsString() && !f->AsString().empty()) return f->AsString();
  auto formats = gateway::Lookup(kSetpointFormats, protocol);
  return formats && !formats->empty() ? std::string(formats->front()) : std::string("float");
}

// The typed rule for the typed kinds: may set `format` and `word_order` on the clean point.
std::string TypedReason(std::string_view protocol, const std::string& kind, const Object& sent,
                        Object& clean) {
  if (kind == "command_step" && protocol == "modbus") {
    return "Modbus has no regulating step command; use IEC 104 or DNP3, or a set point";
  }
  if (kind != "command_setpoint") return "";
  const std::string format = FormatOf(protocol, &sent);
  // Every protocol that can reach this point needs an entry in kSetpointFormats, because
  // ValidatePoints has checked kAddressLimits and not this table.
  const auto formats = *gateway::Lookup(kSetpointFormats, protocol);
  bool known = false;
  std::string list;
  for (string_view f : formats) {
    known = known || f == format;
    list += (list.empty() ? "" : ", ") + std::string(f);
  }
  if (!known) return "the set point format must be one of " + list;
  // The format is stored even when the sent point had none, so the clean point names its format
  // and ValidatePoints can work out the registers from it.
  clean.Set("format", format);
  if (protocol == "modbus") {
    const Value* wo = sent.Find("word_order");
    // A missing word order means high_first. A null or a number becomes the empty text, which the
    // next test refuses.
    const std::string order = wo == nullptr ? "high_first" : (wo->IsString() ? wo->AsString() : "");
    if (order != "high_first" && order != "low_first") {
      return "the word order must be high_first (high word first) or low_first (low word first)";
    }
    clean.Set("word_order", order);
  }
  return "";
}

// ---- Own points ----

// The number of a valid own id ("own:" and at most 9 characters of a decimal integer that does
// not begin with 0), or nullopt.
std::optional<int64_t> OwnNumber(const Value& id) {
  const std::string* s = id.GetString();
  if (s == nullptr || !s->starts_with("own:")) return std::nullopt;
  std::string_view n = std::string_view(*s).substr(4);
  // The zero test looks at the first character, so own:0 and own:012 are refused while own:12
  // gives 12 and own:+5 gives 5. Nine characters at most keep the sum far inside 64 bits.
  if (n.empty() || n[0] == '0' || n.size() > 9) return std::nullopt;
  std::string_view digits = n;
  bool negative = false;
  if (digits[0] == '+' || digits[0] == '-') {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  int64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return negative ? -v : v;
}

// Hands out ids of own points. The constructor reads the whole list first, so a new number lies
// above every valid one already there, also those of points further down. With own:3 and own:7 in
// the list, the next new id is own:8. Ids that OwnNumber refuses do not count.
class OwnIDs {
 public:
  explicit OwnIDs(const Value& points) {
    if (const List* list = points.GetList()) {
      for (const Value& p : *list) {
        if (!IsOwn(p)) continue;
        const Value* id = p.AsObject()->Find("id");
        if (auto n = id ? OwnNumber(*id) : std::nullopt; n && *n >= next_) next_ = *n + 1;
      }
    }
  }
  int64_t Next() const { return next_; }
  std::string Assign(const Object& sent) {
    const Value* id = sent.Find("id");
    std::string out;
    // The sent id is kept when it is valid and not yet used in this run. The second of two points
    // with the same id therefore gets a new number and the first keeps its own.
    if (id && id->IsString() && !id->AsString().empty() && !used_.contains(id->AsString()) &&
        OwnNumber(*id)) {
      out = id->AsString();
    } else {
      out = "own:" + std::to_string(next_++);
    }
    used_.insert(out);
    return out;
  }

 private:
  std::set<std::string> used_;
  int64_t next_ = 1;
};

// The clean own point, or the reason it is refused.
std::pair<ObjectPtr, std::string> OwnPoint(const Object& sent, const std::string& kind,
                                           int64_t address, double scale) {
  ObjectPtr clean = pyjson::NewObjectSize(10);
  clean->Set("kind", kind)
      .Set("source", "manual")
      .Set("ied", "")
      .Set("ref", "")
      .Set("address", address)
      .Set("scale", scale)
      .Set("description", Cut120(TextOf(sent, "description")));
  const Value* sent_value = sent.Find("value");
  // A null value counts as missing and takes the default of its kind. Kinds without a default,
  // which are the commands, then stay without a value.
  std::optional<Value> value = sent_value && !sent_value->IsNull()
                                   ? std::optional<Value>(*sent_value)
                                   : DefaultOwnValue(kind);
  if (value) {
    auto [normal, problem] = OwnValue(kind, *value);
    // The object is null when a reason is given, so the caller must test the reason before it
    // touches the object.
    if (!problem.empty()) return {nullptr, problem};
    clean->Set("value", normal);
  }
  // A target on a point that is not a command is dropped silently. Whether the target exists is
  // left to CheckTargets, when all own points are known.
  if (IsCommand(kind)) {
    const Value* target = sent.Find("target");
    if (target && target->IsString() && !target->AsString().empty()) clean->Set("target", *target);
  }
  return {clean, ""};
}

std::string OwnLabel(const Object& sent) {
  const std::string d = Cut120(TextOf(sent, "description"));
  return d.empty() ? " (own point)" : " (own point " + d + ")";
}

std::string OwnName(const Object& point) {
  const std::string d = TextOf(point, "description");
  return d.empty() ? "An own point" : "Own point \"" + d + "\"";
}

// The object is shared with the resulting point list, so a change made through this entry shows in
// the result too.
struct OwnEntry {
  std::string label;
  ObjectPtr point;
};

std::vector<std::string> CheckTargets(const std::vector<OwnEntry>& entries) {
  std::map<std::string, std::string> kinds;
  for (const auto& e : entries) {
    // Holds just the own points that passed validation, so a target that names a refused point
    // counts as not found.
    kinds[e.point->Find("id")->AsString()] = e.point->Find("kind")->AsString();
  }
  std::vector<std::string> problems;
  for (const auto& e : entries) {
    const Value* target = e.point->Find("target");
    if (target == nullptr || !target->IsString() || target->AsString().empty()) continue;
    const std::string kind = e.point->Find("kind")->AsString();
    auto it = kinds.find(target->AsString());
    // An unknown id leaves the kind empty, and it is then compared with the allowed kinds like any
    // other.
    const std::string target_kind = it == kinds.end() ? "" : it->second;
    bool allowed = false;
    if (auto targets = gateway::Lookup(kOwnCommandTargets, kind)) {
      for (string_view k : *targets) allowed = allowed || k == target_kind;
    }
    if (allowed) continue;
    // The text is copied before Delete removes the value that it came from, because the messages
    // below still need it.
    const std::string t = target->AsString();
    // The command itself stays in the list without its target; it is reported but not refused.
    e.point->Delete("target");
    if (kind == "command_step") {
      problems.push_back(e.label + ": the point it moves (" + t +
                         ") is not an own tap position or whole number point of this list");
    } else if (kind == "command_setpoint") {
      problems.push_back(e.label + ": the point it sets (" + t +
                         ") is not an own measured value, whole number or tap position of this "
                         "list");
    } else {
      problems.push_back(e.label + ": the status point it changes (" + t +
                         ") is not an own single or double point of this list");
    }
  }
  return problems;
}

// The number of addresses that a new point needs. It must agree with CellsOf for an empty format,
// where a Modbus set point counts as two registers.
int64_t Width(std::string_view protocol, std::string_view kind) {
  return protocol == "modbus" &&
                 (kind == "float" || kind == "integer" || kind == "command_setpoint")
             ? 2
             : 1;
}

bool Taken(const std::vector<Cell>& cells, const Cells& used) {
  for (const Cell& c : cells) {
    if (used.contains(c)) return true;
  }
  return false;
}

}  // namespace

Cells UsedCellsOf(std::string_view protocol, const List& list);

void SetTypedControls(TypedControlsHook hook) { Hook() = std::move(hook); }

std::optional<Value> DefaultOwnValue(std::string_view kind) {
  if (kind == "float") return Value(0.0);
  // For a double, 1 is OFF / open in the coding that OwnValue describes; 0 would be the
  // intermediate state.
  if (kind == "double") return Value(1);
  if (kind == "single" || kind == "integer" || kind == "step_position") return Value(0);
  return std::nullopt;
}

ListPtr TypedControlsOf(const Object& ied) {
  if (!Hook()) return nullptr;
  try {
    return Hook()(ied);
  } catch (...) {
    return nullptr;  // the typed controls are a help; without them there are none
  }
}

std::vector<Cell> CellsOf(std::string_view protocol, std::string_view kind, std::string_view format,
                          int64_t address) {
  // Two points clash when they share both space and address, so the same number may be used once
  // in each space.
  std::string space;
  if (protocol == "iec104") {
    // All kinds share one space in IEC 104, so a command cannot reuse the address of a measured
    // value.
    space = "ioa";
  } else if (kind == "command_setpoint") {
    // In Modbus a set point lies in the same register space as measured values and can clash with
    // them; in DNP3 it has a space of its own.
    space = protocol == "modbus" ? "register" : "analog_output";
  } else if (kind == "command_single" || kind == "command_double" || kind == "command_step") {
    space = "command";
  } else if (protocol == "modbus") {
    // Everything but single uses registers here, so a double and a float at the same Modbus
    // address clash.
    space = kind == "single" ? "discrete" : "register";
  } else if (kind == "float" || kind == "integer" || kind == "step_position") {
    space = "analog";
  } else {
    space = std::string(kind);
  }
  // These values fill two registers: a float at 100 takes 100 and 101, so another float at 101
  // clashes. A set point takes one register for int16 or uint16 and two for any other format, also
  // an empty one.
  const bool wide = protocol == "modbus" &&
                    (kind == "float" || kind == "integer" ||
                     (kind == "command_setpoint" && format != "int16" && format != "uint16"));
  std::vector<Cell> cells{{space, address}};
  if (wide) cells.push_back({space, address + 1});
  return cells;
}

std::string PointIDOf(const Value& ied, const Value& ref, const Value& kind) {
  // Joined as texts in the order IED, reference, kind, for example i1:LD/A:single.
  return TextOrRepr(ied) + ":" + TextOrRepr(ref) + ":" + TextOrRepr(kind);
}

std::string SetpointFormat(std::string_view protocol, const Value& point) {
  return FormatOf(protocol, point.GetObject());
}

CheckedPoints ValidatePoints(std::string_view protocol, const Value& points, const List& ieds) {
  const List* list = points.GetList();
  // A fault of the whole request throws and gives no result, unlike the faults of single points
  // further down.
  if (list == nullptr) Refuse("Send the point list as a list");
  if (list->size() > kMaxPoints) Refuse("A gateway holds at most 5000 points");
  IEDLookup lookup(ieds);
  auto limits = gateway::Lookup(kAddressLimits, protocol);
  if (!limits) throw Crash("KeyError", tools::pytext::ReprString(protocol));
  std::string kinds_text;
  for (string_view k : kBasicKinds) kinds_text += (kinds_text.empty() ? "" : ", ") + std::string(k);

  CheckedPoints out{pyjson::NewList(), {}};
  // Maps each claimed address to the 1-based number of the point that holds it, which the clash
  // message names.
  std::map<Cell, size_t> taken;
  // Built from the list as sent, before the loop, so that new ids avoid those of points not yet
  // reached.
  OwnIDs own_ids(points);
  std::vector<OwnEntry> own;
  for (size_t i = 0; i < list->size(); ++i) {
    const size_t n = i + 1;
    std::string label = "Point " + std::to_string(n);
    const Value& element = (*list)[i];
    const Object* sent = element.GetObject();
    const Value* kind_value = sent ? sent->Find("kind") : nullptr;
    if (kind_value == nullptr || !IsKind(*kind_value)) {
      out.problems.push_back(label + ": choose a type (" + kinds_text + ")");
      continue;
    }
    const std::string kind = kind_value->AsString();
    const Value* address_value = sent->Find("address");
    // Integer refuses Booleans and numbers beyond 64 bits, so both end in the same range message.
    std::optional<int64_t> address = address_value ? Integer(*address_value) : std::nullopt;
    if (!address || *address < limits->low || *address > limits->high) {
      out.problems.push_back(label + ": the address must be a whole number from " +
                             std::to_string(limits->low) + " to " + std::to_string(limits->high));
      continue;
    }
    const Value* scale_value = sent->Find("scale");
    // A missing scale means 1.0, while a null one goes through Scale and is refused.
    std::optional<double> scale = scale_value ? Scale(*scale_value) : std::optional<double>(1.0);
    if (!scale) {
      out.problems.push_back(label + ": the scale must be a number other than 0");
      continue;
    }
    ObjectPtr clean;
    std::string reason;
    const bool is_own = IsOwn(element);
    if (is_own) {
      std::tie(clean, reason) = OwnPoint(*sent, kind, *address, *scale);
      label += OwnLabel(*sent);
    } else {
      const std::string ied = TextOf(*sent, "ied");
      const std::string ref = TextOf(*sent, "ref");
      clean = pyjson::NewObjectSize(9);
      clean->Set("kind", kind)
          .Set("ied", ied)
          .Set("ref", ref)
          .Set("address", *address)
          .Set("scale", *scale)
          .Set("description", Cut120(TextOf(*sent, "description")));
      reason = lookup.Target(kind, ied, ref);
      const ObjectPtr ied_object = lookup.IED(ied);
      // The question mark stands in the label when the IED is unknown; Target has then already
      // given the reason.
      const std::string name =
          ied_object ? TextOrRepr(Subscript(Value(ied_object), "name")) : std::string("?");
      label += " (" + name + " " + ref + ")";
    }
    // Runs after the target check and just when there is no reason yet, which also guarantees that
    // clean is not null.
    if (reason.empty() && Contains(kTypedKinds, kind)) {
      reason = TypedReason(protocol, kind, *sent, *clean);
    }
    if (!reason.empty()) {
      out.problems.push_back(label + ": " + reason);
      continue;
    }
    // Read from the clean point and not the sent one, because TypedReason has filled in the
    // default format there.
    const Value* format = clean->Find("format");
    const std::vector<Cell> cells =
        CellsOf(protocol, kind, format ? format->AsString() : "", *address);
    std::optional<size_t> clash;
    for (const Cell& c : cells) {
      if (auto it = taken.find(c); it != taken.end()) {
        clash = it->second;
        break;
      }
    }
    if (clash) {
      out.problems.push_back(label + ": address " + std::to_string(*address) +
                             " is already used by point " + std::to_string(*clash));
      continue;
    }
    // The addresses are claimed after all checks, so a refused point blocks nothing. When two
    // points want one address, the earlier in the list keeps it.
    for (const Cell& c : cells) taken[c] = n;
    if (is_own) {
      // Ids are given out late for the same reason: a refused point does not use up its id.
      clean->Set("id", own_ids.Assign(*sent));
      own.push_back({label, clean});
    } else {
      clean->Set(
          "id", clean->Find("ied")->AsString() + ":" + clean->Find("ref")->AsString() + ":" + kind);
    }
    out.points->emplace_back(clean);
  }
  // Targets are checked after the loop, since a command may stand before the point it acts on.
  // Their problems therefore follow all the others.
  for (std::string& p : CheckTargets(own)) out.problems.push_back(std::move(p));
  return out;
}

bool IsOwn(const Value& point) {
  const Object* o = point.GetObject();
  const Value* source = o ? o->Find("source") : nullptr;
  // The match is exact, so Manual in another case, a missing source or an element that is not an
  // object is not an own point.
  return source && source->IsString() && source->AsString() == "manual";
}

Cells UsedCells(std::string_view protocol, const Value& points) {
  const List* list = points.GetList();
  return list ? UsedCellsOf(protocol, *list) : Cells();
}

Cells UsedCellsOf(std::string_view protocol, const List& list) {
  Cells used;
  for (const Value& p : list) {
    const Object* o = p.GetObject();
    if (o == nullptr) continue;
    const Value* kind = o->Find("kind");
    const Value* address = o->Find("address");
    std::optional<int64_t> a = address ? Integer(*address) : std::nullopt;
    // Entries without a usable kind or address are passed over, not reported, so the function also
    // accepts lists that were never validated.
    if (kind == nullptr || !IsKind(*kind) || !a) continue;
    const Value* format = o->Find("format");
    for (Cell& c : CellsOf(protocol, kind->AsString(),
                           format && format->IsString() ? format->AsString() : "", *a)) {
      used.insert(std::move(c));
    }
  }
  return used;
}

std::optional<int64_t> FreeAddress(std::string_view protocol, std::string_view kind, int64_t start,
                                   const Cells& used) {
  auto limits = gateway::Lookup(kAddressLimits, protocol);
  if (!limits) return std::nullopt;
  const int64_t width = Width(protocol, kind);
  // The last address tried leaves room for the whole width: with a high limit of 65535 and a width
  // of 2 it is 65534. The search goes upwards from start and does not turn back to lower
  // addresses.
  for (int64_t a = std::max(start, limits->low); a <= limits->high - width + 1; ++a) {
    if (!Taken(CellsOf(protocol, kind, "", a), used)) return a;
  }
  return std::nullopt;
}

ObjectPtr NewOwnPoint(std::string_view protocol, std::string_view kind, const Value& points) {
  if (!Contains(kGatewayProtocols, protocol)) Refuse("Choose IEC 104, Modbus TCP or DNP3");
  if (!Contains(kPointKinds, kind)) Refuse("Choose a point type");
  const Cells used = UsedCells(protocol, points);
  std::optional<int64_t> address =
      FreeAddress(protocol, kind, FirstAddress(protocol, kind).value_or(0), used);
  if (!address) Refuse("No free address is left for this type of point");
  ObjectPtr p = pyjson::NewObjectSize(10);
  // Next reads the number without reserving it, and the list is not changed; a second call with
  // the same list gives the same id.
  p->Set("id", "own:" + std::to_string(OwnIDs(points).Next()))
      .Set("kind", std::string(kind))
      .Set("source", "manual")
      .Set("ied", "")
      .Set("ref", "")
      .Set("address", *address)
      .Set("scale", 1.0)
      .Set("description", "");
  if (std::optional<Value> v = DefaultOwnValue(kind)) p->Set("value", *v);
  return p;
}

std::pair<ListPtr, std::vector<std::string>> KeepOwn(std::string_view protocol,
                                                     const List& proposed, const Value& current) {
  // The addresses of the proposed points are taken first, so an own point gives way to a proposed
  // one.
  Cells used = UsedCellsOf(protocol, proposed);
  ListPtr out = pyjson::NewList(proposed);
  std::vector<std::string> notes;
  const List* list = current.GetList();
  if (list == nullptr) return {out, notes};
  for (const Value& p : *list) {
    if (!IsOwn(p)) continue;
    // A copy is changed, so the caller's current list keeps its old addresses.
    ObjectPtr copy = CopyObject(*p.AsObject());
    const Value* address = copy->Find("address");
    const Value* kind = copy->Find("kind");
    std::optional<int64_t> a = address ? Integer(*address) : std::nullopt;
    // An own point without a usable kind or address is carried over as it is and claims nothing.
    if (a && kind && IsKind(*kind)) {
      const std::string k = kind->AsString();
      int64_t at = *a;
      if (Taken(CellsOf(protocol, k, "", at), used)) {
        // The search starts at the old address, so the point moves up as little as possible: with
        // 5 taken and 6 free, it goes to 6.
        if (std::optional<int64_t> free = FreeAddress(protocol, k, at, used)) {
          notes.push_back(OwnName(*copy) + " moved from address " + std::to_string(at) + " to " +
                          std::to_string(*free) + " because a proposed point uses " +
                          std::to_string(at) + ".");
          at = *free;
          copy->Set("address", at);
        }
      }
      // Claims the final address so that the next own points avoid it too.
      for (Cell& c : CellsOf(protocol, k, "", at)) used.insert(std::move(c));
    }
    out->emplace_back(std::move(copy));
  }
  return {out, notes};
}

// Gives the value in the stored form of its kind with an empty text, or a null value with the
// reason. Callers test the text, not the value. Which types are accepted differs by kind: a
// Boolean is good for single and double points and their commands and is refused by the others.
std::pair<Value, std::string> OwnValue(std::string_view kind, const Value& value) {
  const int64_t* i = value.GetInt();  // an integer within 64 bits; never a Boolean
  const double* f = value.GetFloat();
  const bool* b = value.GetBool();
  if (kind == "float") {
    if (i) return {Value(static_cast<double>(*i)), ""};
    if (f && std::isfinite(*f)) return {Value(*f), ""};
    return {Value(), "the value must be a number"};
  }
  if (kind == "integer") {
    const std::optional<double> d = i ? std::optional<double>(static_cast<double>(*i))
                                      : (f ? std::optional<double>(*f) : std::nullopt);
    // A float is accepted when it is whole, so 5.0 becomes 5 and 5.5 is refused. NaN fails the
    // comparison and the infinities fail the range, which is tested before the cast because an
    // out-of-range cast is undefined.
    if (d && std::trunc(*d) == *d && *d >= -2147483648.0 && *d <= 2147483647.0) {
      return {Value(static_cast<int64_t>(*d)), ""};
    }
    return {Value(), "the value must be a whole number from -2147483648 to 2147483647"};
  }
  if (kind == "double" || kind == "command_double") {
    // Booleans map to the double coding, true to 2 and false to 1, and not to 1 and 0 as for a
    // single point.
    if (b) return {Value(int64_t{*b ? 2 : 1}), ""};
    if (i && *i >= 0 && *i <= 3) return {value, ""};
    return {Value(),
            "the value must be 0 (intermediate), 1 (OFF / open), 2 (ON / closed) or 3 (bad state)"};
  }
  if (kind == "single" || kind == "command_single") {
    if (b) return {Value(int64_t{*b ? 1 : 0}), ""};
    if (i && (*i == 0 || *i == 1)) return {value, ""};
    return {Value(), "the value must be OFF (0) or ON (1)"};
  }
  if (kind == "step_position") {
    // Just an integer will do here; 5.0 is refused, although the integer kind accepts it.
    if (i && *i >= -64 && *i <= 63) return {value, ""};
    return {Value(), "the tap position must be a whole number from -64 to 63"};
  }
  if (kind == "command_setpoint") {
    // Whole numbers are stored as floats, so a set point has one type whatever was sent.
    if (i) return {Value(static_cast<double>(*i)), ""};
    if (f && std::isfinite(*f)) return {Value(*f), ""};
    return {Value(), "the set point must be a number"};
  }
  if (kind == "command_step") {
    const std::string* s = value.GetString();
    // The comparison is exact, so the words must arrive in lower case.
    if (s && (*s == "higher" || *s == "lower")) return {value, ""};
    return {Value(), "the step must be higher (raise) or lower"};
  }
  return {Value(), "choose a type"};
}

}  // namespace gateway
