// How the program reaches its user: the console streams when it has a console, else message
// boxes (on Linux: standard error plus the launcher log).
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "desktop/logger.h"

namespace desktop {

// The process's user-facing streams. One process-wide table, so that tests can watch what the
// program tells its user; replace members only while nothing else uses them.
struct Terminal {
  // True when the program has no console (platform::Headless).
  std::function<bool()> headless;
  std::function<void(std::string_view)> write_stdout;
  std::function<void(std::string_view)> write_stderr;
  // A modal message with the caption "Trevalinor"; is_error picks the error icon.
  std::function<void(std::string_view text, bool is_error)> message_box;
};
Terminal& ProcessTerminal();

// The launcher log in which the message boxes are recorded too (none by default).
void SetMessageLog(std::shared_ptr<Logger> log);

bool Headless();
// Connects to the parent's console where that takes a step (nothing on Linux).
void AttachParentTerminal();
// Headless: a message box; otherwise the text and CR LF on standard error (an error) or
// standard output.
void TellUser(std::string_view text, bool is_error);

}  // namespace desktop
