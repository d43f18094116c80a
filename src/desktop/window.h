// The application window: the front end in a Chromium-family browser in application mode, on a
// browser profile of its own, watched so that the program learns when the user closed it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "desktop/logger.h"
#include "platform/browser.h"

namespace desktop {

// A started browser process.
class Process {
 public:
  virtual ~Process() = default;
  virtual bool Exited() = 0;
  virtual int PID() = 0;
  // Waits until the process has ended; false when stop was requested first.
  virtual bool Wait(std::stop_token stop) = 0;
};

// The operating-system operations the window uses, replaceable one by one in tests.
struct WindowSystem {
  std::function<std::string()> find_browser;
  // Starts the command line; throws on failure.
  std::function<std::shared_ptr<Process>(const std::vector<std::string>&)> start;
  std::function<void(const std::string&)> open_default;
  std::function<bool(int)> focus;
  std::function<bool(const std::string&)> in_use;
  std::function<std::chrono::steady_clock::time_point()> now;
  // Pauses; false (at once) when stop was requested.
  std::function<bool(std::chrono::milliseconds, std::stop_token)> sleep;
};

// The real operations: FindBrowser over the process environment, platform::ChildProcess,
// xdg-open, FocusProcessWindow, ProfileInUse, the steady clock and a stoppable pause.
WindowSystem RealWindowSystem();

inline constexpr std::string_view kWindowLogName = "tavrin_app.launcher.app_window";

class AppWindow {
 public:
  // target is what the browser is started on: the session address itself, or a page that
  // forwards to it.
  AppWindow(std::string url, std::string target, std::string profile,
            std::function<void()> on_closed, std::shared_ptr<Logger> log, WindowSystem sys);
  // Stops the watcher (without reporting a close); removes the launch page when one was made.
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  const std::string& URL() const { return url_; }
  const std::string& Profile() const { return profile_; }

  // Starts the browser (or the default browser) and the watcher. Call once.
  AppWindow& Open();
  // The browser process's id; 0 without a process.
  int PID();
  // Brings the window to the front, or opens it again. Thread-safe with Open and PID.
  void Show();

  // Set by NewAppWindow: a file removed with the window.
  void OwnFile(std::string path) { owned_file_ = std::move(path); }

 private:
  std::shared_ptr<Process> Start();

  std::string url_;
  std::string target_;
  std::string profile_;
  std::function<void()> on_closed_;
  std::shared_ptr<Logger> log_;
  WindowSystem sys_;
  std::string owned_file_;
  std::mutex mu_;
  std::shared_ptr<Process> process_;
  std::jthread watcher_;
};

// The browser's command line for a target and a profile.
std::vector<std::string> BrowserCommand(const std::string& browser, const std::string& target,
                                        const std::string& profile);

// The first of browser-profile, browser-profile-2, browser-profile-3 in the data folder (each
// made with mode 0755) that is not in use; a name that cannot be made ends the search. Else a
// new folder "Trevalinor-browser-<unique>" (mode 0700) in the temporary folder. Throws
// std::system_error when that cannot be made either.
std::string ChooseProfile(const std::string& data_dir,
                          const std::function<bool(const std::string&)>& in_use);

// Writes the launch page: a file (mode 0600) in the data folder that forwards the browser to
// the session address, so that the launch token never shows in a command line that other
// users of the machine can read. Gives the page's path. Throws std::system_error.
std::string WriteLaunchPage(const std::string& data_dir, const std::string& address);

// Makes the window: chooses the profile (its failure is thrown), writes the launch page and
// wraps on_closed so that it runs at most once.
std::unique_ptr<AppWindow> NewAppWindow(const std::string& address, const std::string& data_dir,
                                        std::function<void()> on_closed,
                                        std::shared_ptr<Logger> log,
                                        WindowSystem sys = RealWindowSystem());

// After the browser process ended: whether it handed the window to another process of the
// browser. An end more than 15 s after start counts as a hand-off only while the profile is in
// use; an earlier one when the profile is or becomes in use within 5 s. False when stopped.
bool WaitForHandoff(const WindowSystem& sys, const std::string& profile,
                    std::chrono::steady_clock::time_point start, std::stop_token stop);

// Renames the legacy product folder "Quorvelandhaugen" in the per-user data root to
// "Trevalinor" when the old one is a folder and the new one does not exist. Failures are not
// reported; an empty root does nothing.
void MigrateLegacyFolder(const std::string& local_app_data);

}  // namespace desktop
