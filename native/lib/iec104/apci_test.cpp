// The APCI machine on a clock of the test's own: every time below is in milliseconds.
#include "iec104/apci.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "iec104/testing/samples.h"

namespace iec104 {
namespace {

using testing::HexText;

const std::vector<uint8_t> kAsdu = {C_IC_NA_1, 1, 6, 0, 1, 0, 0, 0, 0, 20};

// A machine with helpers to feed frames and to take what it wrote, frame by frame.
struct Side {
  // The clock starts at 0, so a machine that receives nothing counts t3 from 0.
  explicit Side(ApciRole role, ApciParameters p = {}) : apci(role, p, 0) {}

  void Feed(const std::vector<uint8_t>& frame, uint64_t now) { apci.Receive(frame, now); }
  // Takes everything queued since the last call, several frames joined by spaces, or "" when
  // nothing waits. The octets are copied before OutputWritten because the span views the machine's
  // own buffer.
  std::string Output() {
    const auto out = apci.pending_output();
    std::string text = HexText(std::vector<uint8_t>(out.begin(), out.end()));
    apci.OutputWritten(out.size());
    return text;
  }
  // Drains the events and keeps only their kinds, so tests look up the reason of a close through
  // close_reason().
  std::vector<ApciEvent::Kind> Events() {
    std::vector<ApciEvent::Kind> kinds;
    for (const auto& e : apci.TakeEvents()) kinds.push_back(e.kind);
    return kinds;
  }

  Apci apci;
};

std::string Frame(const std::vector<uint8_t>& bytes) { return HexText(bytes); }

// Takes the STARTDT confirmation and its event, so that a test sees only what it causes itself.
// The checks are EXPECT, since ASSERT does not compile in a function that returns a value.
Side ActiveServer(ApciParameters p = {}) {
  Side s(ApciRole::kControlled, p);
  s.Feed(EncodeU(UFunction::kStartDtAct), 0);
  EXPECT_EQ(s.Output(), Frame(EncodeU(UFunction::kStartDtCon)));
  EXPECT_EQ(s.Events(), std::vector{ApciEvent::Kind::kActivated});
  return s;
}

TEST(Iec104Apci, ControlledStationSendsIFramesOnlyAfterStartDt) {
  Side s(ApciRole::kControlled);
  EXPECT_FALSE(s.apci.CanSend());
  EXPECT_FALSE(s.apci.SendAsdu(kAsdu, 0));
  EXPECT_EQ(s.Output(), "");
  // A test frame is answered in any state.
  s.Feed(EncodeU(UFunction::kTestFrAct), 10);
  EXPECT_EQ(s.Output(), Frame(EncodeU(UFunction::kTestFrCon)));
  s.Feed(EncodeU(UFunction::kStartDtAct), 20);
  EXPECT_EQ(s.Output(), Frame(EncodeU(UFunction::kStartDtCon)));
  EXPECT_TRUE(s.apci.SendAsdu(kAsdu, 30));
  EXPECT_EQ(s.Output(), Frame(EncodeI(0, 0, kAsdu)));
}

TEST(Iec104Apci, T1ClosesOnAnUnacknowledgedIFrame) {
  Side s = ActiveServer();  // t1 = 15 s
  ASSERT_TRUE(s.apci.SendAsdu(kAsdu, 1000));
  // t1 counts from the sending, 1000 + 15000, and comes before t3, which is due at 20000.
  EXPECT_EQ(s.apci.NextDueMs(), 16000u);
  s.apci.Tick(15999);
  EXPECT_FALSE(s.apci.closed());
  s.apci.Tick(16000);
  EXPECT_TRUE(s.apci.closed());
  EXPECT_EQ(s.Events(), std::vector{ApciEvent::Kind::kClosed});
  EXPECT_NE(s.apci.close_reason().find("t1"), std::string::npos);
}

TEST(Iec104Apci, AcknowledgedIFramesStopT1) {
  Side s = ActiveServer();
  ASSERT_TRUE(s.apci.SendAsdu(kAsdu, 1000));
  ASSERT_TRUE(s.apci.SendAsdu(kAsdu, 2000));
  // N(R) = 1 is the next number the peer expects, so it acknowledges frame 0 alone and frame 1,
  // sent at 2000, becomes the oldest.
  s.Feed(EncodeS(1), 3000);
  EXPECT_EQ(s.apci.unacknowledged(), 1);
  EXPECT_EQ(s.apci.NextDueMs(), 17000u);  // the second frame's t1
  s.Feed(EncodeS(2), 4000);
  s.apci.Tick(40000);
  EXPECT_FALSE(s.apci.closed());
}

TEST(Iec104Apci, T2SendsTheSFrameAndWAcknowledgesAtOnce) {
  ApciParameters p;
  p.w = 3;
  Side s = ActiveServer(p);  // t2 = 10 s
  s.Feed(EncodeI(0, 0, kAsdu), 1000);
  EXPECT_EQ(s.Events(), std::vector{ApciEvent::Kind::kAsdu});
  EXPECT_EQ(s.Output(), "");
  // t2 counts from the oldest received frame not yet acknowledged: 1000 + 10000.
  EXPECT_EQ(s.apci.NextDueMs(), 11000u);
  s.apci.Tick(10999);
  EXPECT_EQ(s.Output(), "");
  s.apci.Tick(11000);
  EXPECT_EQ(s.Output(), Frame(EncodeS(1)));
  // w frames in a row are acknowledged by the w-th.
  s.Feed(EncodeI(1, 0, kAsdu), 12000);
  // The S frame sent by t2 restarted the count towards w. Had frame 0 still counted, this frame
  // would be the third and the output below would not be empty.
  s.Feed(EncodeI(2, 0, kAsdu), 12000);
  EXPECT_EQ(s.Output(), "");
  s.Feed(EncodeI(3, 0, kAsdu), 12000);
  EXPECT_EQ(s.Output(), Frame(EncodeS(4)));
  // An I frame of ours carries the acknowledgement instead.
  s.Feed(EncodeI(4, 0, kAsdu), 13000);
  ASSERT_TRUE(s.apci.SendAsdu(kAsdu, 13000));
  EXPECT_EQ(s.Output(), Frame(EncodeI(0, 5, kAsdu)));
  // t2 would have been due at 23000, t1 is due at 28000 and t3 at 33000, so the only thing that
  // could appear here is a needless S frame.
  s.apci.Tick(27999);  // past t2 of the received frame, before t1 of the sent one
  EXPECT_EQ(s.Output(), "") << "the I frame carried the acknowledgement";
}

TEST(Iec104Apci, T3SendsTestFramesAndT1EndsAnUnansweredOne) {
  Side s(ApciRole::kControlling);  // t3 = 20 s, t1 = 15 s
  // t3 runs before any STARTDT as well.
  s.apci.Tick(19999);
  EXPECT_EQ(s.Output(), "");
  s.apci.Tick(20000);
  EXPECT_EQ(s.Output(), Frame(EncodeU(UFunction::kTestFrAct)));
  s.apci.Tick(25000);
  EXPECT_EQ(s.Output(), "") << "one test frame at a time";
  // The confirmation stops the test frame's t1, which would otherwise close the link at 35000, and
  // restarts t3: 26000 + 20000 = 46000.
  s.Feed(EncodeU(UFunction::kTestFrCon), 26000);
  s.apci.Tick(45999);
  EXPECT_FALSE(s.apci.closed());
  EXPECT_EQ(s.Output(), "");
  s.apci.Tick(46000);  // idle again for t3 after the confirmation
  EXPECT_EQ(s.Output(), Frame(EncodeU(UFunction::kTestFrAct)));
  s.apci.Tick(60999);
  EXPECT_FALSE(s.apci.closed());
  s.apci.Tick(61000);
  EXPECT_TRUE(s.apci.closed());
  EXPECT_NE(s.apci.close_reason().find("TESTFR"), std::string::npos);
}

TEST(Iec104Apci, OutputLeftAboveTheBoundForT1ClosesTheLink) {
  Side s(ApciRole::kControlled);  // t1 = 15 s
  // Each act of 6 octets is answered by 6 octets, so the loop ends after 10923 acts with 65538
  // octets waiting, 2 above the bound of 65536.
  const std::vector<uint8_t> act = EncodeU(UFunction::kTestFrAct);
  while (!s.apci.output_full()) s.Feed(act, 0);
  s.apci.Tick(1000);
  // The output passed the bound at 0, but its t1 counts from the Tick that noticed it: 1000 +
  // 15000.
  EXPECT_EQ(s.apci.NextDueMs(), 16000u);
  // The peer takes enough in time: the timer stops, and starts again when the output grows.
  s.apci.OutputWritten(s.apci.pending_output().size() - Apci::kOutputBound);
  // Exactly 65536 octets are left, and output at the bound is not yet full. One more answer of 6
  // octets passes it again.
  EXPECT_FALSE(s.apci.output_full());
  s.apci.Tick(2000);
  EXPECT_EQ(s.apci.NextDueMs(), 20000u);  // t3 only
  s.Feed(act, 3000);
  ASSERT_TRUE(s.apci.output_full());
  // This Tick starts the timer anew at 3000, which puts its end at 18000. Without it the Tick at
  // 17999 would be the first to see the full output.
  s.apci.Tick(3000);
  s.apci.Tick(17999);
  EXPECT_FALSE(s.apci.closed());
  s.apci.Tick(18000);
  EXPECT_TRUE(s.apci.closed());
  EXPECT_NE(s.apci.close_reason().find("t1"), std::string::npos);
}

TEST(Iec104Apci, KStallsSendingUntilAcknowledged) {
  ApciParameters p;
  p.k = 3;
  Side s = ActiveServer(p);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(s.apci.SendAsdu(kAsdu, 100));
  EXPECT_FALSE(s.apci.CanSend());
  EXPECT_FALSE(s.apci.SendAsdu(kAsdu, 100));
  // Acknowledges frames 0 and 1. Frame 2 stays open, which leaves room for two more under k = 3.
  s.Feed(EncodeS(2), 200);
  EXPECT_TRUE(s.apci.CanSend());
  ASSERT_TRUE(s.apci.SendAsdu(kAsdu, 300));
  ASSERT_TRUE(s.apci.SendAsdu(kAsdu, 300));
  EXPECT_FALSE(s.apci.CanSend());
  s.Output();
  // An acknowledgement inside a received I frame releases the window too.
  s.Feed(EncodeI(0, 5, kAsdu), 400);
  EXPECT_EQ(s.apci.unacknowledged(), 0);
}

TEST(Iec104Apci, StopDtIsConfirmedOnceEverythingIsAcknowledged) {
  Side s = ActiveServer();
  ASSERT_TRUE(s.apci.SendAsdu(kAsdu, 0));
  ASSERT_TRUE(s.apci.SendAsdu(kAsdu, 0));
  s.Output();
  // The event comes at once and sending stops, but the confirmation waits for both open frames. S
  // frames are still taken in the meantime, since they are what releases it.
  s.Feed(EncodeU(UFunction::kStopDtAct), 10);
  EXPECT_EQ(s.Events(), std::vector{ApciEvent::Kind::kDeactivated});
  EXPECT_FALSE(s.apci.CanSend());
  EXPECT_EQ(s.Output(), "");
  s.Feed(EncodeS(1), 20);
  EXPECT_EQ(s.Output(), "");
  s.Feed(EncodeS(2), 30);
  EXPECT_EQ(s.Output(), Frame(EncodeU(UFunction::kStopDtCon)));
  // Started again, it sends on from where the numbers were.
  s.Feed(EncodeU(UFunction::kStartDtAct), 40);
  ASSERT_TRUE(s.apci.SendAsdu(kAsdu, 50));
  // Data transfer was stopped and started, yet N(S) goes on at 2 after frames 0 and 1.
  EXPECT_EQ(s.Output(), Frame(EncodeU(UFunction::kStartDtCon)) + " " + Frame(EncodeI(2, 0, kAsdu)));
}

TEST(Iec104Apci, ControllingStationStartsAndStopsDataTransfer) {
  Side s(ApciRole::kControlling);
  EXPECT_FALSE(s.apci.CanSend());
  s.apci.SendStartDt(0);
  EXPECT_EQ(s.Output(), Frame(EncodeU(UFunction::kStartDtAct)));
  EXPECT_TRUE(s.apci.CanSend()) << "I frames may follow the STARTDT act at once";
  s.Feed(EncodeU(UFunction::kStartDtCon), 100);
  EXPECT_EQ(s.Events(), std::vector{ApciEvent::Kind::kStartDtCon});
  s.apci.SendStopDt(200);
  EXPECT_FALSE(s.apci.CanSend());
  s.Feed(EncodeU(UFunction::kStopDtCon), 300);
  EXPECT_EQ(s.Events(), std::vector{ApciEvent::Kind::kStopDtCon});
  // An unanswered STARTDT act closes the link after t1.
  s.apci.SendStartDt(1000);
  // The acts sent at 0 and 200 were confirmed, so their t1 (15000 and 15200) no longer counts
  // here. Only the act sent at 1000 is open, until 16000.
  s.apci.Tick(15999);
  EXPECT_FALSE(s.apci.closed());
  s.apci.Tick(16000);
  EXPECT_TRUE(s.apci.closed());
}

TEST(Iec104Apci, ProtocolViolationsCloseTheLink) {
  // Each case meets a server that has sent frames 0 and 1 and received none. It accepts N(R) from
  // 0 to 2, so 3 is too far and 32767 is one behind 0, modulo 32768. It expects N(S) = 0, so 1 is
  // out of sequence. The malformed ASDU is kAsdu without its last three octets, with a length
  // octet that matches.
  struct Case {
    const char* name;
    std::vector<uint8_t> frame;
    const char* reason;
  } cases[] = {
      {"N(R) for a frame never sent", EncodeS(3), "N(R)"},
      {"N(R) behind the last acknowledgement", EncodeS(32767), "N(R)"},
      {"I frame out of sequence", EncodeI(1, 0, kAsdu), "sequence"},
      {"malformed APDU", testing::Hex("68 04 0F 00 00 00"), "malformed"},
      {"malformed ASDU", testing::Hex("68 0B 00 00 00 00 64 01 06 00 01 00 00"), "malformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A closed link stays closed, so every case starts with a new one.
    Side s = ActiveServer();
    ASSERT_TRUE(s.apci.SendAsdu(kAsdu, 0));
    ASSERT_TRUE(s.apci.SendAsdu(kAsdu, 0));
    s.Feed(c.frame, 10);
    EXPECT_TRUE(s.apci.closed());
    EXPECT_NE(s.apci.close_reason().find(c.reason), std::string::npos) << s.apci.close_reason();
    EXPECT_EQ(s.Events().back(), ApciEvent::Kind::kClosed);
    // A closed machine has no timer left to wait for.
    EXPECT_EQ(s.apci.NextDueMs(), Apci::kNever);
  }
}

TEST(Iec104Apci, SequenceNumbersWrapAt32768) {
  ApciParameters p;
  p.w = 1;
  Side server = ActiveServer(p);
  Side master(ApciRole::kControlling, p);
  master.apci.SendStartDt(0);
  // Drops the STARTDT act, since the server is active already and the output read in the loop
  // should hold S frames only.
  master.Output();
  for (int i = 0; i < 32770; ++i) {
    ASSERT_TRUE(server.apci.SendAsdu(kAsdu, 0)) << i;
    const auto out = server.apci.pending_output();
    // The span views the server's output buffer, so the master must read it before OutputWritten
    // releases it. The same holds for the acknowledgement below.
    master.apci.Receive(out, 0);
    server.apci.OutputWritten(out.size());
    const auto ack = master.apci.pending_output();  // w = 1: an S frame per I frame
    server.apci.Receive(ack, 0);
    master.apci.OutputWritten(ack.size());
    ASSERT_FALSE(master.apci.closed()) << i << ": " << master.apci.close_reason();
    ASSERT_FALSE(server.apci.closed()) << i << ": " << server.apci.close_reason();
  }
  ASSERT_TRUE(server.apci.SendAsdu(kAsdu, 0));
  EXPECT_EQ(server.Output(), Frame(EncodeI(2, 0, kAsdu)));
}

// A probe fed what a peer sent tells what the machine itself does with those octets, from where
// the machine stands (half a frame held, data transfer on, frames sent), and leaves the machine
// as it was.
TEST(Iec104Apci, AProbeTellsWhatWaitingOctetsWillDoToTheLink) {
  using testing::Hex;
  struct Case {
    const char* name;
    std::string before;  // fed to the machine first
    bool sent;           // the machine has sent one I frame, not acknowledged yet
    std::string waiting;
  };
  const Case cases[] = {
      {"STARTDT act", "", false, "68 04 07 00 00 00"},
      {"STARTDT act of length 5", "", false, "68 05 07 00 00 00 00"},
      {"a U frame of two functions", "", false, "68 04 0F 00 00 00"},
      {"STARTDT then STOPDT", "", false, "68 04 07 00 00 00 68 04 13 00 00 00"},
      {"the rest of a STARTDT the machine holds the start of", "68 04 07", false, "00 00 00"},
      {"a STARTDT inside a frame the machine holds the start of", "68 0A 07", false,
       "00 00 00 68 04 07 00 00 00"},
      {"a test frame on a started link", "68 04 07 00 00 00", false, "68 04 43 00 00 00"},
      {"an S frame acknowledging a frame never sent", "68 04 07 00 00 00", false,
       "68 04 01 00 02 00"},
      {"an S frame acknowledging the frame sent", "68 04 07 00 00 00", true, "68 04 01 00 02 00"},
      {"garbage on a started link", "68 04 07 00 00 00", false, "12 34"},
  };
  for (const Case& c : cases) {
    Side real(ApciRole::kControlled);
    real.Feed(Hex(c.before), 0);
    if (c.sent) {
      ASSERT_TRUE(real.apci.SendAsdu(kAsdu, 0)) << c.name;
    }
    real.Output();
    real.Events();
    Apci probe = real.apci.Probe();
    EXPECT_TRUE(probe.pending_output().empty()) << c.name;
    const bool was_active = real.apci.active();
    probe.Receive(Hex(c.waiting), 1);
    // Checked before the real machine gets the octets, to show that feeding the probe did not
    // reach it.
    EXPECT_EQ(real.apci.active(), was_active) << c.name;
    EXPECT_FALSE(real.apci.closed()) << c.name;
    real.Feed(Hex(c.waiting), 1);
    EXPECT_EQ(probe.active(), real.apci.active()) << c.name;
    EXPECT_EQ(probe.closed(), real.apci.closed()) << c.name;
    EXPECT_EQ(probe.mid_frame(), real.apci.mid_frame()) << c.name;
  }
}

}  // namespace
}  // namespace iec104
