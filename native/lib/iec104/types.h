// Type identifications, causes of transmission and the link parameters of the IEC 104 layer.
#pragma once

#include <cstdint>

namespace iec104 {

// The type identifications this layer codes (the standard's mnemonics). Other values pass
// through an Asdu untouched but have no element decoding.
enum TypeId : uint8_t {
  M_SP_NA_1 = 1,
  M_DP_NA_1 = 3,
  M_ST_NA_1 = 5,
  M_BO_NA_1 = 7,
  M_ME_NA_1 = 9,
  M_ME_NB_1 = 11,
  M_ME_NC_1 = 13,
  M_IT_NA_1 = 15,
  M_SP_TB_1 = 30,
  M_DP_TB_1 = 31,
  M_ST_TB_1 = 32,
  M_BO_TB_1 = 33,
  M_ME_TD_1 = 34,
  M_ME_TE_1 = 35,
  M_ME_TF_1 = 36,
  M_IT_TB_1 = 37,
  C_SC_NA_1 = 45,
  C_DC_NA_1 = 46,
  C_RC_NA_1 = 47,
  C_SE_NA_1 = 48,
  C_SE_NB_1 = 49,
  C_SE_NC_1 = 50,
  C_SC_TA_1 = 58,
  C_DC_TA_1 = 59,
  C_RC_TA_1 = 60,
  C_SE_TA_1 = 61,
  C_SE_TB_1 = 62,
  C_SE_TC_1 = 63,
  M_EI_NA_1 = 70,
  C_IC_NA_1 = 100,
  C_CI_NA_1 = 101,
  C_RD_NA_1 = 102,
  C_CS_NA_1 = 103,
  C_TS_TA_1 = 107,
};

// The standard's mnemonic of a type this layer codes ("M_ME_NC_1"), nullptr for any other.
const char* TypeIdName(uint8_t type);

// Causes of transmission (the six low bits of the cause octet).
namespace cot {
inline constexpr int kPeriodic = 1;
inline constexpr int kBackground = 2;
inline constexpr int kSpontaneous = 3;
inline constexpr int kInitialized = 4;
inline constexpr int kRequest = 5;
inline constexpr int kActivation = 6;
inline constexpr int kActivationCon = 7;
inline constexpr int kDeactivation = 8;
inline constexpr int kDeactivationCon = 9;
inline constexpr int kActivationTerm = 10;
inline constexpr int kInterrogatedByStation = 20;
inline constexpr int kRequestedByGeneralCounter = 37;
inline constexpr int kUnknownType = 44;
inline constexpr int kUnknownCause = 45;
inline constexpr int kUnknownCommonAddress = 46;
inline constexpr int kUnknownObjectAddress = 47;
}  // namespace cot

// The APCI parameters. Times are in seconds: t0 connection establishment, t1 the wait for the
// acknowledgement of a sent I frame or test/start/stop frame, t2 the longest delay before
// received I frames are acknowledged (t2 < t1), t3 the idle time before a test frame.
struct ApciParameters {
  int k = 12;
  int w = 8;
  int t0 = 10;
  int t1 = 15;
  int t2 = 10;
  int t3 = 20;
};

// The application-layer parameters. The field sizes are fixed here (type 1 octet, variable
// structure qualifier 1, cause 2 with the originator address, common address 2, information
// object address 3); only the originator address put into sent ASDUs is a setting.
struct AppLayerParameters {
  static constexpr int kSizeOfTypeId = 1;
  static constexpr int kSizeOfVsq = 1;
  static constexpr int kSizeOfCot = 2;
  static constexpr int kSizeOfCa = 2;
  static constexpr int kSizeOfIoa = 3;
  static constexpr int kMaxSizeOfAsdu = 249;
  int originator_address = 0;
};

}  // namespace iec104
