#include "launcher/lease.h"

#include <sys/stat.h>

#include "platform/paths.h"

namespace launcher {

Lease AcquireLease(const std::string& data_dir) {
  platform::MakeFolders(data_dir, 0755);
  std::string path = data_dir + "/" + std::string(kLockFile);
  struct stat st;
  if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) throw LeaseError(kLinkedLockMessage);
  try {
    return Lease(platform::ByteLock::Acquire(path));
  } catch (const std::system_error&) {
    throw LeaseError(kLeaseBusyMessage);
  }
}

}  // namespace launcher
