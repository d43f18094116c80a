#include "labnet/manager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/executor.h"
#include "platform/paths.h"
#include "store/fileio/fileio.h"

namespace labnet {
namespace {

using namespace std::chrono_literals;

bool Alive(pid_t pid) { return pid > 0 && (kill(pid, 0) == 0 || errno == EPERM); }

// ---- pidfile: the service writes its own pid once it serves; the program path tells a
// recycled pid from ours. ----
class PIDFile final : public ServiceManager {
 public:
  explicit PIDFile(Layout layout) : l_(std::move(layout)) {}

  State Query() override {
    State s;
    struct stat st {};
    s.installed = stat(l_.Program().c_str(), &st) == 0 && S_ISREG(st.st_mode);
    try {
      s.running = s.installed && MainPID() != 0;
    } catch (const std::exception&) {
      s.running = false;
    }
    return s;
  }

  uint32_t MainPID() override {
    // Only a pidfile that root wrote into a folder only root may change counts.
    struct stat st {};
    if (lstat(l_.PIDFile().c_str(), &st) != 0) {
      if (errno == ENOENT) return 0;
      throw std::system_error(errno, std::generic_category(), l_.PIDFile());
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & 022) != 0) return 0;
    const std::optional<std::string> text = store::fileio::ReadIfExists(l_.PIDFile());
    if (!text) return 0;
    char* end = nullptr;
    const long pid = std::strtol(text->c_str(), &end, 10);
    if (pid <= 0 || pid > 0x7FFFFFFF || !Alive(static_cast<pid_t>(pid))) return 0;
    // A recycled pid is told from ours by its owner and its command line, which every user
    // may read (unlike the program link of a root process).
    struct stat proc {};
    if (stat(("/proc/" + std::to_string(pid)).c_str(), &proc) != 0 || proc.st_uid != 0) return 0;
    const std::vector<std::string> args = ProcessArguments(static_cast<uint32_t>(pid));
    if (args.size() != 2 || args[0] != l_.Program() || args[1] != "service") return 0;
    return static_cast<uint32_t>(pid);
  }

  void Install(const std::string& /*program*/) override {}

  void Start() override {
    if (MainPID() != 0) return;
    const std::string program = l_.Program();
    // Twice forked and in a session of its own, so that the service outlives its starter and
    // nobody needs to reap it.
    const pid_t child = fork();
    if (child < 0) throw std::system_error(errno, std::generic_category(), "fork");
    if (child == 0) {
      if (fork() != 0) _exit(0);
      setsid();
      const int null = open("/dev/null", O_RDWR);
      if (null >= 0) {
        dup2(null, 0), dup2(null, 1), dup2(null, 2);
      }
      closefrom(3);
      const char* argv[] = {program.c_str(), "service", nullptr};
      execv(program.c_str(), const_cast<char* const*>(argv));
      _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
  }

  void Stop(std::chrono::milliseconds wait) override {
    uint32_t pid = 0;
    try {
      pid = MainPID();
    } catch (const std::exception&) {
      return;
    }
    if (pid == 0) return;
    kill(static_cast<pid_t>(pid), SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (Alive(static_cast<pid_t>(pid)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(20ms);
    }
  }

  void Remove() override {
    Stop(10s);
    std::error_code ec;
    std::filesystem::remove(l_.PIDFile(), ec);
  }

 private:
  Layout l_;
};

// ---- systemd ----
class Systemd final : public ServiceManager {
 public:
  Systemd(Layout layout, platform::Executor* executor)
      : l_(std::move(layout)), executor_(executor ? *executor : platform::DefaultExecutor()) {}

  State Query() override {
    try {
      const auto p = Show();
      return {p.count("LoadState") && p.at("LoadState") == "loaded",
              p.count("ActiveState") && p.at("ActiveState") == "active"};
    } catch (const std::exception&) {
      return {};
    }
  }

  uint32_t MainPID() override {
    const auto p = Show();
    auto it = p.find("MainPID");
    if (it == p.end()) throw std::system_error(EIO, std::generic_category(), "systemctl show");
    return static_cast<uint32_t>(std::strtoul(it->second.c_str(), nullptr, 10));
  }

  void Install(const std::string& program) override {
    const std::string unit =
        "[Unit]\n"
        "Description=Trevalinor lab network\n"
        "\n"
        "[Service]\n"
        "Type=simple\n"
        "ExecStart=" +
        program +
        " service\n"
        "Restart=on-failure\n"
        "RestartSec=1\n"
        "\n"
        "[Install]\n"
        "WantedBy=multi-user.target\n";
    platform::MakeFolders(l_.unit_dir, 0755);
    store::fileio::ReplaceSynced(l_.Unit(), l_.Unit() + ".tmp", unit);
    chmod(l_.Unit().c_str(), 0644);
    Systemctl({"daemon-reload"});
    Systemctl({"enable", Layout::kUnitName});
  }

  void Start() override { Systemctl({"start", Layout::kUnitName}); }

  void Stop(std::chrono::milliseconds wait) override {
    try {
      Systemctl({"stop", Layout::kUnitName}, wait);
    } catch (const std::exception&) {
      // Stopping a service that is not there is no failure of the caller's work.
    }
  }

  void Remove() override {
    Stop(10s);
    try {
      Systemctl({"disable", Layout::kUnitName});
    } catch (const std::exception&) {
    }
    std::error_code ec;
    std::filesystem::remove(l_.Unit(), ec);
    try {
      Systemctl({"daemon-reload"});
    } catch (const std::exception&) {
    }
  }

 private:
  void Systemctl(std::vector<std::string> args, std::chrono::milliseconds wait = 20s) {
    args.insert(args.begin(), "systemctl");
    const platform::Output out = executor_.Run({args, wait});
    if (out.exit_code != 0) {
      std::string text = out.stderr_text;
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (const size_t nl = text.rfind('\n'); nl != std::string::npos) text.erase(0, nl + 1);
      throw std::runtime_error(text.empty() ? "systemctl " + args[1] + " failed" : text);
    }
  }

  std::map<std::string, std::string> Show() {
    const platform::Output out = executor_.Run(
        {{"systemctl", "show", "-p", "LoadState,ActiveState,MainPID", Layout::kUnitName}, 10s});
    if (out.exit_code != 0) throw std::system_error(EIO, std::generic_category(), "systemctl show");
    std::map<std::string, std::string> p;
    size_t start = 0;
    const std::string& t = out.stdout_text;
    while (start < t.size()) {
      size_t nl = t.find('\n', start);
      if (nl == std::string::npos) nl = t.size();
      const std::string line = t.substr(start, nl - start);
      if (const size_t eq = line.find('='); eq != std::string::npos) {
        p[line.substr(0, eq)] = line.substr(eq + 1);
      }
      start = nl + 1;
    }
    return p;
  }

  Layout l_;
  platform::Executor& executor_;
};

}  // namespace

std::vector<std::string> ProcessArguments(uint32_t pid) {
  std::vector<std::string> out;
  std::optional<std::string> text;
  try {
    text = store::fileio::ReadIfExists("/proc/" + std::to_string(pid) + "/cmdline");
  } catch (const std::exception&) {
    return out;
  }
  if (!text) return out;
  size_t start = 0;
  while (start < text->size()) {
    size_t nul = text->find('\0', start);
    if (nul == std::string::npos) nul = text->size();
    out.push_back(text->substr(start, nul - start));
    start = nul + 1;
  }
  return out;
}

std::unique_ptr<ServiceManager> PIDFileManager(const Layout& layout) {
  return std::make_unique<PIDFile>(layout);
}

std::unique_ptr<ServiceManager> SystemdManager(const Layout& layout, platform::Executor* executor) {
  return std::make_unique<Systemd>(layout, executor);
}

std::unique_ptr<ServiceManager> SystemServiceManager(const Layout& layout) {
  struct stat st {};
  if (stat(layout.systemd_marker.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    return SystemdManager(layout);
  }
  return PIDFileManager(layout);
}

}  // namespace labnet
