#include "projectapi/area.h"

#include "apperr/error.h"
#include "projectapi/exchange.h"
#include "projectapi/handlers.h"
#include "scl/document.h"
#include "store/archive/encoder.h"

namespace projectapi {

static_assert(kMaxSCLFormBytes > static_cast<int64_t>(scl::kMaxSourceBytes),
              "an SCL form holds a file of the import limit");
static_assert(kMaxArchiveFormBytes > store::archive::kMaxArchiveBytes + (int64_t{1} << 20),
              "an archive form holds an archive a little past the archive limit");
static_assert(store::archive::kMaxSourceBytes >= static_cast<int64_t>(scl::kMaxSourceBytes),
              "a project holds an SCL file of the import limit");
static_assert(kArchiveWork == store::archive::kMaxProjectBytes + store::archive::kMaxSourceBytes,
              "an open is charged what its archive may unpack");

Area::Area(Deps deps) : handlers_(std::make_shared<Handlers>(std::move(deps))) {}

std::vector<api::Route> Area::Routes() {
  using W = httpapi::ResponseWriter;
  using R = httpapi::Request;
  using Method = void (Handlers::*)(W&, R&);
  std::shared_ptr<Handlers> h = handlers_;
  std::vector<api::Route> routes;
  auto add = [&](const char* method, const char* path, RouteFn fn, bool polled = false,
                 int64_t max_body = httpapi::kDefaultRouteBodyBytes) {
    routes.push_back(
        {method, std::string("/api/v1") + path, Serve(std::move(fn)), polled, max_body});
  };
  // A file past its route's limit is told as the import itself tells it.
  const std::string kSCLTooLarge = "SCL exceeds the 100 MB import limit";
  auto bind = [h](Method m) -> RouteFn { return [h, m](W& w, R& r) { ((*h).*m)(w, r); }; };

  add("GET", "/project", bind(&Handlers::GetProject), true);
  add("PUT", "/project/diagram", bind(&Handlers::PutDiagram));
  add("POST", "/project/save", bind(&Handlers::SaveProject));
  add("GET", "/project/autosave", bind(&Handlers::GetAutoSave), true);
  add("PUT", "/project/autosave", bind(&Handlers::PutAutoSave));
  add("GET", "/project/download", bind(&Handlers::DownloadProject));
  add("POST", "/project/open", bind(&Handlers::OpenProject), false, kMaxArchiveFormBytes);
  // The archive's own limit: what is past the form is past it too.
  routes.back().too_large =
      "Project archive exceeds " + std::to_string(store::archive::kMaxArchiveBytes >> 20) + " MB";
  // A small archive may unpack to the project's limits: every open is taken as a large body of
  // what it may unpack, so that opens arriving together unpack a few at a time.
  routes.back().work_bytes = kArchiveWork;
  add("GET", "/project/history", bind(&Handlers::GetHistory));
  add("POST", "/project/undo", [h](W& w, R& r) { h->StepHistory(w, r, true); });
  add("POST", "/project/redo", [h](W& w, R& r) { h->StepHistory(w, r, false); });
  add("POST", "/project/new", bind(&Handlers::NewProject));
  add("POST", "/project/close", bind(&Handlers::CloseProject));
  add("POST", "/scl/validate", bind(&Handlers::ValidateSCL), false, kMaxSCLFormBytes);
  routes.back().too_large = kSCLTooLarge;
  add("POST", "/scl/preview", bind(&Handlers::PreviewSCL), false, kMaxSCLFormBytes);
  routes.back().too_large = kSCLTooLarge;
  add("POST", "/scl/import", bind(&Handlers::ImportSCL), false, kMaxSCLFormBytes);
  routes.back().too_large = kSCLTooLarge;
  add("POST", "/ieds/template", bind(&Handlers::Template));
  add("GET", "/ieds/{ied_id}/source", bind(&Handlers::Source));
  add("GET", "/ieds/{ied_id}/data-classes", bind(&Handlers::DataClasses));
  add("GET", "/diagram/goose-ieds", bind(&Handlers::GooseIEDs));
  add("GET", "/ieds/{ied_id}/deadbands", bind(&Handlers::Deadbands));
  add("PUT", "/ieds/{ied_id}/deadbands", bind(&Handlers::SetDeadbands));
  add("POST", "/ieds/{ied_id}/export-scl", bind(&Handlers::ExportSCL));
  add("GET", "/ieds/{key}/removal-preview", bind(&Handlers::RemovalPreview));
  add("DELETE", "/ieds/{key}", bind(&Handlers::RemoveIED));
  add("POST", "/ieds/removal-preview", bind(&Handlers::BulkPreview));
  add("POST", "/ieds/remove", bind(&Handlers::BulkRemove));
  add("PUT", "/ieds/{key}/settings", bind(&Handlers::IEDSettings));
  add("POST", "/ieds/{key}/reimport", bind(&Handlers::Reimport), false, kMaxSCLFormBytes);
  routes.back().too_large = kSCLTooLarge;
  add("PUT", "/scenarios", bind(&Handlers::PutScenarios));
  add("GET", "/project/substation-sources", bind(&Handlers::SubstationSources));
  add("POST", "/project/diagram/from-scl/preview", bind(&Handlers::DiagramPreview));
  add("GET", "/signal-flow/sources", bind(&Handlers::FlowSources));
  add("GET", "/signal-flow", bind(&Handlers::FlowGraph));
  add("GET", "/signal-flow/edges/{edge_id}.csv", bind(&Handlers::EdgeCSV));
  add("GET", "/preferences", bind(&Handlers::GetPreferences));
  add("PUT", "/preferences", bind(&Handlers::PutPreferences));
  return routes;
}

void Area::Handlers::RequireStopped() const {
  if (deps_.runtime && deps_.runtime->State() != "stopped") {
    throw apperr::New("Stop the simulation before editing its structure");
  }
}

std::mutex* Area::Handlers::CycleLock() const {
  return deps_.runtime ? deps_.runtime->CycleLock() : nullptr;
}

}  // namespace projectapi
