#include "desktop/console.h"

#include <unistd.h>

#include <mutex>
#include <string>

#include "platform/console.h"

namespace desktop {
namespace {

std::mutex message_log_mu;
std::shared_ptr<Logger> message_log;

void WriteAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = write(fd, text.data(), text.size());
    if (n <= 0) return;  // an unusable stream fails silently
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void DefaultMessageBox(std::string_view text, bool is_error) {
  platform::ShowMessageBox("Trevalinor", text, is_error);
  std::shared_ptr<Logger> log;
  {
    std::lock_guard lock(message_log_mu);
    log = message_log;
  }
  if (log) log->Write(is_error ? "ERROR" : "INFO", "tavrin_app.launcher.message_box", text);
}

}  // namespace

Terminal& ProcessTerminal() {
  static Terminal terminal{
      [] { return platform::Headless(); },
      [](std::string_view text) { WriteAll(STDOUT_FILENO, text); },
      [](std::string_view text) { WriteAll(STDERR_FILENO, text); },
      DefaultMessageBox,
  };
  return terminal;
}

void SetMessageLog(std::shared_ptr<Logger> log) {
  std::lock_guard lock(message_log_mu);
  message_log = std::move(log);
}

bool Headless() { return ProcessTerminal().headless(); }

void AttachParentTerminal() { platform::AttachParentTerminal(); }

void TellUser(std::string_view text, bool is_error) {
  Terminal& t = ProcessTerminal();
  if (t.headless()) {
    t.message_box(text, is_error);
    return;
  }
  std::string line = std::string(text) + "\r\n";
  (is_error ? t.write_stderr : t.write_stdout)(line);
}

}  // namespace desktop
