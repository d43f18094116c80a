// Sampled Values control blocks: addresses, integer fields, channel layouts and warnings.
#include "pyjson/value.h"
#include "scl/blocks.h"
#include "scl/test_util.h"

namespace scl {
namespace {

std::string Fcda(std::string_view ln_class, std::string_view inst, std::string_view do_name,
                 std::string_view da = "") {
  std::string s = "<FCDA lnClass='" + std::string(ln_class) + "' lnInst='" + std::string(inst) +
                  "' doName='" + std::string(do_name) + "' fc='MX'";
  if (!da.empty()) s += " daName='" + std::string(da) + "'";
  return s + "/>";
}

std::string EightWhole(std::string_view last_class = "TVTR") {
  std::string s;
  for (int i = 1; i <= 4; ++i) s += Fcda("TCTR", std::to_string(i), "Amp");
  for (int i = 1; i <= 3; ++i) s += Fcda("TVTR", std::to_string(i), "Vol");
  return s + Fcda(last_class, "4", "Vol");
}

std::string Sixteen(int drop_last = 0, std::string_view q_inst_of_first = "1") {
  std::string s;
  for (int i = 1; i <= 8; ++i) {
    const std::string cls = i <= 4 ? "TCTR" : "TVTR";
    const std::string inst = std::to_string(i);
    s += Fcda(cls, inst, "Amp", "instMag.i");
    if (i == 8 && drop_last) break;
    s += Fcda(cls, i == 1 ? std::string(q_inst_of_first) : inst, "Amp", "q");
  }
  return s;
}

SvChannels ChannelsOf(const std::string& fcdas) {
  const Document doc = ParseDocument("<SCL>" + fcdas + "</SCL>");
  const Element& root = *doc.root;
  return SvChannelsOf(root.FindAll("FCDA"));
}

TEST(SampledValues, ChannelLayouts) {
  const SvChannels whole = ChannelsOf(EightWhole());
  EXPECT_EQ(whole.names.front(), "TCTR1.Amp");
  EXPECT_EQ(whole.names.back(), "TVTR4.Vol");
  EXPECT_EQ(whole.scales,
            (std::vector<double>{0.001, 0.001, 0.001, 0.001, 0.01, 0.01, 0.01, 0.01}));
  const SvChannels pairs = ChannelsOf(Sixteen());
  EXPECT_EQ(pairs.names.size(), 8u);
  EXPECT_EQ(pairs.names[4], "TVTR5.Amp");
  for (const std::string& raw : {Sixteen(1), Sixteen(0, "9"), EightWhole("MMXU"), std::string()}) {
    const SvChannels c = ChannelsOf(raw);
    EXPECT_TRUE(c.names.empty() && c.scales.empty()) << raw;
  }
}

TEST(SampledValues, Blocks) {
  const std::string smv =
      "<SMV ldInst='MU' cbName='S1'><Address><P type='MAC-Address'>01-0c-cd-04-00-01</P>"
      "<P type='APPID'>4000</P></Address></SMV>"
      "<SMV ldInst='MU' cbName='S2'><Address><P type='APPID'>4001</P></Address></SMV>"
      "<SMV ldInst='MU' cbName='S4'><Address><P type='MAC-Address'>01-0c-cd-04-00-02</P>"
      "<P type='APPID'>4002</P></Address></SMV>";
  const std::string ln0 = "<DataSet name='DS'>" + EightWhole() +
                          "</DataSet>"
                          "<SampledValueControl name='S1' smvID='id1' datSet='DS' confRev=' 7 ' "
                          "smpRate='4000' smpMod='SmpPerSec'/>"
                          "<SampledValueControl name='S2' datSet='DS'/>"
                          "<SampledValueControl name='S3' datSet='DS'/>"
                          "<SampledValueControl name='S4' confRev='abc'/>"
                          "<SampledValueControl name='S1' smpMod='samples'/>";
  const std::string source =
      testing::Scl("<LDevice inst='MU'><LN0 lnClass='LLN0' lnType='L'>" + ln0 + "</LN0></LDevice>",
                   "<LNodeType id='L' lnClass='LLN0'/>",
                   "<SubNetwork name='N'><ConnectedAP iedName='P1' apName='AP1'>" + smv +
                       "</ConnectedAP></SubNetwork>");
  const CompiledIED ied = testing::CompileFirst(source).ied;
  ASSERT_EQ(ied.sv.size(), 2u);
  EXPECT_EQ(pyjson::Compact(pyjson::Value(ied.sv[0])),
            "{\"name\":\"S1\",\"ld_inst\":\"MU\",\"svcb_ref\":\"P1MU/LLN0.S1\",\"sv_id\":\"id1\","
            "\"dataset\":\"DS\",\"dataset_ref\":\"P1MU/LLN0$DS\",\"conf_rev\":7,\"smp_rate\":4000,"
            "\"smp_mod\":1,\"nof_asdu\":1,\"mac\":\"01-0C-CD-04-00-01\",\"app_id\":16384,"
            "\"vlan_id\":0,\"layout\":\"9-2LE\",\"channels\":[\"TCTR1.Amp\",\"TCTR2.Amp\","
            "\"TCTR3.Amp\",\"TCTR4.Amp\",\"TVTR1.Vol\",\"TVTR2.Vol\",\"TVTR3.Vol\",\"TVTR4.Vol\"],"
            "\"scale\":[0.001,0.001,0.001,0.001,0.01,0.01,0.01,0.01],\"members\":8}");
  EXPECT_EQ(pyjson::Compact(pyjson::Value(ied.sv[1])),
            "{\"name\":\"S1\",\"ld_inst\":\"MU\",\"svcb_ref\":\"P1MU/LLN0.S1\",\"sv_id\":\"\","
            "\"dataset\":\"\",\"dataset_ref\":\"P1MU/LLN0$\",\"conf_rev\":0,\"smp_rate\":0,"
            "\"smp_mod\":0,\"nof_asdu\":1,\"mac\":\"01-0C-CD-04-00-01\",\"app_id\":16384,"
            "\"vlan_id\":0,\"layout\":\"raw\",\"channels\":[],\"scale\":[],\"members\":0}");
  // S2's address was refused (no MAC) and warned about once; S3 has none; S4 is unreadable.
  EXPECT_EQ(
      ied.warnings,
      (std::vector<std::string>{
          "Sampled Values address P1/MU/S2 has no valid MAC-Address",
          "Sampled Values block P1/MU/S3 has no network address (SMV) in the SCD; it is not "
          "listened to",
          "Sampled Values block P1/MU/S4 has an unreadable confRev, smpRate or nofASDU; it is "
          "not listened to"}));
  EXPECT_EQ(ied.cfg.find("S1"), std::string::npos);  // no model lines
}

}  // namespace
}  // namespace scl
