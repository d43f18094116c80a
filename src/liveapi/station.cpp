#include "liveapi/station.h"

#include "acquisition/health/health.h"
#include "acquisition/pyv/pyv.h"
#include "acquisition/goosedom/goosedom.h"
#include "acquisition/svdom/svdom.h"
#include "goosemsg/goosemsg.h"
#include "httpapi/respond.h"
#include "liveapi/area.h"

namespace liveapi {

namespace pyv = acquisition::pyv;
using httpapi::Request;
using httpapi::ResponseWriter;
using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;
using pyv::O;

using detail::Running;

namespace {

ObjectPtr Npcap(const Station& s) {
  ObjectPtr n = s.npcap ? s.npcap() : nullptr;
  return n ? n : pyjson::NewObject();
}

ObjectPtr Health(const Station& s) {
  ObjectPtr h = s.health ? s.health() : nullptr;
  return h ? h : pyjson::NewObject();
}

ObjectPtr SampledValues(const Station& s) {
  const ObjectPtr npcap = Npcap(s);
  if (Running(s)) {
    ObjectPtr snap = s.sv ? s.sv() : nullptr;
    return pyv::Merge({O({"running", true, "npcap", npcap}).get(), snap.get()});
  }
  const ObjectPtr project = s.project ? s.project() : nullptr;
  const ObjectPtr network = pyv::GetObj(project, "network");
  const Value nominal =
      network && network->Has("nominal_hz") ? pyv::GetOr(network, "nominal_hz") : Value(50);
  pyjson::List ieds;
  for (const Value& v : pyv::GetList(project, "ieds")) {
    if (v.IsObject()) ieds.push_back(v);
  }
  const acquisition::svdom::Watches list = acquisition::svdom::WatchList(ieds, nominal);
  auto others = pyjson::NewList();
  for (const Value& n : *list.not_supervised) {
    others->push_back(O({"key", pyv::GetOr(n.GetObject(), "key"), "publisher",
                         pyv::GetOr(n.GetObject(), "publisher")}));
  }
  return O({"running", false, "npcap", npcap, "state", "stopped", "unknown", pyjson::NewList(),
            "watches", list.watched, "not_supervised", others, "nominal_hz", nominal, "message",
            "Press Run to start listening for Sampled Values"});
}

}  // namespace

namespace detail {

bool Running(const Station& s) { return !s.run_state || s.run_state() != "stopped"; }

ObjectPtr ProjectOf(const Station& s) {
  ObjectPtr p = s.project ? s.project() : nullptr;
  return p ? p : pyjson::NewObject();
}

httpapi::Handler Guarded(std::function<void(ResponseWriter&, Request&)> fn) {
  return [fn = std::move(fn)](ResponseWriter& w, Request& r) {
    try {
      fn(w, r);
    } catch (const httpapi::AbortHandler&) {
      throw;
    } catch (...) {
      liveapi::detail::WriteError(w, std::current_exception());
    }
  };
}

std::vector<api::Route> StationRoutes(const Station& station, size_t from, size_t to) {
  auto s = std::make_shared<const Station>(station);
  auto wrap = Guarded;
  std::vector<api::Route> all = {
      {"GET", "/api/v1/mms/access",
       [s](ResponseWriter& w, Request& r) {
         if (s->mms_access) {
           s->mms_access(w, r);
         } else {
           httpapi::WriteMessage(w, 501, "Not implemented");
         }
       },
       true},
      {"GET", "/api/v1/sv",
       wrap([s](ResponseWriter& w, Request&) { httpapi::WriteJSON(w, 200, SampledValues(*s)); }),
       true},
      {"GET", "/api/v1/health", wrap([s](ResponseWriter& w, Request&) {
         ObjectPtr h = Health(*s);
         h->Set("app_version", s->version);
         httpapi::WriteJSON(w, 200, h);
       }),
       true},
      {"POST", "/api/v1/health/refresh", wrap([s](ResponseWriter& w, Request&) {
         ObjectPtr failures = s->refresh ? s->refresh() : nullptr;
         if (!failures) failures = pyjson::NewObject();
         const ObjectPtr h = Health(*s);
         httpapi::WriteJSON(w, 200, pyv::Merge({O({"failures", failures}).get(), h.get()}));
       }),
       false},
      // The CSV keeps its exact form: cells that begin with = + - @ are written unaltered.
      {"GET", "/api/v1/health.csv", wrap([s](ResponseWriter& w, Request&) {
         WriteDownload(w, "text/csv", "attachment; filename=station-health.csv",
                       acquisition::health::CSVText(*Health(*s)));
       }),
       false},
      {"GET", "/api/v1/health/report.html", wrap([s](ResponseWriter& w, Request&) {
         const ObjectPtr project = s->project ? s->project() : nullptr;
         const ObjectPtr h = Health(*s);
         const std::string name = pyv::TextOf(pyv::GetOr(project, "name"));
         const std::string page =
             acquisition::health::HTMLReport(*h, name, s->run_id ? s->run_id() : std::string());
         WriteDownload(w, "text/html", "attachment; filename=station-health.html", page);
       }),
       false},
  };
  return {all.begin() + static_cast<ptrdiff_t>(from), all.begin() + static_cast<ptrdiff_t>(to)};
}

api::Route GooseRoute(const Station& station) {
  auto s = std::make_shared<const Station>(station);
  return {"GET", "/api/v1/goose",
          [s](ResponseWriter& w, Request&) {
            const ObjectPtr npcap = Npcap(*s);
            if (Running(*s)) {
              ObjectPtr snap = s->goose ? s->goose() : nullptr;
              httpapi::WriteJSON(
                  w, 200, pyv::Merge({O({"running", true, "npcap", npcap}).get(), snap.get()}));
              return;
            }
            const ObjectPtr project = s->project ? s->project() : nullptr;
            pyjson::List ieds;
            for (const Value& v : pyv::GetList(project, "ieds")) {
              if (v.IsObject()) ieds.push_back(v);
            }
            auto watches = pyjson::NewList();
            const ObjectPtr list = acquisition::goosedom::WatchList(ieds);
            for (const auto& e : list->entries()) {
              if (!e.value.IsObject()) continue;
              const ObjectPtr& entry = e.value.AsObject();
              entry->Set("state", "stopped");
              entry->Set("problem", "");
              entry->Set("frames", 0);
              watches->push_back(entry);
            }
            ObjectPtr engine = s->goose_engine ? s->goose_engine() : nullptr;
            httpapi::WriteJSON(
                w, 200,
                O({"running", false, "npcap", npcap, "state", "stopped", "unknown",
                   pyjson::NewList(), "watches", watches, "engine",
                   engine ? Value(engine) : Value(), "message", "Press Run to start GOOSE"}));
          },
          true};
}

api::Route MembersRoute(const Station& station) {
  auto s = std::make_shared<const Station>(station);
  return {"GET", "/api/v1/goose/members",
          [s](ResponseWriter& w, Request&) {
            const ObjectPtr project = s->project ? s->project() : nullptr;
            std::vector<ObjectPtr> ieds;
            for (const Value& v : pyv::GetList(project, "ieds")) {
              if (v.IsObject()) ieds.push_back(v.AsObject());
            }
            httpapi::WriteJSON(w, 200, goosemsg::LeafRefs(ieds));
          },
          true};
}

}  // namespace detail

}  // namespace liveapi
