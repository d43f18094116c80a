// Client and server associations talking to each other, and a server fed broken input.
#include "mms/iso/association.h"

#include <gtest/gtest.h>

#include <random>

#include "asn1/writer.h"
#include "mms/iso/error.h"

namespace mms::iso {
namespace {

using Bytes = std::vector<uint8_t>;

// Stand-ins for MMS PDUs: any single BER value travels.
Bytes MmsPdu(uint32_t tag, size_t payload) {
  asn1::Writer w;
  w.Constructed(asn1::Context(tag, true), [&] {
    w.Integer(asn1::Context(0), 65000);
    w.OctetString(asn1::Context(1), Bytes(payload, 0xA5));
  });
  return w.Take();
}

// Moves every pending byte between the two ends until both are quiet; gathers the events.
struct Link {
  ClientAssociation client;
  ServerAssociation server;
  std::vector<Event> client_events, server_events;

  explicit Link(AssociationOptions client_opts = {}, AssociationOptions server_opts = {})
      : client(std::move(client_opts)), server(std::move(server_opts)) {}

  void Pump() {
    while (client.HasOutput() || server.HasOutput()) {
      if (client.HasOutput()) {
        for (auto& e : server.Receive(client.TakeOutput())) server_events.push_back(e);
      }
      if (server.HasOutput()) {
        for (auto& e : client.Receive(server.TakeOutput())) client_events.push_back(e);
      }
    }
  }

  Event TakeServer() { return Take(server_events); }
  Event TakeClient() { return Take(client_events); }

  static Event Take(std::vector<Event>& list) {
    EXPECT_FALSE(list.empty());
    if (list.empty()) return {EventType::kDisconnect, {}};
    Event e = list.front();
    list.erase(list.begin());
    return e;
  }

  void Associate(const Bytes& request, const Bytes& response) {
    client.Connect(request);
    Pump();
    Event ind = TakeServer();
    ASSERT_EQ(ind.type, EventType::kConnectIndication);
    ASSERT_EQ(ind.data, request);
    ASSERT_EQ(server.state(), AssociationState::kAwaitAccept);
    server.Accept(response);
    Pump();
    Event conf = TakeClient();
    ASSERT_EQ(conf.type, EventType::kConnectConfirm);
    ASSERT_EQ(conf.data, response);
  }
};

TEST(Association, ConnectDataAndReleaseRoundTrip) {
  Link link;
  const Bytes request = MmsPdu(8, 20), response = MmsPdu(9, 20);
  link.Associate(request, response);
  EXPECT_EQ(link.client.state(), AssociationState::kAssociated);
  EXPECT_EQ(link.server.state(), AssociationState::kAssociated);
  EXPECT_EQ(link.server.tpdu_size(), 8192u);
  EXPECT_EQ(link.client.tpdu_size(), 8192u);
  // The server saw the default addressing of the client.
  const PeerInfo& peer = link.server.peer();
  EXPECT_EQ(peer.calling_tsel, (Bytes{0, 1}));
  EXPECT_EQ(peer.called_ssel, (Bytes{0, 1}));
  EXPECT_EQ(peer.called_psel, (Bytes{0, 0, 0, 1}));
  EXPECT_EQ(peer.calling.ap_title, (asn1::Oid{1, 1, 1, 999, 1}));
  EXPECT_EQ(peer.calling.ae_qualifier, 12);
  EXPECT_EQ(link.client.peer().responding.ae_qualifier, 12);

  // Data both ways, from tiny to segmented over many TPDUs, and two PDUs in one read.
  for (size_t size : {0u, 100u, 8000u, 8189u, 8190u, 70000u}) {
    Bytes up = MmsPdu(0, size), down = MmsPdu(1, size);
    link.client.Send(up);
    link.server.Send(down);
    link.Pump();
    Event a = link.TakeServer(), b = link.TakeClient();
    EXPECT_EQ(a.type, EventType::kData);
    EXPECT_EQ(a.data, up) << size;
    EXPECT_EQ(b.data, down) << size;
  }
  link.client.Send(MmsPdu(0, 1));
  link.client.Send(MmsPdu(0, 2));
  link.Pump();
  EXPECT_EQ(link.server_events.size(), 2u);
  link.server_events.clear();

  link.client.Release();
  EXPECT_EQ(link.client.state(), AssociationState::kReleasing);
  link.Pump();
  EXPECT_EQ(link.TakeServer().type, EventType::kReleaseIndication);
  EXPECT_THROW(link.server.Send(MmsPdu(0, 1)), IsoError);
  link.server.AcceptRelease();
  link.Pump();
  EXPECT_EQ(link.TakeClient().type, EventType::kReleaseConfirm);
  EXPECT_EQ(link.client.state(), AssociationState::kClosed);
  EXPECT_EQ(link.server.state(), AssociationState::kClosed);
}

TEST(Association, AbortFromEitherSide) {
  for (bool from_client : {true, false}) {
    Link link;
    link.Associate(MmsPdu(8, 1), MmsPdu(9, 1));
    (from_client ? static_cast<Association&>(link.client) : link.server).Abort();
    link.Pump();
    auto& events = from_client ? link.server_events : link.client_events;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EventType::kAbort);
    EXPECT_EQ(link.client.state(), AssociationState::kClosed);
    EXPECT_EQ(link.server.state(), AssociationState::kClosed);
  }
}

TEST(Association, RefusalCarriesTheServersPdu) {
  Link link;
  link.client.Connect(MmsPdu(8, 1));
  link.Pump();
  ASSERT_EQ(link.TakeServer().type, EventType::kConnectIndication);
  const Bytes error_pdu = MmsPdu(10, 3);
  link.server.Refuse(error_pdu);
  link.Pump();
  Event e = link.TakeClient();
  EXPECT_EQ(e.type, EventType::kRefused);
  EXPECT_EQ(e.data, error_pdu);
  EXPECT_EQ(link.client.state(), AssociationState::kClosed);
}

TEST(Association, NegotiatesTheSmallerTpduSizeAndSegments) {
  AssociationOptions small;
  small.max_tpdu_size_code = 7;  // 128 octets
  Link link({}, small);
  link.Associate(MmsPdu(8, 300), MmsPdu(9, 300));
  EXPECT_EQ(link.client.tpdu_size(), 128u);
  EXPECT_EQ(link.server.tpdu_size(), 128u);
  Bytes pdu = MmsPdu(0, 1000);
  link.server.Send(pdu);
  // Every TPKT stays within 4 + 128 octets.
  Bytes out = link.server.TakeOutput();
  for (size_t pos = 0; pos < out.size();) {
    size_t len = (out[pos + 2] << 8) | out[pos + 3];
    EXPECT_LE(len, 132u);
    pos += len;
  }
  auto events = link.client.Receive(out);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].data, pdu);
}

TEST(Association, ServerAnswersTheCommonClientConnectRequest) {
  ServerAssociation server;
  const Bytes cr = {0x03, 0x00, 0x00, 0x16, 0x11, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x00,
                    0xC0, 0x01, 0x0D, 0xC2, 0x02, 0x00, 0x01, 0xC1, 0x02, 0x00, 0x01};
  EXPECT_TRUE(server.Receive(cr).empty());
  Bytes cc = server.TakeOutput();
  ASSERT_EQ(cc.size(), 22u);
  // TPKT, LI 17, CC, dst-ref = the client's 0001, our own src-ref, class 0, size 8192, TSAPs.
  EXPECT_EQ(Bytes(cc.begin(), cc.begin() + 8),
            (Bytes{0x03, 0x00, 0x00, 0x16, 0x11, 0xD0, 0x00, 0x01}));
  EXPECT_EQ(Bytes(cc.begin() + 10, cc.end()),
            (Bytes{0x00, 0xC0, 0x01, 0x0D, 0xC1, 0x02, 0x00, 0x01, 0xC2, 0x02, 0x00, 0x01}));
  EXPECT_EQ(server.state(), AssociationState::kAwaitConnect);
}

// The bytes a client sends to associate, as one stream (CR, then CN after our CC).
Bytes ClientConnectStream() {
  Link link;
  link.client.Connect(MmsPdu(8, 40));
  Bytes stream = link.client.TakeOutput();
  link.server.Receive(stream);
  link.client.Receive(link.server.TakeOutput());
  Bytes cn = link.client.TakeOutput();
  stream.insert(stream.end(), cn.begin(), cn.end());
  return stream;
}

TEST(Association, TruncatedOrMutatedConnectNeverCrashes) {
  const Bytes stream = ClientConnectStream();
  // Every prefix: either waits for more or fails cleanly.
  for (size_t cut = 0; cut < stream.size(); ++cut) {
    ServerAssociation server;
    try {
      auto events = server.Receive(std::span(stream).first(cut));
      EXPECT_TRUE(events.empty()) << cut;
    } catch (const IsoError&) {
      EXPECT_EQ(server.state(), AssociationState::kClosed);
    }
  }
  // Every single-octet change, and random garbage.
  size_t failures = 0;
  for (size_t i = 0; i < stream.size(); ++i) {
    for (uint8_t x : {0x01, 0x80, 0xFF}) {
      Bytes m = stream;
      m[i] ^= x;
      ServerAssociation server;
      try {
        server.Receive(m);
      } catch (const IsoError&) {
        ++failures;
      }
    }
  }
  EXPECT_GT(failures, stream.size());
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    Bytes garbage(22 + rng() % 300);
    for (auto& b : garbage) b = static_cast<uint8_t>(rng());
    if (round % 2 == 0) std::copy(stream.begin(), stream.begin() + 22, garbage.begin());
    ServerAssociation server;
    try {
      server.Receive(garbage);
    } catch (const IsoError&) {
    }
  }
}

TEST(Association, RefusesOutOfOrderAndOversizedInput) {
  // DT before CR.
  ServerAssociation server;
  const Bytes dt = {0x03, 0x00, 0x00, 0x08, 0x02, 0xF0, 0x80, 0x00};
  try {
    server.Receive(dt);
    ADD_FAILURE();
  } catch (const IsoError& e) {
    EXPECT_EQ(e.kind(), IsoErrorKind::kProtocol);
  }
  EXPECT_EQ(server.state(), AssociationState::kClosed);
  EXPECT_TRUE(server.Receive(dt).empty());  // late bytes are ignored

  // Segments beyond the reassembly limit.
  AssociationOptions small;
  small.max_tsdu_size = 1000;
  Link link({}, small);
  link.Associate(MmsPdu(8, 1), MmsPdu(9, 1));
  link.client.Send(MmsPdu(0, 2000));
  try {
    link.Pump();
    ADD_FAILURE();
  } catch (const IsoError& e) {
    EXPECT_EQ(e.kind(), IsoErrorKind::kTooLarge);
  }

  // Using the API out of order.
  ClientAssociation client;
  EXPECT_THROW(client.Send(MmsPdu(0, 1)), IsoError);
  EXPECT_THROW(client.Release(), IsoError);
  client.Connect(MmsPdu(8, 1));
  EXPECT_THROW(client.Connect(MmsPdu(8, 1)), IsoError);
}

TEST(Association, DisconnectAndEndOfStream) {
  Link link;
  link.Associate(MmsPdu(8, 1), MmsPdu(9, 1));
  auto events = link.server.ReceiveEnd();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, EventType::kDisconnect);
  EXPECT_TRUE(link.server.ReceiveEnd().empty());
  // A COTP DR in the middle of the association.
  const Bytes dr = {0x03, 0x00, 0x00, 0x0B, 0x06, 0x80, 0x00, 0x01, 0x00, 0x02, 0x80};
  events = link.client.Receive(dr);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].type, EventType::kDisconnect);
}

}  // namespace
}  // namespace mms::iso
