// The IED search as a user runs it: tavrin_ied serves a model on 127.50.0.9, a plain listener
// that accepts and closes sits on 127.50.0.7 with the same port, and the search over
// 127.50.0.7-9 finds both, identifies the simulator through tavrin_live and names the other's
// failure.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "../support/ied_worker.h"
#include "base/test_peak.h"
#include "mms/client/scripted_server.h"
#include "tools/scan/service.h"
#include "tools/worker/worker.h"

namespace {

using namespace std::chrono_literals;

const std::string kNative = std::string(TRV_BIN_DIR) + "/native/";
const std::string kFeeder =
    std::string(TRV_SOURCE_DIR) + "/native/lib/iec61850/testdata/feeder.cfg";

TEST(ScanE2E, IdentifiesTheSimulatorAndNamesOtherListeners) {
  if (!std::filesystem::exists(kNative + "tavrin_live") ||
      !std::filesystem::exists(kNative + "tavrin_ied")) {
    GTEST_SKIP() << "workers not built";
  }
  ied_test::IedWorker ied(kNative + "tavrin_ied");
  const auto started = ied.Ok(
      "start", {{"cfg", std::string(TRV_SOURCE_DIR) + "/native/lib/iec61850/testdata/feeder.cfg"},
                {"ip", "127.50.0.9"},
                {"port", 0}});
  const int port = started.at("port").get<int>();

  // A listener that accepts and closes every connection at once.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.50.0.7", &a.sin_addr);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 16), 0);
  std::atomic<bool> stop{false};
  std::thread closer([&] {
    while (!stop) {
      const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) ::close(c);
    }
  });

  tools::scan::Service search(kNative + "tavrin_live", nullptr);
  search.Start("127.50.0.7-9", port);
  for (int i = 0; i < 600 && search.Scanning(); ++i) std::this_thread::sleep_for(50ms);
  const pyjson::ObjectPtr status = search.Status();
  stop = true;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
  closer.join();

  ASSERT_EQ(status->Find("state")->AsString(), "done") << pyjson::Compact(status);
  const auto& found = *status->Find("found")->AsList();
  ASSERT_EQ(found.size(), 2u) << pyjson::Compact(status);
  const pyjson::Object& other = *found[0].GetObject();
  const pyjson::Object& sim = *found[1].GetObject();
  EXPECT_EQ(other.Find("ip")->AsString(), "127.50.0.7");
  EXPECT_EQ(pyjson::Compact(*other.Find("identified")), "false");
  EXPECT_EQ(other.Find("reason")->AsString().rfind("no IEC 61850 association (MMS error ", 0), 0u)
      << pyjson::Compact(found[0]);
  EXPECT_EQ(sim.Find("ip")->AsString(), "127.50.0.9");
  EXPECT_EQ(pyjson::Compact(*sim.Find("identified")), "true") << pyjson::Compact(found[1]);
  EXPECT_EQ(sim.Find("vendor")->AsString(), "Trevalinor");
  EXPECT_EQ(sim.Find("model")->AsString(), "Simulated IED");
  EXPECT_EQ(pyjson::Compact(*sim.Find("devices")), R"(["F1CTRL","Prot_A"])");
  EXPECT_EQ(status->Find("message")->AsString(),
            "Done. 2 address(es) answer on port " + std::to_string(port) +
                ", 1 identified as IEC 61850.");
  ied.Ok("stop");
}

// A device that accepts the association and then answers nothing but slowly, each step within
// the worker's own 3 s limits: no answer to Identify (3 s) nor to the device list (3 s), the
// Conclude answered after 1.5 s and the release never confirmed (3 s). The search waits for the
// worker's own answer, which names what the device did not do, and the two simulators beside
// it are identified by workers of their own meanwhile.
TEST(ScanE2E, AHostileFirstDeviceLeavesTheRestIdentified) {
  if (!std::filesystem::exists(kNative + "tavrin_live") ||
      !std::filesystem::exists(kNative + "tavrin_ied")) {
    GTEST_SKIP() << "workers not built";
  }
  using mms::client::test::Peer;
  mms::client::test::ScriptedServer hostile([](Peer& peer, const mms::Pdu& pdu) {
    if (!std::holds_alternative<mms::ConcludeRequest>(pdu)) return;  // every request: silence
    std::this_thread::sleep_for(1500ms);
    peer.Send(mms::ConcludeResponse{});
    std::this_thread::sleep_for(6s);  // the release request waits unread
  });
  const int port = hostile.port();  // on 127.0.0.1
  std::vector<std::unique_ptr<ied_test::IedWorker>> ieds;
  for (const char* ip : {"127.0.0.2", "127.0.0.3"}) {
    ieds.push_back(std::make_unique<ied_test::IedWorker>(kNative + "tavrin_ied"));
    ieds.back()->Ok("start", {{"cfg", kFeeder}, {"ip", ip}, {"port", port}});
  }

  std::atomic<int> spawned{0};
  tools::scan::Service search(kNative + "tavrin_live", nullptr, nullptr,
                              [&](const std::string& exe, tools::worker::EventCallback on_event) {
                                ++spawned;
                                return tools::worker::Spawn(exe, std::move(on_event));
                              });
  search.Start("127.0.0.1-3", port);
  // The hostile device's steps alone take over 10 s: the search is given far longer.
  for (int i = 0; i < 4000 && search.Scanning(); ++i) std::this_thread::sleep_for(50ms);
  const pyjson::ObjectPtr status = search.Status();

  ASSERT_EQ(status->Find("state")->AsString(), "done") << pyjson::Compact(status);
  const auto& found = *status->Find("found")->AsList();
  ASSERT_EQ(found.size(), 3u) << pyjson::Compact(status);
  const pyjson::Object& slow = *found[0].GetObject();
  EXPECT_EQ(slow.Find("ip")->AsString(), "127.0.0.1");
  EXPECT_EQ(pyjson::Compact(*slow.Find("identified")), "true") << pyjson::Compact(found[0]);
  EXPECT_EQ(slow.Find("reason")->AsString().rfind("the device does not answer MMS Identify", 0), 0u)
      << pyjson::Compact(found[0]);
  for (size_t i = 1; i < 3; ++i) {
    const pyjson::Object& sim = *found[i].GetObject();
    EXPECT_EQ(pyjson::Compact(*sim.Find("identified")), "true") << pyjson::Compact(found[i]);
    EXPECT_EQ(sim.Find("model")->AsString(), "Simulated IED") << pyjson::Compact(found[i]);
  }
  EXPECT_EQ(spawned.load(), 3) << "one worker per device asked at once";
  for (auto& ied : ieds) ied->Ok("stop");
}

// ---- scripted devices on many loopback addresses, all on one port

using mms::client::test::Peer;
using mms::client::test::ScriptedServer;

// Logical device names of `size` characters, in order: a fixed head and the index.
std::string DeviceName(size_t i, size_t size) {
  std::string digits = std::to_string(i);
  digits.insert(0, 10 - digits.size(), '0');
  return std::string(size - digits.size(), 'D') + digits;
}

// A device that answers every step after `step`: the association, Identify, each page of its
// `names` logical devices and the release.
struct SlowDevice {
  std::chrono::milliseconds step{0};
  size_t names = 1;
  size_t name_size = 12;
};

std::unique_ptr<ScriptedServer> Serve(const std::string& host, uint16_t port, SlowDevice d) {
  ScriptedServer::Options options{
      ScriptedServer::DefaultInitiate(), std::nullopt, false, host, port, d.step};
  auto script = [d](Peer& peer, const mms::Pdu& pdu) {
    std::this_thread::sleep_for(d.step);
    if (std::holds_alternative<mms::ConcludeRequest>(pdu)) {
      peer.Send(mms::ConcludeResponse{});
      return;
    }
    const auto* request = std::get_if<mms::ConfirmedRequest>(&pdu);
    if (request == nullptr) return;
    if (std::holds_alternative<mms::IdentifyRequest>(request->service)) {
      peer.Send(mms::ConfirmedResponse{request->invoke_id,
                                       mms::IdentifyResponse{"Trevalinor", "slow", "1", {}}});
    } else if (const auto* list = std::get_if<mms::GetNameListRequest>(&request->service)) {
      // A page of names that fits a PDU, after the one the client names.
      const size_t per_page = std::max<size_t>(1, 56000 / (d.name_size + 4));
      size_t next = 0;
      if (list->continue_after) {
        next = std::stoul(list->continue_after->substr(list->continue_after->size() - 10)) + 1;
      }
      mms::GetNameListResponse page;
      for (; next < d.names && page.identifiers.size() < per_page; ++next) {
        page.identifiers.push_back(DeviceName(next, d.name_size));
      }
      page.more_follows = next < d.names;
      peer.Send(mms::ConfirmedResponse{request->invoke_id, std::move(page)});
    }
  };
  return std::make_unique<ScriptedServer>(script, options);
}

// The same device on the first `count` addresses of the block.
std::vector<std::unique_ptr<ScriptedServer>> ServeBlock(const std::string& block, int count,
                                                        uint16_t port, SlowDevice d) {
  std::vector<std::unique_ptr<ScriptedServer>> devices;
  for (int i = 1; i <= count; ++i) {
    devices.push_back(Serve(block + std::to_string(i), port, d));
  }
  return devices;
}

// A port free on every address of the block: taken from the first address.
uint16_t FreePort(const std::string& host) {
  ScriptedServer probe([](Peer&, const mms::Pdu&) {},
                       ScriptedServer::Options{ScriptedServer::DefaultInitiate(), std::nullopt,
                                               false, host, 0, 0ms});
  return probe.port();
}

// Listeners that take connections and never say a word (the kernel accepts for them).
struct SilentHosts {
  std::vector<int> fds;
  SilentHosts(const std::vector<std::string>& hosts, uint16_t port) {
    for (const std::string& host : hosts) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
      const int one = 1;
      ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << host;
      EXPECT_EQ(::listen(fd, 64), 0);
      fds.push_back(fd);
    }
  }
  ~SilentHosts() {
    for (int fd : fds) ::close(fd);
  }
};

std::string Host(const std::string& block, int i) { return block + std::to_string(i); }

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Searches the range through the real worker: the status once the search is over, and the
// seconds it took.
pyjson::ObjectPtr Search(const std::string& range, int port, double& seconds) {
  tools::scan::Service search(kNative + "tavrin_live", nullptr);
  const auto started = std::chrono::steady_clock::now();
  search.Start(range, port);
  for (int i = 0; i < 6000 && search.Scanning(); ++i) std::this_thread::sleep_for(50ms);
  seconds = Seconds(started);
  return search.Status();
}

// The found entries of a search that is done, when there are `count` of them (none otherwise).
std::vector<pyjson::Value> Found(const pyjson::ObjectPtr& status, size_t count) {
  std::vector<pyjson::Value> out;
  const auto& found = *status->Find("found")->AsList();
  EXPECT_EQ(status->Find("state")->AsString(), "done") << pyjson::Compact(status);
  EXPECT_EQ(found.size(), count);
  if (found.size() != count) return out;
  for (const pyjson::Value& e : found) out.push_back(e);
  return out;
}

size_t OpenDescriptors() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                           std::filesystem::directory_iterator()));
}

// Whether the open descriptors come back to `count`: the scripted devices drop their ends of
// the associations once they see them closed, which may wait for a slow answer.
bool DescriptorsBackTo(size_t count) {
  for (int i = 0; i < 600 && OpenDescriptors() != count; ++i) std::this_thread::sleep_for(50ms);
  return OpenDescriptors() == count;
}

// Processes whose parent is this one, ended or not.
size_t ChildProcesses() {
  size_t n = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    // pid (comm) state ppid ...: the comm may hold blanks, so read after its closing bracket.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    n += ppid == self;
  }
  return n;
}

bool Workers() { return std::filesystem::exists(kNative + "tavrin_live"); }

// Devices that take close to the worker's limit for every step (2.5 s of 3 s) are all
// identified, and side by side: one after another they would take over 6 minutes.
TEST(ScanE2E, SlowDevicesAreAskedSideBySide) {
  if (!Workers()) GTEST_SKIP() << "workers not built";
  const std::string block = "127.0.2.";
  const uint16_t port = FreePort(Host(block, 1));
  const auto devices = ServeBlock(block, 30, port, {2500ms, 3, 12});

  double seconds = 0;
  for (const pyjson::Value& e : Found(Search(block + "1-30", port, seconds), 30)) {
    const pyjson::Object& entry = *e.GetObject();
    EXPECT_EQ(pyjson::Compact(*entry.Find("identified")), "true") << pyjson::Compact(e);
    EXPECT_EQ(entry.Find("model")->AsString(), "slow") << pyjson::Compact(e);
    EXPECT_EQ(pyjson::Compact(*entry.Find("devices_count")), "3") << pyjson::Compact(e);
  }
  EXPECT_LT(seconds, 120.0);
}

// Addresses that accept and stay silent are each reported as not answering, side by side.
TEST(ScanE2E, SilentAddressesEndQuickly) {
  if (!Workers()) GTEST_SKIP() << "workers not built";
  const std::string block = "127.0.3.";
  const uint16_t port = FreePort(Host(block, 1));
  std::vector<std::string> hosts;
  for (int i = 1; i <= 64; ++i) hosts.push_back(Host(block, i));
  SilentHosts silent(hosts, port);

  double seconds = 0;
  for (const pyjson::Value& e : Found(Search(block + "1-64", port, seconds), 64)) {
    const pyjson::Object& entry = *e.GetObject();
    EXPECT_EQ(pyjson::Compact(*entry.Find("identified")), "false") << pyjson::Compact(e);
    EXPECT_EQ(entry.Find("reason")->AsString().rfind("no IEC 61850 association", 0), 0u)
        << pyjson::Compact(e);
  }
  EXPECT_LT(seconds, 30.0);
}

// Devices that list long names without end keep a short summary: the first names and a count,
// so the whole answer stays small.
TEST(ScanE2E, LongDeviceListsKeepASummary) {
  if (!Workers()) GTEST_SKIP() << "workers not built";
  const std::string block = "127.0.4.";
  const uint16_t port = FreePort(Host(block, 1));
  const auto devices = ServeBlock(block, 16, port, {0ms, 6000, 230});

  double seconds = 0;
  const pyjson::ObjectPtr status = Search(block + "1-16", port, seconds);
  for (const pyjson::Value& e : Found(status, 16)) {
    const pyjson::Object& entry = *e.GetObject();
    ASSERT_EQ(pyjson::Compact(*entry.Find("devices_count")), "6000") << pyjson::Compact(e);
    const auto& names = *entry.Find("devices")->AsList();
    EXPECT_EQ(names.size(), 100u);
    EXPECT_EQ(names[99].AsString(), DeviceName(99, 230));
  }
  // All 96,000 names of 230 characters would be 22 MB.
  EXPECT_LT(pyjson::Answer(status).size(), 1u << 20);

  // The same search again, this process's peak reset first: what the search (and the devices
  // beside it) grows it by. (Workers cannot be started from a forked child.)
  malloc_trim(0);
  long before = -1;
  if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
    if (std::fputs("5", f) >= 0 && std::fclose(f) == 0) before = base::testing::StatusKiB("VmRSS");
  }
  if (before < 0) GTEST_SKIP() << "the peak cannot be reset here";
  EXPECT_EQ(Found(Search(block + "1-16", port, seconds), 16).size(), 16u);
  EXPECT_LT((base::testing::StatusKiB("VmHWM") - before) / 1024, 300);
}

// The largest search (a /20 typed as a range), slow and silent devices among addresses that
// refuse: every device is reported, the slow ones identified, in far less time than one after
// another (16 slow devices alone would take over 3 minutes).
TEST(ScanE2E, TheLargestRangeWithSlowAndSilentDevices) {
  if (!Workers()) GTEST_SKIP() << "workers not built";
  const std::string range = "127.0.96.0/20";
  const std::vector<std::string> hosts = tools::scan::PlanTargets(range);
  ASSERT_GE(hosts.size(), 4094u);
  const uint16_t port = FreePort(hosts[0]);
  std::vector<std::unique_ptr<ScriptedServer>> slow;
  std::vector<std::string> silent_hosts;
  std::set<std::string> slow_hosts;
  for (size_t i = 0; i < 64; ++i) {
    const std::string& host = hosts[i * 61];
    if (i % 4 == 0) {
      slow.push_back(Serve(host, port, {2500ms, 3, 12}));
      slow_hosts.insert(host);
    } else {
      silent_hosts.push_back(host);
    }
  }
  SilentHosts silent(silent_hosts, port);

  const size_t descriptors = OpenDescriptors();
  const auto started = std::chrono::steady_clock::now();
  pyjson::ObjectPtr status;
  {
    tools::scan::Service search(kNative + "tavrin_live", nullptr);
    search.StartGroups("range", range,
                       {tools::scan::Group{"range", "", "Specific range", range, "", hosts}}, port);
    for (int i = 0; i < 6000 && search.Scanning(); ++i) std::this_thread::sleep_for(50ms);
    status = search.Status();
  }
  const double seconds = Seconds(started);
  // Every worker was ended and waited for.
  EXPECT_EQ(ChildProcesses(), 0u);
  EXPECT_TRUE(DescriptorsBackTo(descriptors));
  for (const pyjson::Value& e : Found(status, 64)) {
    const pyjson::Object& entry = *e.GetObject();
    const bool is_slow = slow_hosts.count(entry.Find("ip")->AsString()) > 0;
    EXPECT_EQ(pyjson::Compact(*entry.Find("identified")), is_slow ? "true" : "false")
        << pyjson::Compact(e);
  }
  EXPECT_EQ(status->Find("probed")->AsInt(), static_cast<int64_t>(hosts.size()));
  EXPECT_LT(seconds, 120.0);
}

// A stop while workers wait for slow devices ends them at once; none is left behind, running or
// unreaped, and no descriptor stays open.
TEST(ScanE2E, AStopEndsTheWorkersWithoutATrace) {
  if (!Workers()) GTEST_SKIP() << "workers not built";
  const std::string block = "127.0.5.";
  const uint16_t port = FreePort(Host(block, 1));
  const auto devices = ServeBlock(block, 20, port, {2500ms, 3, 12});
  const size_t descriptors = OpenDescriptors();
  {
    tools::scan::Service search(kNative + "tavrin_live", nullptr);
    search.Start(block + "1-20", port);
    // The probe's connection and the first workers' associations.
    auto asked = [&] {
      int n = 0;
      for (const auto& d : devices) n += d->accepted() >= 2;
      return n;
    };
    for (int i = 0; i < 1200 && asked() < 16; ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(asked(), 16);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(search.Stop()->Find("state")->AsString(), "stopped");
    EXPECT_LT(Seconds(started), 15.0);
  }
  EXPECT_EQ(ChildProcesses(), 0u);
  EXPECT_TRUE(DescriptorsBackTo(descriptors));
}

}  // namespace
