// The IED import: document entry, schema verdict, selection, then one IED object per chosen IED.
#include "scl/import.h"

#include <fmt/format.h>

#include <atomic>
#include <exception>
#include <memory>
#include <unordered_set>
#include <vector>

#include "apperr/error.h"
#include "scl/cache.h"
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

// The decoded text of the file, one copy for every import of it while any IED holds it.
pyjson::SharedText SourceText(std::string_view source) {
  std::string decoded = pyrules::DecodeUTF8Sig(source);
  return pyjson::PooledText(Sha256Hex(decoded), decoded.size(), [&] {
    return std::make_shared<const std::string>(std::move(decoded));
  });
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
  if (!text) text = SourceText(source);

  auto goose = pyjson::NewObjectSize(3);
  goose->Set("publishes", ObjectList(std::move(compiled.goose)))
      .Set("subscribes", ObjectList(std::move(subs.subscribes)))
      .Set("diagnostics", TextList(subs.diagnostics));
  auto sv = pyjson::NewObjectSize(1);
  sv->Set("publishes", ObjectList(std::move(compiled.sv)));

  auto object = pyjson::NewObjectSize(18);
  object->Set("id", "")
      .Set("name", name)
      .Set("filename", filename)
      .Set("source", pyjson::Value::Shared(text))
      .Set("cfg", std::move(compiled.cfg))
      .Set("signals", compiled.signals.value())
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
  std::vector<pyjson::ObjectPtr> out;
  {
    const Document doc = ParseDocument(source);
    const Element& root = *doc.root;
    pyjson::ObjectPtr verdict = ValidateSchema(source, doc, validator_.get());
    std::unordered_set<std::string> selected;
    if (!selection.all) CheckSelection(root, selection.names, selected);
    const TypeTable types = DeclaredTypes(root);
    detail::ImportRun run{root, source, filename, types, std::move(verdict), {}, {}};

    // The IEDs to compile in file order, up to the first one the import refuses before
    // compiling (that refusal is raised after the failures of the IEDs before it).
    struct Job {
      const Element* ied;
      const Element* server;
      std::string name;
    };
    std::vector<Job> jobs;
    std::exception_ptr stop;
    try {
      for (const auto& ied : root.children()) {
        if (ied->tag() != "IED") continue;
        std::string name(detail::Attr(*ied, "name"));
        if (!selection.all && selected.count(name) == 0) continue;
        const StationAccess access = StationOf(root, *ied);
        if (access.server == nullptr && access.problem.empty()) {
          if (selection.all) continue;
          throw apperr::New("IED " + name + " has no server model");
        }
        if (access.server == nullptr) throw apperr::New(access.problem);
        jobs.push_back({ied, access.server, std::move(name)});
      }
    } catch (...) {
      stop = std::current_exception();
    }

    // The IEDs are compiled side by side once the parts they share are made; should making
    // one of those fail, the IEDs go one at a time, so the failure is met where it always was.
    bool shared_ready = false;
    if (jobs.size() > 1) {
      try {
        run.catalogue = PublisherCatalogue(root);
        run.text = SourceText(source);
        shared_ready = true;
      } catch (...) {
        run.catalogue.reset();
        run.text.reset();
      }
    }
    std::vector<pyjson::ObjectPtr> objects(jobs.size());
    std::vector<std::exception_ptr> failures(jobs.size());
    std::atomic<size_t> first_failure{jobs.size()};
    auto compile = [&](size_t i) {
      // Past a failure nothing more is returned, so the IEDs after it need no work.
      if (i > first_failure.load()) return;
      try {
        objects[i] = run.IED(*jobs[i].ied, *jobs[i].server);
      } catch (...) {
        failures[i] = std::current_exception();
        size_t seen = first_failure.load();
        while (i < seen && !first_failure.compare_exchange_weak(seen, i)) {
        }
      }
    };
    if (shared_ready) {
      detail::EachInParallel(jobs.size(), compile);
    } else {
      for (size_t i = 0; i < jobs.size() && first_failure.load() == jobs.size(); ++i) compile(i);
    }

    out.reserve(jobs.size());
    for (size_t i = 0; i < jobs.size(); ++i) {
      if (failures[i]) {
        try {
          std::rethrow_exception(failures[i]);
        } catch (const apperr::Error& e) {
          throw ForIED(e, jobs[i].name);
        }
      }
      objects[i]->Set("id", NewID());
      out.push_back(std::move(objects[i]));
    }
    if (stop) std::rethrow_exception(stop);
    // The document, the type table and the compile buffers end here, before the caller keeps
    // the objects.
  }
  if (out.empty()) throw apperr::New("No IED servers found in SCL");
  return out;
}

std::vector<pyjson::ObjectPtr> Importer::Import(std::string_view source, std::string_view filename,
                                                const Selection& selection) const {
  return ImportNamed(source, pyjson::Value(filename), selection);
}

}  // namespace scl
