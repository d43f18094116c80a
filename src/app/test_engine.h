// Test helper: the options of an engine composed in a test's folder, and one in-process request
// to it with the launch token.
#pragma once

#include <string>

#include "app/engine.h"
#include "httpapi/http.h"

namespace app::testing {

inline Options EngineOptions(const std::string& folder, const std::string& native_dir) {
  Options o;
  o.data_dir = folder + "/data";
  o.native_dir = native_dir;
  o.app_executable = folder + "/trevalinor";
  o.token = "launch-token";
  o.secret_key = std::string(64, 'a');
  o.version = "1.3.0";
  o.no_background = true;
  o.logf = [](const std::string&) {};
  return o;
}

inline httpapi::Recorder Call(Engine& engine, const std::string& method, const std::string& target,
                              std::string body = "") {
  httpapi::Request r = httpapi::NewRequest(method, target, std::move(body));
  r.headers.Set("Authorization", "Bearer launch-token");
  r.headers.Set("Content-Type", "application/json");
  httpapi::Recorder w;
  engine.app.server->ServeHTTP(w, r);
  return w;
}

}  // namespace app::testing
