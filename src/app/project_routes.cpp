#include "app/project_routes.h"

#include <set>

#include "app/engine.h"
#include "app/runtime_provider.h"
#include "httpapi/respond.h"
#include "project/document.h"
#include "project/service/service.h"
#include "store/settings/settings.h"

namespace app {

namespace {

// The recovery task as the area's start-up outcome.
class RecoveryStartup final : public projectapi::Startup {
 public:
  explicit RecoveryStartup(std::shared_ptr<Recovery> recovery) : recovery_(std::move(recovery)) {}
  Outcome Result() override {
    if (!recovery_ || !recovery_->Done()) return {};
    return {true, recovery_->Result(), recovery_->Error()};
  }

 private:
  std::shared_ptr<Recovery> recovery_;
};

// Passes everything on and remembers the status.
class StatusWriter final : public httpapi::ResponseWriter {
 public:
  explicit StatusWriter(httpapi::ResponseWriter& inner) : inner_(inner) {}
  httpapi::Headers& Header() override { return inner_.Header(); }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
    inner_.WriteHeader(status);
  }
  bool Write(std::string_view bytes) override {
    if (status_ == 0) status_ = 200;
    return inner_.Write(bytes);
  }
  bool Flush() override { return inner_.Flush(); }
  int status() const { return status_; }

 private:
  httpapi::ResponseWriter& inner_;
  int status_ = 0;
};

std::set<std::string> IEDIDs(const project::service::Service& store) {
  std::set<std::string> ids;
  for (const pyjson::Value& ied : *project::ProjectIEDs(*store.Project())) {
    ids.insert(project::Text(ied, "id"));
  }
  return ids;
}

// After a 200 answer, resets the values of the IEDs that pick chooses from the ids before and
// after the request.
using Pick = std::function<std::vector<std::string>(const std::set<std::string>& before,
                                                    const std::set<std::string>& after)>;
httpapi::Handler ResetAfter(httpapi::Handler inner, const ProjectRouteParts& parts, Pick pick) {
  return [inner = std::move(inner), store = parts.store, reset = parts.reset_values,
          pick = std::move(pick)](httpapi::ResponseWriter& w, httpapi::Request& r) {
    std::set<std::string> before = IEDIDs(*store);
    StatusWriter status(w);
    inner(status, r);
    if (status.status() != 200) return;
    reset(pick(before, IEDIDs(*store)));
  };
}

std::vector<std::string> Removed(const std::set<std::string>& before,
                                 const std::set<std::string>& after) {
  std::vector<std::string> ids;
  for (const std::string& id : before) {
    if (!after.count(id)) ids.push_back(id);
  }
  return ids;
}

std::vector<std::string> Either(const std::set<std::string>& before,
                                const std::set<std::string>& after) {
  std::set<std::string> all = before;
  all.insert(after.begin(), after.end());
  return {all.begin(), all.end()};
}

}  // namespace

std::vector<api::Route> ProjectRoutes(const ProjectRouteParts& parts) {
  projectapi::Deps deps;
  deps.projects = parts.store;
  deps.runtime = parts.runtime;
  deps.startup = parts.startup;
  deps.preferences = std::make_shared<store::settings::Preferences>(parts.preferences_path);
  deps.saved = parts.saved;
  std::vector<api::Route> routes = projectapi::Area(deps).Routes();
  for (api::Route& route : routes) {
    const std::string key = route.method + " " + route.pattern;
    if (key == "GET /api/v1/project") {
      route.handler = [deps, states = parts.ied_states](httpapi::ResponseWriter& w,
                                                        httpapi::Request&) {
        std::function<void(pyjson::Object&)> overlay;
        if (states) {
          overlay = [&states](pyjson::Object& snapshot) {
            pyjson::ObjectPtr by_id = states();
            const pyjson::Value* ieds = snapshot.Find("ieds");
            if (!by_id || !ieds || !ieds->IsList()) return;
            for (const pyjson::Value& ied : *ieds->AsList()) {
              pyjson::Object* o = ied.GetObject();
              const pyjson::Value* state = o ? by_id->Find(project::Text(*o, "id")) : nullptr;
              if (!state || !state->IsObject()) continue;
              const pyjson::Object& row = *state->AsObject();
              for (const auto& e : row.entries()) o->Set(e.key, e.value);
              // A GOOSE state is the current run's: a row without one drops the stored key.
              if (!row.Has("goose_state")) o->Delete("goose_state");
            }
          };
        }
        httpapi::WriteJSON(w, 200, projectapi::ProjectAnswer(deps, overlay));
      };
    } else if (!parts.reset_values) {
      continue;
    } else if (key == "DELETE /api/v1/ieds/{key}" || key == "POST /api/v1/ieds/remove") {
      route.handler = ResetAfter(std::move(route.handler), parts, Removed);
    } else if (key == "POST /api/v1/project/open") {
      route.handler = ResetAfter(std::move(route.handler), parts, Either);
    }
  }
  return routes;
}

ProjectRouteParts EngineProjectParts(Engine& engine,
                                     std::shared_ptr<project::service::Service> store) {
  ProjectRouteParts parts;
  parts.store = std::move(store);
  parts.startup = std::make_shared<RecoveryStartup>(engine.recovery);
  parts.preferences_path = engine.options().data_dir + "/preferences.json";
  AddRuntimeParts(parts, engine.runtime);
  parts.saved = [&engine] {
    if (engine.push) engine.push->Changed("project.saved");
  };
  return parts;
}

std::vector<api::Route> EngineProjectRoutes(Engine& engine) {
  std::shared_ptr<project::service::Service> store =
      engine.projects ? engine.projects->Store() : nullptr;
  if (!store) return {};
  return ProjectRoutes(EngineProjectParts(engine, std::move(store)));
}

}  // namespace app
