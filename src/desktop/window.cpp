#include "desktop/window.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <system_error>

#include "platform/paths.h"
#include "platform/process.h"
#include "pyjson/value.h"

namespace desktop {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kProfileNames[] = {"browser-profile", "browser-profile-2",
                                         "browser-profile-3"};
constexpr std::string_view kLaunchPage = "launch.html";

class BrowserProcess : public Process {
 public:
  explicit BrowserProcess(std::unique_ptr<platform::ChildProcess> child)
      : child_(std::move(child)) {}
  bool Exited() override { return child_->Exited(); }
  int PID() override { return child_->PID(); }
  bool Wait(std::stop_token stop) override { return child_->Wait(stop); }

 private:
  std::unique_ptr<platform::ChildProcess> child_;
};

bool StoppableSleep(milliseconds d, std::stop_token stop) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  return !cv.wait_for(lock, stop, d, [] { return false; }) && !stop.stop_requested();
}

// The address as a JavaScript string literal that is also safe inside an HTML script element.
std::string ScriptString(const std::string& text) {
  std::string literal;
  pyjson::AppendString(literal, text);
  std::string out;
  for (char c : literal) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

// A file URL for an absolute path, with every byte outside the unreserved set escaped.
std::string FileURL(const std::string& path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

void WatchWindow(std::stop_token stop, const WindowSystem& sys, std::shared_ptr<Process> process,
                 const std::string& profile, const std::shared_ptr<Logger>& log,
                 const std::function<void()>& on_closed,
                 std::chrono::steady_clock::time_point start) {
  if (!process->Wait(stop)) return;
  if (WaitForHandoff(sys, profile, start, stop)) {
    log->Warning(kWindowLogName, "App window was handed to another browser process");
    while (sys.in_use(profile)) {
      if (!sys.sleep(milliseconds(500), stop)) return;
    }
  }
  if (stop.stop_requested()) return;
  on_closed();
}

}  // namespace

WindowSystem RealWindowSystem() {
  WindowSystem sys;
  sys.find_browser = [] { return platform::FindBrowser(platform::GetEnv); };
  sys.start = [](const std::vector<std::string>& args) -> std::shared_ptr<Process> {
    return std::make_shared<BrowserProcess>(platform::ChildProcess::Start(args));
  };
  sys.open_default = platform::OpenWithDefaultHandler;
  sys.focus = platform::FocusProcessWindow;
  sys.in_use = platform::ProfileInUse;
  sys.now = [] { return std::chrono::steady_clock::now(); };
  sys.sleep = StoppableSleep;
  return sys;
}

AppWindow::AppWindow(std::string url, std::string target, std::string profile,
                     std::function<void()> on_closed, std::shared_ptr<Logger> log, WindowSystem sys)
    : url_(std::move(url)),
      target_(std::move(target)),
      profile_(std::move(profile)),
      on_closed_(std::move(on_closed)),
      log_(log ? std::move(log) : Logger::Discard()),
      sys_(std::move(sys)) {}

AppWindow::~AppWindow() {
  watcher_.request_stop();
  if (watcher_.joinable()) watcher_.join();
  if (!owned_file_.empty()) unlink(owned_file_.c_str());
}

std::vector<std::string> BrowserCommand(const std::string& browser, const std::string& target,
                                        const std::string& profile) {
  return {browser,
          "--app=" + target,
          "--user-data-dir=" + profile,
          "--no-first-run",
          "--no-default-browser-check",
          "--window-size=1440,900"};
}

std::shared_ptr<Process> AppWindow::Start() {
  std::string browser = sys_.find_browser();
  if (!browser.empty()) {
    try {
      return sys_.start(BrowserCommand(browser, target_, profile_));
    } catch (const std::exception&) {
      // Not reported: the default browser shows the front end instead.
    }
  }
  sys_.open_default(target_);
  return nullptr;
}

AppWindow& AppWindow::Open() {
  std::lock_guard lock(mu_);
  process_ = Start();
  if (process_) {
    auto start = sys_.now();
    watcher_ = std::jthread([this, process = process_, start](std::stop_token stop) {
      WatchWindow(stop, sys_, process, profile_, log_, on_closed_, start);
    });
  }
  return *this;
}

int AppWindow::PID() {
  std::lock_guard lock(mu_);
  return process_ ? process_->PID() : 0;
}

void AppWindow::Show() {
  std::lock_guard lock(mu_);
  if (!process_) {
    sys_.open_default(target_);
    return;
  }
  if (!process_->Exited()) {
    if (sys_.focus(process_->PID())) return;
  } else if (!sys_.in_use(profile_)) {
    return;  // the window is gone and the program is stopping
  }
  // Running without a window to focus, or ended while another browser process holds the
  // profile: the same command line hands the request to the running browser. The new process
  // is neither kept nor watched.
  Start();
}

std::string ChooseProfile(const std::string& data_dir,
                          const std::function<bool(const std::string&)>& in_use) {
  for (const char* name : kProfileNames) {
    std::string dir = data_dir + "/" + name;
    try {
      platform::MakeFolders(dir, 0755);
    } catch (const std::system_error&) {
      break;
    }
    if (!in_use(dir)) return dir;
  }
  return platform::MakeTempDir("Trevalinor-browser-");
}

std::string WriteLaunchPage(const std::string& data_dir, const std::string& address) {
  std::string path = platform::Abspath(data_dir + "/" + std::string(kLaunchPage));
  std::string page =
      "<!DOCTYPE html>\n<html><head><meta charset=\"utf-8\"><meta name=\"referrer\" "
      "content=\"no-referrer\"><title>Trevalinor</title>\n<script>location.replace(" +
      ScriptString(address) + ");</script>\n</head><body></body></html>\n";
  std::string tmp = path + ".tmp";
  unlink(tmp.c_str());
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "open " + tmp);
  bool ok = write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
  int err = errno;
  if (close(fd) != 0 && ok) ok = false, err = errno;
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) {
    if (ok) err = errno;
    unlink(tmp.c_str());
    throw std::system_error(err, std::generic_category(), "write " + path);
  }
  return path;
}

std::unique_ptr<AppWindow> NewAppWindow(const std::string& address, const std::string& data_dir,
                                        std::function<void()> on_closed,
                                        std::shared_ptr<Logger> log, WindowSystem sys) {
  std::string profile = ChooseProfile(data_dir, sys.in_use);
  std::string page = WriteLaunchPage(data_dir, address);
  auto once = std::make_shared<std::once_flag>();
  auto wrapped = [once, on_closed = std::move(on_closed)] {
    std::call_once(*once, [&] {
      if (on_closed) on_closed();
    });
  };
  auto window = std::make_unique<AppWindow>(address, FileURL(page), profile, wrapped,
                                            std::move(log), std::move(sys));
  window->OwnFile(page);
  return window;
}

bool WaitForHandoff(const WindowSystem& sys, const std::string& profile,
                    std::chrono::steady_clock::time_point start, std::stop_token stop) {
  if (sys.now() - start > seconds(15)) return sys.in_use(profile);
  auto deadline = sys.now() + seconds(5);
  while (sys.now() < deadline) {
    if (sys.in_use(profile)) return true;
    if (!sys.sleep(milliseconds(500), stop)) return false;
  }
  return sys.in_use(profile);
}

void MigrateLegacyFolder(const std::string& local_app_data) {
  if (local_app_data.empty()) return;
  std::string old_dir = local_app_data + "/Quorvelandhaugen";
  std::string new_dir = local_app_data + "/Trevalinor";
  struct stat st;
  if (lstat(old_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if (lstat(new_dir.c_str(), &st) == 0 || errno != ENOENT) return;
  rename(old_dir.c_str(), new_dir.c_str());
}

}  // namespace desktop
