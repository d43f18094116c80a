// The main program's command line: its options, the parser with unique-prefix abbreviations,
// and the usage line.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace launcher {

// The usage line, printed before every usage failure and for --help.
inline constexpr std::string_view kUsage =
    "usage: tavrin_server [-h] [--port PORT] [--no-browser] [--data-dir DATA_DIR] [--self-test] "
    "[--dev] [--dev-token DEV_TOKEN] [--frontend-url FRONTEND_URL] [--native-exe NATIVE_EXE]";

struct Options {
  int64_t port = 8765;
  bool no_browser = false;
  // Empty: the entry picks the data folder.
  std::string data_dir;
  bool self_test = false;
  bool dev = false;
  std::string dev_token;
  std::string frontend_url;
  std::string native_exe;
};

// Every parse failure; the message "help" marks a request for help.
class UsageError : public std::runtime_error {
 public:
  explicit UsageError(const std::string& message) : std::runtime_error(message) {}
  std::string Message() const { return what(); }
};

// Looks up an environment variable; nullopt when it is not set (set to "" is a value).
using EnvGet = std::function<std::optional<std::string>(std::string_view)>;
// The process environment.
std::optional<std::string> ProcessEnv(std::string_view name);

// Parses the arguments (without the program path). The defaults of the developer token and the
// front-end address come from TAVRIN_DEV_TOKEN and TAVRIN_FRONTEND_URL, read once here. Throws
// UsageError.
Options ParseOptions(const std::vector<std::string>& args, const EnvGet& env = ProcessEnv);

// Completes an abbreviated option name to one of the nine option names. Throws UsageError for
// a name that matches none or several.
std::string ResolveFlag(std::string_view name);

}  // namespace launcher
