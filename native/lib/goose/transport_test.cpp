#include "goose/transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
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

// A publisher on the loopback adapter through the capture library, seen by a second capture
// handle on the same adapter. Needs the right to capture (root in CI).
TEST(GooseTransport, PcapTransportPutsTheFrameOnTheAdapter) {
  capture::OpenOptions options;
  options.promiscuous = false;
  options.filter = "ether proto 0x88b8";
  std::unique_ptr<capture::Handle> capture;
  try {
    capture = capture::Handle::Open("lo", options);
  } catch (const capture::Error& e) {
    GTEST_SKIP() << "cannot capture on lo: " << e.what();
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

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    std::vector<uint8_t> data;
    if (!capture->Next(data)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      continue;
    }
    const Frame frame = DecodeFrame(data);
    if (frame.pdu.gocb_ref != config.gocb_ref) continue;
    EXPECT_EQ(frame.source, *config.source);
    EXPECT_EQ(frame.app_id, 0x3FFF);
    EXPECT_EQ(frame.pdu.all_data, std::vector<mms::Value>{mms::Value::Integer(42)});
    return;
  }
  ADD_FAILURE() << "the frame did not come back on lo";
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
