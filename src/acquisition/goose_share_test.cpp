#include "acquisition/goose_share.h"

#include <gtest/gtest.h>

#include "acquisition/pyv/pyv.h"
#include "apperr/error.h"
#include "native/frame.h"

namespace acquisition {
namespace {

Value J(std::string_view text) { return pyjson::Decode(text); }
ObjectPtr JO(std::string_view text) { return J(text).AsObject(); }
std::string C(const Value& v) { return pyjson::Compact(v); }

constexpr const char* kGuid = "{AAAAAAAA-0000-0000-0000-00000000000A}";

struct FakeNetwork : Network {
  bool installed = true;
  ListPtr Adapters() override {
    return J(R"([{"guid":"{AAAAAAAA-0000-0000-0000-00000000000A}","name":"eth0","status":"Up",
                  "kind":"ethernet"},
                 {"guid":"{AAAAAAAA-0000-0000-0000-00000000000B}","name":"wlan0","status":"Up",
                  "kind":"wifi"}])")
        .AsList();
  }
  ObjectPtr Npcap() override {
    return installed ? JO(R"({"installed":true})")
                     : JO(R"({"installed":false,"message":"libpcap isn't installed, so GOOSE can't leave this PC."})");
  }
};

struct FakeProjects : Projects {
  ObjectPtr doc = JO(R"({"ieds":[{"id":"i1","role":"simulated"}],"network":{"mode":"loopback",
                         "goose_uplink_guid":"{AAAAAAAA-0000-0000-0000-00000000000B}"}})");
  int saves = 0;
  ObjectPtr Current() override { return doc; }
  void SaveReach(const Value& reach, const std::string& uplink, const std::string& share) override {
    ++saves;
    ObjectPtr net = pyv::Merge({pyv::GetObj(doc.get(), "network").get()});
    net->Set("goose_reach", reach).Set("goose_uplink_guid", uplink).Set("goose_share_guid", share);
    doc = pyv::Merge({doc.get()});
    doc->Set("network", net);
  }
};

struct FakeEngine : ShareEngine {
  bool running = false;
  std::string share = "off";
  int64_t delivered = 0;
  std::vector<std::string> uplinks;
  std::string gate_failure;
  bool gate_timeout = false;
  bool Running() override { return running; }
  ObjectPtr Snapshot() override {
    return pyv::O({"running", running, "share", share, "conflicts", std::make_shared<List>()});
  }
  ObjectPtr Stats() override { return pyv::O({"real_frames", 0, "delivered_wire", delivered}); }
  ObjectPtr Uplink(const std::string& guid, bool s, bool confirm) override {
    uplinks.push_back(guid + (s ? " share" : " keep") + (confirm ? " confirmed" : ""));
    return pyjson::NewObject();
  }
  Value Gate(const std::string& id, const std::string& choice) override {
    if (gate_timeout) throw native::TimeoutError("gate");
    if (!gate_failure.empty()) throw apperr::ValueError(gate_failure);
    return pyv::O({"ied_id", id, "gate", choice});
  }
};

struct GooseShareService : ::testing::Test {
  std::shared_ptr<FakeNetwork> net = std::make_shared<FakeNetwork>();
  std::shared_ptr<FakeProjects> projects = std::make_shared<FakeProjects>();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  std::chrono::system_clock::time_point now{std::chrono::hours(1000)};
  std::unique_ptr<GooseShare> share;
  void SetUp() override {
    Deps deps;
    deps.Network = net;
    deps.Projects = projects;
    deps.Clock = [this] { return now; };
    share = std::make_unique<GooseShare>(deps, engine);
  }
  std::string Refusal(const char* body) {
    try {
      share->Apply(*JO(body));
    } catch (const apperr::Error& e) {
      EXPECT_EQ(e.kind(), apperr::Kind::kCoded);
      return e.code() + ": " + e.message();
    }
    return "accepted";
  }
  std::string Net() { return C(*projects->doc->Find("network")); }
};

TEST_F(GooseShareService, PreviewBeforeRun) {
  ObjectPtr p = share->Preview(*projects->doc);
  EXPECT_EQ(p->Keys(), (std::vector<std::string>{"reach", "uplink", "uplink_guid", "choices",
                                                 "risk", "npcap", "running", "state", "message",
                                                 "conflicts", "goes_out", "alone"}));
  EXPECT_EQ(C(*p->Find("reach")), R"("inside")");
  EXPECT_EQ(pyv::GetStr(pyv::GetObj(p.get(), "uplink").get(), "label"), "wlan0");
  EXPECT_EQ(C(*p->Find("risk")),
            R"({"level":"warning","reasons":["Wi-Fi usually drops GOOSE from simulated IEDs."]})");
  EXPECT_EQ(C(*p->Find("running")) + C(*p->Find("state")) + C(*p->Find("conflicts")) +
                C(*p->Find("goes_out")) + C(*p->Find("alone")),
            R"(false"inside"[]falsefalse)");
}

TEST_F(GooseShareService, ApplyRefusalsSaveNothing) {
  struct Case {
    const char* body;
    const char* refusal;
  } cases[] = {
      {R"({"reach":"outside","confirm":1,"uplink_guid":""})",
       "validation: Read the warning and confirm before sharing GOOSE with the network"},
      {R"({"reach":"outside","confirm":true,"uplink_guid":"","adapter_guid":"{AAAAAAAA-0000-0000-0000-00000000000B}"})",
       "validation: The network adapter changed. Review the warning again before sharing GOOSE."},
      {R"({"reach":"outside","confirm":true,"uplink_guid":"{gone}","adapter_guid":"{gone}"})",
       "validation: The adapter chosen under Advanced is not on this PC any more, so GOOSE stays "
       "inside."},
  };
  std::string before = Net();
  for (const Case& c : cases) EXPECT_EQ(Refusal(c.body), c.refusal) << c.body;
  net->installed = false;
  EXPECT_EQ(Refusal(R"({"reach":"outside","confirm":true})"),
            "validation: libpcap isn't installed, so GOOSE can't leave this PC.");
  EXPECT_EQ(projects->saves, 0);
  EXPECT_EQ(Net(), before);
}

TEST_F(GooseShareService, ApplyOutsideInsideAndTheUplinkChoice) {
  // The automatic choice (empty uplink_guid) with the shown GUID in lower case.
  std::string lower = "{aaaaaaaa-0000-0000-0000-00000000000a}";
  ObjectPtr p = share->Apply(*pyv::O({"reach", "outside", "confirm", true, "uplink_guid", "",
                                      "adapter_guid", lower}));
  EXPECT_EQ(Net(), std::string(R"({"mode":"loopback","goose_uplink_guid":"","goose_reach":"outside","goose_share_guid":")") +
                       kGuid + R"("})");
  EXPECT_EQ(C(*p->Find("goes_out")), "true");
  EXPECT_TRUE(engine->uplinks.empty());  // no run: saved only
  // "inside" keeps the uplink choice when uplink_guid is absent or null, clears the share GUID,
  // and re-sends the uplink while a run is on.
  engine->running = true;
  share->Apply(*JO(R"({"reach":"inside","uplink_guid":null})"));
  EXPECT_EQ(Net(), R"({"mode":"loopback","goose_uplink_guid":"","goose_reach":"inside","goose_share_guid":""})");
  share->Apply(*JO(R"({"reach":"inside","uplink_guid":"{aaaaaaaa-0000-0000-0000-00000000000b}"})"));
  EXPECT_EQ(pyv::GetStr(pyv::GetObj(projects->doc.get(), "network").get(), "goose_uplink_guid"),
            "{AAAAAAAA-0000-0000-0000-00000000000B}");
  EXPECT_EQ(engine->uplinks, (std::vector<std::string>{
                                 std::string(kGuid) + " keep",
                                 "{AAAAAAAA-0000-0000-0000-00000000000B} keep"}));
}

TEST_F(GooseShareService, StartAndStatus) {
  projects->SaveReach(Value("outside"), "", kGuid);
  share->Start(*projects->doc);
  EXPECT_EQ(engine->uplinks.back(), std::string(kGuid) + " share confirmed");
  engine->share = "sharing";
  EXPECT_EQ(share->Status(*projects->doc).first, "sharing");
  net->installed = false;
  share->Start(*projects->doc);
  EXPECT_EQ(engine->uplinks.back(), " keep confirmed");
  EXPECT_EQ(share->Status(*projects->doc),
            (std::pair<std::string, std::string>{
                "share_held", "libpcap isn't installed, so GOOSE can't leave this PC."}));
}

TEST_F(GooseShareService, AloneAfterTenSecondsOfSharing) {
  projects->SaveReach(Value("outside"), "", kGuid);
  engine->running = true;
  engine->share = "sharing";
  bool waiting = true;
  share->Waiting = [&] { return waiting; };
  auto alone = [&] { return C(*share->Preview(*projects->doc)->Find("alone")); };
  EXPECT_EQ(alone(), "false");
  now += std::chrono::seconds(10);
  EXPECT_EQ(alone(), "true");
  engine->delivered = 1;
  EXPECT_EQ(alone(), "false");
  engine->delivered = 0;
  engine->share = "checking";  // another state starts the ten seconds anew
  EXPECT_EQ(alone(), "false");
  engine->share = "sharing";
  EXPECT_EQ(alone(), "false");  // the first sharing preview after it starts the clock
  now += std::chrono::seconds(9);
  EXPECT_EQ(alone(), "false");
  now += std::chrono::seconds(1);
  EXPECT_EQ(alone(), "true");
  waiting = false;
  EXPECT_EQ(alone(), "false");
}

TEST_F(GooseShareService, Choose) {
  EXPECT_EQ(C(share->Choose(*JO(R"({"ied_id":"i1","choice":"stop"})"))),
            R"({"ied_id":"i1","gate":"stop"})");
  auto refusal = [&](const char* body) {
    try {
      share->Choose(*JO(body));
    } catch (const apperr::Error& e) {
      return std::to_string(static_cast<int>(e.kind())) + " " + e.message();
    }
    return std::string("accepted");
  };
  EXPECT_EQ(refusal(R"({"choice":"Stop"})"), "0 Choose 'stop' or 'continue'");
  EXPECT_EQ(refusal(R"({"choice":"continue","confirm":"yes"})"),
            "0 Confirm that Trevalinor may keep sending this IED's GOOSE next to the real device");
  EXPECT_EQ(refusal(R"({"choice":"continue","confirm":true})"), "accepted");
  engine->gate_failure = "Press Run first: GOOSE is not running";
  EXPECT_EQ(refusal(R"({"choice":"stop"})"), "0 Press Run first: GOOSE is not running");
  engine->gate_timeout = true;
  EXPECT_EQ(refusal(R"({"choice":"stop"})").substr(0, 2), "3 ");
}

}  // namespace
}  // namespace acquisition
