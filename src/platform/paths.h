// File-system conventions of the platform: the running program's path, the per-user data
// root, path normalisation, program file names and path lists.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/browser.h"

namespace platform {

// The file-name ending of programs ("" on Linux, ".exe" on Windows).
inline constexpr std::string_view kProgramSuffix = "";
// The separator of path lists in environment variables.
inline constexpr char kPathListSeparator = ':';

// name + kProgramSuffix: the file name of a program ("tavrin_ied").
std::string ProgramFile(std::string_view name);

// The full path of the running program file. Throws std::system_error when it cannot be read.
std::string ExecutablePath();

// The per-user folder for application data (the place of LOCALAPPDATA on Windows):
// $XDG_DATA_HOME when set to an absolute path, else $HOME/.local/share; empty without either.
std::string LocalAppData(const EnvLookup& env);

// The path cleaned lexically: "." and ".." parts resolved, repeated separators folded, no
// trailing separator; "" becomes ".".
std::string CleanPath(std::string_view path);
// The cleaned absolute form of a path (made absolute against the current folder); the cleaned
// path itself when the current folder cannot be read.
std::string Abspath(std::string_view path);
// The path in the form used to compare paths of one file system: on Linux the identity.
std::string Normcase(std::string_view path);

// Makes the folder and every missing parent with the given mode (before the umask). Throws
// std::system_error ("mkdir <path>: <reason>") for the first one that cannot be made or that
// exists as something other than a folder.
void MakeFolders(const std::string& path, unsigned mode = 0755);

// The folder for temporary files: $TMPDIR when set, else /tmp.
std::string TempDir();
// Makes a new folder "<TempDir>/<prefix><unique suffix>" with mode 0700 and gives its path.
// Throws std::system_error when it cannot be made.
std::string MakeTempDir(std::string_view prefix);

// Splits a path list at kPathListSeparator; entries stay exactly as written (no quote rules on
// Linux), empty ones included.
std::vector<std::string> SplitPathList(std::string_view list);

// Gives freed heap memory back to the operating system.
void ReturnFreedMemory();

// Makes a write to a closed socket or pipe fail with EPIPE instead of ending the process.
void IgnoreBrokenPipe();

// Raises the process's soft limit of open descriptors to its hard limit, so that the connections
// and files it may hold are bounded by what the system grants, not by the low default that
// keeps old select() programs safe. Does nothing when the limit cannot be read or raised.
void RaiseDescriptorLimit();

}  // namespace platform
