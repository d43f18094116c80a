#include "app/providers.h"

#include <memory>
#include <utility>

#include "app/platform_providers.h"
#include "app/project_routes.h"
#include "app/live_providers.h"
#include "app/runtime_provider.h"
#include "app/runtime_routes.h"
#include "app/store_providers.h"
#include "app/tools_providers.h"
#include "push/area.h"
#include "store/autosave/fold.h"
#include "store/projectfile/projectfile.h"

namespace app {
namespace {

// The push area behind the shell's interface.
class PushAdapter final : public PushArea {
 public:
  explicit PushAdapter(std::shared_ptr<push::Area> area) : area_(std::move(area)) {}
  void Changed(const std::string& topic) override { area_->Changed(topic); }
  std::vector<api::Route> Routes() override { return area_->Routes(); }
  void Close() override { area_->Close(); }

 private:
  std::shared_ptr<push::Area> area_;
};

PushSide MakePush(const PushSettings& settings) {
  push::RouteIndex index;
  for (const GetRoute& route : settings.index) index.Add(route.pattern, route.handler);
  push::CatalogResult catalog = push::Catalog(index, settings.running, settings.searching);
  push::Options options;
  options.bus = settings.bus;
  options.values = settings.values;
  options.topics = catalog.topics;
  options.listen = settings.on_event;
  return {std::make_shared<PushAdapter>(push::New(std::move(options))),
          std::move(catalog.missing)};
}

void MigrateProjectFiles(const std::string& data_dir) { store::projectfile::Migrate(data_dir); }

// A journal the fold cannot use becomes the shell's JournalUnusable with the same message, so
// the start-up quarantines it and the fold mode can tell the foreign journal by its text.
int64_t FoldJournal(const std::string& data_dir) {
  try {
    return store::autosave::Fold(data_dir);
  } catch (const store::autosave::CannotFoldError& e) {
    throw JournalUnusable(e.what());
  }
}

}  // namespace

// Services plug in here as their packages arrive; until then the engine composes without them
// and the route contract answers their actions with 501.
Providers DefaultProviders() {
  Providers providers;
  providers.migrate = MigrateProjectFiles;
  providers.fold = FoldJournal;
  providers.quarantine = QuarantineJournal;
  providers.validator = MakeValidator;
  providers.projects = MakeProjects;
  providers.project_routes = EngineProjectRoutes;
  providers.runtime = MakeRuntime;
  providers.warmer = MakeWarmer;
  providers.runtime_routes = MakeRuntimeRoutes;
  providers.push = MakePush;
  providers.control = MakeControl;
  providers.tools = MakeTools;
  providers.live = MakeLive;
  providers.platform = MakePlatform;
  return providers;
}

}  // namespace app
