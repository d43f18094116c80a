// The inbox datagrams that the driver's engine writes for a bus frame, checked by tshark: each
// datagram without its origin byte is written as an Ethernet pcap record, and tshark must decode
// every frame as GOOSE, without Malformed or expert marks, with stNum, sqNum and confRev as sent.
// Skips without tshark.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "acquisition/goose_engine.h"
#include "acquisition/pyv/pyv.h"
#include "goose/frame.h"
#include "netio/address.h"
#include "netio/udp.h"

namespace acquisition {
namespace {

// Runs the command through the shell and returns what it printed on standard output. The exit
// status is dropped, so a command that fails shows up only as empty or unexpected text, and
// callers judge it by that text.
std::string Shell(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// The bytes go out in the host's own order. A pcap reader learns the order from the magic number
// at the head of the file, so no field is swapped, as long as every header field is written the
// same way.
void Put32(std::ofstream& f, uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); }
void Put16(std::ofstream& f, uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); }

TEST(GooseInboxPeer, TsharkDecodesInboxFramesAsSent) {
  if (Shell("command -v tshark").empty()) GTEST_SKIP() << "tshark is not installed";
  Deps deps;
  deps.Start = NativeStart();
  GooseEngine engine(std::string(TRV_BIN_DIR) + "/native/tavrin_goose", deps);
  ObjectPtr buses = engine.BusFor(
      *pyjson::Decode(R"([{"id":"P","goose":{"publishes":[{"gocb_ref":"P/LD0/LLN0$GO$cb"}]}}])")
           .AsList());
  const std::string bus = pyv::GetStr(buses, "P");
  // The interface has the form udp:port:mac, with the MAC as twelve hex digits. In
  // udp:5000:020000000001 the last colon is at 8, so substr(4, 4) gives 5000 and the MAC begins at
  // 9.
  const size_t colon = bus.rfind(':');
  const auto port = static_cast<uint16_t>(std::stoi(bus.substr(4, colon - 4)));
  netio::UdpSocket inbox = netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", 0));
  // The inbox was bound to port 0, so the system picked a free port; the engine has to be told
  // that number before frames are sent.
  engine.Deliver(Value(static_cast<int64_t>(inbox.port())));

  goose::Frame f;
  f.destination = {0x01, 0x0C, 0xCD, 0x01, 0x00, 0x01};
  for (size_t i = 0; i < 6; ++i) {
    // Byte i is the pair of hex digits at colon + 1 + 2i, so the frame carries the source address
    // that the engine assigned to publisher P.
    f.source[i] = static_cast<uint8_t>(std::stoi(bus.substr(colon + 1 + i * 2, 2), nullptr, 16));
  }
  f.app_id = 1;
  f.pdu.gocb_ref = "P/LD0/LLN0$GO$cb";
  f.pdu.time_allowed_to_live_ms = 2000;
  f.pdu.dat_set = "PLD0/LLN0$ds";
  f.pdu.go_id = "P/cb";
  // confRev 7, stNum 5 and sqNum 0 to 2 never share a value, so two swapped fields cannot pass the
  // comparison at the end.
  f.pdu.conf_rev = 7;
  f.pdu.all_data = {mms::Value::Boolean(true)};
  netio::UdpSocket sender = netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", 0));
  std::vector<std::vector<uint8_t>> received;
  for (uint32_t sq = 0; sq < 3; ++sq) {
    f.pdu.st_num = 5;
    f.pdu.sq_num = sq;
    std::vector<uint8_t> bytes = goose::EncodeFrame(f);
    std::array<uint8_t, 2048> buf;
    for (int i = 0; i < 100; ++i) {  // resent until it arrives; generous on a loaded machine
      sender.SendTo(bytes, netio::ParseEndpoint("127.0.0.1", port));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // An empty result means that nothing has arrived yet and the frame is sent again, for at
      // most 100 rounds of 50 ms, about 5 s per sequence number.
      if (auto n = inbox.ReceiveFrom(buf)) {
        received.emplace_back(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        break;
      }
    }
  }
  // Stopped ahead of the assertion, because a failed ASSERT leaves the test at once.
  engine.Stop();
  ASSERT_EQ(received.size(), 3u);

  auto pcap = std::filesystem::temp_directory_path() /
              ("goose_inbox_peer_" + std::to_string(::getpid()) + ".pcap");
  {
    // The inner block closes the stream, so the whole capture is on disk before tshark opens it.
    std::ofstream out(pcap, std::ios::binary);
    // The pcap file header takes 24 bytes: magic number, version 2.4, zone offset, timestamp
    // accuracy, snapshot length and link type.
    Put32(out, 0xa1b2c3d4);
    Put16(out, 2);
    Put16(out, 4);
    Put32(out, 0);
    Put32(out, 0);
    Put32(out, 65535);
    Put32(out, 1);  // Ethernet
    for (const auto& d : received) {
      // The origin byte plus a 14-byte Ethernet header is the least that makes a record. The check
      // also keeps d.size() - 1 below from wrapping on an empty datagram.
      ASSERT_GE(d.size(), 15u);
      EXPECT_EQ(d[0], 0) << "origin byte of a bus frame";
      Put32(out, 0);
      Put32(out, 0);
      // Captured length and original length both leave out the origin byte: a datagram of 101
      // bytes is recorded as 100 and written from its second byte.
      Put32(out, static_cast<uint32_t>(d.size() - 1));
      Put32(out, static_cast<uint32_t>(d.size() - 1));
      out.write(reinterpret_cast<const char*>(d.data() + 1),
                static_cast<std::streamsize>(d.size() - 1));
    }
  }
  std::string fields = Shell("tshark -r '" + pcap.string() +
                             "' -T fields -e frame.protocols -e goose.stNum -e goose.sqNum "
                             "-e goose.confRev -e _ws.malformed -e _ws.expert 2>/dev/null");
  std::filesystem::remove(pcap);
  std::string expected;
  for (int sq = 0; sq < 3; ++sq) {
    // With sq 1 the columns are the protocols, 5, 1 and 7, then two empty ones for the malformed
    // and expert fields. Any mark from tshark fills one of them and breaks the match.
    expected += "eth:ethertype:goose\t5\t" + std::to_string(sq) + "\t7\t\t\n";
  }
  EXPECT_EQ(fields, expected);
}

}  // namespace
}  // namespace acquisition
