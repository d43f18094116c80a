// Test helper: hex texts and the golden frames that the codec tests and the tshark tests share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "iec104/apdu.h"
#include "iec104/asdu.h"

namespace iec104::testing {

// Pairs hex digits into octets and skips every other character, so "68 04" and "6804" both give
// {0x68, 0x04}. A last digit without a partner adds nothing.
inline std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  // -1 means that no high digit is pending; 0 could not say that, because it is itself a digit's
  // value.
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      // For "A1" high is 10 and v is 1, which gives 10 * 16 + 1 = 161.
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

// Writes upper case with one space between octets and none at the ends, the same form as the
// golden hex texts, so the two can be compared as strings. An empty vector gives an empty string.
inline std::string HexText(const std::vector<uint8_t>& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// 2024-05-17 13:45:30.250 UTC, a Friday.
inline constexpr uint64_t kSampleTimeMs = 1715953530250;

struct GoldenFrame {
  // The octets in hex are written out by hand rather than taken from build, so each checks the
  // other. The encoder runs when build is called, not when the table is made.
  const char* name;
  const char* hex;
  std::function<std::vector<uint8_t>()> build;
  // What an independent dissector must show for it (tshark field texts).
  std::vector<std::string> dissected;
};

// The octet after 68 counts the octets that follow it, 04 when there is only the control field.
// Sequence numbers sit one bit up, low octet first: N(R) 2 becomes 04 00, and 32767, the largest
// that fits, becomes FE FF.
inline std::vector<GoldenFrame> GoldenFrames() {
  return {
      {"STARTDT act",
       "68 04 07 00 00 00",
       [] { return EncodeU(UFunction::kStartDtAct); },
       {"UType: STARTDT act"}},
      {"STARTDT con",
       "68 04 0B 00 00 00",
       [] { return EncodeU(UFunction::kStartDtCon); },
       {"UType: STARTDT con"}},
      {"STOPDT act",
       "68 04 13 00 00 00",
       [] { return EncodeU(UFunction::kStopDtAct); },
       {"UType: STOPDT act"}},
      {"STOPDT con",
       "68 04 23 00 00 00",
       [] { return EncodeU(UFunction::kStopDtCon); },
       {"UType: STOPDT con"}},
      {"TESTFR act",
       "68 04 43 00 00 00",
       [] { return EncodeU(UFunction::kTestFrAct); },
       {"UType: TESTFR act"}},
      {"TESTFR con",
       "68 04 83 00 00 00",
       [] { return EncodeU(UFunction::kTestFrCon); },
       {"UType: TESTFR con"}},
      {"S frame N(R) 2", "68 04 01 00 04 00", [] { return EncodeS(2); }, {"Rx: 2"}},
      {"S frame N(R) 32767", "68 04 01 00 FE FF", [] { return EncodeS(32767); }, {"Rx: 32767"}},
      {"C_IC_NA_1 act CA 1 QOI 20",
       "68 0E 00 00 00 00 64 01 06 00 01 00 00 00 00 14",
       [] {
         // Length 0E is 14: four control octets and a ten-octet ASDU. The object's address is left
         // unset and goes out as three zero octets before the qualifier, 20 or 0x14.
         Asdu a = Asdu::Create(C_IC_NA_1, false, cot::kActivation, 0, 1);
         InformationObject o;
         o.qualifier = 20;
         a.AddObject(o);
         return EncodeI(0, 0, a.bytes());
       },
       {"TypeId: C_IC_NA_1 (100)", "CauseTx: Act (6)", "Addr: 1", "IOA: 0",
        "QOI: Station interrogation (global) (20)"}},
      {"M_ME_NC_1 spont IOA 4001 12.5 NT OV, N(S) 1 N(R) 1",
       "68 12 02 00 02 00 0D 01 03 00 01 00 A1 0F 00 00 00 48 41 41",
       [] {
         Asdu a = Asdu::Create(M_ME_NC_1, false, cot::kSpontaneous, 0, 1);
         InformationObject o;
         // 4001 is 0x0FA1, sent low octet first as A1 0F 00. The float 12.5 is 0x41480000 and
         // follows in the same order as 00 00 48 41.
         o.ioa = 4001;
         o.value = 12.5;
         o.quality = quality::kNotTopical | quality::kOverflow;
         a.AddObject(o);
         return EncodeI(1, 1, a.bytes());
       },
       {"TypeId: M_ME_NC_1 (13)", "CauseTx: Spont (3)", "IOA: 4001", "Value: 12.5", "OV: Overflow",
        "NT: Not Topical"}},
      {"M_SP_TB_1 spont IOA 100 ON with time, OA 3, CA 513, N(S) 2",
       "68 15 04 00 00 00 1E 01 03 03 01 02 64 00 00 01 2A 76 2D 0D B1 05 18",
       [] {
         // Common address 513 is 0x0201, whose two octets differ, so 01 02 on the wire shows that
         // the low one goes first. The originator, 3, stands just before it, after the cause.
         Asdu a = Asdu::Create(M_SP_TB_1, false, cot::kSpontaneous, 3, 513);
         InformationObject o;
         o.ioa = 100;
         o.value = 1;
         // The time starts with the milliseconds within the minute: 30250 is 0x762A, sent as 2A
         // 76. Then come minute 2D, hour 0D, B1 for weekday 5 in the top three bits over day 17,
         // month 05 and year 18, which is 24.
         o.time = Cp56Time::FromMs(kSampleTimeMs);
         a.AddObject(o);
         return EncodeI(2, 0, a.bytes());
       },
       {"TypeId: M_SP_TB_1 (30)", "OA: 3", "Addr: 513", "IOA: 100", "SPI: On",
        "CP56Time: May 17, 2024 13:45:30.250000000 UTC"}},
      {"C_SC_NA_1 select ON QU 1, negative confirmation, test",
       "68 0E 06 00 08 00 2D 01 C7 00 05 00 88 13 00 85",
       [] {
         // The last two arguments are the test and the negative bit: 0x80 + 0x40 + cause 7 makes
         // the cause octet C7.
         Asdu a = Asdu::Create(C_SC_NA_1, false, cot::kActivationCon, 0, 5, true, true);
         InformationObject o;
         o.ioa = 5000;
         o.value = 1;
         // Select is the top bit, the qualifier starts at bit 2 and the state is bit 0: 0x80 + (1
         // << 2) + 1 = 0x85.
         o.select = true;
         o.qualifier = 1;
         a.AddObject(o);
         return EncodeI(3, 4, a.bytes());
       },
       {"TypeId: C_SC_NA_1 (45)", "CauseTx: ActCon (7)", "Negative: True", "Test: True",
        "IOA: 5000", "S/E: Select", "ON/OFF: On", "QU: Short Pulse (1)"}},
  };
}

inline Cp56Time Time(uint64_t ms, bool invalid = false, bool summer = false) {
  return Cp56Time{ms, invalid, summer};
}

// One sample object per coded type; every field the type carries is set to something that is
// not its default, at the edges of its range where there are edges.
struct TypeSample {
  uint8_t type;
  // Two objects let a test put both into one ASDU and see that the second is read from the right
  // offset.
  InformationObject a;
  InformationObject b;
};

inline std::vector<TypeSample> TypeSamples() {
  const Cp56Time t1 = Time(946684800000);               // 2000-01-01 00:00
  const Cp56Time t2 = Time(4102444799999, true, true);  // 2099-12-31 23:59:59.999, IV, SU
  auto obj = [](uint32_t ioa, double value, uint8_t q = 0) {
    InformationObject o;
    o.ioa = ioa;
    o.value = value;
    o.quality = q;
    return o;
  };
  // Takes the object by value and returns the changed copy, so a field that obj has no parameter
  // for can be set inside an initializer.
  auto with = [](InformationObject o, auto&& change) {
    change(o);
    return o;
  };
  using namespace quality;
  // The pairs reach both ends where a range has them: step positions -64 and 63, normalized values
  // -1 and 32767/32768, scaled values -32768 and 32767. The small float has an f suffix so that
  // the double holds exactly what a 32-bit float can carry back.
  std::vector<TypeSample> s = {
      {M_SP_NA_1, obj(1, 1, kInvalid | kBlocked), obj(kMaxIoa, 0, kNotTopical | kSubstituted)},
      {M_DP_NA_1, obj(2, 2, kInvalid), obj(3, 3)},
      {M_ST_NA_1, with(obj(5, -64, kOverflow), [](auto& o) { o.transient = true; }),
       obj(6, 63, kInvalid)},
      {M_BO_NA_1, obj(7, 4294967295.0, kNotTopical), obj(8, 0)},
      {M_ME_NA_1, obj(9, -1.0, kOverflow), obj(10, 32767 / 32768.0)},
      {M_ME_NB_1, obj(11, -32768, kInvalid | kOverflow), obj(12, 32767)},
      {M_ME_NC_1, obj(13, 12.5, kSubstituted), obj(14, -1.5e-30f)},
      {M_IT_NA_1,
       with(obj(15, -2147483648.0, kInvalid | kCounterCarry), [](auto& o) { o.sequence = 31; }),
       with(obj(16, 2147483647, kCounterAdjusted), [](auto& o) { o.sequence = 1; })},
  };
  // The time-tagged forms carry the same values with a time each.
  const std::pair<uint8_t, uint8_t> tagged[] = {{M_SP_TB_1, M_SP_NA_1}, {M_DP_TB_1, M_DP_NA_1},
                                                {M_ST_TB_1, M_ST_NA_1}, {M_BO_TB_1, M_BO_NA_1},
                                                {M_ME_TD_1, M_ME_NA_1}, {M_ME_TE_1, M_ME_NB_1},
                                                {M_ME_TF_1, M_ME_NC_1}, {M_IT_TB_1, M_IT_NA_1}};
  for (auto [timed, plain] : tagged) {
    // Loops over a copy, because push_back may reallocate s and would invalidate iterators into
    // it.
    for (const auto& sample : std::vector<TypeSample>(s)) {
      if (sample.type != plain) continue;
      TypeSample t = sample;
      t.type = timed;
      t.a.time = t1;
      t.b.time = t2;
      s.push_back(t);
    }
  }
  auto command = [](uint32_t ioa, double value, bool select, uint8_t qualifier) {
    InformationObject o;
    o.ioa = ioa;
    o.value = value;
    o.select = select;
    o.qualifier = qualifier;
    return o;
  };
  // The largest qualifiers fill their fields: 31 takes the five bits of a single command, 127 the
  // seven bits of a set point.
  const std::vector<TypeSample> commands = {
      {C_SC_NA_1, command(45, 1, true, 31), command(46, 0, false, 0)},
      {C_DC_NA_1, command(46, 2, true, 1), command(47, 1, false, 3)},
      {C_RC_NA_1, command(47, 2, false, 2), command(48, 1, true, 0)},
      {C_SE_NA_1, command(48, -1.0, true, 127), command(49, 0.5, false, 0)},
      {C_SE_NB_1, command(49, -32768, false, 1), command(50, 32767, true, 0)},
      {C_SE_NC_1, command(50, 3.25, true, 0), command(51, -1e10f, false, 5)},
  };
  const std::pair<uint8_t, uint8_t> tagged_commands[] = {
      {C_SC_TA_1, C_SC_NA_1}, {C_DC_TA_1, C_DC_NA_1}, {C_RC_TA_1, C_RC_NA_1},
      {C_SE_TA_1, C_SE_NA_1}, {C_SE_TB_1, C_SE_NB_1}, {C_SE_TC_1, C_SE_NC_1}};
  // Reads from commands and appends to s, so no copy is needed here. Each plain command is
  // followed directly by its timed form.
  for (const auto& c : commands) {
    s.push_back(c);
    for (auto [timed, plain] : tagged_commands) {
      if (plain != c.type) continue;
      TypeSample t = c;
      t.type = timed;
      t.a.time = Time(kSampleTimeMs);
      t.b.time = Time(1709164800000, true);  // 2024-02-29
      s.push_back(t);
    }
  }
  auto qualifier = [](uint32_t ioa, uint8_t q) {
    InformationObject o;
    o.ioa = ioa;
    o.qualifier = q;
    return o;
  };
  s.push_back({M_EI_NA_1, qualifier(0, 0x81), qualifier(1, 2)});
  s.push_back({C_IC_NA_1, qualifier(0, 20), qualifier(0, 36)});
  s.push_back({C_CI_NA_1, qualifier(0, 5), qualifier(0, 0x45)});
  s.push_back({C_RD_NA_1, obj(1234, 0), obj(kMaxIoa, 0)});
  s.push_back({C_CS_NA_1, with(obj(0, 0), [&](auto& o) { o.time = t1; }),
               with(obj(0, 0), [&](auto& o) { o.time = t2; })});
  // The octets of 0x1234 differ, so a swapped order would show; 65535 is the largest value two
  // octets hold.
  s.push_back({C_TS_TA_1, with(obj(0, 0x1234), [&](auto& o) { o.time = t1; }),
               with(obj(0, 65535), [&](auto& o) { o.time = t2; })});
  return s;
}

}  // namespace iec104::testing
