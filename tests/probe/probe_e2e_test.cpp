// tavrin_probe as a program: its command line, the objects it prints and its exit codes, against
// a served model with scripted controls and report blocks in this process.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "../shell/program.h"
#include "iec61850/client/testing/scripted_controls.h"
#include "iec61850/model_reader.h"
#include "iec61850/server_test_util.h"
#include "mms/server/testing/server_runner.h"
#include "mms/server/testing/test_vmd.h"

namespace {

using namespace std::chrono_literals;
using iec61850::client::testing::ControlScript;
using iec61850::client::testing::ScriptedControls;
using nlohmann::json;

const std::string kProbe = std::string(TRV_BIN_DIR) + "/native/tavrin_probe";
const std::string kUsage =
    "usage: tavrin_probe IP PORT browse|read|control|reports|sbo-* [REFERENCE] [FC|VALUE]";

struct ProbeRun {
  int code;
  std::string out;
  std::string err;
  std::chrono::milliseconds took;
};

ProbeRun Probe(const std::vector<std::string>& args) {
  const auto start = std::chrono::steady_clock::now();
  shell_test::Program program(kProbe, args);
  const int code = program.Wait(30s);
  return ProbeRun{code, program.out(), program.err(),
                  std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)};
}

// A loopback port where nothing listens.
uint16_t ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), size);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

template <typename F>
ControlScript With(F change) {
  ControlScript script;
  change(script);
  return script;
}

class ProbeProgram : public ::testing::Test {
 protected:
  void SetUp() override { Restart(); }
  // A fresh server with fresh scripts.
  void Restart() {
    ied_.reset();
    controls_ = std::make_unique<ScriptedControls>();
    ied_ = std::make_unique<iec61850::testing::IedRunner>(
        iec61850::ReadModel(iec61850::client::testing::ScriptedModelText()),
        iec61850::IedServerOptions{},
        [this](iec61850::IedServer& server) { controls_->Install(server); });
    port_ = std::to_string(ied_->port());
  }
  // The probe with the server's address and port in front of `args`.
  ProbeRun Probe(std::vector<std::string> args) {
    args.insert(args.begin(), {"127.0.0.1", port_});
    return ::Probe(args);
  }

  std::unique_ptr<ScriptedControls> controls_;
  std::unique_ptr<iec61850::testing::IedRunner> ied_;
  std::string port_;
};

TEST(ProbeCommandLine, TooFewArgumentsOrABadPortPrintTheUsage) {
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"127.0.0.1", "102"},
      {"127.0.0.1", "102", "read"},
      {"127.0.0.1", "102", "control"},
      {"127.0.0.1", "port", "browse"},
      {"127.0.0.1", "70000", "browse"},
      {"127.0.0.1", "-1", "browse"},
      {"127.0.0.1", "102", "sbo-timeout", "LD/LN.DO", "true", "soon"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    const ProbeRun run = Probe(args);
    EXPECT_EQ(run.code, 2);
    EXPECT_EQ(run.err, kUsage);
    EXPECT_EQ(run.out, "");
  }
}

TEST(ProbeCommandLine, NoServerPrintsTheClientErrorWithoutLineEnd) {
  // The port text may carry white space, a sign and text after its digits.
  const auto port = ClosedPort();
  const ProbeRun run = Probe({"127.0.0.1", " +" + std::to_string(port) + "x", "browse"});
  EXPECT_EQ(run.code, 1);
  // The number, and its words beside it.
  EXPECT_EQ(run.out,
            "{\"error\":5,\"error_text\":\"connection-rejected (cannot connect to 127.0.0.1:" +
                std::to_string(port) + ": Connection refused)\",\"ok\":false}");
}

TEST_F(ProbeProgram, ReadPrintsTheValueText) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{"read", "P1CTRL/MMXU1.TotW.mag.f", "MX"},
       0,
       "{\"error\":0,\"ok\":true,\"value\":\"1.5\"}\n"},
      {{"read", "P1CTRL/MMXU1.TotW.mag.f", "MXanything"},
       0,
       "{\"error\":0,\"ok\":true,\"value\":\"1.5\"}\n"},
      {{"read", "P1CTRL/GGIO1.SPCSO1.stVal"}, 0, "{\"error\":0,\"ok\":true,\"value\":\"false\"}\n"},
      {{"read", "P1CTRL/MMXU1.TotW.mag.f", "ST"},
       1,
       "{\"error\":22,\"error_text\":\"Read of P1CTRL/MMXU1$ST$TotW$mag$f failed: "
       "object-does-not-exist\",\"ok\":false}\n"},
      {{"read", "P1CTRL/GGIO1.Nothing"},
       1,
       "{\"error\":22,\"error_text\":\"Read of P1CTRL/GGIO1$ST$Nothing failed: "
       "object-does-not-exist\",\"ok\":false}\n"},
      {{"read", "P1CTRL/MMXU1.TotW.mag.f", "xx"},
       1,
       "{\"error\":10,\"error_text\":\"read: invalid-argument (no functional constraint xx)\","
       "\"ok\":false}\n"},
      {{"frobnicate", "P1CTRL/GGIO1"}, 1, "{\"error\":\"Unknown probe operation\",\"ok\":false}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const ProbeRun run = Probe(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out, c.out);
  }
}

// The value text is cut to 4095 bytes; a character cut in two is written as U+FFFD.
TEST(ProbeRead, LongValueTextsAreCut) {
  mms::server::testing::TestVmd vmd;
  const mms::TypeSpec text = mms::TypeSpec::Basic(mms::Type::kMmsString, -6000);
  vmd.AddVariable("LD", "LN$ST$long", text, mms::Value::MmsString(std::string(5000, 'a')));
  vmd.AddVariable("LD", "LN$ST$split", text,
                  mms::Value::MmsString(std::string(4094, 'a') + "\xc3\xa9"));
  mms::server::testing::ServerRunner runner(vmd);
  const std::string port = std::to_string(runner.endpoint().port());
  const ProbeRun cut = Probe({"127.0.0.1", port, "read", "LD/LN.long", "ST"});
  EXPECT_EQ(cut.code, 0);
  EXPECT_EQ(json::parse(cut.out)["value"], std::string(4095, 'a'));
  const ProbeRun split = Probe({"127.0.0.1", port, "read", "LD/LN.split", "ST"});
  EXPECT_EQ(split.code, 0);
  EXPECT_EQ(json::parse(split.out)["value"], std::string(4094, 'a') + "\xef\xbf\xbd");
}

TEST_F(ProbeProgram, BrowsePrintsTheModel) {
  const ProbeRun run = Probe({"browse"});
  ASSERT_EQ(run.code, 0) << run.out;
  ASSERT_EQ(run.out.back(), '\n');
  EXPECT_EQ(run.out.find(' '), std::string::npos);  // compact
  const json model = json::parse(run.out);
  EXPECT_EQ(model["ok"], true);
  EXPECT_EQ(model["devices"][0]["name"], "P1CTRL");
  EXPECT_EQ(model["devices"][0]["nodes"].size(), 3u);
  // Keys in ascending byte order: the first node view starts with its sorted keys.
  EXPECT_TRUE(
      run.out.starts_with(R"({"devices":[{"name":"P1CTRL","nodes":[{"buffered_reports":[])"))
      << run.out.substr(0, 120);
}

// Thirty clients that connect, say nothing and reconnect whenever the server lets them go
// cannot keep the probe out of the eight places: every browse gets in on its first try.
TEST_F(ProbeProgram, BrowseGetsInPastSilentReconnectingClients) {
  const uint16_t port = static_cast<uint16_t>(std::stoi(port_));
  std::atomic<bool> stop{false};
  std::vector<std::jthread> silent;
  for (int t = 0; t < 30; ++t) {
    silent.emplace_back([&] {
      while (!stop) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
          pollfd p{fd, POLLIN, 0};
          ::poll(&p, 1, 500);  // until the server closes it, or a while
        }
        ::close(fd);
      }
    });
  }
  std::this_thread::sleep_for(300ms);
  for (int i = 0; i < 10; ++i) {
    const ProbeRun run = Probe({"browse"});
    EXPECT_EQ(run.code, 0) << "browse " << i << ": " << run.out << run.err;
  }
  stop = true;
}

TEST_F(ProbeProgram, ControlRunsEveryModel) {
  struct Case {
    std::string object;
    std::function<void(ScriptedControls&)> script;
    std::string value;
    bool ok;
    std::vector<std::string> sent;
  };
  const auto none = [](ScriptedControls&) {};
  const std::vector<Case> cases = {
      {"SPCSO1", none, "true", true, {"Oper"}},
      {"SPCSO2", none, "true", true, {"SBO", "Oper"}},
      {"SPCSO3", none, "true", true, {"Oper"}},
      {"SPCSO4", none, "true", true, {"SBOw", "Oper"}},
      {"SPCSO4",
       [](ScriptedControls& c) {
         c.SetScript("P1CTRL/GGIO1.SPCSO4", With([](ControlScript& s) { s.refuse_select = 3; }));
       },
       "true",
       false,
       {"SBOw"}},
      {"SPCSO1",
       [](ScriptedControls& c) {
         c.SetScript("P1CTRL/GGIO1.SPCSO1", With([](ControlScript& s) { s.refuse_operate = 10; }));
       },
       "false",
       false,
       {"Oper"}},
      {"SPCSO3",
       [](ScriptedControls& c) {
         c.SetScript("P1CTRL/GGIO1.SPCSO3", With([](ControlScript& s) {
                       s.termination = ControlScript::Termination::kNegative;
                     }));
       },
       "true",
       false,
       {"Oper"}},
      // Not Boolean, no Oper: nothing is sent.
      {"ISCSO1", none, "true", false, {}},
      {"SPCSO5", none, "true", false, {}},
      {"Nothing", none, "true", false, {}},
  };
  size_t seen = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    c.script(*controls_);
    const ProbeRun run = Probe({"control", "P1CTRL/GGIO1." + c.object, c.value});
    EXPECT_EQ(run.code, c.ok ? 0 : 1);
    EXPECT_EQ(run.out, c.ok ? "{\"ok\":true}\n" : "{\"ok\":false}\n");
    const auto sent = controls_->Received();
    std::vector<std::string> steps;
    for (size_t i = seen; i < sent.size(); ++i) steps.push_back(sent[i].step);
    EXPECT_EQ(steps, c.sent);
    if (!steps.empty() && steps.back() == "Oper") {
      EXPECT_EQ(sent.back().value.element(0), mms::Value::Boolean(c.value == "true"));
    }
    seen = sent.size();
  }
}

TEST_F(ProbeProgram, ControlGivesUpWhenNoTerminationArrives) {
  controls_->SetScript("P1CTRL/GGIO1.SPCSO3", With([](ControlScript& s) {
                         s.termination = ControlScript::Termination::kNone;
                       }));
  const ProbeRun run = Probe({"control", "P1CTRL/GGIO1.SPCSO3", "true"});
  EXPECT_EQ(run.out, "{\"ok\":false}\n");
  EXPECT_GE(run.took, 1900ms);
}

TEST_F(ProbeProgram, ReportsCollectsWhatTheBlockSends) {
  shell_test::Program program(kProbe, {"127.0.0.1", port_, "reports", "P1CTRL/LLN0.RP.urcbEv01"});
  ASSERT_EQ(program.LineStartingWith("{", 10s), R"({"ready":true})");
  ied_->Update({{"P1CTRL/GGIO1.SPCSO4.stVal", mms::Value::Boolean(true)}});
  ASSERT_EQ(program.Wait(10s), 0) << program.out();
  const std::string out = program.out();
  const std::string last = out.substr(out.find('\n') + 1);
  const json result = json::parse(last);
  EXPECT_EQ(result["ok"], true);
  ASSERT_GE(result["reports"].size(), 2u) << last;
  // The update may overtake the general interrogation the probe asks for once it is ready; the
  // interrogation then already carries the new value.
  const auto interrogation = [](const char* value) {
    return json::parse(std::string(R"({"entries": [
      {"index": 0, "reason": 16, "value": "false"},
      {"index": 1, "reason": 16, "value": ")") +
                       value + R"("},
      {"index": 2, "reason": 16, "value": "{{1.5},0000000000000,1970-01-01T00:00:00.000Z}"}]})");
  };
  const json change = json::parse(R"({"entries": [{"index": 1, "reason": 1, "value": "true"}]})");
  const json first_two = {result["reports"][0], result["reports"][1]};
  EXPECT_TRUE(first_two == json({interrogation("false"), change}) ||
              first_two == json({change, interrogation("true")}))
      << last;
  // The block is given back at the end.
  EXPECT_FALSE(ied_->server().IsReportEnabled(
      *ied_->model().FindLogicalNode("P1CTRL/LLN0")->reports().front()));
}

TEST_F(ProbeProgram, ReportsOfABlockThatCannotBeUsed) {
  const ProbeRun refused = Probe({"reports", "P1CTRL/LLN0.RP.urcbRefused01"});
  EXPECT_EQ(refused.code, 1);
  EXPECT_EQ(refused.out, "{\"ok\":false,\"reports\":[]}\n");
  EXPECT_LT(refused.took, 1500ms);
  const ProbeRun missing = Probe({"reports", "P1CTRL/LLN0.RP.nothing"});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.out.starts_with("{\"error\":22,\"error_text\":\"Read of ")) << missing.out;
  EXPECT_TRUE(missing.out.ends_with("object-does-not-exist\",\"ok\":false}\n")) << missing.out;
}

TEST_F(ProbeProgram, SboSequences) {
  const std::string object = "P1CTRL/GGIO1.SPCSO4";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::function<void(ScriptedControls&)> script;
    int code;
    std::string out;
  };
  const auto none = [](ScriptedControls&) {};
  const std::vector<Case> cases = {
      {"sequence",
       {"sbo-sequence", object, "true"},
       none,
       0,
       R"({"after_operate":"true","after_select":"false","before":"false","ok":true,)"
       R"("operated":true,"repeated":false,"repeated_add_cause":19,"selected":true})"},
      {"sequence, second select accepted",
       {"sbo-sequence", object, "true"},
       [&](ScriptedControls& c) {
         c.SetScript(object, With([](ControlScript& s) { s.refuse_reselect = false; }));
       },
       1,
       R"({"after_operate":"true","after_select":"false","before":"false","ok":false,)"
       R"("operated":true,"repeated":true,"repeated_add_cause":0,"selected":true})"},
      {"sequence, no termination",
       {"sbo-sequence", object, "true"},
       [&](ScriptedControls& c) {
         c.SetScript(object, With([](ControlScript& s) {
                       s.termination = ControlScript::Termination::kNone;
                     }));
       },
       1,
       R"({"after_operate":"true","after_select":"false","before":"false","ok":false,)"
       R"("operated":false,"repeated":false,"repeated_add_cause":19,"selected":true})"},
      {"cancel",
       {"sbo-cancel", object, "true"},
       none,
       0,
       R"({"after_select":"false","before":"false","canceled":true,"ok":true,"selected":true})"},
      {"timeout",
       {"sbo-timeout", object, "true", "0"},
       none,
       0,
       R"({"after_select":"false","before":"false","ok":true,"selected":true})"},
      {"fail",
       {"sbo-fail", object, "true"},
       none,
       0,
       R"({"after_select":"false","before":"false","ok":true,"operated":false,"selected":true})"},
      {"select refused",
       {"sbo-fail", object, "true"},
       [&](ScriptedControls& c) {
         c.SetScript(object, With([](ControlScript& s) { s.refuse_select = 3; }));
       },
       1,
       R"({"after_select":"false","before":"false","ok":false,"operated":false,"selected":false})"},
      {"disconnect",
       {"sbo-disconnect", object, "false", "0", "engineer"},
       none,
       0,
       R"({"after_select":"false","before":"false","ok":true,"selected":true})"},
      {"unknown",
       {"sbo-twice", object, "true"},
       none,
       1,
       R"({"after_select":"false","before":"false","error":"Unknown SBO action","ok":false,)"
       R"("selected":true})"},
      {"direct object",
       {"sbo-sequence", "P1CTRL/GGIO1.SPCSO3", "true"},
       none,
       1,
       R"({"error":"Control is not enhanced SBO Boolean","ok":false})"},
      {"status-only object",
       {"sbo-cancel", "P1CTRL/GGIO1.SPCSO5", "true"},
       none,
       1,
       R"({"error":"Control is not enhanced SBO Boolean","ok":false})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    c.script(*controls_);
    const ProbeRun run = Probe(c.args);
    EXPECT_EQ(run.code, c.code);
    EXPECT_EQ(run.out, c.out + "\n");
    const auto sent = controls_->Received();
    if (c.name == "disconnect") {
      // The originator goes with category 2; the device drops the selection of the client that
      // left.
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0].value.element(1),
                mms::Value::Structure(
                    {mms::Value::Integer(2, 8),
                     mms::Value::OctetString({'e', 'n', 'g', 'i', 'n', 'e', 'e', 'r'})}));
      const auto end = std::chrono::steady_clock::now() + 3s;
      while (controls_->Selected(object) && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(10ms);
      }
      EXPECT_FALSE(controls_->Selected(object));
    }
    if (c.name == "unknown") {
      EXPECT_EQ(sent.size(), 1u);
    }
    if (c.name == "sequence") {
      // One time T for the select and its operate.
      ASSERT_EQ(sent.size(), 3u);
      EXPECT_EQ(sent[0].value.element(3), sent[2].value.element(3));
      EXPECT_EQ(sent[0].value.element(2), sent[2].value.element(2));
    }
  }
}

}  // namespace
