// The browser that shows the application window: where it is, whether a profile folder is in
// use by a running browser, and bringing a process's window forward.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace platform {

// Looks up an environment variable; the empty text when it is unset.
using EnvLookup = std::function<std::string(std::string_view)>;
// The process environment.
std::string GetEnv(std::string_view name);

// The environment variable that names the browser program to use, before any search.
inline constexpr std::string_view kBrowserSetting = "TAVRIN_BROWSER";

// The browser program: the kBrowserSetting value when it names an executable file, else the
// first of chromium, chromium-browser, google-chrome, google-chrome-stable, microsoft-edge and
// microsoft-edge-stable found as an executable file in PATH. Empty when there is none.
std::string FindBrowser(const EnvLookup& env);

// Whether a running browser holds the profile folder. Chromium marks a profile with the
// symbolic link "SingletonLock" whose target is "<host>-<pid>": the profile is in use when the
// host is this machine and that process is alive. A stale mark counts as free.
bool ProfileInUse(const std::string& profile_dir);

// Brings the first visible window of the process to the front. Desktops on Linux offer no
// portable way to do this, so it always gives false (the caller then starts the browser again
// on the same profile, which hands the request to the running browser).
bool FocusProcessWindow(int pid);

}  // namespace platform
