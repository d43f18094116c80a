#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "platform/console.h"

namespace platform {

bool StdUsable(int fd) { return fcntl(fd, F_GETFD) != -1; }

bool Headless() { return !StdUsable(STDERR_FILENO) || isatty(STDERR_FILENO) != 1; }

void AttachParentTerminal() {}

void ShowMessageBox(std::string_view caption, std::string_view text, bool is_error) {
  (void)is_error;  // a terminal has no icons
  std::string line = std::string(caption) + ": ";
  line.append(text);
  line += "\r\n";
  [[maybe_unused]] auto n = write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace platform
