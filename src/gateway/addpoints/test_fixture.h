// The small IED of the add-points tests: a breaker with a double command and its Dbpos status, a
// set point (INC) with an INT32 status, a tap changer (BSC) with an INT8 position, an ENC mode
// control, measurements and a described and an undescribed signal.
#pragma once

#include <string>

#include "pyjson/value.h"

namespace gateway::addpoints::testing {

inline pyjson::Value FixtureIEDs() {
  return pyjson::Decode(R"([{
    "id": "ied-1", "name": "IED1", "role": "simulated",
    "signals": [
      {"ref": "IED1LD0/XCBR1.Pos.stVal", "kind": "Dbpos", "fc": "ST", "description": "Breaker Q0"},
      {"ref": "IED1LD0/XCBR1.Pos.q", "kind": "Quality", "fc": "ST"},
      {"ref": "IED1LD0/GGIO1.ISCSO.stVal", "kind": "INT32", "fc": "ST"},
      {"ref": "IED1LD0/ATCC1.TapChg.valWTr.posVal", "kind": "INT8", "fc": "ST"},
      {"ref": "IED1LD0/MMXU1.TotW.mag.f", "kind": "FLOAT32", "fc": "MX", "description": "Feeder power"},
      {"ref": "IED1LD0/MMXU1.Hz.mag.i", "kind": "INT32", "fc": "MX"},
      {"ref": "IED1LD0/GGIO1.Ind1.stVal", "kind": "BOOLEAN", "fc": "ST"},
      {"ref": "IED1LD0/LLN0.NamPlt.vendor", "kind": "VisString255", "fc": "DC"},
      {"ref": "IED1LD0/MMXU1.TotW.units", "kind": "INT32", "fc": "CF"},
      {"ref": "IED1LD0/LLN0.Mod.stVal", "kind": "Enum", "fc": "ST"}
    ],
    "controls": [
      {"ref": "IED1LD0/CSWI1.Pos", "cdc": "DPC", "status": "IED1LD0/XCBR1.Pos.stVal"},
      {"ref": "IED1LD0/GGIO1.ISCSO", "cdc": "INC", "status": "IED1LD0/GGIO1.ISCSO.stVal"},
      {"ref": "IED1LD0/ATCC1.TapChg", "cdc": "BSC", "status": "IED1LD0/ATCC1.TapChg.valWTr.posVal"},
      {"ref": "IED1LD0/LLN0.Mod", "cdc": "ENC", "status": "IED1LD0/LLN0.Mod.stVal"},
      {"ref": "IED1LD0/GGIO1.SPCSO1", "cdc": "SPC"}
    ]
  }, {"id": "ied-2", "name": "Relay B", "role": "real", "signals": "none"}])");
}

}  // namespace gateway::addpoints::testing
