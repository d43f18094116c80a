// Handing the process over to another program: the portable launcher starts the main program
// this way, so that the user's console, signals and exit code reach it as if started directly.
#pragma once

#include <string>
#include <vector>

namespace platform {

// Runs the program file (a path, never searched in PATH) with the arguments (without the
// program itself), in the folder, with this process's environment and standard streams, and
// gives its exit code as this process's own.
//
// On Linux the program replaces this process (chdir, then execv): its exit code, a death by
// signal, the standard streams and the signals sent to this process id all pass unchanged, and
// a successful call never returns. Descriptors that are not close-on-exec stay open in the
// program, so close what it must not inherit first. Throws std::system_error ("chdir <folder>"
// or "exec <program>" with the reason) when the folder cannot be entered or the program cannot
// be executed; the current folder may then have changed.
int RunInPlace(const std::string& program, const std::vector<std::string>& args,
               const std::string& folder);

}  // namespace platform
