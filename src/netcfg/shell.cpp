/*
 * Builds the argument list for a PowerShell script and joins argument lists into one command line,
 * holding backslashes back until the next character decides their number.
 */
#include "netcfg/shell.h"

namespace netcfg {

std::vector<std::string> PowerShell(const std::string& script) {
  return {"powershell.exe", "-NoProfile", "-NonInteractive", "-Command", script};
}

std::string ListToCmdline(const std::vector<std::string>& args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    const std::string& a = args[k];
    if (k > 0) out += ' ';
    const bool quoted = a.empty() || a.find_first_of(" \t") != std::string::npos;
    if (quoted) out += '"';
    size_t backslashes = 0;
    for (char c : a) {
      if (c == '\\') {
        ++backslashes;
      } else if (c == '"') {
        // One backslash before a quote becomes three and the quote: two for the backslash, one to
        // escape the quote.
        out.append(backslashes * 2, '\\');
        backslashes = 0;
        out += "\\\"";
      } else {
        out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
      }
    }
    out.append(backslashes, '\\');
    if (quoted) {
      out.append(backslashes, '\\');
      out += '"';
    }
  }
  return out;
}

}  // namespace netcfg
