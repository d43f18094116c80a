// What one request may cost the server: requests that name far more than their answer can hold
// (a large logical node thousands of times, a dataset larger than the PDU, many domains) are
// answered within the negotiated PDU size, and the server's growth for each stays within a few
// MiB, measured in a forked child so that nothing else in the test binary counts.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "../../../src/base/test_peak.h"
#include "iec61850/mms_mapping.h"
#include "iec61850/model_reader.h"
#include "iec61850/server.h"
#include "iec61850/server_test_util.h"
#include "mms/client/connection.h"
#include "mms/client/error.h"
#include "mms/pdu.h"

namespace iec61850 {
namespace {

using mms::ObjectName;
using mms::Value;
using testing::IedRunner;

constexpr int kStatuses = 700;
constexpr size_t kPduSize = 65000;
// The growth one such request may cost the server as shipped, beyond what a request for one
// attribute costs.
constexpr long kGrowthMiB = 4;
// What a sanitizer build keeps of freed blocks before it reuses them (test_peak.h sets it), which
// requests repeated on one association fill; the shipped allocator reuses them at once.
constexpr long kQuarantineMiB = base::testing::kHeapFactor > 1 ? 16 : 0;

// One device "BIGLD0" whose GGIO1 holds `kStatuses` single-point statuses with a description
// each (about 16 KB when read alone), a dataset "Wide" naming each status five times (more
// than one PDU), and `extra_devices` further devices of one LLN0.
std::string LargeNodeModel(int extra_devices = 0) {
  std::string text = "MODEL(BIG){\nLD(LD0){\nLN(LLN0){\nDO(Mod 0){\nDA(stVal 0 12 0 1 0)=1;\n}\n";
  text += "DS(Wide){\n";
  for (int copy = 0; copy < 5; ++copy) {
    for (int i = 0; i < kStatuses; ++i) text += fmt::format("DE(GGIO1$ST$Ind{:03});\n", i);
  }
  text += "}\n}\nLN(GGIO1){\n";
  for (int i = 0; i < kStatuses; ++i) {
    text += fmt::format(
        "DO(Ind{:03} 0){{\nDA(stVal 0 0 0 1 0);\nDA(q 0 23 0 2 0);\nDA(t 0 22 0 0 0);\n"
        "DA(d 0 20 5 0 0)=\"s\";\n}}\n",
        i);
  }
  text += "}\n}\n";
  for (int d = 0; d < extra_devices; ++d) {
    text += fmt::format(
        "LD(X{:05}){{\nLN(LLN0){{\nDO(Mod 0){{\nDA(stVal 0 12 0 1 0)=1;\n}}\n}}\n}}\n", d);
  }
  return text + "}\n";
}

ObjectName Big(const std::string& item) { return ObjectName::Domain("BIGLD0", item); }

// The longest request `make(n)` whose encoding fits the PDU size.
template <typename Make>
mms::RequestService MostThatFit(Make make) {
  auto fits = [&](size_t n) {
    return mms::Encode(mms::ConfirmedRequest{1u << 30, make(n)}).size() <= kPduSize;
  };
  size_t low = 1, high = kPduSize;  // fits(low), not fits(high)
  while (high - low > 1) {
    const size_t mid = low + (high - low) / 2;
    (fits(mid) ? low : high) = mid;
  }
  return make(low);
}

std::vector<mms::VariableSpec> Copies(const ObjectName& name, size_t n) {
  return std::vector<mms::VariableSpec>(n, mms::VariableSpec{name, {}});
}

mms::RequestService ReadOfCopies(const ObjectName& name, bool names_echoed) {
  return MostThatFit([&](size_t n) -> mms::RequestService {
    return mms::ReadRequest{names_echoed, {Copies(name, n), std::nullopt}};
  });
}

// The answer's error class, or -1 for a response.
int ErrorClassOf(mms::client::Connection& c, const mms::RequestService& request) {
  try {
    c.Request(request);
    return -1;
  } catch (const mms::client::ClientError& e) {
    return e.service_error() ? static_cast<int>(e.service_error()->error_class) : -2;
  }
}

// The answer to `request` from a server of the model in a forked child that takes the model
// over, and the child's growth from before the server starts; `how` is 'a' when the answer had
// the error class expected and the association went on.
base::testing::Outcome AnswerInChild(std::unique_ptr<Model>& model,
                                     const mms::RequestService& request, int error_class,
                                     int times = 1) {
  return base::testing::InChild([&] {
    IedRunner ied(std::move(model));
    mms::client::Connection client;
    client.Connect("127.0.0.1", ied.port());
    bool same = true;
    for (int i = 1; i < times; ++i) same = same && ErrorClassOf(client, request) == error_class;
    const int got = same ? ErrorClassOf(client, request) : -3;
    const bool after = client.Read(Big("GGIO1$ST$Ind000$stVal")).Is(mms::Type::kBoolean);
    return got == error_class && after ? 'a' : 'w';
  });
}

TEST(IedServerRequestCost, RequestsNamingMuchAreAnsweredWithinAFewMiB) {
  constexpr int kDevices = 8000;  // their names take more than one PDU
  const std::string text = LargeNodeModel(kDevices);
  mms::TypeSpec node_type;
  {
    // The node alone is about 16 KB and is answered.
    IedRunner ied(ReadModel(text));
    mms::client::Connection c;
    c.Connect("127.0.0.1", ied.port());
    const size_t alone = mms::EncodeDataBytes(c.Read(Big("GGIO1"))).size();
    EXPECT_GT(alone, 15000u);
    EXPECT_LT(alone, 20000u);
    ASSERT_EQ(c.GetDomainNames().size(), kDevices + 1u);
    node_type = TypeOf(*FindMmsVariable(ied.model(), "BIGLD0", "GGIO1"));
  }
  struct Case {
    const char* name;
    mms::RequestService request;
    int error_class;  // of the answer; -1 for a response
    int times = 1;    // sent one after another on one association
  };
  const int resource = static_cast<int>(mms::ErrorClass::kResource);
  const bool type_fits =
      mms::Encode(
          mms::ConfirmedResponse{1, mms::GetVariableAccessAttributesResponse{false, node_type}})
          .size() <= kPduSize;
  const Case cases[] = {
      {"the node as often as fits", ReadOfCopies(Big("GGIO1"), false), resource},
      {"the same twenty times over", ReadOfCopies(Big("GGIO1"), false), resource, 20},
      {"the same with the names echoed in the answer", ReadOfCopies(Big("GGIO1"), true), resource},
      {"one constraint of it as often as fits", ReadOfCopies(Big("GGIO1$ST"), false), resource},
      {"a dataset larger than the PDU",
       mms::ReadRequest{false, mms::VariableAccess::List(Big("LLN0$Wide"))}, resource},
      // Every item is refused as type-inconsistent: a short answer, but the node's type must
      // not be made thousands of times over.
      {"writes of a wrong value to the node as often as fit",
       MostThatFit([](size_t n) -> mms::RequestService {
         return mms::WriteRequest{{Copies(Big("GGIO1"), n), std::nullopt},
                                  std::vector<Value>(n, Value::Boolean(true))};
       }),
       -1},
      {"a write of the wide dataset",
       mms::WriteRequest{mms::VariableAccess::List(Big("LLN0$Wide")),
                         std::vector<Value>(5 * kStatuses, Value::Structure({}))},
       -1},
      {"the domains (one page of them)",
       mms::GetNameListRequest{mms::ObjectClass::kDomain, mms::Scope::kVmd, "", std::nullopt}, -1},
      {"the variables of the large device",
       mms::GetNameListRequest{mms::ObjectClass::kNamedVariable, mms::Scope::kDomain, "BIGLD0",
                               std::nullopt},
       -1},
      {"the type of the node", mms::GetVariableAccessAttributesRequest{Big("GGIO1")},
       type_fits ? -1 : resource},
      {"the wide dataset's members", mms::GetNamedVariableListAttributesRequest{Big("LLN0$Wide")},
       resource},
  };
  ASSERT_GT(std::get<mms::ReadRequest>(cases[0].request).access.variables.size(), 2000u);
  // What a server of this model and two connections cost with a request that names one
  // attribute: the rest is the requests' own.
  std::unique_ptr<Model> model = ReadModel(text);
  const base::testing::Outcome base = AnswerInChild(
      model, mms::ReadRequest{false, {Copies(Big("GGIO1$ST$Ind000$q"), 1), std::nullopt}}, -1);
  ASSERT_EQ(base.how, 'a');
  ASSERT_GE(base.grown_mib, 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const base::testing::Outcome outcome = AnswerInChild(model, c.request, c.error_class, c.times);
    EXPECT_EQ(outcome.how, 'a');
    EXPECT_GE(outcome.grown_mib, 0);
    EXPECT_LE(outcome.grown_mib - base.grown_mib,
              kGrowthMiB * base::testing::kHeapFactor + (c.times > 1 ? kQuarantineMiB : 0));
    std::printf("%-48s grew %ld MiB beside %ld MiB for one attribute\n", c.name, outcome.grown_mib,
                base.grown_mib);
  }
}

// Eight connections each sending three such requests at once do not hold up a client reading
// one attribute: its every read is answered, and the longest wait is shown.
TEST(IedServerRequestCost, HonestReadsGoOnBesideManyConnectionsNamingMuch) {
  IedServerOptions options;
  options.mms.max_connections = 9;
  IedRunner ied(ReadModel(LargeNodeModel()), options);
  const mms::RequestService hostile = ReadOfCopies(Big("GGIO1"), false);
  // What is checked is that every request is answered, not how fast: on a loaded machine under
  // the sanitizers 24 such requests at once can take longer than a client's usual 5 s.
  mms::client::ClientOptions patient;
  patient.connect_timeout = std::chrono::seconds(30);
  patient.request_timeout = std::chrono::seconds(30);
  std::atomic<int> refused{0}, other{0};
  std::vector<std::jthread> peers;
  for (int i = 0; i < 8; ++i) {
    peers.emplace_back([&] {
      try {
        mms::client::Connection c;
        c.Connect("127.0.0.1", ied.port(), patient);
        std::vector<std::future<int>> answers;
        for (int k = 0; k < 3; ++k) {
          answers.push_back(
              std::async(std::launch::async, [&] { return ErrorClassOf(c, hostile); }));
        }
        for (auto& answer : answers) {
          const int got = answer.get();
          if (got != static_cast<int>(mms::ErrorClass::kResource)) {
            std::printf("a request was answered with %d\n", got);
          }
          (got == static_cast<int>(mms::ErrorClass::kResource) ? refused : other)++;
        }
      } catch (const std::exception& e) {
        std::printf("a connection failed: %s\n", e.what());
        other += 3;
      }
    });
  }
  mms::client::Connection honest;
  honest.Connect("127.0.0.1", ied.port(), patient);
  std::chrono::steady_clock::duration longest{};
  int reads = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (refused + other < 24 && std::chrono::steady_clock::now() < until) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(honest.Read(Big("GGIO1$ST$Ind000$stVal")).Is(mms::Type::kBoolean));
    longest = std::max(longest, std::chrono::steady_clock::now() - start);
    ++reads;
  }
  peers.clear();
  EXPECT_EQ(refused, 24);
  EXPECT_EQ(other, 0);
  std::printf("%d honest reads, the longest %lld ms\n", reads,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()));
}

}  // namespace
}  // namespace iec61850
