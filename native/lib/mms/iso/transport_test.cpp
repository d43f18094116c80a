// TPKT, COTP and session codecs: known answers, round trips, truncation and garbage.
#include <gtest/gtest.h>

#include <vector>

#include "mms/iso/cotp.h"
#include "mms/iso/error.h"
#include "mms/iso/session.h"
#include "mms/iso/tpkt.h"

namespace mms::iso {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes ToBytes(std::span<const uint8_t> s) { return Bytes(s.begin(), s.end()); }

// A connection request as common clients send it: TPDU size 8192, called then calling TSAP.
const Bytes kClientCr = {0x03, 0x00, 0x00, 0x16, 0x11, 0xE0, 0x00, 0x00, 0x00, 0x01, 0x00,
                         0xC0, 0x01, 0x0D, 0xC2, 0x02, 0x00, 0x01, 0xC1, 0x02, 0x00, 0x01};

TEST(Tpkt, ReassemblesPacketsSplitAnywhere) {
  Bytes stream = kClientCr;
  Bytes second;
  AppendTpkt(second, Bytes{0x02, 0xF0, 0x80, 0x42});
  stream.insert(stream.end(), second.begin(), second.end());
  for (size_t cut = 0; cut <= stream.size(); ++cut) {
    TpktReader r;
    std::vector<Bytes> got;
    r.Feed(std::span(stream).first(cut));
    while (auto p = r.Next()) got.push_back(*p);
    r.Feed(std::span(stream).subspan(cut));
    while (auto p = r.Next()) got.push_back(*p);
    ASSERT_EQ(got.size(), 2u) << cut;
    EXPECT_EQ(got[0], Bytes(kClientCr.begin() + 4, kClientCr.end()));
    EXPECT_EQ(got[1], (Bytes{0x02, 0xF0, 0x80, 0x42}));
    EXPECT_EQ(r.buffered(), 0u);
  }
}

TEST(Tpkt, RefusesBadHeaders) {
  struct Case {
    Bytes bytes;
    IsoErrorKind kind;
  };
  const Case cases[] = {
      {{0x04, 0x00, 0x00, 0x07, 0, 0, 0}, IsoErrorKind::kMalformed},  // version
      {{0x03, 0x00, 0x00, 0x06, 0, 0}, IsoErrorKind::kMalformed},     // below 7
      {{0x03, 0x00, 0x00, 0x00}, IsoErrorKind::kMalformed},           // zero length
      {{0x03, 0x00, 0x10, 0x01}, IsoErrorKind::kTooLarge},            // above our limit
  };
  for (const auto& c : cases) {
    TpktReader r(4096);
    r.Feed(c.bytes);
    try {
      r.Next();
      ADD_FAILURE() << "accepted";
    } catch (const IsoError& e) {
      EXPECT_EQ(e.kind(), c.kind);
    }
  }
  Bytes huge(65532);
  Bytes out;
  EXPECT_THROW(AppendTpkt(out, huge), IsoError);
  TpktReader r;
  r.Feed(Bytes{0x03, 0x00, 0xFF});  // a header still incomplete: wait
  EXPECT_FALSE(r.Next());
}

TEST(Cotp, DecodesTheCommonClientConnectRequest) {
  Tpdu t = DecodeTpdu(std::span(kClientCr).subspan(4));
  EXPECT_EQ(t.type, TpduType::kConnectRequest);
  EXPECT_EQ(t.dst_ref, 0);
  EXPECT_EQ(t.src_ref, 1);
  EXPECT_EQ(t.class_option, 0);
  EXPECT_EQ(t.tpdu_size_code, 13);
  EXPECT_EQ(ToBytes(t.called_tsel), (Bytes{0x00, 0x01}));
  EXPECT_EQ(ToBytes(t.calling_tsel), (Bytes{0x00, 0x01}));
  EXPECT_TRUE(t.data.empty());
}

TEST(Cotp, EncodesConnectConfirmAndRoundTripsEveryTpdu) {
  ConnectParams p;
  p.dst_ref = 1;
  p.src_ref = 0x4321;
  p.tpdu_size_code = 11;
  p.calling_tsel = {0x00, 0x01};
  p.called_tsel = {0x00, 0x01};
  Bytes cc;
  AppendConnectTpdu(cc, TpduType::kConnectConfirm, p);
  EXPECT_EQ(cc, (Bytes{0x11, 0xD0, 0x00, 0x01, 0x43, 0x21, 0x00, 0xC0, 0x01, 0x0B, 0xC1, 0x02, 0x00,
                       0x01, 0xC2, 0x02, 0x00, 0x01}));
  Tpdu t = DecodeTpdu(cc);
  EXPECT_EQ(t.type, TpduType::kConnectConfirm);
  EXPECT_EQ(t.src_ref, 0x4321);
  EXPECT_EQ(t.tpdu_size_code, 11);

  Bytes dt;
  AppendDataTpdu(dt, false, Bytes{9, 8});
  t = DecodeTpdu(dt);
  EXPECT_EQ(t.type, TpduType::kData);
  EXPECT_FALSE(t.eot);
  EXPECT_EQ(ToBytes(t.data), (Bytes{9, 8}));

  Bytes dr;
  AppendDisconnectTpdu(dr, 5, 6, 0x80);
  t = DecodeTpdu(dr);
  EXPECT_EQ(t.type, TpduType::kDisconnectRequest);
  EXPECT_EQ(t.dst_ref, 5);
  EXPECT_EQ(t.src_ref, 6);
  EXPECT_EQ(t.reason, 0x80);

  Bytes er;
  AppendErrorTpdu(er, 7, 2, Bytes{0x02, 0xF1});
  t = DecodeTpdu(er);
  EXPECT_EQ(t.type, TpduType::kError);
  EXPECT_EQ(t.dst_ref, 7);
  EXPECT_EQ(t.reason, 2);
}

TEST(Cotp, RefusesMalformedTpdus) {
  const Bytes cases[] = {
      {},
      {0x02},
      {0x05, 0xE0, 0x00},                                // LI overruns
      {0x04, 0xE0, 0x00, 0x00, 0x00},                    // CR header short
      {0x08, 0xE0, 0, 0, 0, 1, 0, 0xC0, 0x05},           // parameter overruns
      {0x07, 0xE0, 0, 0, 0, 1, 0, 0xC0},                 // parameter truncated
      {0x03, 0xF0, 0x80, 0x00},                          // DT with LI 3
      {0x02, 0x10, 0x00},                                // unknown code
      {0xFF, 0xF0},                                      // LI 255
      {0x09, 0xE0, 0, 0, 0, 1, 0, 0xC0, 0x02, 0x0A, 0},  // size parameter of length 2
  };
  for (const auto& c : cases) {
    EXPECT_THROW(DecodeTpdu(c), IsoError) << testing::PrintToString(c);
  }
}

TEST(Cotp, NegotiatesTheTpduSize) {
  struct Case {
    uint8_t proposed, max, want;
  };
  const Case cases[] = {{0, 13, 7}, {13, 13, 13}, {10, 13, 10}, {13, 11, 11}, {15, 13, 13}};
  for (const auto& c : cases) EXPECT_EQ(NegotiateTpduSize(c.proposed, c.max), c.want);
  EXPECT_THROW(NegotiateTpduSize(6, 13), IsoError);
}

TEST(Session, EncodesConnectAsCommonClientsSendIt) {
  SessionConnectParams p;
  p.calling_ssel = {0x00, 0x01};
  p.called_ssel = {0x00, 0x01};
  Bytes cn;
  AppendConnectSpdu(cn, SpduType::kConnect, p, Bytes{0xAA, 0xBB, 0xCC});
  // CN; connect/accept item: protocol options 0, version 2; requirements duplex; calling and
  // called selector 0001; user data.
  const Bytes want = {0x0D, 0x19, 0x05, 0x06, 0x13, 0x01, 0x00, 0x16, 0x01,
                      0x02, 0x14, 0x02, 0x00, 0x02, 0x33, 0x02, 0x00, 0x01,
                      0x34, 0x02, 0x00, 0x01, 0xC1, 0x03, 0xAA, 0xBB, 0xCC};
  EXPECT_EQ(cn, want);
  Spdu s = DecodeSpdu(cn);
  EXPECT_EQ(s.type, SpduType::kConnect);
  EXPECT_EQ(s.version_mask, kSessionVersion2);
  EXPECT_EQ(s.user_requirements, kFuDuplex);
  EXPECT_EQ(ToBytes(s.calling_ssel), (Bytes{0x00, 0x01}));
  EXPECT_EQ(ToBytes(s.called_ssel), (Bytes{0x00, 0x01}));
  EXPECT_EQ(ToBytes(s.user_data), (Bytes{0xAA, 0xBB, 0xCC}));
}

TEST(Session, RoundTripsEverySpdu) {
  const Bytes ud = {0x61, 0x02, 0x30, 0x00};
  Bytes b;
  AppendDataSpdu(b, ud);
  EXPECT_EQ(b, (Bytes{0x01, 0x00, 0x01, 0x00, 0x61, 0x02, 0x30, 0x00}));
  Spdu s = DecodeSpdu(b);
  EXPECT_EQ(s.type, SpduType::kData);
  EXPECT_EQ(ToBytes(s.user_data), ud);

  // A DT without the GT before it is tolerated.
  const Bytes lone_dt = {0x01, 0x00, 0x61, 0x00};
  s = DecodeSpdu(lone_dt);
  EXPECT_EQ(ToBytes(s.user_data), (Bytes{0x61, 0x00}));

  struct Case {
    void (*append)(Bytes&, std::span<const uint8_t>);
    SpduType type;
  };
  const Case cases[] = {{AppendFinishSpdu, SpduType::kFinish},
                        {AppendDisconnectSpdu, SpduType::kDisconnect},
                        {AppendAbortSpdu, SpduType::kAbort}};
  for (const auto& c : cases) {
    b.clear();
    c.append(b, ud);
    s = DecodeSpdu(b);
    EXPECT_EQ(s.type, c.type);
    EXPECT_EQ(ToBytes(s.user_data), ud);
  }
  b.clear();
  AppendRefuseSpdu(b, 2, ud);
  s = DecodeSpdu(b);
  EXPECT_EQ(s.type, SpduType::kRefuse);
  EXPECT_EQ(s.reason, 2);
  EXPECT_EQ(ToBytes(s.user_data), ud);
  b.clear();
  AppendAbortAcceptSpdu(b);
  EXPECT_EQ(DecodeSpdu(b).type, SpduType::kAbortAccept);

  // Long user data: three-octet lengths, and the extended parameter in CN above 512.
  Bytes big(3000, 0x5A);
  for (SpduType t : {SpduType::kConnect, SpduType::kAccept}) {
    b.clear();
    AppendConnectSpdu(b, t, {}, big);
    s = DecodeSpdu(b);
    EXPECT_EQ(s.type, t);
    EXPECT_EQ(s.user_data.size(), big.size());
  }
  EXPECT_THROW(AppendConnectSpdu(b, SpduType::kConnect, {}, Bytes(10241)), IsoError);
}

TEST(Session, RefusesMalformedSpdus) {
  const Bytes cases[] = {
      {},
      {0x0D},
      {0x0D, 0x05, 0x14},                          // overruns
      {0x0D, 0xFF, 0x00},                          // truncated long length
      {0x0D, 0x04, 0x14, 0x01, 0x00, 0x00},        // requirements of one octet
      {0x0D, 0x02, 0x14, 0x05},                    // parameter overruns the SPDU
      {0x0D, 0x00, 0x00},                          // trailing byte
      {0x63, 0x00},                                // unknown SI
      {0x0D, 0x04, 0x05, 0x02, 0x05, 0x00},        // nested connect/accept item
      {0x01, 0x00, 0x01, 0x03, 0x19, 0x01, 0x01},  // segmented DT
      {0x0D, 0x04, 0x33, 0x11, 0x00, 0x00},        // selector overruns
  };
  for (const auto& c : cases) {
    EXPECT_THROW(DecodeSpdu(c), IsoError) << testing::PrintToString(c);
  }
}

}  // namespace
}  // namespace mms::iso
