// The adapter list over a real kernel: a network namespace of the test's own (with sysfs mounted
// again, so that /sys/class/net shows the namespace's links) holding veth pairs and bridges in
// every state, read from the real /sys and /proc/net/route. The identifiers listed are those the
// capture library lists and those the GOOSE engine program opens. Needs root for the namespace;
// skips otherwise. Never touches an adapter outside the namespace.
#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/ied_worker.h"
#include "capture/adapter_id.h"
#include "capture/capture.h"
#include "netcfg/adapters.h"
#include "peertest/tools.h"

namespace netcfg_peer_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using peertest::RunCommand;
using peertest::RunCommandChecked;

constexpr char kInNamespace[] = "TRV_NETCFG_NETNS";
const std::string kEngine = std::string(TRV_BIN_DIR) + "/native/tavrin_goose";

bool InNamespace() { return std::getenv(kInNamespace) != nullptr; }

// lab0-lab1 a veth pair with both ends up, lab0 carrying the default route, a permanent address
// and one with a lifetime (as a lease has); half0-half1 a pair
// with only half0 up (no carrier); br1 a bridge up with the veth end bp0 as its port; Half2 a
// bridge left down (its upper-case name sorts by its lower-case form).
void MakeLinks() {
  static const bool made = [] {
    RunCommandChecked(
        "ip link set lo up"
        " && ip link add lab0 type veth peer name lab1"
        " && ip link set lab0 up && ip link set lab1 up"
        " && ip addr add 10.9.0.1/24 dev lab0"
        " && ip addr add 10.9.64.7/18 dev lab0 valid_lft 3600 preferred_lft 3600"
        " && ip route add default via 10.9.0.2 dev lab0"
        " && ip link add half0 type veth peer name half1 && ip link set half0 up"
        " && ip link add br1 type bridge"
        " && ip link add bp0 type veth peer name bp1"
        " && ip link set bp0 master br1 && ip link set bp0 up && ip link set bp1 up"
        " && ip link set br1 up"
        " && ip link add Half2 type bridge 2>&1");
    // Carrier follows the peer's state a moment after the links come up.
    for (int k = 0; k < 50; ++k) {
      if (RunCommand("cat /sys/class/net/lab0/carrier /sys/class/net/br1/carrier 2>/dev/null") ==
          "1\n1\n") {
        break;
      }
      std::this_thread::sleep_for(100ms);
    }
    return true;
  }();
  (void)made;
}

std::string Row(const pyjson::Value& adapter) {
  const pyjson::Object& a = *adapter.AsObject();
  return a.Find("name")->AsString() + " " + a.Find("status")->AsString() + " " +
         a.Find("kind")->AsString() + (a.Find("default_route")->AsBool() ? " route" : "");
}

class AdaptersInNamespace : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!InNamespace()) GTEST_SKIP() << "runs inside the namespace of NetcfgPeer.InANamespace";
    MakeLinks();
  }
};

TEST_F(AdaptersInNamespace, StatusKindRouteAndDisplayOrder) {
  const pyjson::ListPtr adapters = netcfg::Adapters();
  std::vector<std::string> rows;
  for (const pyjson::Value& a : *adapters) rows.push_back(Row(a));
  // All are virtual links: the ones up first, the one with the default route last of them;
  // lo is never listed.
  EXPECT_EQ(rows, (std::vector<std::string>{"bp0 Up virtual", "bp1 Up virtual", "br1 Up virtual",
                                            "lab1 Up virtual", "lab0 Up virtual route",
                                            "half0 Disconnected virtual", "half1 Down virtual",
                                            "Half2 Down virtual"}));
  for (const pyjson::Value& a : *adapters) {
    const pyjson::Object& o = *a.AsObject();
    EXPECT_EQ(o.Keys(),
              (std::vector<std::string>{"guid", "name", "description", "status", "index", "mac",
                                        "speed", "kind", "default_route", "addresses"}));
    const std::string& name = o.Find("name")->AsString();
    // A link without a device has no driver: its name describes it.
    EXPECT_EQ(o.Find("description")->AsString(), name);
    EXPECT_EQ(pyjson::Compact(*o.Find("index")), std::to_string(::if_nametoindex(name.c_str())))
        << name;
    // The kernel's "aa:bb:..." form, upper-cased with dashes.
    std::string mac = RunCommand("cat /sys/class/net/" + name + "/address");
    for (char& c : mac) c = c == ':' ? '-' : static_cast<char>(std::toupper(c));
    EXPECT_EQ(o.Find("mac")->AsString() + "\n", mac) << name;
    EXPECT_EQ(o.Find("mac")->AsString().size(), 17u) << name;
    // A veth link that is up reports 10 Gb/s, and so does a bridge over one; a link that is
    // down reports no speed at all.
    EXPECT_EQ(o.Find("speed")->AsString(),
              o.Find("status")->AsString() == "Down" ? "0 bps" : "10 Gbps")
        << name;
    EXPECT_EQ(pyjson::Compact(*o.Find("addresses")),
              name == "lab0"
                  ? R"([{"ip":"10.9.0.1","prefix":24,"skip_as_source":false,"origin":"Manual"},)"
                    R"({"ip":"10.9.64.7","prefix":18,"skip_as_source":false,"origin":"Dhcp"}])"
                  : "[]")
        << name;
  }
  // Read again, the list is the same: identifiers are stable.
  EXPECT_EQ(pyjson::Compact(pyjson::Value(netcfg::Adapters())),
            pyjson::Compact(pyjson::Value(adapters)));
}

TEST_F(AdaptersInNamespace, IdentifiersAreThoseOfTheCaptureLibraryAndTheGooseEngine) {
  try {
    capture::Load();
  } catch (const capture::Error& e) {
    GTEST_SKIP() << e.what();
  }
  std::set<std::string> listed;
  for (const capture::Device& d : capture::Devices()) {
    if (!d.loopback) listed.insert(capture::AdapterId(d.name));
  }
  std::set<std::string> ours;
  const pyjson::ListPtr adapters = netcfg::Adapters();
  for (const pyjson::Value& a : *adapters) {
    const pyjson::Object& o = *a.AsObject();
    const std::string& guid = o.Find("guid")->AsString();
    ours.insert(guid);
    // What the GOOSE engine looks an identifier up by.
    EXPECT_EQ(capture::FindEthernetInterface(guid), o.Find("name")->AsString()) << guid;
  }
  EXPECT_EQ(ours, listed);

  if (!std::filesystem::exists(kEngine)) GTEST_SKIP() << "tavrin_goose is not built";
  std::string lab0, lower;
  for (const pyjson::Value& a : *adapters) {
    if (a.AsObject()->Find("name")->AsString() == "lab0") {
      lab0 = a.AsObject()->Find("guid")->AsString();
    }
  }
  ASSERT_FALSE(lab0.empty());
  for (char c : lab0) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  ied_test::IedWorker engine(kEngine);
  engine.Ok("open", {{"ieds", {{{"id", "A"}, {"gocb_refs", {"A/LLN0$GO$g"}}}}}});
  struct Case {
    std::string guid;
    std::string state;
    std::string message;
  };
  const Case cases[] = {
      {lab0, "open", ""},
      {lower, "open", ""},  // the identifier's letter case carries no meaning
      {capture::AdapterId("gone0"), "error",
       "could not open the adapter for GOOSE: no Ethernet adapter has the identifier " +
           capture::AdapterId("gone0")},
  };
  for (const Case& c : cases) {
    engine.ClearEvents();
    engine.Ok("uplink", {{"adapter_guid", c.guid}, {"share", false}});
    const auto event = engine.WaitEvent("goose_uplink", 20s, [&](const json& e) {
      return e["adapter_guid"] == c.guid && e["state"] != "opening";
    });
    ASSERT_TRUE(event) << c.guid << ": " << json(engine.Events()).dump();
    EXPECT_EQ((*event)["state"], c.state) << c.guid;
    EXPECT_EQ((*event)["message"], c.message) << c.guid;
  }
  engine.Ok("stop");
  EXPECT_EQ(engine.Wait(), 0);
}

TEST(NetcfgPeer, InANamespaceOfItsOwn) {
  if (InNamespace()) GTEST_SKIP() << "the outer run";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root (CAP_NET_ADMIN) for a network namespace";
  for (const char* tool : {"unshare", "ip"}) {
    if (!peertest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (std::system("unshare -n -m sh -c 'mount -t sysfs none /sys && ip link add t0 type veth "
                  "peer name t1 && ip link add tb0 type bridge' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "network namespaces with veth and bridge links are not available here";
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int status = 0;
  const std::string out =
      RunCommand(std::string("unshare -n -m sh -c 'mount -t sysfs none /sys && ") + kInNamespace +
                     "=1 exec \"$0\" --gtest_filter=AdaptersInNamespace.*' '" + self + "' 2>&1",
                 &status);
  if (out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << out;
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 2 tests"), std::string::npos) << out;
}

}  // namespace
}  // namespace netcfg_peer_test
