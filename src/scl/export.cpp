// The export of an IED's SCL file with edited values: the values go into the `Val` content of
// instance elements under the IED's logical nodes (made when missing), everything else is
// written back as it was read, and the result must pass the schema check and import again to
// the same model with only the chosen values changed.
#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <unordered_map>

#include "apperr/error.h"
#include "scl/detail.h"
#include "scl/document.h"
#include "scl/import.h"
#include "scl/value/value.h"

namespace scl {
namespace {

constexpr std::string_view kSclNamespace = "http://www.iec.ch/61850/2003/SCL";
constexpr size_t kMaxOverrides = 50'000;

using ElementPath = std::vector<Element*>;

bool IsScl(const Element& e, std::string_view tag) {
  return e.tag() == tag && e.space() == kSclNamespace;
}
bool HasName(const Element& e, std::string_view name) { return e.Get("name") == name; }

// The detail that a refused verdict quotes: its first error, with the line when there is one.
std::string VerdictDetail(const pyjson::Object& verdict) {
  const pyjson::Value* errors = verdict.Find("errors");
  const pyjson::List* list = errors ? errors->GetList() : nullptr;
  const pyjson::Object* first = list && !list->empty() ? list->front().GetObject() : nullptr;
  if (first == nullptr) return "the schema check gave no error message";
  std::string detail;
  if (const pyjson::Value* line = first->Find("line"); line && line->IsInt() && line->AsInt() > 0) {
    detail = fmt::format("line {}: ", line->AsInt());
  }
  const pyjson::Value* message = first->Find("message");
  detail += message && message->IsString() ? message->AsString() : std::string();
  return detail;
}

void RequireValid(const pyjson::Object& verdict) {
  const pyjson::Value* status = verdict.Find("status");
  const std::string text = status && status->IsString() ? status->AsString() : std::string();
  if (text == "valid") return;
  if (text == "unsupported") {
    throw apperr::New(
        "This file cannot be exported: no bundled IEC 61850 schema (XSD) matches its SCL "
        "version, so Trevalinor cannot check that the exported file is correct. Detail: " +
        VerdictDetail(verdict));
  }
  throw apperr::New(
      "This file cannot be exported: it does not pass the IEC 61850 schema check (XSD), so "
      "Trevalinor cannot prove the exported file is correct. Fix the file in the engineering "
      "tool and import it again. Detail: " +
      VerdictDetail(verdict));
}

// (LD name, LN name) -> the element path from the root down to the logical node.
std::unordered_map<std::string, ElementPath> LogicalNodes(Element& root, Element& ied,
                                                          std::string_view ied_name) {
  std::unordered_map<std::string, ElementPath> table;
  for (const auto& ap : ied.children()) {
    if (!IsScl(*ap, "AccessPoint")) continue;
    for (const auto& server : ap->children()) {
      if (!IsScl(*server, "Server")) continue;
      for (const auto& ld : server->children()) {
        if (!IsScl(*ld, "LDevice")) continue;
        const std::string ld_name = LDName(*ld, ied_name);
        for (const auto& ln : ld->children()) {
          if (!IsScl(*ln, "LN") && !IsScl(*ln, "LN0")) continue;
          table[detail::PairKey(ld_name, LNName(*ln))] = {&root, &ied, ap, server, ld, ln};
        }
      }
    }
  }
  return table;
}

// The prefix bound to the SCL namespace nearest to the path's last element ("" for the default
// namespace or when none of the path declares it).
std::string SclPrefix(const ElementPath& path) {
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    for (const xmldoc::NSDecl& d : (*it)->ns_decls()) {
      if (d.uri == kSclNamespace) return d.prefix;
    }
  }
  return {};
}

Element* NewElement(xmldoc::Document& doc, const ElementPath& path, std::string_view tag,
                    std::optional<std::string_view> name) {
  Element* e = doc.NewElement(tag, kSclNamespace, SclPrefix(path));
  if (name) doc.AddAttr(*e, "name", *name);
  return e;
}

// The path extended by the one child that matches the tag and name, made when there is none.
ElementPath Instance(xmldoc::Document& doc, ElementPath path, std::string_view tag,
                     std::string_view name) {
  Element& parent = *path.back();
  Element* found = nullptr;
  size_t matches = 0;
  for (Element* c : parent.children()) {
    if (!IsScl(*c, tag) || !HasName(*c, name)) continue;
    found = c;
    ++matches;
  }
  if (matches > 1 || (found && found->Get("ix"))) {
    throw apperr::New("Ambiguous or indexed SCL instance: " + std::string(name));
  }
  if (found == nullptr) {
    // A new DOI stays before the children that the schema puts after the data instances.
    const Element* before = nullptr;
    if (tag == "DOI") {
      for (const Element* c : parent.children()) {
        if (c->space() != kSclNamespace) continue;
        for (std::string_view later : {"Inputs", "Log", "GSEControl", "SampledValueControl",
                                       "SettingControl", "SCLControl"}) {
          if (c->tag() == later) before = c;
        }
        if (before) break;
      }
    }
    found = NewElement(doc, path, tag, name);
    doc.InsertChild(parent, found, before);
  }
  path.push_back(found);
  return path;
}

std::string IsoMillis(int64_t ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> t{milliseconds(ms)};
  const sys_days day = floor<days>(t);
  const year_month_day ymd(day);
  const int64_t in_day = (t - day).count();
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}+00:00",
                     static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()), in_day / 3'600'000, in_day / 60'000 % 60,
                     in_day / 1000 % 60, in_day % 1000);
}

std::string IntegerText(const pyjson::Value& v) {
  return v.IsInt() ? std::to_string(v.AsInt()) : v.AsBigInt().str();
}

std::string ValueText(const pyjson::Object& signal, const std::string& ref,
                      const pyjson::Value& v) {
  const pyjson::Value* kind_value = signal.Find("kind");
  const std::string kind =
      kind_value && kind_value->IsString() ? kind_value->AsString() : std::string();
  if (kind == "BOOLEAN") return v.AsBool() ? "true" : "false";
  if (kind == "Enum") {
    if (const pyjson::Value* enums = signal.Find("enums"); enums && enums->IsObject()) {
      for (const auto& entry : enums->AsObject()->entries()) {
        if (PyEqual(entry.value, v)) return entry.key;
      }
    }
    throw apperr::New("Export requires a declared enumeration value: " + ref);
  }
  if (kind == "Timestamp") return IsoMillis(v.AsInt());
  if (kind.starts_with("INT")) return IntegerText(v);
  if (kind.starts_with("FLOAT")) return pyjson::Repr(v.AsFloat());
  if (kind.find("String") != std::string::npos || kind.find("ObjRef") != std::string::npos ||
      kind.find("Currency") != std::string::npos) {
    return v.AsString();
  }
  throw apperr::New("SCL value encoding for " + kind + " is not supported yet: " + ref);
}

// The parts of "LD/LN.DO[.SDO...].DA" after the first "/", split at every ".".
std::vector<std::string_view> ReferenceParts(std::string_view rest) {
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    const size_t dot = rest.find('.', start);
    parts.push_back(rest.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

using SignalTable = std::unordered_map<std::string, const pyjson::Object*>;
using Expected = std::unordered_map<std::string, pyjson::Value>;

// The `Val` content becomes the text: leading text nodes give way to one text node, and every
// node from the first other one on stays where it is.
void SetValText(xmldoc::Document& doc, Element& val, const std::string& text) {
  std::vector<xmldoc::Node>& nodes = doc.Nodes(val);
  auto first_other = std::find_if(nodes.begin(), nodes.end(), [](const xmldoc::Node& n) {
    return n.kind != xmldoc::NodeKind::kText;
  });
  nodes.erase(nodes.begin(), first_other);
  xmldoc::Node node;
  node.kind = xmldoc::NodeKind::kText;
  node.text = text;
  nodes.insert(nodes.begin(), std::move(node));
  if (val.children().empty()) doc.SetText(val, text);
}

void ApplyOverride(xmldoc::Document& doc, const std::unordered_map<std::string, ElementPath>& nodes,
                   const SignalTable& signals, const std::string& ref, const pyjson::Value& value,
                   Expected& expected) {
  auto sig = signals.find(ref);
  if (sig == signals.end()) throw apperr::New("Unknown export reference: " + ref);
  pyjson::Value checked;
  try {
    checked = value::Validate(*sig->second, value);
  } catch (const apperr::Error& e) {
    throw apperr::New(ref + ": " + e.message());
  }
  const std::string text = ValueText(*sig->second, ref, checked);

  const size_t slash = ref.find('/');
  const std::string_view ld_name = std::string_view(ref).substr(0, slash);
  const std::vector<std::string_view> parts = ReferenceParts(
      slash == std::string::npos ? std::string_view() : std::string_view(ref).substr(slash + 1));
  for (std::string_view p : parts) {
    if (p.find('(') != std::string_view::npos) {
      throw apperr::New("Per-index SCL export is not supported yet: " + ref);
    }
  }
  auto ln = nodes.find(detail::PairKey(ld_name, parts[0]));
  if (ln == nodes.end()) {
    throw apperr::Error(apperr::Kind::kMissingKey, fmt::format("('{}', '{}')", ld_name, parts[0]));
  }
  ElementPath path = ln->second;
  for (size_t i = 1; i < parts.size(); ++i) {
    const std::string_view tag = i == 1 ? "DOI" : i + 1 == parts.size() ? "DAI" : "SDI";
    path = Instance(doc, std::move(path), tag, parts[i]);
  }
  Element& reached = *path.back();
  std::vector<Element*> vals;
  for (const auto& c : reached.children()) {
    if (IsScl(*c, "Val")) vals.push_back(c);
  }
  if (vals.size() > 1 || (vals.size() == 1 && vals[0]->Get("sGroup"))) {
    throw apperr::New("Setting-group values need an explicit group selection: " + ref);
  }
  Element* val = vals.empty() ? nullptr : vals[0];
  if (val == nullptr) {
    val = NewElement(doc, path, "Val", std::nullopt);
    doc.InsertChild(reached, val, nullptr);
  }
  SetValText(doc, *val, text);
  expected[ref] = std::move(checked);
}

// Whether a key of two signals is equal: both absent, or the same JSON type and value.
bool SameKey(const pyjson::Object& a, const pyjson::Object& b, std::string_view key) {
  const pyjson::Value* x = a.Find(key);
  const pyjson::Value* y = b.Find(key);
  if (x == nullptr || y == nullptr) return x == y;
  return x->kind() == y->kind() && PyEqual(*x, *y);
}

// The items of a list value, a compact table's made for the caller alone (the table stays
// compact).
pyjson::List ItemsOf(const pyjson::Value& list) {
  pyjson::List out;
  out.reserve(pyjson::ListSize(list));
  pyjson::ForEachItem(list, [&](const pyjson::Value& item) {
    out.push_back(item);
    return true;
  });
  return out;
}

bool SameSignals(const pyjson::List& fresh, const SignalTable& table, const Expected& expected) {
  SignalTable again;
  for (const pyjson::Value& s : fresh) {
    const pyjson::Object* o = s.GetObject();
    const pyjson::Value* ref = o ? o->Find("ref") : nullptr;
    if (ref == nullptr || !ref->IsString()) return false;
    again[ref->AsString()] = o;
  }
  if (again.size() != table.size()) return false;
  for (const auto& [ref, old] : table) {
    auto it = again.find(ref);
    if (it == again.end() || !SameKey(*it->second, *old, "kind") ||
        !SameKey(*it->second, *old, "fc")) {
      return false;
    }
    const pyjson::Value* v = it->second->Find("value");
    if (!PyEqual(v ? *v : pyjson::Value(), expected.at(ref))) return false;
  }
  return true;
}

// ---- Exact numeric equality
// ----------------------------------------------------------------------

struct Number {
  bool integral;
  pyjson::BigInt integer;  // when integral
  double real = 0;         // when not integral: a finite float with a fraction
};

std::optional<Number> AsNumber(const pyjson::Value& v) {
  if (const bool* b = v.GetBool()) return Number{true, *b ? 1 : 0};
  if (const int64_t* i = v.GetInt()) return Number{true, *i};
  if (const pyjson::BigInt* b = v.GetBigInt()) return Number{true, *b};
  if (const double* d = v.GetFloat()) {
    if (!std::isfinite(*d)) return std::nullopt;
    if (std::trunc(*d) != *d) return Number{false, 0, *d};
    return Number{true, detail::IntegralValue(*d)};
  }
  return std::nullopt;
}

}  // namespace

bool PyEqual(const pyjson::Value& a, const pyjson::Value& b) {
  if (const std::optional<Number> x = AsNumber(a)) {
    const std::optional<Number> y = AsNumber(b);
    if (!y || x->integral != y->integral) return false;
    return x->integral ? x->integer == y->integer : x->real == y->real;
  }
  if (a.IsFloat()) return false;  // NaN and the infinities equal nothing
  switch (a.kind()) {
    case pyjson::Kind::kNull:
      return b.IsNull();
    case pyjson::Kind::kString:
      return pyjson::SameString(a, b);
    case pyjson::Kind::kObject: {
      const pyjson::Object* y = b.GetObject();
      if (y == nullptr || y->Len() != a.AsObject()->Len()) return false;
      for (const auto& entry : a.AsObject()->entries()) {
        const pyjson::Value* other = y->Find(entry.key);
        if (other == nullptr || !PyEqual(entry.value, *other)) return false;
      }
      return true;
    }
    case pyjson::Kind::kList: {
      const pyjson::List* y = b.GetList();
      const pyjson::List& x = *a.AsList();
      if (y == nullptr || y->size() != x.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!PyEqual(x[i], (*y)[i])) return false;
      }
      return true;
    }
    default:
      return false;
  }
}

std::string Importer::Export(std::string_view text, std::string_view ied_name,
                             const pyjson::Value& overrides) const {
  const pyjson::Object* edits = overrides.GetObject();
  if (edits == nullptr || edits->Len() > kMaxOverrides) {
    throw apperr::New("SCL value overrides must be an object of at most 50,000 references");
  }
  const Selection only{false, {pyjson::Value(ied_name)}};
  const pyjson::ObjectPtr first = ImportNamed(text, "import.scd", only).at(0);
  RequireValid(*first->Find("validation")->AsObject());

  xmldoc::Document doc;
  try {
    doc = xmldoc::Parse(text, true);
  } catch (const xmldoc::Error& e) {
    throw apperr::New("Invalid or unsafe XML: " + e.text());
  }
  Element& root = *doc.root;
  Element* ied = nullptr;
  for (const auto& c : root.children()) {
    if (IsScl(*c, "IED") && HasName(*c, ied_name)) {
      ied = c;
      break;
    }
  }
  if (ied == nullptr) {
    throw apperr::New("IED " + std::string(ied_name) +
                      " is not an element of the IEC 61850 SCL namespace, so Trevalinor cannot "
                      "export its values");
  }
  const auto nodes = LogicalNodes(root, *ied, ied_name);
  // Both imports' signals are read from their tables into lists of this export alone.
  const pyjson::List first_signals = ItemsOf(*first->Find("signals"));
  SignalTable signals;
  Expected expected;
  for (const pyjson::Value& s : first_signals) {
    const pyjson::Object& o = *s.AsObject();
    const std::string& ref = o.Find("ref")->AsString();
    signals[ref] = &o;
    const pyjson::Value* v = o.Find("value");
    expected[ref] = v ? *v : pyjson::Value();
  }
  for (const auto& entry : edits->entries()) {
    ApplyOverride(doc, nodes, signals, entry.key, entry.value, expected);
  }

  std::string written = doc.Serialize();
  RequireValid(*Validate(written, validator_.get()));
  const pyjson::ObjectPtr again = ImportNamed(written, "import.scd", only).at(0);
  if (!SameSignals(ItemsOf(*again->Find("signals")), signals, expected)) {
    throw apperr::New("Export failed signal type/reference/value round-trip verification");
  }
  if (!PyEqual(*first->Find("datasets"), *again->Find("datasets")) ||
      !PyEqual(*first->Find("reports"), *again->Find("reports"))) {
    throw apperr::New("Export changed dataset or report definitions unexpectedly");
  }
  return written;
}

}  // namespace scl
