#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdlib>

#include "platform/browser.h"

namespace platform {
namespace {

constexpr std::string_view kBrowserNames[] = {
    "chromium",       "chromium-browser",      "google-chrome", "google-chrome-stable",
    "microsoft-edge", "microsoft-edge-stable",
};

bool ExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

}  // namespace

std::string GetEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

std::string FindBrowser(const EnvLookup& env) {
  std::string chosen = env(kBrowserSetting);
  if (!chosen.empty() && ExecutableFile(chosen)) return chosen;
  std::string path = env("PATH");
  for (auto name : kBrowserNames) {
    size_t start = 0;
    while (start <= path.size()) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string dir = path.substr(start, end - start);
      start = end + 1;
      if (dir.empty()) continue;  // an empty entry would mean the current folder
      std::string candidate = dir + "/" + std::string(name);
      if (ExecutableFile(candidate)) return candidate;
    }
  }
  return {};
}

bool ProfileInUse(const std::string& profile_dir) {
  std::string link = profile_dir + "/SingletonLock";
  char buf[PATH_MAX];
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  std::string_view target(buf, static_cast<size_t>(n));
  auto dash = target.rfind('-');
  if (dash == std::string_view::npos) return false;
  std::string_view host = target.substr(0, dash);
  std::string_view pid_text = target.substr(dash + 1);
  int pid = 0;
  auto [end, ec] = std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (ec != std::errc() || end != pid_text.data() + pid_text.size() || pid <= 0) return false;
  if (host != HostName()) return false;
  return kill(pid, 0) == 0 || errno == EPERM;
}

bool FocusProcessWindow(int) { return false; }

}  // namespace platform
