#include "desktop/instance.h"

#include <openssl/sha.h>

#include <exception>
#include <mutex>
#include <thread>

#include "base/hex.h"
#include "base/latch.h"
#include "desktop/console.h"
#include "launcher/record.h"
#include "platform/browser.h"
#include "platform/paths.h"
#include "platform/show_event.h"

namespace desktop {
namespace {

constexpr std::string_view kLogName = "tavrin_app.launcher.single_instance";

std::string EventPath(const std::string& data_dir) {
  return platform::ShowEventPath(ShowEventName(data_dir), platform::Abspath(data_dir));
}

// Shared by the listening task and the stop operation: the task may outlive a stop that gave
// up after 2 s (a show operation that hangs), so it keeps the state alive itself.
struct ShowListener {
  std::mutex mu;
  std::unique_ptr<platform::ShowEvent> event;  // null once released
  bool stopped = false;
  std::once_flag once;
  base::Latch done;
  std::function<void()> show;
  std::shared_ptr<Logger> log;

  bool IsStopped() {
    std::lock_guard lock(mu);
    return stopped;
  }
  void Release() {
    std::lock_guard lock(mu);
    event.reset();
  }
  void Run() {
    // Only this task waits, and the event is released only below, so the pointer stays valid.
    platform::ShowEvent* e = event.get();
    while (e->Wait() && !IsStopped()) RunShow(show, log);
    Release();
    // The show operation may own the window: let it go here, not on whichever thread happens
    // to drop the last reference.
    show = nullptr;
    done.Set();
  }
  static void RunShow(const std::function<void()>& show, const std::shared_ptr<Logger>& log) {
    try {
      show();
    } catch (const std::exception& err) {
      log->Error(kLogName, std::string("Could not show the Trevalinor window: ") + err.what());
    } catch (...) {
      log->Error(kLogName, "Could not show the Trevalinor window: unknown failure");
    }
  }
  void Close() {
    std::call_once(once, [this] {
      {
        std::lock_guard lock(mu);
        stopped = true;
        if (event) event->Set();
      }
      done.WaitFor(std::chrono::seconds(2));
    });
  }
};

}  // namespace

std::string ShowEventName(const std::string& data_dir) {
  std::string path = platform::Normcase(platform::Abspath(data_dir));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(path.data()), path.size(), digest);
  std::string hex = base::HexLower(std::string_view(reinterpret_cast<char*>(digest), 12));
  return std::string(platform::kShowEventPrefix) + hex;
}

bool RequestShow(const std::string& data_dir) {
  return platform::SetShowEvent(EventPath(data_dir));
}

std::function<void()> StartShowListener(const std::string& data_dir, std::function<void()> show,
                                        std::shared_ptr<Logger> log) {
  auto event = platform::ShowEvent::Create(EventPath(data_dir));
  if (!event) return [] {};
  auto listener = std::make_shared<ShowListener>();
  listener->event = std::move(event);
  listener->show = std::move(show);
  listener->log = log ? std::move(log) : Logger::Discard();
  // Detached on purpose: a stop gives up on a show operation that does not return.
  std::thread([listener] { listener->Run(); }).detach();
  return [listener] { listener->Close(); };
}

int ShowRunningInstance(const std::string& data_dir, const std::string& lease_error) {
  int64_t pid = launcher::ReadWindowPID(data_dir);
  bool shown = pid > 0 && pid <= INT32_MAX && platform::FocusProcessWindow(static_cast<int>(pid));
  if (!shown) shown = RequestShow(data_dir);
  if (!shown) {
    TellUser(lease_error, true);
    return 1;
  }
  if (!Headless()) ProcessTerminal().write_stderr(std::string(kAlreadyRunning) + "\r\n");
  return 0;
}

}  // namespace desktop
