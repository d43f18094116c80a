// The GOOSE routes of the station views that join the project's declarations with the live
// components: the link map with live state, one IED's GOOSE messages, and the share policy.
#include "acquisition/goosedom/linkmap.h"
#include "acquisition/pyv/pyv.h"
#include "apperr/error.h"
#include "goosemsg/goosemsg.h"
#include "httpapi/body.h"
#include "httpapi/respond.h"
#include "liveapi/area.h"
#include "liveapi/station.h"

namespace liveapi {

namespace gd = acquisition::goosedom;
namespace pyv = acquisition::pyv;
using httpapi::Request;
using httpapi::ResponseWriter;
using pyjson::Object;
using pyjson::ObjectPtr;
using pyjson::Value;
using pyv::O;

using detail::ProjectOf;
using detail::Running;

namespace {

gd::Declarations DeclarationsOf(const Station& s, const Object& project) {
  if (s.declarations) return s.declarations(project);
  return gd::DeclarationsFromJSON(Value());
}

// One row per IED object of the project for the link-map builder: a missing id or name is
// null, a missing role "simulated" (a present role, null included, as it is).
pyjson::List IEDRows(const Object& project) {
  pyjson::List rows;
  for (const Value& v : pyv::GetList(&project, "ieds")) {
    if (!v.IsObject()) continue;
    const ObjectPtr& ied = v.AsObject();
    rows.push_back(O({"id", pyv::GetOr(ied, "id"), "name", pyv::GetOr(ied, "name"), "role",
                      pyv::GetOr(ied, "role", Value("simulated"))}));
  }
  return rows;
}

ObjectPtr LinkMap(const Station& s, const Object& project) {
  return gd::BuildLinkMap(DeclarationsOf(s, project), IEDRows(project));
}

// A part of the share policy, which a build without GOOSE sharing does not have.
template <typename F>
const F& Share(const F& part) {
  if (!part) {
    throw apperr::Error(apperr::Kind::kUnavailable, "GOOSE sharing is not available in this build");
  }
  return part;
}

void Messages(const Station& s, ResponseWriter& w, const std::string& path_id) {
  if (!s.find_ied) throw apperr::Coded("not_found", "Unknown IED");
  const ObjectPtr ied = s.find_ied(path_id);
  const ObjectPtr project = ProjectOf(s);
  const ObjectPtr map = LinkMap(s, *project);
  std::vector<goosemsg::Partner> partners;
  for (const Value& link : pyv::GetList(map, "links")) {
    if (!link.IsObject()) continue;
    const ObjectPtr& l = link.AsObject();
    partners.push_back({pyv::GetStr(l, "gocb_ref"), pyv::GetStr(l, "publisher"),
                        pyv::GetStr(l, "subscriber"), pyv::GetStr(l, "block"),
                        pyv::GetStr(l, "status")});
  }
  const std::string id = pyv::GetStr(ied, "id");
  const bool running = Running(s);
  const std::string why_not =
      running ? goosemsg::Refusal(*ied, s.values && s.values->Has(id))
              : std::string("Run the IEDs to send GOOSE. Press Run, then try again.");
  const Value* role_value = ied->Find("role");
  const std::string role = role_value == nullptr ? "simulated"
                           : role_value->IsString() ? role_value->AsString()
                                                    : std::string();
  const std::shared_ptr<acquisition::Values> values = s.values;
  const goosemsg::ValueReader reader = [values, id](const std::string& ref) -> std::optional<Value> {
    if (!values) return std::nullopt;
    auto got = values->Get(id, ref);
    if (!got) return std::nullopt;
    return got->value;
  };
  httpapi::WriteJSON(w, 200,
                     goosemsg::Messages(*goosemsg::For(ied), role, partners, &reader, running,
                                        why_not));
}

}  // namespace

namespace detail {

api::Route LinksRoute(const Station& station) {
  auto s = std::make_shared<const Station>(station);
  return {"GET", "/api/v1/goose/links", Guarded([s](ResponseWriter& w, Request&) {
            const bool live = Running(*s);
            pyjson::ListPtr watches = live && s->goose_watches ? s->goose_watches() : nullptr;
            if (!watches) watches = pyjson::NewList();
            const ObjectPtr project = ProjectOf(*s);
            const ObjectPtr map = LinkMap(*s, *project);
            httpapi::WriteJSON(w, 200, gd::WithLive(*map, *watches, live));
          }),
          true};
}

std::vector<api::Route> ShareRoutes(const Station& station) {
  auto s = std::make_shared<const Station>(station);
  return {
      {"GET", "/api/v1/goose/share", Guarded([s](ResponseWriter& w, Request&) {
         httpapi::WriteJSON(w, 200, Share(s->share_preview)(*ProjectOf(*s)));
       }),
       true},
      {"PUT", "/api/v1/goose/share", Guarded([s](ResponseWriter& w, Request& r) {
         const ObjectPtr body = Body(r);
         httpapi::WriteJSON(w, 200, Share(s->share_apply)(*body));
       }),
       false},
      {"POST", "/api/v1/goose/conflicts", Guarded([s](ResponseWriter& w, Request& r) {
         const ObjectPtr body = Body(r);
         httpapi::WriteJSON(w, 200, Share(s->share_choose)(*body));
       }),
       false},
  };
}

api::Route MessagesRoute(const Station& station) {
  auto s = std::make_shared<const Station>(station);
  return {"GET", "/api/v1/ieds/{ied_id}/goose/messages",
          Guarded([s](ResponseWriter& w, Request& r) { Messages(*s, w, r.PathValue("ied_id")); }),
          false};
}

api::Route MessagesByQueryRoute(const Station& station) {
  auto s = std::make_shared<const Station>(station);
  return {"GET", "/api/v1/goose/messages", Guarded([s](ResponseWriter& w, Request& r) {
            // The query's IED stands in for the path value of the route above.
            std::string id = httpapi::Arg(r, "ied").value_or("");
            r.path_values["ied_id"] = id;
            Messages(*s, w, id);
          }),
          true};
}

}  // namespace detail

}  // namespace liveapi
