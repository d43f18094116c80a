#include "app/network_provider.h"

#include "platform/paths.h"

namespace app {

std::unique_ptr<netcfg::NetworkService> MakeNetworkService(const Options& options,
                                                           netcfg::Projects* projects) {
  const std::string executable =
      options.app_executable.empty() ? platform::ExecutablePath() : options.app_executable;
  return netcfg::NewNetworkService(projects, options.data_dir, options.Native("tavrin_ied"),
                                   executable);
}

}  // namespace app
