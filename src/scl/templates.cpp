// Data type templates: the type table and the model builder's walk from data objects to
// model-text lines and signal objects, with initial values, trigger options and companions.
#include <fmt/format.h>

#include <cmath>
#include <span>

#include "apperr/error.h"
#include "scl/detail.h"
#include "scl/document.h"
#include "scl/model.h"
#include "scl/pyrules/pyrules.h"
#include "scl/pyrules/utf8.h"

namespace scl {
namespace {

using detail::Attr;

constexpr int kMaxNesting = 32;
constexpr int kMaxCount = 256;

constexpr std::string_view kWritableFCs[] = {"ST", "MX", "SP", "CF", "DC"};

bool IsWritable(std::string_view fc) {
  for (std::string_view w : kWritableFCs) {
    if (w == fc) return true;
  }
  return false;
}

struct DefaultTrigger {
  std::string_view fc;
  std::string_view name;
  int bits;
};

// The trigger options a data attribute has by the common data classes when the file gives
// none (dchg 1, qchg 2, dupd 4).
constexpr DefaultTrigger kDefaultTriggers[] = {
    {"ST", "stVal", 1},   {"ST", "general", 1}, {"ST", "dirGeneral", 1}, {"ST", "phsA", 1},
    {"ST", "phsB", 1},    {"ST", "phsC", 1},    {"ST", "neut", 1},       {"ST", "dirPhsA", 1},
    {"ST", "dirPhsB", 1}, {"ST", "dirPhsC", 1}, {"ST", "dirNeut", 1},    {"ST", "cnt", 1},
    {"ST", "valWTr", 1},  {"ST", "stSeld", 1},  {"ST", "q", 2},          {"ST", "actVal", 5},
    {"ST", "hstVal", 5},  {"ST", "frVal", 4},   {"MX", "q", 2},          {"MX", "mag", 5},
    {"MX", "cVal", 5},    {"MX", "range", 1},   {"MX", "rangeAng", 1},   {"MX", "mxVal", 1},
};

bool HasTriggerOption(const Element& e) { return e.Get("dchg") || e.Get("qchg") || e.Get("dupd"); }

int DefaultTriggers(const Element& e, std::string_view name, std::string_view fc) {
  if (e.tag() != "DA" || HasTriggerOption(e)) return 0;
  for (const DefaultTrigger& t : kDefaultTriggers) {
    if (t.fc == fc && t.name == name) return t.bits;
  }
  return 0;
}

int OwnTriggers(const Element& e) {
  int bits = 0;
  if (Attr(e, "dchg") == "true") bits |= 1;
  if (Attr(e, "qchg") == "true") bits |= 2;
  if (Attr(e, "dupd") == "true") bits |= 4;
  return bits;
}

struct CodedName {
  std::string_view name;
  int value;
};
constexpr CodedName kDbpos[] = {{"intermediate-state", 0}, {"off", 1}, {"on", 2}, {"bad-state", 3}};
constexpr CodedName kTcmd[] = {{"stop", 0}, {"lower", 1}, {"higher", 2}, {"reserved", 3}};

// The array size of a data object or attribute; a value outside 64 bits reads as 2^62, which
// every range check refuses.
int64_t PyCount(const Element& e) { return detail::IntAttr(e, "count", "0"); }

pyjson::Value IntegerRule(std::string_view btype, std::string_view text) {
  if (std::optional<pyjson::Value> v = detail::ReadInteger(text, 10)) return std::move(*v);
  throw apperr::New(fmt::format("Unsupported {} initial value {}", btype, pyrules::Repr(text)));
}

int64_t LowestOrd(const pyjson::Object& enums) {
  std::optional<int64_t> lowest;
  for (const auto& entry : enums.entries()) {
    if (const int64_t* v = entry.value.GetInt(); v && (!lowest || *v < *lowest)) lowest = *v;
  }
  return lowest.value_or(0);
}

// The element's checked name (an error located at the parent) and its reference below it.
std::pair<std::string, std::string> NamedRef(const Element& e, std::string_view parent_ref,
                                             std::string_view subject) {
  std::string name = AtPath(parent_ref, [&] { return Identifier(e.Get("name"), subject); });
  std::string ref(parent_ref);
  ref += '.';
  ref += name;
  return {std::move(name), std::move(ref)};
}

}  // namespace

// ---- Type table --------------------------------------------------------------------------------

bool TypeTable::Add(const Element& e) {
  return map_.emplace(detail::TypeKey(e.tag(), e.Get("id")), &e).second;
}

const Element* TypeTable::Find(std::string_view tag, std::optional<std::string_view> id) const {
  auto it = map_.find(detail::TypeKey(tag, id));
  return it == map_.end() ? nullptr : it->second;
}

TypeTable DeclaredTypes(const Element& root) {
  const Element* templates = root.Find("DataTypeTemplates");
  if (templates == nullptr) throw apperr::New("Missing DataTypeTemplates");
  TypeTable table;
  for (const auto& child : templates->children()) {
    if (!table.Add(*child)) {
      const std::optional<std::string_view> id = child->Get("id");
      throw apperr::New("Duplicate type declaration " + (id ? std::string(*id) : "None"));
    }
  }
  return table;
}

TypeTable DocumentTypes(const Element& root) {
  TypeTable table;
  if (const Element* templates = root.Find("DataTypeTemplates")) {
    for (const auto& child : templates->children()) table.Add(*child);
  }
  return table;
}

// ---- Values ------------------------------------------------------------------------------------

bool IsTextKind(std::string_view btype) {
  return btype.find("String") != std::string_view::npos || btype == "Currency" ||
         btype == "ObjRef" || btype.starts_with("Unicode") || btype.starts_with("Octet");
}

std::optional<std::string> SimulatedText(std::string_view text) {
  // Anything that could end, split or add a model line (or leave the quoted value) goes: the
  // double quote, CR and LF, every other C0/C1 control character and DEL, and the Unicode line
  // and paragraph separators.
  bool needed = false;
  for (size_t i = 0; i < text.size() && !needed;) {
    const auto [cp, n] = pyrules::detail::DecodeRune(text.substr(i));
    needed = cp == '"' || cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029;
    i += n;
  }
  if (!needed) return std::nullopt;
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (text.compare(i, 2, "\r\n") == 0) {
      out += ' ';
      i += 2;
      continue;
    }
    const auto [cp, n] = pyrules::detail::DecodeRune(text.substr(i));
    if (cp == '"') {
      out += '\'';
    } else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      out += ' ';
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

pyjson::Value InitialValue(std::string_view btype, std::optional<std::string_view> raw,
                           const pyjson::Object& enums) {
  const std::string_view text = raw ? detail::Trim(*raw) : std::string_view();
  if (text.empty()) {
    if (btype == "BOOLEAN") return false;
    if (IsTextKind(btype)) return std::string();
    if (btype == "Enum") return LowestOrd(enums);
    return int64_t{0};
  }
  if (btype == "Timestamp" && text.find('T') != std::string_view::npos) {
    return pyrules::ISOTimestampMillis(text);
  }
  if (btype == "BOOLEAN") {
    const std::string lower = detail::AsciiLower(text);
    if (lower == "true" || lower == "1") return true;
    if (lower == "false" || lower == "0") return false;
    throw apperr::New("Invalid BOOLEAN initial value " + pyrules::Repr(text));
  }
  if (IsTextKind(btype)) return std::string(text);
  if (btype == "Enum") {
    if (const pyjson::Value* ord = enums.Find(text)) return *ord;
    return IntegerRule(btype, text);
  }
  if (btype == "Dbpos" || btype == "Tcmd") {
    const bool dbpos = btype == "Dbpos";
    for (const CodedName& c : dbpos ? std::span<const CodedName>(kDbpos) : std::span(kTcmd)) {
      if (c.name == text) return int64_t{c.value};
    }
    if (!detail::ReadInteger(text, 10)) {
      throw apperr::New(fmt::format(
          "Unsupported {} initial value {}; the standard names are {}", btype, pyrules::Repr(text),
          dbpos ? "intermediate-state, off, on, bad-state" : "stop, lower, higher, reserved"));
    }
    return IntegerRule(btype, text);
  }
  if (btype.starts_with("FLOAT")) {
    double f;
    try {
      f = pyrules::Float(text);
    } catch (const pyrules::ParseError&) {
      throw apperr::ValueError("could not convert string to float: " + pyrules::Repr(text));
    }
    if (!std::isfinite(f)) throw apperr::New("Non-finite initial measurement");
    return f;
  }
  return IntegerRule(btype, text);
}

// ---- Builder -----------------------------------------------------------------------------------

Builder::Builder(const TypeTable& types, ModelText* text)
    : types_(types),
      text_(text),
      signals_(std::make_shared<SignalTable>()),
      no_enums_(pyjson::NewObject()) {}

const Element& Builder::Declaration(std::string_view tag,
                                    std::optional<std::string_view> id) const {
  if (const Element* e = types_.Find(tag, id)) return *e;
  if (id) {
    throw apperr::New(fmt::format("Unresolved {} {} (not in DataTypeTemplates)", tag, *id));
  }
  throw apperr::New(fmt::format("Unresolved {}: the type attribute is missing", tag));
}

const SignalTable::Record* Builder::Signal(std::string_view ref) const {
  auto it = table_.find(ref);
  return it == table_.end() ? nullptr : &(*signals_)[it->second];
}

void Builder::DataObject(const Element& data_object, std::string_view parent_ref,
                         const Element* instance, int depth) {
  if (depth > kMaxNesting) throw apperr::New("SCL type nesting exceeds 32 levels");
  const auto [name, ref] = NamedRef(data_object, parent_ref, "data object");
  AtPath(ref, [&] {
    const int64_t count = PyCount(data_object);
    if (count < 0 || count > kMaxCount) {
      throw apperr::New("Array element count must be between 0 and 256");
    }
    const Element& type = Declaration("DOType", data_object.Get("type"));
    if (text_) text_->Add(fmt::format("DO({} {}){{", name, count));
    const std::string_view description = Attr(data_object, "desc");
    if (count == 0) {
      ObjectContent(type, ref, instance, depth, description);
    } else {
      for (int64_t k = 0; k < count; ++k) {
        if (text_) text_->Add(fmt::format("[{}]{{", k));
        ObjectContent(type, fmt::format("{}({})", ref, k), instance, depth, description);
        if (text_) text_->Add("}");
      }
    }
    if (text_) text_->Add("}");
  });
}

void Builder::ObjectContent(const Element& type, const std::string& ref, const Element* instance,
                            int depth, std::string_view description) {
  std::string_view desc = Attr(instance, "desc");
  if (desc.empty()) desc = description;
  if (desc.empty()) desc = Attr(type, "desc");
  for (const auto& child : type.children()) {
    if (child->tag() == "DA") {
      const Element* override_of = detail::AnyChildNamed(instance, child->Get("name"));
      Attribute(*child, ref, override_of, std::nullopt, false, depth + 1, 0, desc);
    } else if (child->tag() == "SDO") {
      DataObject(*child, ref, detail::AnyChildNamed(instance, child->Get("name")), depth + 1);
    }
  }
  Control(type, ref);
  ExtendedControl(type, ref);
}

void Builder::Attribute(const Element& da, std::string_view parent_ref, const Element* override_of,
                        std::optional<std::string_view> inherited_fc, bool in_struct, int depth,
                        int inherited_trg, std::string_view inherited_desc) {
  if (depth > kMaxNesting) throw apperr::New("SCL attribute nesting exceeds 32 levels");
  auto [name, ref] = NamedRef(da, parent_ref, "data attribute");

  const std::optional<std::string_view> btype_attr = da.Get("bType");
  if (!btype_attr) throw Located(apperr::New("the attribute has no bType"), ref);
  const std::string_view btype = *btype_attr;
  const int type_number = AttributeTypeNumber(btype);
  if (type_number < 0) {
    throw apperr::New(fmt::format("Unsupported basic type {} at {}", btype, ref));
  }
  std::string_view fc = Attr(da, "fc");
  if (fc.empty()) {
    if (!in_struct) {
      throw Located(apperr::New("the attribute has no functional constraint (fc)"), ref);
    }
    fc = inherited_fc.value_or(std::string_view());
  }
  const int fc_index = FunctionalConstraintIndex(fc);
  if (fc_index < 0) {
    throw Located(apperr::New(fmt::format("Unknown functional constraint {}", fc)), ref);
  }
  if (AtPath(ref, [&] { return PyCount(da); }) != 0) {
    throw apperr::New(fmt::format("Array attribute {} needs array-attribute support", ref));
  }

  std::string_view desc = Attr(override_of, "desc");
  if (desc.empty()) desc = Attr(da, "desc");
  if (desc.empty()) desc = inherited_desc;

  const int defaults = DefaultTriggers(da, name, fc);
  if (defaults != 0) ++notes_.default_triggers;
  const int trg = inherited_trg | OwnTriggers(da) | defaults;
  std::string line =
      text_ ? fmt::format("DA({} 0 {} {} {} 0)", name, type_number, fc_index, trg) : std::string();

  if (btype == "Struct") {
    AtPath(ref, [&] {
      if (text_) text_->Add(line + "{");
      const Element& type = Declaration("DAType", da.Get("type"));
      for (const auto& member : type.children()) {
        if (member->tag() != "BDA") continue;
        Attribute(*member, ref, detail::AnyChildNamed(override_of, member->Get("name")), fc, true,
                  depth + 1, trg, desc);
      }
      if (text_) text_->Add("}");
    });
    return;
  }

  pyjson::ObjectPtr enums = no_enums_;
  pyjson::Value value = AtPath(ref, [&] {
    if (btype == "Enum") enums = EnumValues(da);
    const Element* val = override_of ? override_of->Find("Val") : nullptr;
    if (val == nullptr) val = da.Find("Val");
    return InitialValue(btype, val ? std::optional<std::string_view>(val->text()) : std::nullopt,
                        *enums);
  });
  if (const std::string* s = value.GetString()) {
    if (std::optional<std::string> simulated = SimulatedText(*s)) {
      value = std::move(*simulated);
      notes_.simulated_texts.push_back(ref);
    }
  }
  if (text_) {
    line += ConfigInitial(btype, value);
    line += ';';
    text_->Add(line);
  }
  if (table_.contains(std::string_view(ref))) {
    throw apperr::New("Ambiguous duplicate data reference " + ref);
  }

  const size_t index =
      signals_->Add(ref, fc_index, btype, std::move(value), desc, enums, IsWritable(fc));
  table_.emplace((*signals_)[index].ref, index);
}

const pyjson::ObjectPtr& Builder::EnumValues(const Element& da) {
  const std::optional<std::string_view> id = da.Get("type");
  if (!id) {
    throw apperr::New("bType is Enum but the attribute names no EnumType (type attribute missing)");
  }
  if (auto it = enum_cache_.find(std::string(*id)); it != enum_cache_.end()) return it->second;
  const Element& type = Declaration("EnumType", id);
  auto enums = pyjson::NewObject();
  for (const auto& v : type.children()) {
    if (v->tag() != "EnumVal") continue;
    const std::string_view name = detail::Trim(v->text());
    if (name.empty()) continue;
    const std::optional<std::string_view> ord = v->Get("ord");
    if (!ord) {
      throw apperr::New(fmt::format("EnumType {} value {} has no ord", *id, pyrules::Repr(name)));
    }
    std::optional<pyjson::Value> number = detail::ReadInteger(*ord, 10);
    if (!number) detail::ThrowInvalidLiteral(*ord);
    enums->Set(name, std::move(*number));
  }
  return enum_cache_.emplace(std::string(*id), std::move(enums)).first->second;
}

void Builder::AttachCompanions() {
  struct Companion {
    std::string_view name;
    std::string_view kind;
  };
  constexpr Companion kCompanions[] = {{"q", "Quality"}, {"t", "Timestamp"}};
  SignalTable& table = *signals_;
  // The companions depend only on the parent reference and the functional constraint, which
  // the attributes of one data object, built one after the other, mostly share.
  std::string_view last_parent;
  int last_fc = -1;
  int32_t found[2] = {-1, -1};
  std::string key;
  for (size_t n = 0; n < table.size(); ++n) {
    SignalTable::Record& signal = table[n];
    std::string_view parent = signal.ref;
    parent = parent.substr(0, parent.rfind('.'));
    const bool same = last_fc >= 0 && parent == last_parent && signal.fc == last_fc;
    if (!same) {
      found[0] = found[1] = -1;
      last_parent = parent;
      last_fc = signal.fc;
    }
    while (!same && parent.find('.') != std::string_view::npos) {
      for (int i = 0; i < 2; ++i) {
        if (found[i] >= 0) continue;
        key.assign(parent);
        key += '.';
        key += kCompanions[i].name;
        auto it = table_.find(key);
        if (it == table_.end()) continue;
        const SignalTable::Record& c = table[it->second];
        if (*c.kind == kCompanions[i].kind && c.fc == signal.fc) {
          found[i] = static_cast<int32_t>(it->second);
        }
      }
      parent = parent.substr(0, parent.rfind('.'));
    }
    signal.quality = found[0];
    signal.timestamp = found[1];
  }
  table.SetLinked();
}

}  // namespace scl
