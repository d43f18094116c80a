// The installer's "firewall" command: the firewall changes the change journal of a data folder
// still has in force, undone without a prompt (the installer already runs elevated).
#pragma once

#include <sys/types.h>

#include <set>
#include <string>

#include "labnet/installer.h"

namespace labnet {

// Undoes the recorded firewall changes of the data folder with the system's change backend,
// for the user `uid` (the one who asked): a data folder that is not that user's own is refused
// before anything in it is read or changed. The run works on the folders as opened and checked,
// never on their names again. `ied_worker` is the simulated IED worker beside the installer,
// `self` the installer. What the run creates in the data folder's "network" folder (the journal
// among it) is handed to the data folder's owner.
Outcome FirewallOutcome(const std::string& data_dir, long uid, const std::string& ied_worker,
                        const std::string& self);

// The data folder's "network" folder and its "requests" folder, opened relative to each other
// without following a link, with what they held when opened. Root runs the clean-up, and the
// data folder's owner may put anything there: only folders of that owner which nobody else may
// write are used, and only what root creates in them afterwards is handed to the owner.
class NetworkFolders {
 public:
  // Throws std::runtime_error when the data folder is not the user `uid`'s, when it,
  // "network" or "requests" is a link or no folder, or one of the two is not the data folder
  // owner's or may be written by others. A folder that does not exist yet is fine.
  static NetworkFolders Open(const std::string& data_dir, long uid);
  NetworkFolders(NetworkFolders&& other) noexcept;
  NetworkFolders& operator=(NetworkFolders&&) = delete;
  ~NetworkFolders();

  uid_t Owner() const { return owner_; }
  bool HasNetwork() const { return network_.fd >= 0; }
  // Paths that reach the opened folders themselves through this process's descriptors, so
  // that renaming or linking their names afterwards changes nothing of what they name. The
  // requests folder is made (for the owner, 0700) when the network folder has none yet; each
  // throws std::runtime_error when that fails or the descriptors cannot be reached by path.
  std::string DataPath() const;
  std::string NetworkPath() const;  // only when HasNetwork()
  std::string RequestsPath();       // only when HasNetwork()
  // Gives the owner what root made since Open: the folders this run created and the files in
  // them, each by descriptor and never through a link. Nothing when the owner is root.
  void HandOver();

 private:
  NetworkFolders() = default;
  struct Folder {
    int fd = -1;
    std::set<std::string> before;
  };
  int data_ = -1;
  uid_t owner_ = 0;
  Folder network_, requests_;
};

}  // namespace labnet
