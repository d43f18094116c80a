#include "addressapi/routes.h"

#include <gtest/gtest.h>

#include "apperr/error.h"
#include "httpapi/http.h"

namespace addressapi {
namespace {

struct Recording : netaddr::Addresses {
  std::vector<std::string> calls;
  pyjson::ObjectPtr SetIED(const std::string& id, const std::string& a) override {
    calls.push_back("ied " + id + " [" + a + "]");
    auto o = pyjson::NewObject();
    o->Set("message", "moved");
    return o;
  }
  pyjson::ObjectPtr SetSNMP(const std::string& id, const std::string& a) override {
    calls.push_back("snmp " + id + " [" + a + "]");
    throw apperr::Coded("not_found", "That SNMP device is not in this project.");
  }
};

std::string Read(std::string_view body) {
  try {
    return ReadAddress(body);
  } catch (const apperr::Error& e) {
    return "error: " + e.message();
  }
}

TEST(AddressBodyTest, Table) {
  const std::string not_json = "error: The request is not valid JSON for an address.";
  const std::string none = "error: Type the new address, for example 192.168.1.21.";
  struct Case {
    std::string body, want;
  };
  const Case cases[] = {
      {R"({"ip": " 10.0.0.5 "})", " 10.0.0.5 "},
      {R"({"IP": "10.0.0.5"})", "10.0.0.5"},
      {R"({"Ip": "a", "ip": "b", "other": [1]})", "b"},
      {R"({"ip": "10.0.0.5"} trailing junk)", "10.0.0.5"},
      {R"( {"ip": "x}"} {)", "x}"},
      {"", none},
      {"  \n", none},
      {"{}", none},
      {R"({"ip": null})", none},
      {R"({"ip": "   "})", none},
      {"[]", not_json},
      {R"({"ip": 5})", not_json},
      {"nope", not_json},
      {R"({"ip": "10.0.0.5")", not_json},
      {R"({"ip": "10.0.0.5",})", not_json},
  };
  for (const auto& c : cases) EXPECT_EQ(Read(c.body), c.want) << c.body;

  // A value that does not end within the bytes read is no address.
  std::string long_body =
      R"({"pad": ")" + std::string(kMaxBodyBytes, 'x') + R"(", "ip": "1.2.3.4"})";
  EXPECT_EQ(Read(std::string_view(long_body).substr(0, kMaxBodyBytes)), not_json);
}

TEST(AddressRoutesTest, RoutesReadTheBodyThenThePath) {
  auto addresses = std::make_shared<Recording>();
  auto routes = Routes(addresses);
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0].method + " " + routes[0].pattern, "PUT /api/v1/network/address/ied/{id}");
  EXPECT_EQ(routes[1].method + " " + routes[1].pattern, "PUT /api/v1/network/address/snmp/{id}");

  auto call = [&](api::Route& route, std::string body) {
    httpapi::Request r = httpapi::NewRequest("PUT", "/x", std::move(body));
    r.path_values["id"] = "d1";
    httpapi::Recorder w;
    route.handler(w, r);
    return std::to_string(w.status()) + " " + w.body();
  };
  EXPECT_EQ(call(routes[0], R"({"ip":"10.0.0.7"})"), "200 {\"message\":\"moved\"}\n");
  EXPECT_EQ(addresses->calls.back(), "ied d1 [10.0.0.7]");
  EXPECT_EQ(call(routes[1], R"({"ip":"10.0.0.7"})"),
            "400 {\"code\":\"not_found\",\"details\":[],\"error\":\"That SNMP device is not in "
            "this project.\"}\n");
  const size_t before = addresses->calls.size();
  EXPECT_EQ(call(routes[0], "[1]").substr(0, 4), "400 ");
  EXPECT_EQ(addresses->calls.size(), before);  // refused before the service is asked
  // A body beyond the limit is cut, not read whole.
  EXPECT_EQ(call(routes[0], R"({"ip":"1.2.3.4"})" + std::string(2 * kMaxBodyBytes, ' ')),
            "200 {\"message\":\"moved\"}\n");
}

}  // namespace
}  // namespace addressapi
