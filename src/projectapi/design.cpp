// The routes of the design views: one IED's settings, the scenario list, the signal-flow graph
// of a stored SCL file with the CSV of one link, and the data classes of an IED.
#include "apperr/error.h"
#include "httpapi/body.h"
#include "httpapi/respond.h"
#include "project/diagram/diagram.h"
#include "project/document.h"
#include "project/flow/flow.h"
#include "project/service/service.h"
#include "project/settings.h"
#include "projectapi/exchange.h"
#include "projectapi/handlers.h"
#include "scl/cache.h"

namespace projectapi {

namespace {

using pyjson::Value;

// The stored SCL source a signal-flow request is about: the "source" query value, else the
// first stored source.
std::string FlowSource(const httpapi::Request& r, const pyjson::Object& project) {
  std::optional<std::string> asked = httpapi::Arg(r, "source");
  if (asked && !asked->empty()) return *asked;
  pyjson::ListPtr sources = project::flow::FlowSources(project);
  if (sources->empty()) throw apperr::ValueError("Import an SCL file first");
  return project::Text(sources->front(), "id");
}

}  // namespace

void Area::Handlers::IEDSettings(W& w, R& r) {
  CycleGuard cycle(CycleLock());
  RequireStopped();
  Value change = httpapi::OrEmpty(GetJSON(r, true));
  std::string key = r.PathValue("key");
  Value answer = deps_.projects->Update(
      [&](pyjson::Object& draft) -> Value { return project::UpdateIED(draft, key, change); });
  httpapi::WriteJSON(w, 200, answer);
}

void Area::Handlers::PutScenarios(W& w, R& r) {
  RequireStopped();
  std::optional<Value> body = GetJSON(r, false);
  deps_.projects->Scenarios(body.value_or(Value()));
  auto answer = pyjson::NewObject();
  answer->Set("ok", true);
  httpapi::WriteJSON(w, 200, answer);
}

void Area::Handlers::SubstationSources(W& w, R&) {
  auto answer = pyjson::NewObject();
  answer->Set("sources", project::SubstationSources(*deps_.projects->Project()));
  httpapi::WriteJSON(w, 200, answer);
}

void Area::Handlers::DiagramPreview(W& w, R& r) {
  std::optional<Value> body = GetJSON(r, true);
  const pyjson::Object* o = body ? body->GetObject() : nullptr;
  const Value* source = o ? o->Find("source_id") : nullptr;
  const Value* mode = o ? o->Find("mode") : nullptr;
  if (!o || o->Len() != 2 || !source || !mode || !source->IsString() || !mode->IsString()) {
    throw apperr::ValueError("Preview requires source_id and mode");
  }
  project::service::StatePtr state = deps_.projects->Current();
  httpapi::WriteJSON(w, 200,
                     project::PreviewDiagram(*state->project, state->revision, source->AsString(),
                                             mode->AsString()));
}

void Area::Handlers::FlowSources(W& w, R&) {
  auto answer = pyjson::NewObject();
  answer->Set("sources", project::flow::FlowSources(*deps_.projects->Project()));
  httpapi::WriteJSON(w, 200, answer);
}

void Area::Handlers::FlowGraph(W& w, R& r) {
  pyjson::ObjectPtr project = deps_.projects->Project();
  std::string source = FlowSource(r, *project);
  std::string focus = httpapi::Arg(r, "ied").value_or("");
  httpapi::WriteJSON(w, 200, project::flow::FlowGraph(*project, source, focus));
}

void Area::Handlers::EdgeCSV(W& w, R& r) {
  pyjson::ObjectPtr project = deps_.projects->Project();
  std::string source = FlowSource(r, *project);
  project::flow::EdgeExport edge = project::flow::EdgeCSV(*project, source, r.PathValue("edge_id"));
  // The name comes from the SCL file's IED and block names, so it goes through the same
  // quoting as every other download name.
  auto& h = w.Header();
  h.Set("Content-Type", "text/csv; charset=utf-8");
  h.Set("Content-Disposition", ContentDisposition(edge.filename));
  w.WriteHeader(200);
  w.Write(edge.csv);
}

void Area::Handlers::DataClasses(W& w, R& r) {
  pyjson::ObjectPtr ied = deps_.projects->FindIED(r.PathValue("ied_id"));
  pyjson::ObjectPtr classes = scl::CachedDataClasses(
      project::Text(*ied, "id"), project::Text(*ied, "name"), project::Text(*ied, "source"));
  auto answer = pyjson::NewObject();
  answer->Set("classes", classes);
  httpapi::WriteJSON(w, 200, answer);
}

}  // namespace projectapi
