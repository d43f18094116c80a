// Test helper: hex texts and the golden frames that the codec tests and the tshark tests share.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "iec104/apdu.h"
#include "iec104/asdu.h"

namespace iec104::testing {

inline std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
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
      out.push_back(static_cast<uint8_t>(high * 16 + v));
      high = -1;
    }
  }
  return out;
}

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
  const char* name;
  const char* hex;
  std::function<std::vector<uint8_t>()> build;
  // What an independent dissector must show for it (tshark field texts).
  std::vector<std::string> dissected;
};

inline std::vector<GoldenFrame> GoldenFrames() {
  return {
      {"STARTDT act", "68 04 07 00 00 00", [] { return EncodeU(UFunction::kStartDtAct); },
       {"STARTDT act"}},
      {"STARTDT con", "68 04 0B 00 00 00", [] { return EncodeU(UFunction::kStartDtCon); },
       {"STARTDT con"}},
      {"STOPDT act", "68 04 13 00 00 00", [] { return EncodeU(UFunction::kStopDtAct); },
       {"STOPDT act"}},
      {"STOPDT con", "68 04 23 00 00 00", [] { return EncodeU(UFunction::kStopDtCon); },
       {"STOPDT con"}},
      {"TESTFR act", "68 04 43 00 00 00", [] { return EncodeU(UFunction::kTestFrAct); },
       {"TESTFR act"}},
      {"TESTFR con", "68 04 83 00 00 00", [] { return EncodeU(UFunction::kTestFrCon); },
       {"TESTFR con"}},
      {"S frame N(R) 2", "68 04 01 00 04 00", [] { return EncodeS(2); }, {"Rx: 2"}},
      {"S frame N(R) 32767", "68 04 01 00 FE FF", [] { return EncodeS(32767); },
       {"Rx: 32767"}},
      {"C_IC_NA_1 act CA 1 QOI 20", "68 0E 00 00 00 00 64 01 06 00 01 00 00 00 00 14",
       [] {
         Asdu a = Asdu::Create(C_IC_NA_1, false, cot::kActivation, 0, 1);
         InformationObject o;
         o.qualifier = 20;
         a.AddObject(o);
         return EncodeI(0, 0, a.bytes());
       },
       {"C_IC_NA_1", "Act ", "CauseTx: Act (6)", "Addr: 1", "IOA: 0", "QOI: 20"}},
      {"M_ME_NC_1 spont IOA 4001 12.5 NT OV, N(S) 1 N(R) 1",
       "68 12 02 00 02 00 0D 01 03 00 01 00 A1 0F 00 00 00 48 41 41",
       [] {
         Asdu a = Asdu::Create(M_ME_NC_1, false, cot::kSpontaneous, 0, 1);
         InformationObject o;
         o.ioa = 4001;
         o.value = 12.5;
         o.quality = quality::kNotTopical | quality::kOverflow;
         a.AddObject(o);
         return EncodeI(1, 1, a.bytes());
       },
       {"M_ME_NC_1", "CauseTx: Spont (3)", "IOA: 4001", "Value: 12.5", "OV: Overflow",
        "NT: Not topical"}},
      {"M_SP_TB_1 spont IOA 100 ON with time, OA 3, CA 513, N(S) 2",
       "68 15 04 00 00 00 1E 01 03 03 01 02 64 00 00 01 2A 76 2D 0D B1 05 18",
       [] {
         Asdu a = Asdu::Create(M_SP_TB_1, false, cot::kSpontaneous, 3, 513);
         InformationObject o;
         o.ioa = 100;
         o.value = 1;
         o.time = Cp56Time::FromMs(kSampleTimeMs);
         a.AddObject(o);
         return EncodeI(2, 0, a.bytes());
       },
       {"M_SP_TB_1", "OA: 3", "Addr: 513", "IOA: 100", "SPI: On",
        "May 17, 2024 13:45:30.250000000"}},
      {"C_SC_NA_1 select ON QU 1, negative confirmation, test",
       "68 0E 06 00 08 00 2D 01 C7 00 05 00 88 13 00 85",
       [] {
         Asdu a = Asdu::Create(C_SC_NA_1, false, cot::kActivationCon, 0, 5, true, true);
         InformationObject o;
         o.ioa = 5000;
         o.value = 1;
         o.select = true;
         o.qualifier = 1;
         a.AddObject(o);
         return EncodeI(3, 4, a.bytes());
       },
       {"C_SC_NA_1", "CauseTx: ActCon (7)", "Negative: True", "Test: True", "IOA: 5000",
        "S/E: Select", "SCS: On"}},
  };
}

}  // namespace iec104::testing
