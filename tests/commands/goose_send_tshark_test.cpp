// A GOOSE send through the runtime end to end: the publishing simulated IED (the real
// tavrin_ied) carries the sent value on its software bus, and tshark's GOOSE dissector reads the
// datagram with the value in allData and a raised stNum. Skips when tshark is missing.
#include <arpa/inet.h>
#include <poll.h>

#include <filesystem>

#include "commands_fixture.h"
#include "goose/frame.h"
#include "goose/test_util.h"
#include "goosemsg/goosemsg.h"
#include "netio/clock.h"
#include "peertest/tools.h"

namespace commands_e2e {
namespace {

namespace fs = std::filesystem;

// The test's end of the GOOSE software bus: a UDP socket on 127.0.0.1.
class UdpSink {
 public:
  UdpSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
  }
  ~UdpSink() { ::close(fd_); }
  std::string Interface() const { return "udp:" + std::to_string(port_) + ":020000000001"; }
  std::vector<uint8_t> Receive() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return {};
    std::vector<uint8_t> d(2048);
    const ssize_t n = ::recv(fd_, d.data(), d.size(), 0);
    d.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return d;
  }

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

// Names the sink as the GOOSE bus of every IED.
class SinkLive final : public runtime::Live {
 public:
  explicit SinkLive(std::string bus) : bus_(std::move(bus)) {}
  std::map<std::string, std::string> BusFor(const std::vector<pyjson::ObjectPtr>& ieds) override {
    std::map<std::string, std::string> out;
    for (const auto& ied : ieds) out[ied->Find("id")->AsString()] = bus_;
    return out;
  }
  void Connect(const pyjson::ObjectPtr&, const std::vector<pyjson::ObjectPtr>&) override {}
  void Disconnect(const std::string&) override {}
  void Start(const pyjson::ObjectPtr&, const std::vector<std::string>&) override {}
  void Stop() override {}

 private:
  std::string bus_;
};

TEST(RuntimeGooseSendTshark, SentValueDissectsWithRaisedStNum) {
  if (!peertest::HaveTool("tshark")) GTEST_SKIP() << "tshark is not installed";
  platform::testing::TempFolder tmp;
  const std::string file = "valid2007B4.scd";
  auto ieds = runsupport::ImportFixture(file, 'e', {"IED1"});
  // IED1 publishes a block of breaker and switch positions; its first sendable leaf is sent.
  pyjson::ObjectPtr ied;
  std::string gocb_ref, leaf_ref, kind;
  for (const auto& candidate : ieds) {
    const auto catalog = goosemsg::Build(*candidate);
    for (const auto& block : catalog->blocks) {
      for (const auto& member : block->members) {
        for (const auto& leaf : member.leaves) {
          const auto cls = goosemsg::ValueClass(leaf.kind);
          if (!ied && leaf.Sendable() && !cls.empty()) {
            ied = candidate, gocb_ref = block->gocb_ref, leaf_ref = leaf.ref;
            kind = std::string(cls);
          }
        }
      }
    }
  }
  ASSERT_TRUE(ied) << "no sendable GOOSE leaf in " << file;
  ASSERT_EQ(kind, "position");
  ASSERT_TRUE(leaf_ref.ends_with("XCBR1.Pos.stVal")) << leaf_ref;
  ied->Set("ip", "127.79.0.2").Set("port", FreePort());
  const std::string id = ied->Find("id")->AsString();
  auto doc = runsupport::ProjectDoc(
      {ied}, Decode(R"({"nodes": [{"id": "pub", "data": {"kind": "IED", "ied_id": ")" + id +
                    R"("}}]})"));
  UdpSink sink;
  runtime::Options opt = runsupport::RunOptions(tmp.path(), std::make_shared<RecordingBus>(),
                                                std::make_shared<StaticProject>(doc));
  opt.live = std::make_shared<SinkLive>(sink.Interface());
  runtime::Coordinator c(std::move(opt));
  c.Start();
  ASSERT_EQ(c.State(), "running");

  // The block's first frame (stNum 1), then the send, then the frame of the new state.
  auto frame_of = [&](uint32_t min_st, std::vector<uint8_t>* raw) -> std::optional<goose::Frame> {
    const uint64_t until = netio::NowMs() + 10000;
    while (netio::NowMs() < until) {
      std::vector<uint8_t> d = sink.Receive();
      if (d.empty()) return std::nullopt;
      goose::Frame f = goose::DecodeFrame(d);
      if (f.pdu.gocb_ref == gocb_ref && f.pdu.st_num >= min_st) {
        *raw = d;
        return f;
      }
    }
    return std::nullopt;
  };
  std::vector<uint8_t> first_raw, sent_raw;
  auto first = frame_of(1, &first_raw);
  ASSERT_TRUE(first) << "no frame of " << gocb_ref;
  const pyjson::Value value(int64_t{2});  // closed
  auto request = pyjson::NewObject();
  request->Set("gocb_ref", gocb_ref).Set("ref", leaf_ref).Set("value", value);
  auto result = c.SendGoose("pub", *request);
  EXPECT_EQ(result->Find("ied_id")->AsString(), id);
  EXPECT_EQ(pyjson::Compact(result->Find("applied")->AsObject()),
            "{\"" + leaf_ref + "\":2}");
  auto sent = frame_of(first->pdu.st_num + 1, &sent_raw);
  c.Close();
  ASSERT_TRUE(sent) << "no frame with a raised stNum";

  const fs::path pcap = fs::path(tmp.path()) / "send.pcap";
  goose::test::WritePcapFile(pcap.string(), {{netio::NowMs() * 1000000, sent_raw}});
  const std::string verbose = peertest::RunCommand("tshark -n -r '" + pcap.string() + "' -V -Y goose");
  const std::vector<std::string> frames = peertest::SplitFrames(verbose);
  ASSERT_EQ(frames.size(), 1u) << verbose;
  for (const char* bad : {"Malformed", "Expert Info (Error", "BER Error"}) {
    EXPECT_EQ(frames[0].find(bad), std::string::npos) << bad << " in\n" << frames[0];
  }
  EXPECT_NE(frames[0].find("gocbRef: " + gocb_ref), std::string::npos) << frames[0];
  EXPECT_NE(frames[0].find("stNum: " + std::to_string(sent->pdu.st_num)), std::string::npos)
      << frames[0];
  EXPECT_GT(sent->pdu.st_num, first->pdu.st_num);
  // The first member is the sent position: closed (2) is the bit string 10, padding 6.
  const size_t all_data = frames[0].find("allData: 5 items");
  ASSERT_NE(all_data, std::string::npos) << frames[0];
  const size_t item = frames[0].find("bit-string: ", all_data);
  ASSERT_NE(item, std::string::npos) << frames[0];
  EXPECT_EQ(frames[0].substr(item, 14), "bit-string: 80") << frames[0];
}

}  // namespace
}  // namespace commands_e2e
