// The GOOSE engine on a real link: a veth pair in a network namespace of its own, the engine on
// one end, tshark capturing and python3 injecting on the other. Needs root (for the namespace
// and capture) and the tools; skips otherwise. Never touches an adapter outside the namespace.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "capture/adapter_id.h"
#include "goose_worker.h"
#include "peertest/tools.h"
#include "tavrin_goose/test_frames.h"

extern char** environ;

namespace goose_test {
namespace {

using namespace std::chrono_literals;
using peertest::RunCommand;
using peertest::RunCommandChecked;

constexpr char kNear[] = "gs0";  // the engine's adapter
constexpr char kFar[] = "gs1";   // the network's side
constexpr auto kEventWait = 20s;

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string Hex(const std::vector<uint8_t>& bytes) {
  std::string text;
  char two[3];
  for (uint8_t b : bytes) {
    std::snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  return text;
}

// Puts one frame on the far end as a device on the network would.
void Inject(const std::vector<uint8_t>& frame) {
  RunCommandChecked(std::string("python3 -c 'import socket,sys; s=socket.socket(socket.AF_PACKET,"
                                " socket.SOCK_RAW); s.bind((sys.argv[1], 0)); "
                                "s.send(bytes.fromhex(sys.argv[2]))' ") +
                    kFar + " " + Hex(frame));
}

// tshark capturing GOOSE on the far end into a file until stopped.
class FarCapture {
 public:
  explicit FarCapture(const std::string& path) : path_(path) {
    std::vector<std::string> args = {"tshark", "-q", "-i", kFar, "-f", "ether proto 0x88b8",
                                     "-w",     path};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (::posix_spawnp(&pid_, "tshark", nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
  }
  ~FarCapture() { Stop(); }
  // Whether tshark has started writing its file.
  bool WaitStarted() {
    for (int k = 0; k < 400; ++k) {
      std::error_code ec;
      if (std::filesystem::file_size(path_, ec) > 0 && !ec) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGINT);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  struct Seen {
    double time = 0;
    std::string src;
    std::string gocb_ref;
  };
  std::vector<Seen> Frames() {
    std::vector<Seen> seen;
    std::istringstream lines(RunCommandChecked("tshark -n -r '" + path_ +
                                               "' -T fields -E separator='|' -e frame.time_epoch "
                                               "-e eth.src -e goose.gocbRef 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
      std::vector<std::string> f;
      std::istringstream cells(line);
      std::string cell;
      while (std::getline(cells, cell, '|')) f.push_back(cell);
      f.resize(3);
      seen.push_back({std::stod(f[0]), f[1], f[2]});
    }
    return seen;
  }

 private:
  std::string path_;
  pid_t pid_ = -1;
};

std::string ColonMac(const std::string& dashed) {
  std::string text = dashed;
  for (char& c : text)
    c = c == '-' ? ':' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

void InNamespace() {
  RunCommandChecked(std::string("ip link set lo up && ip link add ") + kNear +
                    " type veth peer name " + kFar + " && ip link set " + kNear +
                    " up && ip link set " + kFar + " up 2>&1");
  const std::string pcap = (std::filesystem::temp_directory_path() /
                            ("goose_far_" + std::to_string(::getpid()) + ".pcapng"))
                               .string();
  FarCapture capture(pcap);
  ASSERT_TRUE(capture.WaitStarted()) << "tshark did not start on " << kFar;

  IedWorker engine(kEngine);
  const json opened = engine.Ok(
      "open", {{"ieds", {{{"id", "A"}, {"gocb_refs", {"A/LLN0$GO$g", "A/LLN0$GO$burst"}}}}}});
  const std::string mac_a = opened["sources"]["A"];
  const auto bus_port = opened["port"].get<uint16_t>();
  netio::UdpSocket inbox = LoopbackSocket();
  engine.Ok("deliver", {{"port", inbox.port()}});

  // The simulated IED publishes all along, also before sharing.
  netio::UdpSocket ied = LoopbackSocket();
  const auto frame_a = tavrin_goose::test::GooseFrame(MacOf(mac_a), "A/LLN0$GO$g");
  std::atomic<bool> publishing{true};
  std::jthread publisher([&] {
    while (publishing) {
      SendTo(ied, frame_a, bus_port);
      std::this_thread::sleep_for(20ms);
    }
  });
  struct StopPublishing {
    std::atomic<bool>& flag;
    ~StopPublishing() { flag = false; }
  } stop_publishing{publishing};

  const json reply =
      engine.Ok("uplink", {{"adapter_guid", capture::AdapterId(kNear)}, {"share", true}});
  EXPECT_EQ(reply["share"], "checking");
  const auto opened_event = engine.WaitEvent("goose_uplink", kEventWait,
                                             [](const json& e) { return e["state"] == "open"; });
  ASSERT_TRUE(opened_event) << "the adapter did not open; events: " << json(engine.Events()).dump();
  const double open_seen = WallSeconds();
  const auto sharing = engine.WaitEvent("goose_share", kEventWait,
                                        [](const json& e) { return e["state"] == "sharing"; });
  ASSERT_TRUE(sharing);
  const double sharing_seen = WallSeconds();
  EXPECT_GE(sharing_seen - open_seen, 2.5);
  std::this_thread::sleep_for(500ms);

  // A burst beyond the rate: a fresh window starts with its first frame.
  publishing = false;
  publisher.join();
  std::this_thread::sleep_for(1200ms);
  const auto burst = tavrin_goose::test::GooseFrame(MacOf(mac_a), "A/LLN0$GO$burst");
  const double burst_start = WallSeconds();
  for (int k = 0; k < 1500; ++k) SendTo(ied, burst, bus_port);
  const double burst_time = WallSeconds() - burst_start;
  EXPECT_TRUE(engine.WaitEvent("goose_storm", kEventWait));

  // A real device on the network: its frame reaches the inbox with origin 1 and holds sharing.
  const tavrin_goose::Mac real = {0x00, 0x1B, 0x21, 0x0A, 0x0B, 0x0C};
  const auto real_frame = tavrin_goose::test::GooseFrame(real, "REAL/LLN0$GO$g");
  while (!ReceiveOne(inbox, 200).empty()) {
  }
  Inject(real_frame);
  bool from_wire = false;
  for (int k = 0; k < 200 && !from_wire; ++k) {
    const auto datagram = ReceiveOne(inbox, 100);
    from_wire = !datagram.empty() && datagram[0] == 0x01 &&
                std::vector<uint8_t>(datagram.begin() + 1, datagram.end()) == real_frame;
  }
  EXPECT_TRUE(from_wire) << "the real frame did not reach the inbox";
  EXPECT_TRUE(engine.WaitEvent("goose_share", kEventWait,
                               [](const json& e) { return e["state"] == "real_hold"; }));

  // A real device publishing the simulated IED's gocbRef is a conflict.
  Inject(tavrin_goose::test::GooseFrame(real, "A/LLN0$GO$g"));
  const auto conflict = engine.WaitEvent("goose_conflict", kEventWait);
  ASSERT_TRUE(conflict);
  EXPECT_EQ(*conflict, (json{{"event", "goose_conflict"},
                             {"gocb_ref", "A/LLN0$GO$g"},
                             {"ied_id", "A"},
                             {"sharing", false},
                             {"src_mac", "00-1B-21-0A-0B-0C"}}));
  const json stats = engine.Ok("stats");
  EXPECT_GT(stats["refused"].value("rate", 0), 0) << stats.dump();
  EXPECT_EQ(stats["gates"]["A"], "held");
  engine.Ok("stop");
  EXPECT_EQ(engine.Wait(), 0);
  std::this_thread::sleep_for(500ms);
  capture.Stop();

  size_t burst_out = 0, ours = 0;
  for (const auto& seen : capture.Frames()) {
    if (seen.src == ColonMac("00-1B-21-0A-0B-0C")) continue;  // injected
    ++ours;
    EXPECT_EQ(seen.src, ColonMac(mac_a)) << "only handed-out addresses go out";
    EXPECT_GE(seen.time, sharing_seen - 0.5) << "a frame left before sharing started";
    EXPECT_GE(seen.time, open_seen + 2.5) << "a frame left within 3 s of the opening";
    if (seen.gocb_ref == "A/LLN0$GO$burst") ++burst_out;
  }
  std::cerr << ours << " frames shared, " << burst_out << " of a burst of 1500 sent in "
            << burst_time << " s\n";
  EXPECT_GT(ours, 0u) << "nothing was shared";
  EXPECT_GT(burst_out, 0u);
  if (burst_time < 0.9) {
    EXPECT_LE(burst_out, 1000u) << "more than the rate in one window";
  }
  std::filesystem::remove(pcap);
}

TEST(GoosePeer, SharesOnAVethPairInANamespaceOfItsOwn) {
  if (std::getenv("TRV_GOOSE_NETNS") != nullptr) {
    InNamespace();
    return;
  }
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  for (const char* tool : {"unshare", "ip", "tshark", "python3"}) {
    if (!peertest::HaveTool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // A mount namespace too, with sysfs mounted again, so that /sys/class/net shows the
  // namespace's own interfaces (as "ip netns exec" does).
  if (std::system("unshare -n -m sh -c 'mount -t sysfs none /sys' >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "network namespaces are not available";
  }
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  int status = 0;
  const std::string out = RunCommand(
      "unshare -n -m sh -c 'mount -t sysfs none /sys && TRV_GOOSE_NETNS=1 exec \"$0\" "
      "--gtest_filter=GoosePeer.SharesOnAVethPairInANamespaceOfItsOwn' '" +
          self + "' 2>&1",
      &status);
  if (out.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << out;
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}

}  // namespace
}  // namespace goose_test
