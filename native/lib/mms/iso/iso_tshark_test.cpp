// tshark as an independent judge of our encodings: a client and a server association talk to
// each other, the bytes go into a pcap file as a synthetic TCP session, and tshark must decode
// every layer (COTP, session, presentation, ACSE, MMS) without malformed or error marks.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "asn1/writer.h"
#include "mms/iso/association.h"
#include "peertest/tools.h"

namespace mms::iso {
namespace {

using Bytes = std::vector<uint8_t>;
using asn1::Context;

constexpr uint16_t kServerPort = 10102;

// ---- a minimal pcap writer: Ethernet, IPv4 and TCP headers around each payload

void Put16(Bytes& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}
void Put32(Bytes& b, uint32_t v) {
  Put16(b, static_cast<uint16_t>(v >> 16));
  Put16(b, static_cast<uint16_t>(v));
}
void PutLe32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

uint16_t Checksum(const Bytes& data, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < data.size(); i += 2) sum += (data[i] << 8) | data[i + 1];
  if (data.size() % 2) sum += data.back() << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

class PcapSession {
 public:
  PcapSession(const std::string& path, uint16_t client_port)
      : out_(path, std::ios::binary), client_port_(client_port) {
    Bytes h;
    PutLe32(h, 0xA1B2C3D4);
    h.insert(h.end(), {2, 0, 4, 0});  // version 2.4, little-endian
    PutLe32(h, 0);
    PutLe32(h, 0);
    PutLe32(h, 65535);
    PutLe32(h, 1);  // Ethernet
    Write(h);
    Segment(true, 0x02, {});   // SYN
    Segment(false, 0x12, {});  // SYN, ACK
    Segment(true, 0x10, {});   // ACK
  }

  // Sends `data` in segments of at most 1400 octets, as TCP would.
  void Send(bool from_client, const Bytes& data) {
    for (size_t pos = 0; pos < data.size(); pos += 1400) {
      size_t n = std::min<size_t>(1400, data.size() - pos);
      Segment(from_client, 0x18, Bytes(data.begin() + pos, data.begin() + pos + n));
    }
  }

 private:
  void Segment(bool from_client, uint8_t flags, const Bytes& payload) {
    const uint32_t src_ip = from_client ? 0x0A000001 : 0x0A000002;
    const uint32_t dst_ip = from_client ? 0x0A000002 : 0x0A000001;
    uint32_t& seq = from_client ? client_seq_ : server_seq_;
    uint32_t ack = from_client ? server_seq_ : client_seq_;
    Bytes tcp;
    Put16(tcp, from_client ? client_port_ : kServerPort);
    Put16(tcp, from_client ? kServerPort : client_port_);
    Put32(tcp, seq);
    Put32(tcp, (flags & 0x10) ? ack : 0);
    tcp.push_back(0x50);
    tcp.push_back(flags);
    Put16(tcp, 65535);
    Put16(tcp, 0);  // checksum, below
    Put16(tcp, 0);
    tcp.insert(tcp.end(), payload.begin(), payload.end());
    Bytes pseudo;
    Put32(pseudo, src_ip);
    Put32(pseudo, dst_ip);
    Put16(pseudo, 6);
    Put16(pseudo, static_cast<uint16_t>(tcp.size()));
    pseudo.insert(pseudo.end(), tcp.begin(), tcp.end());
    uint16_t tcp_sum = Checksum(pseudo);
    tcp[16] = static_cast<uint8_t>(tcp_sum >> 8);
    tcp[17] = static_cast<uint8_t>(tcp_sum);
    seq += static_cast<uint32_t>(payload.size()) + ((flags & 0x02) ? 1 : 0);

    Bytes ip;
    ip.insert(ip.end(), {0x45, 0x00});
    Put16(ip, static_cast<uint16_t>(20 + tcp.size()));
    Put16(ip, ip_id_++);
    ip.insert(ip.end(), {0x40, 0x00, 64, 6, 0, 0});
    Put32(ip, src_ip);
    Put32(ip, dst_ip);
    uint16_t ip_sum = Checksum(ip);
    ip[10] = static_cast<uint8_t>(ip_sum >> 8);
    ip[11] = static_cast<uint8_t>(ip_sum);

    Bytes frame = {0x02, 0,   0, 0, 0, static_cast<uint8_t>(from_client ? 2 : 1),
                   0x02, 0,   0, 0, 0, static_cast<uint8_t>(from_client ? 1 : 2),
                   0x08, 0x00};
    frame.insert(frame.end(), ip.begin(), ip.end());
    frame.insert(frame.end(), tcp.begin(), tcp.end());
    Bytes rec;
    PutLe32(rec, 1700000000 + seconds_);
    PutLe32(rec, 1000 * packets_++);
    PutLe32(rec, static_cast<uint32_t>(frame.size()));
    PutLe32(rec, static_cast<uint32_t>(frame.size()));
    Write(rec);
    Write(frame);
  }

  void Write(const Bytes& b) {
    out_.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  }

  std::ofstream out_;
  uint16_t client_port_;
  uint32_t client_seq_ = 1000, server_seq_ = 5000;
  uint16_t ip_id_ = 1;
  uint32_t seconds_ = 0, packets_ = 0;
};

// ---- real MMS PDUs, so that the MMS dissector has something valid to show

Bytes InitiateRequest() {
  asn1::Writer w;
  w.Constructed(Context(8, true), [&] {
    w.Integer(Context(0), 65000);  // local detail
    w.Integer(Context(1), 5);      // max services outstanding, calling
    w.Integer(Context(2), 5);      // called
    w.Integer(Context(3), 10);     // nesting level
    w.Constructed(Context(4, true), [&] {
      w.Integer(Context(0), 1);  // version
      w.Primitive(Context(1), Bytes{0x05, 0xF1, 0x00});
      w.Primitive(Context(2),
                  Bytes{0x03, 0xEE, 0x1C, 0x00, 0x00, 0x04, 0x08, 0x00, 0x00, 0x79, 0xEF, 0x18});
    });
  });
  return w.Take();
}

Bytes InitiateResponse() {
  Bytes b = InitiateRequest();
  b[0] = 0xA9;
  return b;
}

Bytes IdentifyRequest(int invoke_id) {
  asn1::Writer w;
  w.Constructed(Context(0, true), [&] {
    w.Integer(asn1::kIntegerTag, invoke_id);
    w.Null(Context(2));
  });
  return w.Take();
}

Bytes IdentifyResponse(int invoke_id, size_t revision_size) {
  asn1::Writer w;
  w.Constructed(Context(1, true), [&] {
    w.Integer(asn1::kIntegerTag, invoke_id);
    w.Constructed(Context(2, true), [&] {
      w.String(Context(0), "Trevalinor");
      w.String(Context(1), "bench");
      w.String(Context(2), std::string(revision_size, '7'));
    });
  });
  return w.Take();
}

void Exchange(ClientAssociation& client, ServerAssociation& server, PcapSession& pcap) {
  while (client.HasOutput() || server.HasOutput()) {
    if (client.HasOutput()) {
      Bytes b = client.TakeOutput();
      pcap.Send(true, b);
      server.Receive(b);
    }
    if (server.HasOutput()) {
      Bytes b = server.TakeOutput();
      pcap.Send(false, b);
      client.Receive(b);
    }
  }
}

using peertest::RunCommand;

class TsharkPeer : public testing::Test {
 protected:
  void SetUp() override {
    if (system("command -v tshark >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark not installed";
    dir_ = std::filesystem::temp_directory_path() /
           ("trv_iso_tshark_" + std::to_string(getpid()) + "_" +
            testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    file_ = (dir_ / "iso.pcap").string();
  }
  void TearDown() override {
    if (!dir_.empty() && !HasFailure() && getenv("TRV_KEEP_PCAP") == nullptr) {
      std::filesystem::remove_all(dir_);
    }
  }

  // tshark on the capture with our port decoded as TPKT, plus `args`.
  std::string Tshark(const std::string& args) const {
    return RunCommand("tshark -n -r " + file_ + " -d tcp.port==" + std::to_string(kServerPort) +
                      ",tpkt " + args + " 2>/dev/null");
  }

  // The full decode, checked for malformed and error marks.
  std::string CleanVerbose() const {
    std::string verbose = Tshark("-V");
    EXPECT_FALSE(verbose.empty()) << "tshark gave no output";
    EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
    EXPECT_EQ(verbose.find("Expert Info (Error"), std::string::npos) << verbose;
    return verbose;
  }

  static void Associate(ClientAssociation& client, ServerAssociation& server, PcapSession& pcap) {
    client.Connect(InitiateRequest());
    Exchange(client, server, pcap);
    server.Accept(InitiateResponse());
    Exchange(client, server, pcap);
    ASSERT_EQ(client.state(), AssociationState::kAssociated);
  }

  std::filesystem::path dir_;
  std::string file_;
};

TEST_F(TsharkPeer, DecodesEveryLayerWithoutErrors) {
  {
    PcapSession pcap(file_, 40001);
    // A small TPDU size makes the server segment its answers.
    AssociationOptions server_opts;
    server_opts.max_tpdu_size_code = 9;  // 512
    ClientAssociation client;
    ServerAssociation server(server_opts);
    Associate(client, server, pcap);
    client.Send(IdentifyRequest(1));
    server.Send(IdentifyResponse(1, 20));
    client.Send(IdentifyRequest(2));
    server.Send(IdentifyResponse(2, 1500));  // three TPDUs of 512
    Exchange(client, server, pcap);
    client.Send(Bytes{0x8B, 0x00});  // conclude request
    server.Send(Bytes{0x8C, 0x00});  // conclude response
    Exchange(client, server, pcap);
    client.Release();
    Exchange(client, server, pcap);
    server.AcceptRelease();
    Exchange(client, server, pcap);
    ASSERT_EQ(client.state(), AssociationState::kClosed);
  }
  const std::string verbose = CleanVerbose();
  for (const char* layer : {"ISO 8073/X.224 COTP", "ISO 8327-1 OSI Session Protocol",
                            "ISO 8823 OSI Presentation Protocol",
                            "ISO 8650-1 OSI Association Control Service", "MMS"}) {
    EXPECT_NE(verbose.find(layer), std::string::npos) << layer;
  }
  // The summary lines name each step of the association.
  const std::string summary = Tshark("");
  for (const char* step : {"CR TPDU", "CC TPDU", "initiate-RequestPDU", "initiate-ResponsePDU",
                           "confirmed-RequestPDU", "confirmed-ResponsePDU", "conclude-RequestPDU",
                           "conclude-ResponsePDU", "Release-Request", "Release-Response"}) {
    EXPECT_NE(summary.find(step), std::string::npos) << step << "\n" << summary;
  }
  const std::string fields = Tshark("-Y mms -T fields -e mms.vendorName -e mms.invokeID");
  EXPECT_NE(fields.find("Trevalinor"), std::string::npos) << fields;
  const std::string acse = Tshark("-Y acse -T fields -e acse.aSO_context_name");
  EXPECT_NE(acse.find("1.0.9506.2.3"), std::string::npos) << acse;
}

TEST_F(TsharkPeer, DecodesAnAbort) {
  {
    PcapSession pcap(file_, 40002);
    ClientAssociation client;
    ServerAssociation server;
    Associate(client, server, pcap);
    client.Abort();
    Exchange(client, server, pcap);
    ASSERT_EQ(server.state(), AssociationState::kClosed);
  }
  EXPECT_NE(CleanVerbose().find("ABORT"), std::string::npos);
}

TEST_F(TsharkPeer, DecodesARefusal) {
  {
    PcapSession pcap(file_, 40003);
    ClientAssociation client;
    ServerAssociation server;
    client.Connect(InitiateRequest());
    Exchange(client, server, pcap);
    server.Refuse(Bytes{0xAA, 0x00});  // an empty initiate-ErrorPDU stand-in
    Exchange(client, server, pcap);
    ASSERT_EQ(client.state(), AssociationState::kClosed);
  }
  const std::string verbose = CleanVerbose();
  EXPECT_NE(verbose.find("REFUSE (RF) SPDU"), std::string::npos) << verbose;
  EXPECT_NE(verbose.find("rejected-permanent"), std::string::npos) << verbose;
}

}  // namespace
}  // namespace mms::iso
