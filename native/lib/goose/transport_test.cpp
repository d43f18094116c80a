#include "goose/transport.h"

#include <gtest/gtest.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "goose/publisher.h"

namespace goose {
namespace {

TEST(GooseTransport, AdapterAddresses) {
  EXPECT_EQ(AdapterAddress("lo"), MacAddress{});
  EXPECT_FALSE(AdapterAddress("no-such-adapter0"));
  EXPECT_FALSE(AdapterAddress(""));
  EXPECT_FALSE(AdapterAddress(std::string(40, 'x')));
  EXPECT_THROW(PcapTransport::Open("no-such-adapter0"), TransportError);
}

// Brings the calling thread's lo up (a new network namespace starts with it down); false when
// that is not allowed.
bool LoopbackUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  bool up = ::ioctl(fd, SIOCGIFFLAGS, &request) == 0;
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  up = up && ::ioctl(fd, SIOCSIFFLAGS, &request) == 0;
  ::close(fd);
  return up;
}

// A publisher on the loopback adapter through the capture library, seen by a second capture
// handle on the same adapter. The machine's own lo carries the GOOSE of every other test that
// runs at the same time, so this one runs on the lo of a network namespace of its own (a thread
// that unshares it: the sockets it opens belong to that namespace). Needs the right to make a
// namespace and to capture (root in CI).
TEST(GooseTransport, PcapTransportPutsTheFrameOnTheAdapter) {
  std::string skip;
  std::thread body([&] {
    if (::unshare(CLONE_NEWNET) != 0 || !LoopbackUp()) {
      skip = "cannot make a network namespace with its own lo";
      return;
    }
    capture::OpenOptions options;
    options.promiscuous = false;
    options.filter = "ether proto 0x88b8";
    std::unique_ptr<capture::Handle> capture;
    try {
      capture = capture::Handle::Open("lo", options);
    } catch (const capture::Error& e) {
      skip = std::string("cannot capture on lo: ") + e.what();
      return;
    }

    std::shared_ptr<PcapTransport> transport = PcapTransport::Open("lo");
    EXPECT_EQ(transport->SourceAddress(), MacAddress{});
    PublisherConfig config;
    config.gocb_ref = "IED1LD0/LLN0$GO$loopback";
    config.dat_set = "IED1LD0/LLN0$DS1";
    config.destination = {0x01, 0x0C, 0xCD, 0x01, 0x00, 0x7F};
    config.source = MacAddress{0x02, 0, 0, 0, 0, 0x33};
    config.app_id = 0x3FFF;
    Publisher publisher(config, {mms::Value::Integer(42)});
    ASSERT_TRUE(publisher.Enable(transport));
    EXPECT_EQ(publisher.frames_dropped(), 0u) << transport->last_error();

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      std::vector<uint8_t> data;
      if (!capture->Next(data)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        continue;
      }
      const Frame frame = DecodeFrame(data);
      EXPECT_EQ(frame.pdu.gocb_ref, config.gocb_ref) << "a frame of someone else on our own lo";
      EXPECT_EQ(frame.source, *config.source);
      EXPECT_EQ(frame.app_id, 0x3FFF);
      EXPECT_EQ(frame.pdu.all_data, std::vector<mms::Value>{mms::Value::Integer(42)});
      return;
    }
    ADD_FAILURE() << "the frame did not come back on lo";
  });
  body.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
}

TEST(GooseTransport, MemoryTransportKeepsAndHandsOverFrames) {
  MemoryTransport transport;
  const std::vector<uint8_t> a = {1, 2}, b = {3};
  EXPECT_TRUE(transport.Send(a));
  transport.set_dropping(true);
  EXPECT_FALSE(transport.Send(b));
  transport.set_dropping(false);
  EXPECT_TRUE(transport.Send(b));
  EXPECT_EQ(transport.Take(), (std::vector<std::vector<uint8_t>>{a, b}));
  EXPECT_EQ(transport.size(), 0u);
}

}  // namespace
}  // namespace goose
