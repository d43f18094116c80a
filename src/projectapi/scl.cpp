// The SCL routes: schema validation and preview of an uploaded file, the download of an IED's
// SCL text and the export of its SCL with edited values.
#include <set>

#include "apperr/error.h"
#include "httpapi/respond.h"
#include "project/document.h"
#include "project/service/service.h"
#include "projectapi/exchange.h"
#include "projectapi/handlers.h"
#include "scl/import.h"
#include "scl/schema.h"
#include "store/archive/encoder.h"

namespace projectapi {

namespace {

using pyjson::Value;

constexpr int64_t kIEDSlots = 500;

pyjson::ObjectPtr NewIEDs(const std::vector<pyjson::ObjectPtr>& ieds) {
  auto ids = pyjson::NewList();
  for (const pyjson::ObjectPtr& ied : ieds) ids->push_back(Value(project::Text(*ied, "id")));
  auto answer = pyjson::NewObject();
  answer->Set("ieds", ids);
  return answer;
}

// Null when a file's text fits beside the project's SCL texts; else why an import of any of its
// IEDs would be refused, with the room it needs.
Value WillNotFit(const project::service::Service::SourceRoom& room) {
  std::string note = store::archive::WillNotFitMessage(room.held, room.added);
  return note.empty() ? Value() : Value(std::move(note));
}

}  // namespace

scl::SchemaValidator* Area::Handlers::Validator() const {
  return deps_.projects->Importer().validator();
}

void Area::Handlers::ValidateSCL(W& w, R& r) {
  FilePart file = Upload(r, "file");
  httpapi::WriteJSON(w, 200, scl::Validate(file.data, Validator()));
}

void Area::Handlers::PreviewSCL(W& w, R& r) {
  FilePart file = Upload(r, "file");
  std::vector<pyjson::ObjectPtr> previews = scl::Preview(file.data);
  std::set<std::string> names;
  pyjson::ObjectPtr snapshot = deps_.projects->Snapshot();
  if (const Value* ieds = snapshot->Find("ieds"); ieds && ieds->IsList()) {
    for (const Value& ied : *ieds->AsList()) {
      const pyjson::Object* o = ied.GetObject();
      const Value* name = o ? o->Find("name") : nullptr;
      if (name && name->IsString()) names.insert(name->AsString());
    }
  }
  auto list = pyjson::NewList();
  for (pyjson::ObjectPtr& preview : previews) {
    const Value* name = preview->Find("name");
    if (name && name->IsString() && names.count(name->AsString())) {
      preview->Set("unavailable_reason", "Already in this project");
    }
    list->push_back(Value(std::move(preview)));
  }
  auto answer = pyjson::NewObject();
  answer->Set("ieds", list);
  answer->Set("available_slots",
              std::max<int64_t>(0, kIEDSlots - static_cast<int64_t>(names.size())));
  answer->Set("will_not_fit", WillNotFit(deps_.projects->RoomFor(file.data)));
  httpapi::WriteJSON(w, 200, answer);
}

void Area::Handlers::Source(W& w, R& r) {
  pyjson::ObjectPtr ied = deps_.projects->FindIED(r.PathValue("ied_id"));
  SendFile(w, r, project::Text(*ied, "source"), "application/xml", project::Text(*ied, "filename"));
}

void Area::Handlers::ExportSCL(W& w, R& r) {
  std::optional<Value> body = GetJSON(r, false);
  if (!body || !body->IsObject() || !SameKeys(*body->AsObject(), {"overrides"})) {
    throw apperr::New("Provide an overrides object; engineering addresses remain unchanged");
  }
  pyjson::ObjectPtr ied = deps_.projects->FindIED(r.PathValue("ied_id"));
  const std::string& name = project::Text(*ied, "name");
  std::string edited = deps_.projects->Importer().Export(project::Text(*ied, "source"), name,
                                                         *body->AsObject()->Find("overrides"));
  SendFile(w, r, edited, "application/xml", name + ".edited.scd");
}

}  // namespace projectapi

namespace projectapi {

void Area::Handlers::ImportSCL(W& w, R& r) {
  RequireStopped();
  Form form = ParseForm(r);
  const FilePart& file = FileOf(form, "file");
  auto selected = form.values.find("selected_names");
  if (selected == form.values.end()) {
    throw apperr::New("Preview the file and choose which IEDs to import first");
  }
  Value names;
  try {
    names = pyjson::Decode(selected->second);
  } catch (const std::exception& e) {
    // The scan names syntax faults; what the decoder refuses beyond syntax (nesting too deep)
    // keeps the decoder's own words.
    std::string message = JSONErrorText(selected->second);
    throw apperr::ValueError(message.empty() ? e.what() : message);
  }
  const pyjson::List* list = names.GetList();
  if (!list || list->empty() || list->size() > project::kIEDLimit) {
    throw apperr::New(std::string(project::kSelectIEDsMessage));
  }
  scl::Selection selection;
  selection.names = *list;
  std::string filename = file.name.empty() ? "import.scd" : file.name;
  httpapi::WriteJSON(w, 200, NewIEDs(deps_.projects->AddSCL(file.data, filename, selection)));
}

void Area::Handlers::Template(W& w, R& r) {
  RequireStopped();
  std::optional<Value> body = GetJSON(r, false);
  if (!body || !body->IsObject()) throw NotObjectError();
  std::string name = "BayController";
  if (const Value* given = body->AsObject()->Find("name")) {
    if (!given->IsString()) throw httpapi::BodyShapeError("The template's name must be a text");
    name = given->AsString();
  }
  httpapi::WriteJSON(w, 200, NewIEDs(deps_.projects->AddTemplate(name)));
}

void Area::Handlers::Reimport(W& w, R& r) {
  RequireStopped();
  Form form = ParseForm(r);
  const FilePart& file = FileOf(form, "file");
  if (file.data.empty()) throw apperr::New("Choose the new CID file of this IED");
  auto apply = form.values.find("apply");
  bool applied = apply != form.values.end() && apply->second == "1";
  std::string filename = file.name.empty() ? "import.cid" : file.name;
  httpapi::WriteJSON(w, 200,
                     deps_.projects->Reimport(r.PathValue("key"), file.data, filename, applied));
}

}  // namespace projectapi
