// The generated station file of 100 IEDs (about 40 MB), or of another count of the same IEDs,
// that the SCL and gateway benchmarks share: four logical devices of 280 generic I/O nodes each per
// IED, a dataset of twenty inputs per device with its report and GOOSE blocks, and the
// communication section.
#pragma once

#include <fmt/format.h>

#include <string>
#include <string_view>

namespace bench {

// Builds a complete SCL document in memory as one string. Station writes the communication section
// first, then the IEDs, then the fixed type templates, and the parts refer to each other purely by
// matching names. A name changed in one part must therefore change in the others: IED and access
// point names, device instances, the GOOSE block name and the template ids. The output depends on
// the three counts alone, so equal arguments give equal text.
inline constexpr int kIEDs = 100;
inline constexpr int kDevices = 4;
inline constexpr int kNodesPerDevice = 280;

// Station instantiates LLN0_T and GGIO_T from here, and each DOI, SDI and DAI it writes must name
// an object or attribute defined in these types. The text is appended as it stands and never
// passes through fmt::format, so braces would need no doubling. Anything typed between the raw
// string's delimiters becomes part of the document.
inline constexpr std::string_view kTemplates = R"(<DataTypeTemplates>
<LNodeType id="LLN0_T" lnClass="LLN0"><DO name="Mod" type="ENC_T"/><DO name="Beh" type="ENS_T"/></LNodeType>
<LNodeType id="GGIO_T" lnClass="GGIO"><DO name="Mod" type="ENC_T"/><DO name="Ind1" type="SPS_T"/><DO name="Ind2" type="SPS_T"/><DO name="SPCSO1" type="SPC_T"/><DO name="AnIn1" type="MV_T"/><DO name="Cnt" type="INC_T"/></LNodeType>
<DOType id="SPS_T" cdc="SPS"><DA name="stVal" bType="BOOLEAN" fc="ST" dchg="true"/><DA name="q" bType="Quality" fc="ST" qchg="true"/><DA name="t" bType="Timestamp" fc="ST"/><DA name="d" bType="VisString255" fc="DC"/></DOType>
<DOType id="SPC_T" cdc="SPC"><DA name="stVal" bType="BOOLEAN" fc="ST" dchg="true"/><DA name="q" bType="Quality" fc="ST" qchg="true"/><DA name="t" bType="Timestamp" fc="ST"/><DA name="ctlModel" bType="Enum" fc="CF" type="CtlModel"><Val>direct-with-normal-security</Val></DA><DA name="Oper" bType="Struct" fc="CO" type="OperB"/></DOType>
<DOType id="MV_T" cdc="MV"><DA name="mag" bType="Struct" fc="MX" type="AV"/><DA name="q" bType="Quality" fc="MX"/><DA name="t" bType="Timestamp" fc="MX"/><DA name="db" bType="INT32U" fc="CF"/></DOType>
<DOType id="INC_T" cdc="INC"><DA name="stVal" bType="INT32" fc="ST"/><DA name="ctlModel" bType="Enum" fc="CF" type="CtlModel"><Val>1</Val></DA><DA name="Oper" bType="Struct" fc="CO" type="OperI"/></DOType>
<DOType id="ENC_T" cdc="ENC"><DA name="stVal" bType="Enum" fc="ST" type="Beh"/><DA name="ctlModel" bType="Enum" fc="CF" type="CtlModel"><Val>status-only</Val></DA></DOType>
<DOType id="ENS_T" cdc="ENS"><DA name="stVal" bType="Enum" fc="ST" type="Beh"/></DOType>
<DAType id="AV"><BDA name="f" bType="FLOAT32"/></DAType>
<DAType id="OperB"><BDA name="ctlVal" bType="BOOLEAN"/><BDA name="T" bType="Timestamp"/></DAType>
<DAType id="OperI"><BDA name="ctlVal" bType="INT32"/></DAType>
<EnumType id="Beh"><EnumVal ord="1">on</EnumVal><EnumVal ord="2">blocked</EnumVal><EnumVal ord="3">test</EnumVal><EnumVal ord="5">off</EnumVal></EnumType>
<EnumType id="CtlModel"><EnumVal ord="0">status-only</EnumVal><EnumVal ord="1">direct-with-normal-security</EnumVal></EnumType>
</DataTypeTemplates>
)";

// nodes: the generic I/O nodes of each logical device (a larger count makes larger IEDs);
// devices: the logical devices of each IED.
inline std::string Station(int ieds = kIEDs, int nodes = kNodesPerDevice, int devices = kDevices) {
  // The declaration names no encoding, which in XML means UTF-8; the generated text is plain ASCII
  // and fits that.
  std::string s =
      "<?xml version=\"1.0\"?>\n<SCL xmlns=\"http://www.iec.ch/61850/2003/SCL\" "
      "version=\"2007\" revision=\"B\" release=\"4\">\n<Communication><SubNetwork "
      "name=\"Station\">\n";
  // Runs over the same indices as the IED loop below, so each ConnectedAP has its IED. With ieds =
  // 0 both loops are skipped and the document keeps only its frame and the templates.
  for (int i = 0; i < ieds; ++i) {
    // The last octet stays within 1 to 200 and the third counts groups of 200 IEDs: i = 250 gives
    // 1 and 51.
    s += fmt::format(
        "<ConnectedAP iedName=\"IED{0}\" apName=\"AP1\"><Address><P type=\"IP\">10.0.{1}.{2}"
        "</P></Address>",
        i, i / 200, i % 200 + 1);
    for (int d = 0; d < devices; ++d) {
      // The placeholders are numbered, and the MAC address takes them out of order: IED group,
      // IED, device. For i = 300 and d = 2 of 4 devices it ends in 02-2C-02, and the APPID is 300
      // * 4 + 2 = 1202, written 04B2. Multiplying by devices keeps APPIDs distinct across IEDs;
      // they stay at four hex digits up to 65535.
      s += fmt::format(
          "<GSE ldInst=\"LD{0}\" cbName=\"GCB\"><Address><P type=\"MAC-Address\">"
          "01-0C-CD-{3:02X}-{1:02X}-{0:02X}</P><P type=\"APPID\">{2:04X}</P></Address>"
          "<MinTime>4</MinTime><MaxTime>1000</MaxTime></GSE>",
          d, i % 256, i * devices + d, 1 + i / 256);
    }
    s += "</ConnectedAP>\n";
  }
  s += "</SubNetwork></Communication>\n";
  for (int i = 0; i < ieds; ++i) {
    s += fmt::format("<IED name=\"IED{}\"><AccessPoint name=\"AP1\"><Server>\n", i);
    for (int d = 0; d < devices; ++d) {
      s += fmt::format("<LDevice inst=\"LD{}\"><LN0 lnClass=\"LLN0\" inst=\"\" lnType=\"LLN0_T\">",
                       d);
      s += "<DataSet name=\"Events\">";
      // The twenty entries do not follow the nodes argument. A caller needs at least 20 nodes per
      // device for each entry to find its LN.
      for (int n = 1; n <= 20; ++n) {
        s += fmt::format(
            "<FCDA ldInst=\"LD{}\" lnClass=\"GGIO\" lnInst=\"{}\" doName=\"Ind1\" "
            "daName=\"stVal\" fc=\"ST\"/>",
            d, n);
      }
      // The report and the GOOSE block both send the Events dataset above. GCB is the cbName that
      // the GSE element in the communication section refers to.
      s += "</DataSet><ReportControl name=\"brcb\" rptID=\"Events\" datSet=\"Events\" "
           "buffered=\"true\" confRev=\"1\"><TrgOps dchg=\"true\" gi=\"true\"/><OptFields "
           "seqNum=\"true\"/><RptEnabled max=\"4\"/></ReportControl>"
           "<GSEControl name=\"GCB\" appID=\"GO\" datSet=\"Events\" confRev=\"1\"/></LN0>\n";
      // Instances start at 1, so the dataset covers the first twenty. Each node sets values for
      // Ind1, AnIn1 and SPCSO1 only, with AnIn1 at 7.5 for n = 7; its other objects come from
      // GGIO_T alone.
      for (int n = 1; n <= nodes; ++n) {
        s += fmt::format(
            "<LN lnClass=\"GGIO\" inst=\"{0}\" lnType=\"GGIO_T\" desc=\"Generic I/O {0}\">"
            "<DOI name=\"Ind1\" desc=\"Input {0}\"><DAI name=\"stVal\"><Val>false</Val></DAI>"
            "<DAI name=\"d\"><Val>Bay {0} input</Val></DAI></DOI>"
            "<DOI name=\"AnIn1\"><SDI name=\"mag\"><DAI "
            "name=\"f\"><Val>{0}.5</Val></DAI></SDI></DOI>"
            "<DOI name=\"SPCSO1\"><DAI name=\"ctlModel\"><Val>direct-with-normal-security</Val>"
            "</DAI></DOI></LN>\n",
            n);
      }
      s += "</LDevice>\n";
    }
    s += "</Server></AccessPoint></IED>\n";
  }
  // The templates come last, as the SCL element order requires, so the lnType references above all
  // point forward.
  s += kTemplates;
  s += "</SCL>\n";
  return s;
}

}  // namespace bench
