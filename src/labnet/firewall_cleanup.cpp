#include "labnet/firewall_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <stdexcept>
#include <utility>

#include "netcfg/backend.h"
#include "netcfg/journal.h"
#include "netcfg/service.h"
#include "platform/executor.h"

namespace labnet {
namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The folder `name` in `parent`, never through a link; -1 when it does not exist.
int OpenFolder(int parent, const char* name) {
  if (parent < 0) return -1;
  const int fd = openat(parent, name, kFolderFlags);
  if (fd < 0 && errno != ENOENT) {
    throw std::runtime_error(std::string("the data folder's ") + name + " is a link or no folder");
  }
  return fd;
}

void CheckOwn(int fd, uid_t owner, const char* name) {
  struct stat st {};
  if (fd < 0) return;
  if (fstat(fd, &st) != 0 || st.st_uid != owner || (st.st_mode & 022) != 0) {
    throw std::runtime_error(std::string("the data folder's ") + name +
                             " folder is not its owner's alone");
  }
}

std::set<std::string> Names(int fd) {
  std::set<std::string> out;
  if (fd < 0) return out;
  const int copy = dup(fd);
  if (copy < 0) return out;
  DIR* dir = fdopendir(copy);
  if (!dir) {
    close(copy);
    return out;
  }
  rewinddir(dir);  // the copy shares its position with the folder's descriptor
  while (const dirent* e = readdir(dir)) out.insert(e->d_name);
  closedir(dir);
  return out;
}

// Gives the owner what root made in the folder since `before`: plain files of root's with no
// other name, never a link, judged and given on one descriptor of the file itself (a name the
// owner swapped for a second name of a root file elsewhere stays root's).
void GiveNew(int fd, const std::set<std::string>& before, uid_t owner) {
  for (const std::string& name : Names(fd)) {
    if (before.count(name) || name == "." || name == "..") continue;
    const int file = openat(fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (file < 0) continue;
    struct stat st {};
    if (fstat(file, &st) == 0 && st.st_uid == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1) {
      (void)fchownat(file, "", owner, static_cast<gid_t>(-1), AT_EMPTY_PATH);
    }
    close(file);
  }
}

// A folder that did not exist at Open: opened now, and given over when root made it.
int Made(int parent, const char* name, uid_t owner) {
  const int fd = parent < 0 ? -1 : openat(parent, name, kFolderFlags);
  struct stat st {};
  if (fd >= 0 && fstat(fd, &st) == 0 && st.st_uid == 0) {
    (void)fchown(fd, owner, static_cast<gid_t>(-1));
  }
  return fd;
}

// The opened folder as a path through this process's descriptor: "/." at the end, so that the
// descriptor's link is a step of the path and never its last name (which is opened without
// following links). Throws unless that path reaches the very folder.
std::string Pinned(int fd) {
  const std::string path = "/proc/self/fd/" + std::to_string(fd) + "/.";
  struct stat by_fd {};
  struct stat by_path {};
  if (fstat(fd, &by_fd) != 0 || stat(path.c_str(), &by_path) != 0 ||
      by_fd.st_dev != by_path.st_dev || by_fd.st_ino != by_path.st_ino) {
    throw std::runtime_error("the data folder cannot be reached through its descriptor");
  }
  return path;
}

}  // namespace

NetworkFolders NetworkFolders::Open(const std::string& data_dir, long uid) {
  NetworkFolders f;
  f.data_ = open(data_dir.c_str(), kFolderFlags);
  if (f.data_ < 0) throw std::runtime_error("the data folder is a link or no folder");
  struct stat st {};
  if (fstat(f.data_, &st) != 0) throw std::runtime_error("the data folder cannot be read");
  // Root works here for the user who asked, so only on that user's own data.
  if (uid < 0 || st.st_uid != static_cast<uid_t>(uid)) {
    throw std::runtime_error("the data folder is not the folder of the user who asked");
  }
  f.owner_ = st.st_uid;
  f.network_.fd = OpenFolder(f.data_, "network");
  CheckOwn(f.network_.fd, f.owner_, "network");
  f.requests_.fd = OpenFolder(f.network_.fd, "requests");
  CheckOwn(f.requests_.fd, f.owner_, "requests");
  f.network_.before = Names(f.network_.fd);
  f.requests_.before = Names(f.requests_.fd);
  return f;
}

NetworkFolders::NetworkFolders(NetworkFolders&& other) noexcept
    : data_(std::exchange(other.data_, -1)),
      owner_(other.owner_),
      network_{std::exchange(other.network_.fd, -1), std::move(other.network_.before)},
      requests_{std::exchange(other.requests_.fd, -1), std::move(other.requests_.before)} {}

NetworkFolders::~NetworkFolders() {
  for (int fd : {requests_.fd, network_.fd, data_}) {
    if (fd >= 0) close(fd);
  }
}

std::string NetworkFolders::DataPath() const { return Pinned(data_); }

std::string NetworkFolders::NetworkPath() const { return Pinned(network_.fd); }

std::string NetworkFolders::RequestsPath() {
  if (requests_.fd < 0) {
    // Made now, by descriptor: a name the owner could otherwise link anywhere before the run
    // reads it.
    if (mkdirat(network_.fd, "requests", 0700) != 0 && errno != EEXIST) {
      throw std::runtime_error("the data folder's requests folder cannot be made");
    }
    requests_.fd = OpenFolder(network_.fd, "requests");
    struct stat st {};
    if (requests_.fd < 0 || fstat(requests_.fd, &st) != 0) {
      throw std::runtime_error("the data folder's requests folder cannot be made");
    }
    if (st.st_uid == 0 && owner_ != 0) (void)fchown(requests_.fd, owner_, static_cast<gid_t>(-1));
    CheckOwn(requests_.fd, owner_, "requests");
    requests_.before = Names(requests_.fd);
  }
  return Pinned(requests_.fd);
}

void NetworkFolders::HandOver() {
  if (owner_ == 0) return;
  if (network_.fd < 0) network_.fd = Made(data_, "network", owner_);
  GiveNew(network_.fd, network_.before, owner_);
  if (requests_.fd < 0) requests_.fd = Made(network_.fd, "requests", owner_);
  GiveNew(requests_.fd, requests_.before, owner_);
}

Outcome FirewallOutcome(const std::string& data_dir, long uid, const std::string& ied_worker,
                        const std::string& self) {
  Outcome out;
  std::optional<NetworkFolders> folders;
  std::string data, network, requests;
  try {
    folders.emplace(NetworkFolders::Open(data_dir, uid));
    data = folders->DataPath();
    if (folders->HasNetwork()) {
      network = folders->NetworkPath();
      requests = folders->RequestsPath();
    }
  } catch (const std::exception& e) {
    out.message = std::string("Trevalinor did not touch its record of firewall changes: ") +
                  e.what() + "; nothing was changed";
    return out;
  }
  netcfg::FirewallUndo undo;
  // Without a network folder there is no record, so nothing to undo.
  if (!network.empty()) {
    try {
      std::unique_ptr<netcfg::NetworkService> service =
          netcfg::NewNetworkService(nullptr, data, ied_worker, self);
      // Read and appended only as the owner's plain file of one name, as are the requests.
      service->journal = std::make_shared<netcfg::Journal>(
          network + "/journal.jsonl", [] { return std::chrono::system_clock::now(); },
          folders->Owner());
      service->requests = requests;
      netcfg::LinuxChangeBackend backend(platform::DefaultExecutor(), {});
      undo = service->FirewallCleanup(backend);
    } catch (const std::exception& e) {
      // The folders by the names the user knows them by, not by this process's descriptors.
      std::string why = e.what();
      for (const auto& [pinned, name] :
           {std::pair{requests, data_dir + "/network/requests"},
            std::pair{network, data_dir + "/network"}, std::pair{data, data_dir}}) {
        for (size_t at; (at = why.find(pinned)) != std::string::npos;) {
          why.replace(at, pinned.size(), name);
        }
      }
      out.message = "Trevalinor could not read its record of firewall changes: " + why;
      folders->HandOver();
      return out;
    }
  }
  // What the run made (the journal among it) belongs to the user whose data folder it is.
  folders->HandOver();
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
