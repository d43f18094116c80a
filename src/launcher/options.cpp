#include "launcher/options.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "apperr/error.h"
#include "httpapi/settings.h"
#include "pycompat/pycompat.h"

namespace launcher {
namespace {

constexpr std::string_view kDefaultFrontendURL = "http://127.0.0.1:5173";

constexpr std::array<std::string_view, 5> kValueOptions = {"--port", "--data-dir", "--dev-token",
                                                           "--frontend-url", "--native-exe"};
constexpr std::array<std::string_view, 4> kSwitches = {"--no-browser", "--self-test", "--dev",
                                                       "--help"};

bool IsValueOption(std::string_view name) {
  return std::find(kValueOptions.begin(), kValueOptions.end(), name) != kValueOptions.end();
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string Join(const std::vector<std::string>& items, size_t from, std::string_view sep) {
  std::string out;
  for (size_t i = from; i < items.size(); i++) {
    if (i > from) out += sep;
    out += items[i];
  }
  return out;
}

// A TCP port: the integer text rule, and then the range a port can have. An out-of-range
// number gets the same refusal as a text that is no number, never a silent other port.
int64_t ParsePort(const std::string& value) {
  try {
    pyjson::Value v = pycompat::ParseInt(value);
    if (v.IsInt() && v.AsInt() >= 0 && v.AsInt() <= 65535) return v.AsInt();
  } catch (const apperr::Error&) {
  }
  throw UsageError("argument --port: invalid int value: " + pycompat::Repr(value));
}

void Set(Options& options, std::string_view name, const std::string& value) {
  if (name == "--port") {
    options.port = ParsePort(value);
  } else if (name == "--data-dir") {
    options.data_dir = value;
  } else if (name == "--dev-token") {
    options.dev_token = value;
  } else if (name == "--frontend-url") {
    options.frontend_url = value;
  } else if (name == "--native-exe") {
    options.native_exe = value;
  }
}

}  // namespace

std::optional<std::string> ProcessEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::string ResolveFlag(std::string_view name) {
  std::vector<std::string> candidates;
  for (auto list : {std::vector<std::string_view>(kValueOptions.begin(), kValueOptions.end()),
                    std::vector<std::string_view>(kSwitches.begin(), kSwitches.end())}) {
    for (auto option : list) {
      if (option == name) return std::string(option);
      if (StartsWith(option, name)) candidates.emplace_back(option);
    }
  }
  std::sort(candidates.begin(), candidates.end());
  if (candidates.size() == 1) return candidates[0];
  if (candidates.empty()) throw UsageError("unrecognized arguments: " + std::string(name));
  throw UsageError("ambiguous option: " + std::string(name) + " could match " +
                   Join(candidates, 0, ", "));
}

Options ParseOptions(const std::vector<std::string>& args, const EnvGet& env) {
  Options options;
  options.dev_token = env("TAVRIN_DEV_TOKEN").value_or(std::string(httpapi::DefaultDevToken()));
  options.frontend_url = env("TAVRIN_FRONTEND_URL").value_or(std::string(kDefaultFrontendURL));

  for (size_t i = 0; i < args.size(); i++) {
    std::string arg = args[i] == "-h" ? std::string("--help") : args[i];
    if (!StartsWith(arg, "--")) throw UsageError("unrecognized arguments: " + Join(args, i, " "));
    auto eq = arg.find('=');
    std::string given = arg.substr(0, eq);
    std::optional<std::string> value;
    if (eq != std::string::npos) value = arg.substr(eq + 1);
    std::string name = ResolveFlag(given);
    if (IsValueOption(name)) {
      if (!value) {
        if (i + 1 >= args.size() || StartsWith(args[i + 1], "--")) {
          throw UsageError("argument " + name + ": expected one argument");
        }
        value = args[++i];
      }
      Set(options, name, *value);
      continue;
    }
    if (value) {
      throw UsageError("argument " + name + ": ignored explicit argument '" + *value + "'");
    }
    if (name == "--help") throw UsageError("help");
    if (name == "--no-browser") options.no_browser = true;
    if (name == "--self-test") options.self_test = true;
    if (name == "--dev") options.dev = true;
  }
  return options;
}

}  // namespace launcher
