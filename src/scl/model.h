// The compiled data model of one IED: the model text that the IED simulator loads, the type
// table of a document's DataTypeTemplates, and the model builder that resolves data objects
// through those templates into model-text lines, signal objects, SPC/DPC controls and typed
// (INC, ENC, APC, BAC, BSC, ISC) controls.
//
// A Builder belongs to the one thread that compiles its IED; a TypeTable and the element tree
// are only read and may be shared by builders on several threads. Failures are apperr::Error
// (kind 0, code "validation", except the integer and float literal texts of kind 1), located
// at the reference of the data object or attribute they concern.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "pyjson/value.h"
#include "scl/signals.h"
#include "scl/xmldoc/xmldoc.h"

namespace scl {

using xmldoc::Element;

// ---- Model text ------------------------------------------------------------------------------

// The functional constraints in the order of their index in "DA(" lines.
inline constexpr std::array<std::string_view, 19> kFunctionalConstraints = {
    "ST", "MX", "SP", "SV", "CF", "DC", "SG", "SE", "SR", "OR",
    "BL", "EX", "CO", "US", "MS", "RP", "BR", "LG", "GO"};

// The index of a functional constraint, or -1 when it is none of the nineteen.
int FunctionalConstraintIndex(std::string_view fc);
// The attribute-type number of a basic type, or -1 for a basic type the system does not know.
int AttributeTypeNumber(std::string_view btype);

// The text form of a value: integers in decimal, floats as pyjson::Repr, texts as they are,
// booleans "True"/"False", null "None".
std::string PyStr(const pyjson::Value& v);
// The initial-value suffix of a leaf "DA(" line: empty for the kinds that carry none, "=1"/"=0"
// for a boolean, '="text"' for a text (written as raw UTF-8), "=" + PyStr for a number. Throws
// std::invalid_argument for a list or object, which no attribute holds.
std::string ConfigInitial(std::string_view btype, const pyjson::Value& v);

// The model text under construction: lines, each ended by "\n".
class ModelText {
 public:
  void Add(std::string_view line) {
    text_.append(line);
    text_.push_back('\n');
  }
  const std::string& text() const { return text_; }
  std::string Take() { return std::move(text_); }

 private:
  std::string text_;
};

// ---- Type table ------------------------------------------------------------------------------

// The children of DataTypeTemplates by (tag, id, whether the id is present); an absent id and
// an empty one are different keys.
class TypeTable {
 public:
  // Stores the element under its key; false (and nothing stored) when the key is taken.
  bool Add(const Element& e);
  const Element* Find(std::string_view tag, std::optional<std::string_view> id) const;
  size_t size() const { return map_.size(); }

 private:
  std::unordered_map<std::string, const Element*> map_;
};

// The import's table: throws "Missing DataTypeTemplates" and "Duplicate type declaration <id>"
// ("None" for an element without id).
TypeTable DeclaredTypes(const Element& root);
// The derivatives' table: the first of two children with one key counts; no DataTypeTemplates
// gives an empty table. Never fails.
TypeTable DocumentTypes(const Element& root);

// Whether a data type's value is written as text (String kinds, Currency, ObjRef, Unicode...,
// Octet...).
bool IsTextKind(std::string_view btype);

// A text value that the model text cannot hold as it is, made holdable: a CR LF pair becomes
// one space, a double quote a single quote, and every other line break or control character a
// space. Returns nullopt when the text needs no change.
std::optional<std::string> SimulatedText(std::string_view text);

// The initial value of a leaf attribute from its value text (absent: nullopt). enums is the
// attribute's enumeration object. Throws the value errors (not located).
pyjson::Value InitialValue(std::string_view btype, std::optional<std::string_view> text,
                           const pyjson::Object& enums);

// ---- Builder ---------------------------------------------------------------------------------

// The counts and lists from which the import writes its notes.
struct ImportNotes {
  int64_t default_triggers = 0;              // attributes that got default trigger options
  std::vector<std::string> simulated_texts;  // references of attributes whose text was changed
  std::vector<std::string> without_status;   // commands without a status attribute
  std::vector<std::string> undefined_types;  // commands whose types their class does not define
};

// Which data object types can hold a typed control, remembered per document so that every
// DOType is judged once for all IEDs of it. Belongs to one thread.
class TypedHolders {
 public:
  explicit TypedHolders(const TypeTable& types) : types_(types) {}
  // Whether the type, or a sub-data object type below it, has a typed-control class. A type
  // that does not resolve (or lies deeper than 32 levels) counts as holding one, so that the
  // walk builds it and reports the failure.
  bool Holds(std::string_view tag, std::optional<std::string_view> id, int depth);
  // Whether the walk may pass over the `DO` element without building it.
  bool Skip(const Element& data_object) { return !Holds("DOType", data_object.Get("type"), 0); }

 private:
  const TypeTable& types_;
  std::unordered_map<std::string, bool> known_;
};

// Builds the data objects of one IED. With a ModelText it writes their "DO(" and "DA(" lines;
// without one (the typed-control walk) it only gathers signals and controls.
class Builder {
 public:
  Builder(const TypeTable& types, ModelText* text);
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // The type declaration; throws "Unresolved <tag> <id> (not in DataTypeTemplates)" or
  // "Unresolved <tag>: the type attribute is missing" (not located).
  const Element& Declaration(std::string_view tag, std::optional<std::string_view> id) const;

  // Builds a `DO` (or `SDO`) below the parent reference, with the instance element (`DOI`/`SDI`)
  // or nullptr, at the nesting depth (0 for the data objects of a logical node).
  void DataObject(const Element& data_object, std::string_view parent_ref, const Element* instance,
                  int depth);

  // Links every signal to its quality and timestamp companions (once, after all data objects).
  void AttachCompanions();

  // The skip predicate of the typed-control walk; nullptr (the default) builds everything.
  void SetSkip(TypedHolders* holders) { skip_ = holders; }
  TypedHolders* skip() const { return skip_; }

  // The signals in build order, and the one with a reference (nullptr when none; valid until
  // the next signal is built).
  const SignalTable& signals() const { return *signals_; }
  const std::shared_ptr<SignalTable>& shared_signals() const { return signals_; }
  const SignalTable::Record* Signal(std::string_view ref) const;
  // SPC/DPC control objects in build order, and the warnings of data objects not offered.
  const std::vector<pyjson::ObjectPtr>& controls() const { return controls_; }
  const std::vector<std::string>& control_warnings() const { return control_warnings_; }
  // Typed-control objects, in the order their data objects were completed.
  const std::vector<pyjson::ObjectPtr>& typed_controls() const { return typed_controls_; }
  const ImportNotes& notes() const { return notes_; }

 private:
  void ObjectContent(const Element& type, const std::string& ref, const Element* instance,
                     int depth, std::string_view description);
  void Attribute(const Element& da, std::string_view parent_ref, const Element* override_of,
                 std::optional<std::string_view> inherited_fc, bool in_struct, int depth,
                 int inherited_trg, std::string_view inherited_desc);
  const pyjson::ObjectPtr& EnumValues(const Element& da);
  void Control(const Element& type, const std::string& ref);
  void ExtendedControl(const Element& type, const std::string& ref);
  void Note(const std::string& ref, std::string_view cdc, std::string_view path,
            std::string_view kind);

  const TypeTable& types_;
  ModelText* text_;
  TypedHolders* skip_ = nullptr;
  std::shared_ptr<SignalTable> signals_;
  // The signals by reference, each keyed by a view of the signal's reference text in the
  // table (which never moves).
  std::unordered_map<std::string_view, size_t> table_;
  std::vector<pyjson::ObjectPtr> controls_;
  std::vector<std::string> control_warnings_;
  std::vector<pyjson::ObjectPtr> typed_controls_;
  ImportNotes notes_;
  std::unordered_set<std::string> reported_;
  std::unordered_map<std::string, pyjson::ObjectPtr> enum_cache_;
  pyjson::ObjectPtr no_enums_;
};

// The typed-control walk of one IED's station server: every data object that may hold a typed
// control is built (through the builder's skip predicate). Throws the builder's first error.
void WalkObjects(Builder& builder, const Element& server, std::string_view ied_name);

// Whether a common data class has a typed-control shape (exact text: "INC", "ENC", "APC",
// "BAC", "BSC", "ISC").
bool IsTypedClass(std::string_view cdc);

}  // namespace scl
