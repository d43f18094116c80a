// The SNMP area's test fixture: its routes behind the engine's own pipeline over the service's
// fixture, reached without a socket.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "httpapi/server.h"
#include "snmp/service/service_testing.h"
#include "snmpapi/area.h"

namespace snmpapi::testing {

using pyjson::Decode;
using snmp::service::testing::Fixture;

struct Reply {
  int status = 0;
  pyjson::Value body;
  std::string raw;
  httpapi::Headers headers;
  std::string Error() const {
    const pyjson::Object* o = body.GetObject();
    const pyjson::Value* e = o ? o->Find("error") : nullptr;
    return e && e->IsString() ? e->AsString() : "(no error)";
  }
};

// The body of PUT /devices/{id}/points with n points of distinct OIDs, as the answers write
// them, each with that label.
inline std::string PointsBody(size_t n, std::string_view label = "") {
  std::string body = "{\"points\":[";
  for (size_t i = 0; i < n; ++i) {
    body += fmt::format(
        "{}{{\"oid\":\"1.3.6.1.4.1.9.{}\",\"label\":\"{}\",\"type\":\"integer\",\"value\":"
        "\"1\",\"hex\":false,\"behaviour\":\"fixed\",\"rate\":0,\"writable\":false,\"name\":\"\"}}",
        i ? "," : "", i, label);
  }
  return body + "]}";
}

struct AreaFixture : Fixture {
  std::unique_ptr<httpapi::Server> server;
  explicit AreaFixture(httpapi::IntakeOptions intake = {}) {
    httpapi::Config config;
    config.intake = intake;
    config.token = "token";
    config.secret_key = "secret";
    config.routes = Area(service).Routes();
    server = std::make_unique<httpapi::Server>(std::move(config));
  }
  Reply Call(const std::string& method, const std::string& target, std::string body = {},
             const std::vector<std::pair<std::string, std::string>>& headers = {}) {
    httpapi::Request r =
        httpapi::NewRequest(method, std::string(kPrefix) + target, std::move(body));
    r.headers.Set("Authorization", "Bearer token");
    for (const auto& [k, v] : headers) r.headers.Set(k, v);
    httpapi::Recorder w;
    server->ServeHTTP(w, r);
    Reply a{w.status(), {}, w.body(), w.headers()};
    try {
      a.body = Decode(w.body());
    } catch (const std::exception&) {
    }
    return a;
  }
};

}  // namespace snmpapi::testing
