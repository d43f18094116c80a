// Hostile device files and MIB files sent to the import routes: each is answered within 20 MB,
// and what the engine grows by while it reads, checks and answers is measured in a child process
// of this test. A device too large for the engine's frame is refused at import.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/test_peak.h"
#include "snmpapi/area_testing.h"

namespace snmpapi {
namespace {

using testing::AreaFixture;
using testing::Reply;

constexpr size_t kMaxAnswer = 20'000'000;
constexpr long kMaxGrowthMiB = 300;

std::string Lines(size_t bytes, const std::function<std::string(size_t)>& line) {
  std::string out;
  out.reserve(bytes + 256);
  for (size_t i = 0; out.size() < bytes; ++i) out += line(i);
  return out;
}

// The import request of a text: a JSON string needs its line feeds and quotes escaped.
std::string ImportBody(const std::string& kind, const std::string& text) {
  std::string body = "{\"kind\":\"" + kind + "\",\"name\":\"\",\"text\":\"";
  body.reserve(text.size() + text.size() / 8 + 64);
  for (char c : text) {
    if (c == '\n') {
      body += "\\n";
    } else if (c == '"' || c == '\\') {
      body += '\\';
      body += c;
    } else {
      body += c;
    }
  }
  return body + "\"}";
}

struct Case {
  const char* name;
  const char* kind;
  std::function<std::string()> text;
  int status;
  const char* error;  // a part of the refusal ("" when answered 200)
};

constexpr size_t kSize = 49'000'000;

// Each hostile file is a test of its own: each takes a minute or more under the sanitizers, and
// side by side they fit the time a test has on a slower machine as well.
const Case kHostileFiles[] = {
    {"one valid line and 1.6 million problem lines", "walk",
     [] {
       return ".1.3.6.1.2.1.1.5.0 = STRING: core\n" +
              Lines(kSize, [](size_t) { return ".1.3.6.1.4.1.9.1 = INTEGER: x\n"; });
     },
     200, ""},
    {"1.3 million valid lines", "walk",
     [] {
       return Lines(kSize,
                    [](size_t i) { return fmt::format(".1.3.6.1.4.1.9.{} = INTEGER: 1\n", i); });
     },
     400, "has more than 100000 points; at most 100000 are allowed"},
    {"100,000 values of 170 characters", "walk",
     [] {
       return Lines(20'000'000, [](size_t i) {
         return fmt::format(".1.3.6.1.4.1.9.{} = STRING: \"{}\"\n", i, std::string(170, 'v'));
       });
     },
     400, "is too large for the SNMP engine"},
    {"100,000 values of 60 characters: the largest device that fits", "walk",
     [] {
       std::string out;
       for (size_t i = 0; i < 100000; ++i) {
         out += fmt::format(".1.3.6.1.4.1.9.{} = STRING: \"{}\"\n", i, std::string(60, 'v'));
       }
       return out;
     },
     200, ""},
    {"one value of 40 MB", "walk",
     [] { return ".1.3.6.1.2.1.1.1.0 = STRING: " + std::string(40'000'000, 'v') + "\n"; }, 400,
     "is too large for the SNMP engine"},
    {"csv: one good row and 50 MB of bad rows", "csv",
     [] {
       return "oid,type,value\n1.3.6.1.2.1.1.5.0,octets,core\n" +
              Lines(kSize, [](size_t) { return "1.3.6.1.4.1.9.1,integer,x\n"; });
     },
     200, ""},
    {"csv: 50 MB of good rows", "csv",
     [] {
       return "oid,type,value\n" +
              Lines(kSize, [](size_t i) { return fmt::format("1.3.6.1.4.1.9.{},integer,1\n", i); });
     },
     400, "has more than 100000 points; at most 100000 are allowed"},
    {"csv: a row of 49 million fields", "csv",
     [] { return "oid,type,value\n1.3.6.1.2.1.1.5.0,octets,core\n" + std::string(kSize, ','); },
     200, ""},
};

class HostileImport : public ::testing::TestWithParam<size_t> {};

TEST_P(HostileImport, IsAnsweredWithinItsBounds) {
  const Case& c = kHostileFiles[GetParam()];
  SCOPED_TRACE(c.name);
  AreaFixture f;
  f.Devices({});
  std::string body = ImportBody(c.kind, c.text());
  base::testing::Outcome out = base::testing::InChild([&] {
    // The child's own copy goes to the route, as a received body would.
    const Reply r = f.Call("POST", "/import", std::move(body));
    std::fprintf(stderr, "%s: %d, answer %zu bytes, %s\n", c.name, r.status, r.raw.size(),
                 r.status == 200 ? "" : r.Error().c_str());
    if (r.status != c.status) return 's';
    if (r.raw.size() > kMaxAnswer) return 'b';
    if (c.status != 200 && r.Error().find(c.error) == std::string::npos) return 'e';
    return 'a';
  });
  std::fprintf(stderr, "%s: grew %ld MiB\n", c.name, out.grown_mib);
  EXPECT_EQ(out.how, 'a');
  EXPECT_GE(out.grown_mib, 0);
  EXPECT_LE(out.grown_mib, kMaxGrowthMiB);
}

INSTANTIATE_TEST_SUITE_P(SnmpImportMemoryTest, HostileImport,
                         ::testing::Range(size_t{0}, std::size(kHostileFiles)));

// Three hostile imports at once stay within the bound of each, summed. The intake reads two
// large bodies at once, so the third waits for one of them: a few seconds of a release build,
// but a minute or more under the sanitizers, so its wait leaves room for a slower machine than
// the engine's own (made for the release build's pace) does.
TEST(SnmpImportMemoryTest, SeveralImportsAtOnce) {
  httpapi::IntakeOptions intake;
  intake.wait = std::chrono::minutes(15);
  AreaFixture f(intake);
  f.Devices({});
  const std::string body = ImportBody(
      "walk", ".1.3.6.1.2.1.1.5.0 = STRING: core\n" +
                  Lines(30'000'000, [](size_t) { return ".1.3.6.1.4.1.9.1 = INTEGER: x\n"; }));
  base::testing::Outcome out = base::testing::InChild([&] {
    std::vector<int> status(3);
    std::vector<std::thread> threads;
    for (int i = 0; i < 3; ++i) {
      threads.emplace_back([&, i] { status[i] = f.Call("POST", "/import", body).status; });
    }
    for (auto& t : threads) t.join();
    return status == std::vector<int>{200, 200, 200} ? 'a' : 's';
  });
  std::fprintf(stderr, "three at once: grew %ld MiB\n", out.grown_mib);
  EXPECT_EQ(out.how, 'a');
  EXPECT_LE(out.grown_mib, 3 * kMaxGrowthMiB);
}

// A MIB file of many modules is refused with a plain reason, and the list answer stays small.
TEST(SnmpImportMemoryTest, AMIBFileOfManyModules) {
  AreaFixture f;
  std::string text;
  for (size_t i = 0; text.size() < 4'500'000; ++i) {
    text += fmt::format("M{} DEFINITIONS ::= BEGIN END\n", i);
  }
  auto request = pyjson::NewObject();
  request->Set("name", "many.mib").Set("text", text);
  const std::string body = pyjson::Compact(pyjson::Value(request));
  base::testing::Outcome out = base::testing::InChild([&] {
    const Reply r = f.Call("POST", "/mibs", body);
    std::fprintf(stderr, "many modules: %d %s\n", r.status, r.Error().c_str());
    if (r.status != 400) return 's';
    if (r.Error().find("holds more than 100 MIB modules") == std::string::npos) return 'e';
    const Reply list = f.Call("GET", "/mibs");
    return list.status == 200 && list.raw.size() < 1'000'000 ? 'a' : 'b';
  });
  EXPECT_EQ(out.how, 'a');
  EXPECT_LE(out.grown_mib, kMaxGrowthMiB);
}

}  // namespace
}  // namespace snmpapi
