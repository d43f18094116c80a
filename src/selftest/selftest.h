// The built-in self-test (`Trevalinor --self-test`): two complete engines over a fresh folder
// inside the data folder. The first is driven through its own HTTP routes (called in-process,
// no socket), imports the SelfTest fixture, edits the project, runs the IED as an MMS server on
// 127.54.0.254 and reads values back with tavrin_probe, and exports edited SCL; the second
// recovers the autosave, deletes and restores the IED. The folder is removed at the end.
//
// The engines never listen: every request is an in-process call, so the fixed session tokens
// below open nothing that another program could reach.
#pragma once

#include <chrono>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/services.h"
#include "httpapi/http.h"
#include "platform/executor.h"
#include "pyjson/value.h"

namespace selftest {

// What Run receives. Everything but data_dir is handed to both engines as their options; the
// data folder only holds the self-test's own folder, which the engines get as theirs.
struct RunSettings {
  std::string data_dir;
  std::string native_dir;  // worker programs and tavrin_probe
  std::string frontend_dir;
  std::string schemas_dir;
  std::string xsd_helper;  // empty: the engine's default
  std::vector<std::string> xsd_seed;
  std::string version;
  app::Logf logf;  // empty: the engines' warnings go to standard error
  // Told as each stage begins: "first engine", "second engine", "folder removal" (for timing).
  std::function<void(std::string_view stage)> on_stage;
};

// A failed expectation: "Self-test check failed: <check>[: <detail>]".
class CheckError : public std::runtime_error {
 public:
  CheckError(std::string check, std::string detail = {});
  const std::string& Check() const { return check_; }
  const std::string& Detail() const { return detail_; }

 private:
  std::string check_;
  std::string detail_;
};

using Write = std::function<void(std::string_view text)>;

// Runs Check; on success writes the result line and a newline to out and gives 0, on failure
// the failure's text and a newline to err and gives 1. Nothing else is written.
int Run(const Write& out, const Write& err, const RunSettings& settings);

// The whole run; the result document in the spaced form. Throws the first failure (after the
// folder has been removed and every composed engine closed).
std::string Check(const RunSettings& settings);

// Parts of the run with their own rules, public for tests.
namespace detail {

inline constexpr std::string_view kAddress = "127.54.0.254";

struct Response {
  int status = 0;
  std::string body;
  // The body decoded as JSON; null when it is not JSON.
  pyjson::Value Json() const;
};

// The in-process HTTP client of one engine: requests come from "127.0.0.1:50000" for the Host
// "localhost" without Origin or Authorization, so only its cookies authenticate them. Cookies
// go back in the order they first arrived. Calls are synchronous on the calling thread.
class Client {
 public:
  explicit Client(httpapi::Handler handler) : handler_(std::move(handler)) {}

  Response Send(std::string_view method, std::string_view path, const std::string* body,
                std::string_view content_type);
  Response Get(std::string_view path) { return Send("GET", path, nullptr, {}); }
  // The value in the answer form, as application/json.
  Response SendJSON(std::string_view method, std::string_view path, const pyjson::Value& value);
  // A multipart form with the file part "file" and then one plain field, posted.
  Response Upload(std::string_view path, std::string_view file_name, std::string_view file,
                  std::string_view field_name, std::string_view field_value);

  // The jar in arrival order as "name=value" pairs (for tests).
  std::vector<std::string> Cookies() const;

 private:
  void Keep(std::string_view set_cookie);

  httpapi::Handler handler_;
  std::vector<std::pair<std::string, std::string>> jar_;  // arrival order
};

// Whether path lies in root or is root, compared lexically after cleaning (case-sensitive).
bool Within(std::string_view path, std::string_view root);
// The absolute path with every symbolic link replaced; throws std::filesystem::filesystem_error.
std::string Resolve(const std::string& path);
// Removes the folder and everything in it (links themselves, never what they point at), up to
// 100 attempts 50 ms apart; then throws "remove the self-test folder <path>: <last failure>".
using Remover = std::function<void(const std::string& path)>;
void RemoveAll(const std::string& path, const Remover& remove = {},
               std::chrono::milliseconds pause = std::chrono::milliseconds(50));
// A new folder "tavrin-check-<random number>" in parent, mode 0700; its path.
std::string MakeRunFolder(const std::string& parent);

// Reads the reference ("MX") with tavrin_probe of the native folder at the address and port;
// the value as a number. Fails with the texts of the probe read (time-out, no JSON object, no
// value, a CheckError for a non-zero exit); a program that cannot start fails with the
// system's text.
double ReadNative(platform::Executor& executor, const std::string& native_dir,
                  const std::string& address, const std::string& port, const std::string& ref,
                  std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace detail

}  // namespace selftest
