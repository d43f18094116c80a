#include "app/network_provider.h"

#include "platform/paths.h"

namespace app {

std::unique_ptr<netcfg::NetworkService> MakeNetworkService(const Options& options,
                                                           netcfg::Projects* projects) {
  const std::string executable =
      options.app_executable.empty() ? platform::ExecutablePath() : options.app_executable;
  std::unique_ptr<netcfg::NetworkService> s = netcfg::NewNetworkService(
      projects, options.data_dir, options.Native("tavrin_ied"), executable);
  // A journal record cut short by a crash is skipped; the engine's log says so.
  const base::Clock* clock = s->clock;
  s->journal = std::make_shared<netcfg::Journal>(netcfg::Journal::PathIn(options.data_dir),
                                                 [clock] { return clock->Now(); });
  s->journal->log = options.logf;
  return s;
}

}  // namespace app
