// The command-line builders that the change items' command texts are made for. Pure functions;
// this system never runs those texts (its changes go through argument lists).
#pragma once

#include <string>
#include <vector>

namespace netcfg {

// The argument list that runs a script text in the command shell the change items are written
// for: "powershell.exe", "-NoProfile", "-NonInteractive", "-Command", script.
std::vector<std::string> PowerShell(const std::string& script);

// One command line that the standard argument splitting of that platform reads back as exactly
// these arguments (quotes around an empty argument or one with a space or tab; backslashes
// doubled only before a quote or the closing quote).
std::string ListToCmdline(const std::vector<std::string>& args);

}  // namespace netcfg
