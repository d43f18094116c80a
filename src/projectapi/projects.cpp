// The routes on the project as a whole: reading it with the run state, the diagram save with
// its revision check, manual and automatic saving, archive download, undo and redo, new and
// close, and the user preferences.
#include <set>

#include "apperr/error.h"
#include "httpapi/respond.h"
#include "project/preferences.h"
#include "project/service/service.h"
#include "projectapi/exchange.h"
#include "projectapi/handlers.h"
#include "pycompat/unicode.h"
#include "store/projectfile/projectfile.h"
#include "store/settings/settings.h"

namespace projectapi {

namespace {

using pyjson::Value;

constexpr std::string_view kDiagramKeysMessage =
    "Diagram update requires its project revision and tab identity";

std::string UTF8(std::u32string_view runes) {
  std::string out;
  for (char32_t c : runes) pyjson::AppendUTF8(out, c);
  return out;
}

// The diagram body as an object, or the refusal of a body of another kind.
pyjson::ObjectPtr DiagramBody(const std::optional<Value>& body) {
  if (!body) return pyjson::NewObject();
  if (body->IsObject()) return body->AsObject();
  const Value& v = *body;
  if (!pyjson::Truthy(v)) return pyjson::NewObject();
  if (v.IsString()) throw apperr::ValueError(std::string(kDiagramKeysMessage));
  if (auto* list = v.GetList()) {
    std::set<std::string> texts;
    bool all_texts = true;
    for (const Value& item : *list) {
      if (item.IsList() || item.IsObject()) throw NotObjectError();
      if (item.IsString()) {
        texts.insert(item.AsString());
      } else {
        all_texts = false;
      }
    }
    if (all_texts && texts == std::set<std::string>{"diagram", "revision", "tab_id"}) {
      throw NotObjectError();
    }
    throw apperr::ValueError(std::string(kDiagramKeysMessage));
  }
  throw NotObjectError();  // true or a non-zero number
}

// The project name of a new project: nullopt for none.
std::string ProjectName(const Value* name) {
  if (!name || name->IsNull()) return {};
  if (!name->IsString()) throw apperr::ValueError("The project name must be text");
  std::u32string runes = detail::CodePoints(name->AsString());
  size_t first = 0, last = runes.size();
  while (first < last && pycompat::IsSpace(runes[first])) ++first;
  while (last > first && pycompat::IsSpace(runes[last - 1])) --last;
  std::u32string_view trimmed(runes.data() + first, last - first);
  if (trimmed.size() > 80) throw apperr::ValueError("Use a project name of at most 80 characters");
  for (char32_t c : trimmed) {
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) {
      throw apperr::ValueError("The project name cannot contain control characters");
    }
  }
  return UTF8(trimmed);
}

// Whether the body confirms a removal: an object whose "confirm" is the boolean true.
bool Confirmed(const std::optional<Value>& body) {
  const pyjson::Object* o = body ? body->GetObject() : nullptr;
  const Value* confirm = o ? o->Find("confirm") : nullptr;
  return confirm && confirm->IsBool() && confirm->AsBool();
}

// The value of key in a strict body that must be an object; null when absent.
Value Member(const std::optional<Value>& body, std::string_view key) {
  if (!body || !body->IsObject()) throw NotObjectError();
  const Value* v = body->AsObject()->Find(key);
  return v ? *v : Value();
}

pyjson::ObjectPtr MergePreferences(const std::optional<Value>& current,
                                   const std::optional<Value>& change) {
  return project::UpdatePreferences(current.value_or(Value()), change.value_or(Value()));
}

}  // namespace

pyjson::ObjectPtr ProjectAnswer(const Deps& deps,
                                const std::function<void(pyjson::Object& snapshot)>& overlay) {
  pyjson::ObjectPtr answer = deps.projects->Snapshot();
  if (overlay) overlay(*answer);
  std::string state = "stopped";
  auto running = pyjson::NewList();
  if (deps.runtime) {
    for (auto& id : deps.runtime->RunningIEDs()) running->push_back(Value(std::move(id)));
    state = deps.runtime->State();
  }
  answer->Set("runtime", state);
  answer->Set("running_ieds", running);
  Value recovery;
  if (deps.startup && deps.projects->StillRecovered()) {
    Startup::Outcome outcome = deps.startup->Result();
    if (outcome.done && outcome.result) recovery = outcome.result;
  }
  answer->Set("startup_recovery", recovery);
  return answer;
}

void Area::Handlers::GetProject(W& w, R&) { httpapi::WriteJSON(w, 200, ProjectAnswer(deps_)); }

void Area::Handlers::PutDiagram(W& w, R& r) {
  RequireStopped();
  pyjson::ObjectPtr body = DiagramBody(GetJSON(r, true));
  if (!SameKeys(*body, {"diagram", "revision", "tab_id"})) {
    throw apperr::ValueError(std::string(kDiagramKeysMessage));
  }
  const Value& rev = *body->Find("revision");
  const Value& tab = *body->Find("tab_id");
  std::optional<int64_t> revision;
  if (auto* b = rev.GetBool()) {
    revision = *b ? 1 : 0;
  } else if (auto* i = rev.GetInt()) {
    revision = *i;
  } else if (rev.IsBigInt()) {
    revision = -1;  // never the current revision
  }
  size_t tab_length = tab.IsString() ? detail::CodePoints(tab.AsString()).size() : 0;
  if (!revision || tab_length < 1 || tab_length > 64) {
    throw apperr::ValueError("Invalid project revision or tab identity");
  }
  deps_.projects->Diagram(*body->Find("diagram"), revision, Value(tab.AsString()));
  auto answer = pyjson::NewObject();
  answer->Set("ok", true).Set("revision", deps_.projects->Revision());
  httpapi::WriteJSON(w, 200, answer);
}

void Area::Handlers::SaveProject(W& w, R&) {
  deps_.projects->Save();
  Saved();
  auto answer = pyjson::NewObject();
  answer->Set("ok", true);
  httpapi::WriteJSON(w, 200, answer);
}

pyjson::ObjectPtr Area::Handlers::AutoSaveState() const {
  auto state = pyjson::NewObject();
  state->Set("on", !deps_.projects->ManualSave()).Set("unsaved", deps_.projects->Unsaved());
  if (std::optional<std::string> error = deps_.projects->AutosaveError()) {
    state->Set("error", *error);
  }
  return state;
}

void Area::Handlers::GetAutoSave(W& w, R&) { httpapi::WriteJSON(w, 200, AutoSaveState()); }

void Area::Handlers::PutAutoSave(W& w, R& r) {
  std::optional<Value> body = GetJSON(r, true);
  const Value* on = nullptr;
  if (body && body->IsObject()) on = body->AsObject()->Find("on");
  if (!on || !on->IsBool()) throw apperr::ValueError("Auto save must be on or off");
  bool enabled = on->AsBool();
  try {
    deps_.projects->SetAutoSave(enabled);
  } catch (...) {
    Saved();
    throw;
  }
  Saved();
  auto change = pyjson::NewObject();
  change->Set("autosave_off", int64_t{enabled ? 0 : 1});
  deps_.preferences->Update(Value(change), MergePreferences);
  httpapi::WriteJSON(w, 200, AutoSaveState());
}

void Area::Handlers::DownloadProject(W& w, R& r) {
  std::string archive = deps_.projects->Export();
  SendFile(w, r, archive, "application/zip", "substation.trevalinor");
}

void Area::Handlers::OpenProject(W& w, R& r) {
  RequireStopped();
  FilePart file = Upload(r, "file");
  if (store::projectfile::IsOldName(file.name)) {
    throw apperr::Coded("old_project_file",
                        "This is an old project file (.pelmar). Trevalinor now uses .trevalinor "
                        "project files.");
  }
  deps_.projects->Restore(file.data, true);
  httpapi::WriteJSON(w, 200, deps_.projects->Snapshot());
}

void Area::Handlers::GetHistory(W& w, R&) {
  httpapi::WriteJSON(w, 200, deps_.projects->HistoryStatus());
}

void Area::Handlers::StepHistory(W& w, R& r, bool undo) {
  DrainBody(r);
  if (undo) {
    deps_.projects->Undo();
  } else {
    deps_.projects->Redo();
  }
  httpapi::WriteJSON(w, 200, deps_.projects->HistoryStatus());
}

void Area::Handlers::NewProject(W& w, R& r) {
  std::optional<Value> body = GetJSON(r, true);
  const Value* name = nullptr;
  if (body && body->IsObject()) name = body->AsObject()->Find("name");
  ReplaceProject(w, ProjectName(name));
}

void Area::Handlers::CloseProject(W& w, R& r) {
  DrainBody(r);
  ReplaceProject(w, "");
}

void Area::Handlers::ReplaceProject(W& w, const std::string& name) {
  RequireStopped();
  deps_.projects->NewProject(name);
  httpapi::WriteJSON(w, 200, deps_.projects->Snapshot());
}

void Area::Handlers::RemovalPreview(W& w, R& r) {
  RequireStopped();
  httpapi::WriteJSON(w, 200, deps_.projects->RemovalPreview(r.PathValue("key")));
}

void Area::Handlers::RemoveIED(W& w, R& r) {
  CycleGuard cycle(CycleLock());
  RequireStopped();
  std::optional<Value> body = GetJSON(r, true);
  if (body && !body->IsObject() && pyjson::Truthy(*body)) throw NotObjectError();
  if (!Confirmed(body)) {
    httpapi::WriteMessage(w, 400,
                          "Confirm deletion after reviewing affected bindings and automation");
    return;
  }
  httpapi::WriteJSON(w, 200, deps_.projects->RemoveIED(r.PathValue("key")));
}

void Area::Handlers::BulkPreview(W& w, R& r) {
  CycleGuard cycle(CycleLock());
  RequireStopped();
  Value ids = Member(GetJSON(r, false), "ids");
  httpapi::WriteJSON(w, 200, deps_.projects->BulkPreview(ids));
}

void Area::Handlers::BulkRemove(W& w, R& r) {
  CycleGuard cycle(CycleLock());
  RequireStopped();
  std::optional<Value> body = GetJSON(r, false);
  Value ids = Member(body, "ids");
  if (!Confirmed(body)) {
    httpapi::WriteMessage(w, 400, "Confirm the deletion preview first");
    return;
  }
  pyjson::ObjectPtr answer = deps_.projects->BulkRemove(ids, Member(body, "fingerprint"));
  if (deps_.runtime) {
    auto payload = pyjson::NewObject();
    const pyjson::List* list = ids.GetList();
    payload->Set("ied_ids", ids).Set("count", static_cast<int64_t>(list ? list->size() : 0));
    deps_.runtime->Emit("ieds_removed", payload);
  }
  httpapi::WriteJSON(w, 200, answer);
}

void Area::Handlers::GetPreferences(W& w, R&) {
  std::optional<Value> stored = deps_.preferences->Load();
  httpapi::WriteJSON(w, 200, project::Preferences(stored.value_or(Value())));
}

void Area::Handlers::PutPreferences(W& w, R& r) {
  std::optional<Value> body = GetJSON(r, true);
  std::optional<Value> after = deps_.preferences->Update(body, MergePreferences);
  httpapi::WriteJSON(w, 200, project::Preferences(after.value_or(Value())));
}

}  // namespace projectapi
