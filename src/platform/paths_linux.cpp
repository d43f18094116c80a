#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

#include "platform/allocator.h"
#include "platform/paths.h"

namespace platform {

std::string ProgramFile(std::string_view name) {
  return std::string(name) + std::string(kProgramSuffix);
}

std::string ExecutablePath() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) throw std::system_error(errno, std::generic_category(), "readlink /proc/self/exe");
  return std::string(buf, static_cast<size_t>(n));
}

std::string LocalAppData(const EnvLookup& env) {
  std::string xdg = env("XDG_DATA_HOME");
  if (!xdg.empty() && xdg[0] == '/') return xdg;
  std::string home = env("HOME");
  if (home.empty()) return {};
  return CleanPath(home + "/.local/share");
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string Abspath(std::string_view path) {
  if (!path.empty() && path[0] == '/') return CleanPath(path);
  char buf[PATH_MAX];
  if (getcwd(buf, sizeof buf) == nullptr) return CleanPath(path);
  return CleanPath(std::string(buf) + "/" + std::string(path));
}

std::string Normcase(std::string_view path) { return std::string(path); }

void MakeFolders(const std::string& path, unsigned mode) {
  std::string clean = CleanPath(path);
  size_t pos = 0;
  for (;;) {
    pos = clean.find('/', pos + 1);
    std::string prefix = clean.substr(0, pos);
    if (mkdir(prefix.c_str(), static_cast<mode_t>(mode)) != 0 && errno != EEXIST) {
      throw std::system_error(errno, std::generic_category(), "mkdir " + prefix);
    }
    if (pos == std::string::npos) break;
  }
  struct stat st;
  if (stat(clean.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw std::system_error(ENOTDIR, std::generic_category(), "mkdir " + clean);
  }
}

std::string TempDir() {
  std::string dir = GetEnv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

std::string MakeTempDir(std::string_view prefix) {
  std::string pattern = TempDir() + "/" + std::string(prefix) + "XXXXXX";
  if (mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
  }
  return pattern;
}

std::vector<std::string> SplitPathList(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t end = list.find(kPathListSeparator, start);
    if (end == std::string_view::npos) {
      out.emplace_back(list.substr(start));
      return out;
    }
    out.emplace_back(list.substr(start, end - start));
    start = end + 1;
  }
}

void ReturnFreedMemory() { malloc_trim(0); }

void LimitAllocatorArenas(int arenas) { mallopt(M_ARENA_MAX, arenas); }

void IgnoreBrokenPipe() { signal(SIGPIPE, SIG_IGN); }

void RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == lim.rlim_max) return;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
}

}  // namespace platform
