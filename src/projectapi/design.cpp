// The routes of the design views: one IED's settings, the scenario list, the signal-flow graph
// of a stored SCL file with the CSV of one link, drawing positions for GOOSE IEDs, the data
// classes of an IED and its deadband table with the switch of its SCL deadbands.
#include "apperr/error.h"
#include "deadband/deadband.h"
#include "goosemsg/goosemsg.h"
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

// The deadband table of the IED. When the SCL text cannot tell which deadbands a client may
// write, the table is still given, with none of them writable.
pyjson::ObjectPtr DeadbandPoints(const pyjson::Object& ied) {
  static const std::vector<std::string> kNone;
  scl::Deadbands writable;
  try {
    writable = scl::CachedDeadbandWrites(ied);
  } catch (const std::exception&) {
  }
  const Value* on = ied.Find("scd_deadbands");
  bool enabled = on != nullptr && on->IsBool() && on->AsBool();
  return deadband::Points(ied, writable ? *writable : kNone, enabled);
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
  pyjson::ObjectPtr classes = scl::CachedDataClasses(*ied);
  auto answer = pyjson::NewObject();
  answer->Set("classes", classes);
  httpapi::WriteJSON(w, 200, answer);
}

void Area::Handlers::GooseIEDs(W& w, R&) {
  pyjson::ObjectPtr project = deps_.projects->Project();
  static const pyjson::List kNoNodes;
  const Value* diagram = project->Find("diagram");
  const pyjson::Object* d = diagram ? diagram->GetObject() : nullptr;
  const Value* nodes = d ? d->Find("nodes") : nullptr;
  const pyjson::List* node_list = nodes ? nodes->GetList() : nullptr;
  std::vector<pyjson::ObjectPtr> ieds;
  for (const Value& item : *project::ProjectIEDs(*project)) {
    if (item.IsObject()) ieds.push_back(item.AsObject());
  }

  pyjson::ListPtr answer_nodes = pyjson::NewList();
  for (const goosemsg::Placement& p : goosemsg::Propose(node_list ? *node_list : kNoNodes, ieds)) {
    pyjson::ObjectPtr position = pyjson::NewObject();
    position->Set("x", p.x).Set("y", p.y);
    pyjson::ObjectPtr node = pyjson::NewObject();
    node->Set("ied_id", p.ied_id).Set("name", p.name).Set("position", position);
    answer_nodes->push_back(Value(node));
  }
  auto answer = pyjson::NewObject();
  answer->Set("nodes", answer_nodes);
  httpapi::WriteJSON(w, 200, answer);
}

void Area::Handlers::Deadbands(W& w, R& r) {
  httpapi::WriteJSON(w, 200, DeadbandPoints(*deps_.projects->FindIED(r.PathValue("ied_id"))));
}

void Area::Handlers::SetDeadbands(W& w, R& r) {
  std::optional<Value> body = GetJSON(r, true);
  const pyjson::Object* o = body ? body->GetObject() : nullptr;
  const Value* enabled = o ? o->Find("enabled") : nullptr;
  if (enabled == nullptr || !enabled->IsBool()) {
    throw apperr::ValueError(R"(Send {"enabled": true} or {"enabled": false})");
  }
  const bool on = enabled->AsBool();
  const std::string id = r.PathValue("ied_id");
  Value changed = deps_.projects->Update([&](pyjson::Object& draft) -> Value {
    pyjson::ObjectPtr ied = project::FindIED(draft, id);
    if (on) {
      ied->Set("scd_deadbands", true);
    } else {
      ied->Delete("scd_deadbands");
    }
    return Value(ied);
  });
  const pyjson::Object& ied = *changed.AsObject();
  // A running IED starts or stops filtering at once; the project edit alone reaches the next run.
  if (auto* bands = dynamic_cast<DeadbandSwitch*>(deps_.runtime.get())) {
    bands->SetDeadbands(project::Text(ied, "id"), on);
  }
  httpapi::WriteJSON(w, 200, DeadbandPoints(ied));
}

}  // namespace projectapi
