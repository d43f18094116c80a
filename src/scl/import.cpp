// The IED import: document entry, schema verdict, selection, then one IED object per chosen IED.
#include "scl/import.h"

#include <fmt/format.h>

#include <memory>
#include <unordered_set>

#include "apperr/error.h"
#include "scl/comm.h"
#include "scl/compile.h"
#include "scl/detail.h"
#include "scl/document.h"
#include "scl/import_run.h"
#include "scl/pyrules/pyrules.h"

namespace scl {
namespace {

std::string Joined(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += items[i];
  }
  return out;
}

// The notes that tell the user what the import changed or left out, in their fixed order.
void AppendNotes(const ImportNotes& notes, std::vector<std::string>& warnings) {
  if (notes.default_triggers > 0) {
    warnings.push_back(fmt::format(
        "{} attribute(s) have no trigger options (dchg/qchg/dupd) in the file. Trevalinor "
        "applied the IEC 61850-7-3 trigger options of each attribute (for example stVal dchg, q "
        "qchg, mag dchg+dupd) so reports and GOOSE send their changes.",
        notes.default_triggers));
  }
  if (!notes.simulated_texts.empty()) {
    warnings.push_back(
        "These text values contain a double quote or a line break, which the device model "
        "cannot hold. Trevalinor simulates them with ' instead of \" and a space instead of "
        "each line break; the file itself is unchanged: " +
        Joined(notes.simulated_texts));
  }
  if (!notes.without_status.empty()) {
    warnings.push_back(fmt::format(
        "{} command(s) have no status attribute (stVal), so Trevalinor cannot operate them yet "
        "(often LED or lockout resets): {}",
        notes.without_status.size(), Joined(notes.without_status)));
  }
  if (!notes.undefined_types.empty()) {
    warnings.push_back(
        fmt::format("{} command(s) use a value or status type their data class does not define, so "
                    "Trevalinor cannot operate them: {}",
                    notes.undefined_types.size(), Joined(notes.undefined_types)));
  }
}

pyjson::ListPtr ObjectList(std::vector<pyjson::ObjectPtr> objects) {
  auto list = pyjson::NewList();
  list->reserve(objects.size());
  for (pyjson::ObjectPtr& o : objects) list->emplace_back(std::move(o));
  return list;
}

// Fills the set with the selected names; throws when the selection is empty, repeats a name,
// holds something other than a text or names an IED the file does not have.
void CheckSelection(const Element& root, const pyjson::List& names,
                    std::unordered_set<std::string>& selected) {
  if (names.empty()) throw apperr::New("Select one or more unique IED names");
  for (const pyjson::Value& n : names) {
    const std::string* name = n.GetString();
    if (name == nullptr || !selected.insert(*name).second) {
      throw apperr::New("Select one or more unique IED names");
    }
  }
  std::unordered_set<std::string_view> present;
  detail::EachChild(root, "IED",
                    [&](const Element& ied) { present.insert(detail::Attr(ied, "name")); });
  for (const std::string& name : selected) {
    if (present.count(name) == 0) throw apperr::New("Selected IED is not present in this file");
  }
}

}  // namespace

namespace detail {

pyjson::ObjectPtr ImportRun::IED(const Element& ied, const Element& server) {
  const std::string name(Attr(ied, "name"));
  CompiledIED compiled = CompileIED(root, ied, server, types);
  AppendNotes(compiled.notes, compiled.warnings);
  if (!catalogue) catalogue = PublisherCatalogue(root);
  Subscriptions subs = GooseSubscriptions(root, ied, *catalogue);
  if (const pyjson::Value* status = validation->Find("status");
      status == nullptr || !status->IsString() || status->AsString() != "valid") {
    std::string warning = "Source document XSD validation: ";
    warning += status != nullptr && status->IsString() ? status->AsString() : "unknown";
    warning += ". ";
    const pyjson::Value* errors = validation->Find("errors");
    const pyjson::List* list = errors ? errors->GetList() : nullptr;
    const pyjson::Object* first = list && !list->empty() ? list->front().GetObject() : nullptr;
    const pyjson::Value* message = first ? first->Find("message") : nullptr;
    warning += message && message->IsString() ? message->AsString()
                                              : std::string("The validator gave no details.");
    compiled.warnings.push_back(std::move(warning));
  }
  if (!text) text = std::make_shared<const std::string>(pyrules::DecodeUTF8Sig(source));

  auto goose = pyjson::NewObjectSize(3);
  goose->Set("publishes", ObjectList(std::move(compiled.goose)))
      .Set("subscribes", ObjectList(std::move(subs.subscribes)))
      .Set("diagnostics", TextList(subs.diagnostics));
  auto sv = pyjson::NewObjectSize(1);
  sv->Set("publishes", ObjectList(std::move(compiled.sv)));

  auto object = pyjson::NewObjectSize(18);
  object->Set("id", new_id ? new_id() : RandomID())
      .Set("name", name)
      .Set("filename", filename)
      .Set("source", pyjson::Value::Shared(text))
      .Set("cfg", std::move(compiled.cfg))
      .Set("signals", ObjectList(std::move(compiled.signals)))
      .Set("controls", ObjectList(std::move(compiled.controls)))
      .Set("datasets", ObjectList(std::move(compiled.datasets)))
      .Set("reports", ObjectList(std::move(compiled.reports)))
      .Set("warnings", TextList(compiled.warnings))
      .Set("validation", validation)
      .Set("scl_address", std::move(compiled.scl_address))
      .Set("goose", std::move(goose))
      .Set("sv", std::move(sv))
      .Set("edition", root.Get("version") ? 2 : 1)
      .Set("ip", "")
      .Set("port", 102)
      .Set("state", "stopped");
  return object;
}

}  // namespace detail

Importer::Importer(std::shared_ptr<SchemaValidator> validator, std::function<std::string()> new_id)
    : validator_(std::move(validator)), new_id_(std::move(new_id)) {}

std::string Importer::NewID() const { return new_id_ ? new_id_() : RandomID(); }

std::vector<pyjson::ObjectPtr> Importer::ImportNamed(std::string_view source,
                                                     const pyjson::Value& filename,
                                                     const Selection& selection) const {
  const Document doc = ParseDocument(source);
  const Element& root = *doc.root;
  pyjson::ObjectPtr verdict = ValidateSchema(source, doc, validator_.get());
  std::unordered_set<std::string> selected;
  if (!selection.all) CheckSelection(root, selection.names, selected);
  const TypeTable types = DeclaredTypes(root);
  detail::ImportRun run{root, source, filename, types, std::move(verdict), new_id_, {}, {}};

  std::vector<pyjson::ObjectPtr> out;
  for (const auto& ied : root.children) {
    if (ied->tag != "IED") continue;
    const std::string name(detail::Attr(*ied, "name"));
    if (!selection.all && selected.count(name) == 0) continue;
    const StationAccess access = StationOf(root, *ied);
    if (access.server == nullptr && access.problem.empty()) {
      if (selection.all) continue;
      throw apperr::New("IED " + name + " has no server model");
    }
    if (access.server == nullptr) throw apperr::New(access.problem);
    try {
      out.push_back(run.IED(*ied, *access.server));
    } catch (const apperr::Error& e) {
      throw ForIED(e, name);
    }
  }
  if (out.empty()) throw apperr::New("No IED servers found in SCL");
  return out;
}

std::vector<pyjson::ObjectPtr> Importer::Import(std::string_view source, std::string_view filename,
                                                const Selection& selection) const {
  return ImportNamed(source, pyjson::Value(filename), selection);
}

}  // namespace scl
