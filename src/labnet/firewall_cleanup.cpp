#include "labnet/firewall_cleanup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "netcfg/backend.h"
#include "netcfg/service.h"
#include "platform/executor.h"

namespace labnet {
namespace {

namespace fs = std::filesystem;

void GiveIfRoots(const std::string& path, uid_t uid) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0 || st.st_uid != 0) return;
  (void)fchownat(AT_FDCWD, path.c_str(), uid, static_cast<gid_t>(-1), AT_SYMLINK_NOFOLLOW);
}

}  // namespace

void HandOver(const std::string& network_dir, uid_t uid) {
  if (uid == 0) return;
  GiveIfRoots(network_dir, uid);
  for (const std::string& dir : {network_dir, network_dir + "/requests"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      GiveIfRoots(entry.path().string(), uid);
    }
  }
}

Outcome FirewallOutcome(const std::string& data_dir, const std::string& ied_worker,
                        const std::string& self) {
  Outcome out;
  netcfg::FirewallUndo undo;
  try {
    std::unique_ptr<netcfg::NetworkService> service =
        netcfg::NewNetworkService(nullptr, data_dir, ied_worker, self);
    netcfg::LinuxChangeBackend backend(platform::DefaultExecutor(), {});
    undo = service->FirewallCleanup(backend);
  } catch (const std::exception& e) {
    out.message =
        std::string("Trevalinor could not read its record of firewall changes: ") + e.what();
    struct stat st {};
    if (stat(data_dir.c_str(), &st) == 0) HandOver(data_dir + "/network", st.st_uid);
    return out;
  }
  // The journal belongs to the user whose data folder it is, even when root wrote it.
  struct stat st {};
  if (stat(data_dir.c_str(), &st) == 0) HandOver(data_dir + "/network", st.st_uid);
  if (!undo.message.empty()) {
    out.message = std::to_string(undo.count) +
                  " firewall change(s) were undone, but not all: " + undo.message;
  } else if (undo.count == 0) {
    out.ok = true;
    out.message = "Trevalinor had no firewall changes left to undo.";
  } else {
    out.ok = true;
    out.message = std::to_string(undo.count) + " firewall change(s) Trevalinor made were undone.";
  }
  return out;
}

}  // namespace labnet
