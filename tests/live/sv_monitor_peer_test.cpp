// The Sampled Values supervision of a run over a real link: a veth pair in a network namespace
// of the test's own, the live manager's monitor running the real tavrin_live on one end (named
// by the identifier the adapter list gives it) and a merging unit of our own encoder sending on
// the other. The stream's verdicts follow what happens on the wire: waiting, receiving, a
// sample loss for the one report that saw it, and a time-out once the sender stops. Needs root
// for the namespace and capture; skips otherwise. Never touches an adapter outside the
// namespace.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "acquisition/live_fakes_test.h"
#include "acquisition/manager.h"
#include "capture/capture.h"
#include "netcfg/adapters.h"
#include "peertest/tools.h"
#include "sv/frame.h"

namespace sv_monitor_peer_test {
namespace {

using namespace std::chrono_literals;
using acquisition::pyv::GetList;
using acquisition::pyv::GetOr;
using acquisition::pyv::GetStr;
using acquisition::testing::C;
using acquisition::testing::JO;
using pyjson::ObjectPtr;
using pyjson::Value;
using peertest::RunCommand;
using peertest::RunCommandChecked;

constexpr char kNear[] = "svm0";  // the lab adapter
constexpr char kFar[] = "svm1";   // the merging unit's side
constexpr char kInNamespace[] = "TRV_SV_MONITOR_NETNS";
const std::string kLive = std::string(TRV_BIN_DIR) + "/native/tavrin_live";
constexpr char kSent[] = "MU/LLN0.MS1";    // the stream that is sent
constexpr char kSilent[] = "MU/LLN0.MS2";  // configured, never sent

bool InNamespace() { return std::getenv(kInNamespace) != nullptr; }

void MakeLink() {
  static const bool made = [] {
    RunCommandChecked(std::string("ip link set lo up && ip link add ") + kNear +
                      " type veth peer name " + kFar + " && ip link set " + kNear +
                      " up && ip link set " + kFar + " up 2>&1");
    for (int k = 0; k < 50; ++k) {
      if (RunCommand(std::string("cat /sys/class/net/") + kNear + "/carrier 2>/dev/null") ==
          "1\n") {
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }();
  (void)made;
}

// The lab adapter's identifier as the adapter list gives it to the network set-up.
std::string LabGuid() {
  const pyjson::ListPtr adapters = netcfg::Adapters();
  for (const Value& a : *adapters) {
    if (a.AsObject()->Find("name")->AsString() == kNear) {
      return a.AsObject()->Find("guid")->AsString();
    }
  }
  return "";
}

// The project: one merging unit with two 9-2LE blocks at 80 samples per cycle of 50 Hz (4000
// samples a second, counts wrapping at 4000).
ObjectPtr Project(const std::string& guid) {
  return JO(R"({"network": {"mode": "lab", "adapter_guid": ")" + guid +
            R"(", "adapter_label": "Lab port"},
    "ieds": [{"id": "mu", "name": "MU", "role": "simulated", "sv": {"publishes": [
      {"svcb_ref": "MU/LLN0.MS1", "smp_mod": 0, "smp_rate": 80, "layout": "9-2LE",
       "channels": ["IA"], "scale": [0.01], "app_id": 16384, "mac": "01-0C-CD-04-00-01",
       "conf_rev": 7},
      {"svcb_ref": "MU/LLN0.MS2", "smp_mod": 0, "smp_rate": 80, "layout": "9-2LE",
       "channels": ["IB"], "scale": [1], "app_id": 16385, "mac": "01-0C-CD-04-00-02", "conf_rev": 7}]}}]})");
}

// A merging unit on the far end: 8 ASDUs every 2 ms (4000 samples a second) of a cosine of
// amplitude 10000 on channel 0, until stopped; Skip leaves out sample counts once.
class MergingUnit {
 public:
  MergingUnit() : handle_(capture::Handle::Open(kFar, {})) {
    thread_ = std::thread([this] { Run(); });
  }
  ~MergingUnit() { Stop(); }
  void Skip(int counts) { skip_ += counts; }
  void Stop() {
    running_ = false;
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run() {
    auto next = std::chrono::steady_clock::now();
    while (running_) {
      sv::Frame frame;
      frame.destination = {0x01, 0x0C, 0xCD, 0x04, 0x00, 0x01};
      frame.source = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5F};
      frame.app_id = 0x4000;
      for (int k = 0; k < 8; ++k) {
        count_ = (count_ + skip_.exchange(0)) % 4000;
        frame.asdus.push_back(Asdu(static_cast<uint16_t>(count_)));
        count_ = (count_ + 1) % 4000;
      }
      handle_->Send(sv::EncodeFrame(frame));
      next += 2ms;
      std::this_thread::sleep_until(next);
    }
  }
  static sv::Asdu Asdu(uint16_t smp_cnt) {
    sv::Asdu asdu;
    asdu.sv_id = "MU-A";
    asdu.smp_cnt = smp_cnt;
    asdu.conf_rev = 7;
    asdu.smp_synch = 2;
    const double x = 10000 * std::cos(6.283185307179586 * (smp_cnt % 80) / 80);
    const auto v = static_cast<uint32_t>(static_cast<int32_t>(std::lround(x)));
    for (int shift = 24; shift >= 0; shift -= 8) asdu.seq_data.push_back(uint8_t(v >> shift));
    asdu.seq_data.resize(64, 0);
    return asdu;
  }

  std::unique_ptr<capture::Handle> handle_;
  std::atomic<bool> running_{true};
  std::atomic<int> skip_{0};
  int count_ = 0;
  std::thread thread_;
};

class SvMonitorOnVeth : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InNamespace()) GTEST_SKIP() << "runs inside the namespace of SvMonitorPeer.OnAVethPair";
    MakeLink();
    world_->npcap = netcfg::NpcapStatus();
    world_->run_state = "running";
    acquisition::Deps deps;
    deps.LiveExecutable = kLive;
    deps.Start = acquisition::NativeStart();
    deps.Events = world_;
    deps.Projects = world_;
    deps.Values = world_;
    deps.Runtime = world_;
    deps.States = world_;
    deps.Equipment = world_;
    deps.Network = world_;
    manager_ = acquisition::NewManager(deps);
  }
  void TearDown() override {
    if (manager_) manager_->Stop();
  }

  ObjectPtr Watch(const std::string& key) {
    const ObjectPtr snap = manager_->SV().Snapshot();
    for (const Value& w : GetList(snap, "watches")) {
      if (GetStr(w.AsObject(), "key") == key) return w.AsObject();
    }
    return nullptr;
  }
  // The verdicts announced so far, as "state problems" texts of the sent stream.
  std::vector<std::string> Verdicts() {
    std::vector<std::string> out;
    for (const std::string& e : world_->Named("sv_status")) {
      const ObjectPtr status = JO(e);
      EXPECT_EQ(GetStr(status, "key"), kSent) << "a verdict of a stream never sent: " << e;
      out.push_back(GetStr(status, "state") + " " + C(GetOr(status, "problems")));
    }
    return out;
  }
  // Waits until a verdict after the first `from` ones satisfies pred; its index, or -1.
  int AwaitVerdict(size_t from, const std::function<bool(const std::string&)>& pred,
                   std::chrono::milliseconds limit = 20s) {
    int found = -1;
    world_->Await(
        [&] {
          const std::vector<std::string> v = Verdicts();
          for (size_t k = from; k < v.size(); ++k) {
            if (pred(v[k])) {
              found = static_cast<int>(k);
              return true;
            }
          }
          return false;
        },
        limit);
    return found;
  }

  std::shared_ptr<acquisition::testing::World> world_ =
      std::make_shared<acquisition::testing::World>();
  std::unique_ptr<acquisition::Manager> manager_;
};

TEST_F(SvMonitorOnVeth, VerdictsFollowTheStream) {
  const std::string guid = LabGuid();
  ASSERT_FALSE(guid.empty());
  manager_->Start(Project(guid), std::set<std::string>{});
  ObjectPtr snap = manager_->SV().Snapshot();
  ASSERT_EQ(GetStr(snap, "state"), "listening") << C(Value(snap));
  EXPECT_EQ(GetStr(snap, "message"), "Listening for Sampled Values on Lab port");
  EXPECT_EQ(GetStr(Watch(kSent), "state"), "waiting");

  MergingUnit unit;
  // Heard: receiving without problems (a report of a moment when the sender lagged may see a
  // rate off by more than the tolerance first).
  const int receiving = AwaitVerdict(0, [](const std::string& v) { return v == "receiving []"; });
  ASSERT_GE(receiving, 0) << ::testing::PrintToString(Verdicts());
  for (int k = 0; k < receiving; ++k) {
    EXPECT_EQ(Verdicts()[k], R"(problem ["rate_mismatch"])") << "before receiving";
  }
  ObjectPtr sent = Watch(kSent);
  EXPECT_EQ(C(GetOr(sent, "received_sv_id")), R"("MU-A")");
  EXPECT_EQ(C(GetOr(sent, "received_conf_rev")), "7");
  EXPECT_EQ(C(GetOr(sent, "received_lost")), "0");
  const auto& values = GetList(sent, "received_values");
  ASSERT_EQ(values.size(), 1u) << C(GetOr(sent, "received_values"));
  EXPECT_EQ(GetStr(values[0].AsObject(), "name"), "IA");
  EXPECT_NEAR(GetOr(values[0].AsObject(), "rms").AsFloat(), 100 / std::sqrt(2.0), 0.01);

  // Forty samples never sent: a sample loss for the report that counted them, then receiving.
  unit.Skip(40);
  const int loss = AwaitVerdict(static_cast<size_t>(receiving) + 1, [](const std::string& v) {
    return v.find("sample_loss") != std::string::npos;
  });
  ASSERT_GE(loss, 0) << ::testing::PrintToString(Verdicts());
  EXPECT_EQ(Verdicts()[loss].substr(0, 8), "problem ");
  EXPECT_GE(AwaitVerdict(static_cast<size_t>(loss) + 1,
                         [](const std::string& v) { return v == "receiving []"; }),
            0)
      << ::testing::PrintToString(Verdicts());
  EXPECT_EQ(C(GetOr(Watch(kSent), "received_lost")), "40");

  // The merging unit stops: the stream times out.
  unit.Stop();
  ASSERT_GE(AwaitVerdict(0, [](const std::string& v) { return v == "timeout []"; }), 0)
      << ::testing::PrintToString(Verdicts());
  EXPECT_EQ(GetStr(Watch(kSent), "state"), "timeout");
  EXPECT_EQ(GetStr(Watch(kSilent), "state"), "waiting");
  EXPECT_EQ(C(GetOr(manager_->SV().Snapshot(), "unknown")), "[]");

  manager_->Stop();
  EXPECT_EQ(GetStr(manager_->SV().Snapshot(), "state"), "off");
}

// A project carried over from another PC names an adapter this one does not have: the worker's
// refusal becomes the monitor's failed status and the run goes on.
TEST_F(SvMonitorOnVeth, AnAdapterThisPCDoesNotHaveFails) {
  manager_->Start(Project("{4D36E972-E325-11CE-BFC1-08002BE10318}"), std::set<std::string>{});
  const ObjectPtr snap = manager_->SV().Snapshot();
  EXPECT_EQ(GetStr(snap, "state"), "failed");
  EXPECT_EQ(GetStr(snap, "message"),
            "Sampled Values listener could not start: The selected network adapter is not "
            "visible to libpcap");
  EXPECT_EQ(world_->Named("sv_listener_failed"),
            std::vector<std::string>{
                R"({"message":"The selected network adapter is not visible to libpcap"})"});
}

TEST(SvMonitorPeer, OnAVethPairInANamespaceOfItsOwn) {
  if (InNamespace()) GTEST_SKIP() << "the outer run";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (CAP_NET_ADMIN, CAP_NET_RAW) for a namespace";
  for (const char* tool : {"unshare", "ip"}) {
    if (!peertest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (!std::filesystem::exists(kLive)) GTEST_SKIP() << "tavrin_live is not built";
  try {
    capture::Load();
  } catch (const capture::Error& e) {
    GTEST_SKIP() << e.what();
  }
  if (std::system("unshare -n -m sh -c 'mount -t sysfs none /sys && ip link add t0 type veth "
                  "peer name t1' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "network namespaces with veth links are not available here";
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int status = 0;
  const std::string out =
      RunCommand(std::string("unshare -n -m sh -c 'mount -t sysfs none /sys && ") + kInNamespace +
                     "=1 exec \"$0\" --gtest_filter=SvMonitorOnVeth.*' '" + self + "' 2>&1",
                 &status);
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 2 tests"), std::string::npos) << out;
}

}  // namespace
}  // namespace sv_monitor_peer_test
