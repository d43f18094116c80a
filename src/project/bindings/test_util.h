// The small project that the binding, point panel and tap changer tests judge against.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "apperr/error.h"
#include "project/bindings/bindings.h"
#include "project/test_util.h"

namespace project::testing {

inline const std::string kBay1 = HexID(1);
inline const std::string kBay2 = HexID(2);

// Two IEDs: "Bay 1" with signals of every kind the rules tell apart, its controls, one report
// over a dataset, and extended controls given through the replaceable source; "Bay 2" with one
// position signal and one control of the same references.
inline pyjson::ListPtr BayIEDs() {
  ObjectPtr bay1 = MakeIED(kBay1, "Bay 1", "<SCL/>", R"({
    "signals": [
      {"ref": "LD0/XCBR1.Pos.stVal", "fc": "ST", "kind": "Dbpos", "writable": true},
      {"ref": "LD0/XCBR1.Pos.cf", "fc": "CF", "kind": "Dbpos", "writable": true},
      {"ref": "LD0/XCBR1.Pos.ro", "fc": "ST", "kind": "Dbpos", "writable": false},
      {"ref": "LD0/GGIO1.Ind1.stVal", "fc": "ST", "kind": "BOOLEAN", "writable": true},
      {"ref": "LD0/GGIO1.Ind2.stVal", "fc": "ST", "kind": "BOOLEAN", "writable": true},
      {"ref": "LD0/MMXU1.PhV.mag.f", "fc": "MX", "kind": "FLOAT32", "writable": true},
      {"ref": "LD0/GGIO1.AnIn.stVal", "fc": "ST", "kind": "FLOAT32", "writable": true},
      {"ref": "LD0/GGIO1.Cnt.stVal", "fc": "ST", "kind": "INT32", "writable": true},
      {"ref": "LD0/ATCC1.TapPos.stVal", "fc": "ST", "kind": "INT32U", "writable": true},
      {"ref": "LD0/GGIO1.Big.stVal", "fc": "ST", "kind": "INT128", "writable": true},
      {"ref": "LD0/GGIO1.Txt.stVal", "fc": "ST", "kind": "VisString255", "writable": true}],
    "controls": [
      {"ref": "LD0/CSWI1.Pos", "cdc": "DPC"},
      {"ref": "LD0/GGIO1.SPCSO1", "cdc": "SPC"},
      {"ref": "LD0/GGIO1.SPCSO2", "cdc": "SPC"}],
    "reports": [{"ref": "LD0/LLN0.RP.urcb01", "dataset_ref": "LD0/LLN0$DS"}],
    "datasets": [{"ref": "LD0/LLN0$DS", "signal_refs": ["LD0/XCBR1.Pos.stVal"]}]})");
  ObjectPtr bay2 = MakeIED(kBay2, "Bay 2", "<SCL/>", R"({
    "signals": [{"ref": "LD0/XCBR1.Pos.stVal", "fc": "ST", "kind": "Dbpos", "writable": true}],
    "controls": [{"ref": "LD0/GGIO1.SPCSO1", "cdc": "SPC"}]})");
  return pyjson::NewList({Value(bay1), Value(bay2)});
}

// The extended controls of "Bay 1"; none for other IEDs.
inline ListPtr BayExtendedControls(const Object& ied) {
  if (Text(ied, "id") != kBay1) return nullptr;
  return pyjson::Decode(R"([
    {"ref": "LD0/ATCC1.TapChg", "cdc": "BSC"}, {"ref": "LD0/ATCC1.TapStep", "cdc": "ISC"},
    {"ref": "LD0/ATCC1.Auto", "cdc": "ENC"}, {"ref": "LD0/GGIO1.APC1", "cdc": "APC"},
    {"ref": "LD0/GGIO1.INC1", "cdc": "INC"}, {"ref": "LD0/GGIO1.Odd", "cdc": "XYZ"}])")
      .AsList();
}

// Installs the extended controls above for the test's lifetime.
class BindingsTest : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = SetExtendedControlsOf(BayExtendedControls); }
  void TearDown() override { SetExtendedControlsOf(previous_); }

  Lookup lookup_{BayIEDs()};

 private:
  ExtendedControlsSource previous_;
};

// The message of the validation error that fn throws, or the empty text when it returns.
inline std::string Refusal(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), apperr::Kind::kCoded);
    EXPECT_EQ(e.code(), "validation");
    return e.message();
  }
  return "";
}

inline ObjectPtr Data(std::string_view json) { return pyjson::Decode(json).AsObject(); }

// A signal binding and a control binding, as JSON object texts.
inline std::string Sig(const std::string& ref, const std::string& ied = kBay1,
                       const std::string& report = "null") {
  return R"({"ied_id": ")" + ied + R"(", "ref": ")" + ref + R"(", "report_ref": )" + report + "}";
}
inline std::string Ctl(const std::string& ref, const std::string& ied = kBay1) {
  return R"({"ied_id": ")" + ied + R"(", "ref": ")" + ref + R"("})";
}

// The JSON object text `base` with the members `more` (JSON members without braces) set over it.
inline std::string Merged(const std::string& base, const std::string& more) {
  ObjectPtr merged = Data(base);
  if (more.empty()) return base;
  ObjectPtr over = Data("{" + more + "}");
  for (const auto& e : over->entries()) merged->Set(e.key, e.value);
  return pyjson::Compact(Value(merged));
}

// An SCL file with one IED "P1" whose GGIO1 in CTRL holds a status Ind1, a single command
// SPCSO1 and an integer command Cnt (INC), the last known only to the extended controls.
inline std::string CommandsSCL() {
  return "<SCL xmlns='http://www.iec.ch/61850/2003/SCL'><IED name='P1'><AccessPoint name='AP1'>"
         "<Server><LDevice inst='CTRL'><LN0 lnClass='LLN0' inst='' lnType='LLN0_T'/>"
         "<LN lnClass='GGIO' inst='1' lnType='GGIO_T'>"
         "<DOI name='SPCSO1'><DAI name='ctlModel'><Val>direct-with-normal-security</Val></DAI>"
         "</DOI><DOI name='Cnt'><DAI name='ctlModel'><Val>direct-with-normal-security</Val>"
         "</DAI></DOI></LN></LDevice></Server></AccessPoint></IED><DataTypeTemplates>"
         "<LNodeType id='LLN0_T' lnClass='LLN0'/>"
         "<LNodeType id='GGIO_T' lnClass='GGIO'><DO name='Ind1' type='SPS_T'/>"
         "<DO name='SPCSO1' type='SPC_T'/><DO name='Cnt' type='INC_T'/></LNodeType>"
         "<DOType id='SPS_T' cdc='SPS'><DA name='stVal' bType='BOOLEAN' fc='ST'/></DOType>"
         "<DOType id='SPC_T' cdc='SPC'><DA name='stVal' bType='BOOLEAN' fc='ST'/>"
         "<DA name='Oper' fc='CO' bType='Struct' type='OperB'/>"
         "<DA name='ctlModel' fc='CF' bType='Enum' type='CtlModel'/></DOType>"
         "<DOType id='INC_T' cdc='INC'><DA name='stVal' bType='INT32' fc='ST'/>"
         "<DA name='Oper' fc='CO' bType='Struct' type='OperI32'/>"
         "<DA name='ctlModel' fc='CF' bType='Enum' type='CtlModel'/></DOType>"
         "<DAType id='OperB'><BDA name='ctlVal' bType='BOOLEAN'/></DAType>"
         "<DAType id='OperI32'><BDA name='ctlVal' bType='INT32'/></DAType>"
         "<EnumType id='CtlModel'><EnumVal ord='0'>status-only</EnumVal>"
         "<EnumVal ord='1'>direct-with-normal-security</EnumVal></EnumType>"
         "</DataTypeTemplates></SCL>";
}

}  // namespace project::testing
