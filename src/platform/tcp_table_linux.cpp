#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <map>
#include <sstream>

#include "base/file.h"
#include "platform/tcp_table.h"

namespace platform {
namespace detail {
namespace {

bool Hex(std::string_view text, uint64_t& out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

std::vector<ProcRow> ParseProcNetTCP(std::string_view text) {
  std::vector<ProcRow> rows;
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
    if (!(fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
          inode)) {
      continue;
    }
    if (state != "0A") continue;
    auto colon = local.find(':');
    uint64_t addr = 0, port = 0, ino = 0;
    if (colon != 8 || !Hex(std::string_view(local).substr(0, 8), addr) ||
        !Hex(std::string_view(local).substr(9), port) || port > 65535) {
      continue;
    }
    std::from_chars(inode.data(), inode.data() + inode.size(), ino);
    // The kernel prints the address as one 32-bit word in host (little-endian) order, so its
    // lowest byte is the first part of the dotted form.
    ProcRow row;
    row.address = std::to_string(addr & 0xff) + "." + std::to_string((addr >> 8) & 0xff) + "." +
                  std::to_string((addr >> 16) & 0xff) + "." + std::to_string((addr >> 24) & 0xff);
    row.port = static_cast<int>(port);
    row.inode = ino;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace detail

namespace {

// Socket inode -> process id, from the fd links of every process that can be read.
std::map<uint64_t, uint32_t> SocketOwners() {
  std::map<uint64_t, uint32_t> owners;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return owners;
  while (dirent* e = readdir(proc)) {
    uint32_t pid = 0;
    std::string_view name(e->d_name);
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size() || pid == 0) continue;
    std::string fd_dir = "/proc/" + std::string(name) + "/fd";
    DIR* fds = opendir(fd_dir.c_str());
    if (fds == nullptr) continue;  // another user's process, or one that ended
    while (dirent* f = readdir(fds)) {
      if (f->d_name[0] == '.') continue;
      char buf[64];
      std::string link = fd_dir + "/" + f->d_name;
      ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
      if (n <= 0) continue;
      std::string_view target(buf, static_cast<size_t>(n));
      constexpr std::string_view kSocket = "socket:[";
      if (target.substr(0, kSocket.size()) != kSocket || target.back() != ']') continue;
      uint64_t inode = 0;
      auto digits = target.substr(kSocket.size(), target.size() - kSocket.size() - 1);
      if (std::from_chars(digits.data(), digits.data() + digits.size(), inode).ec != std::errc()) {
        continue;
      }
      owners.emplace(inode, pid);  // the first process seen keeps a shared socket
    }
    closedir(fds);
  }
  closedir(proc);
  return owners;
}

}  // namespace

std::vector<TcpListener> TcpListeners() {
  std::optional<std::string> text = base::ReadWholeFile("/proc/net/tcp");
  if (!text) return {};
  auto rows = detail::ParseProcNetTCP(*text);
  if (rows.empty()) return {};
  auto owners = SocketOwners();
  std::vector<TcpListener> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    auto it = owners.find(row.inode);
    out.push_back({std::move(row.address), row.port, it == owners.end() ? 0u : it->second});
  }
  return out;
}

std::string ProgramOf(uint32_t pid) {
  if (pid == 0) return {};
  char buf[PATH_MAX];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string_view path(buf, static_cast<size_t>(n));
  // A program replaced on disk while it runs shows as "<path> (deleted)".
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.substr(path.size() - kDeleted.size()) == kDeleted) {
    path.remove_suffix(kDeleted.size());
  }
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace platform
