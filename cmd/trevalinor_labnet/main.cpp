// The lab network's installer: install, uninstall, start or firewall, with --result FILE.
#include <filesystem>
#include <string>
#include <vector>

#include "labnet/firewall_cleanup.h"
#include "labnet/installer.h"
#include "labsvc_digest.h"
#include "platform/paths.h"

int main(int argc, char** argv) {
  labnet::InstallerOptions o;
  try {
    o.self = platform::ExecutablePath();
  } catch (const std::exception&) {
    o.self = argv[0];
  }
  auto manager = labnet::SystemServiceManager(o.layout);
  o.manager = manager.get();
  o.digest = kServiceDigest;
  const std::string folder = std::filesystem::path(o.self).parent_path().string();
  o.firewall = [&o, folder](const std::string& data_dir, long uid) {
    return labnet::FirewallOutcome(data_dir, uid,
                                   folder + "/" + platform::ProgramFile("tavrin_ied"), o.self);
  };
  return labnet::RunInstaller(std::vector<std::string>(argv + 1, argv + argc), o);
}
