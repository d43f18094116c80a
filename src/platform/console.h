// The program's console: whether it has one, and how a message box is shown.
#pragma once

#include <string_view>

namespace platform {

// Whether the standard stream (0, 1 or 2) is open.
bool StdUsable(int fd);
// True when the program runs without a console: its standard error is not a terminal (started
// from a desktop launcher or with its output redirected). Such a program logs to its log file.
bool Headless();
// Connects the program to its parent's console where that takes a step (on Linux a started
// program already has its parent's streams, so nothing is done).
void AttachParentTerminal();
// Shows a message to the user. Linux has no console-less message box that works everywhere, so
// the text goes to standard error (ending with CR LF); writes that fail are ignored.
void ShowMessageBox(std::string_view caption, std::string_view text, bool is_error);

}  // namespace platform
