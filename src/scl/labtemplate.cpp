// The lab IED template: a small element tree of its own, written without indentation.
#include "scl/labtemplate.h"

#include <initializer_list>
#include <list>
#include <tuple>
#include <utility>
#include <vector>

#include "scl/document.h"

namespace scl {

void AppendEscaped(std::string& out, std::string_view s, bool attribute) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += attribute ? "&quot;" : "\"";
        break;
      case '\r':
        out += attribute ? "&#13;" : "\r";
        break;
      case '\n':
        out += attribute ? "&#10;" : "\n";
        break;
      case '\t':
        out += attribute ? "&#09;" : "\t";
        break;
      default:
        out += c;
    }
  }
}

namespace {

struct EtNode {
  std::string tag;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;
  std::list<EtNode> children;  // a list, so that a child added later moves no earlier one

  EtNode& Add(std::string child_tag,
              std::initializer_list<std::pair<std::string, std::string>> child_attrs = {},
              std::string child_text = {}) {
    children.push_back(EtNode{std::move(child_tag), child_attrs, std::move(child_text), {}});
    return children.back();
  }
};

// The tree is a few levels deep, so recursion is safe here.
void Write(std::string& out, const EtNode& n) {
  out += '<';
  out += n.tag;
  for (const auto& [name, value] : n.attrs) {
    out += ' ';
    out += name;
    out += "=\"";
    AppendEscaped(out, value, true);
    out += '"';
  }
  if (n.text.empty() && n.children.empty()) {
    out += " />";
    return;
  }
  out += '>';
  AppendEscaped(out, n.text, false);
  for (const EtNode& c : n.children) Write(out, c);
  out += "</";
  out += n.tag;
  out += '>';
}

std::string ToString(const EtNode& root) {
  std::string out = "<?xml version='1.0' encoding='utf-8'?>\n";
  Write(out, root);
  return out;
}

using Pairs = std::initializer_list<std::pair<std::string, std::string>>;

// A DA (with an fc) or BDA (without), with a Val child when value is not empty.
void Da(EtNode& parent, std::string name, std::string btype, std::string fc, std::string value,
        Pairs extra = {}) {
  EtNode& e = fc.empty()
                  ? parent.Add("BDA", {{"name", std::move(name)}, {"bType", std::move(btype)}})
                  : parent.Add("DA", {{"name", std::move(name)},
                                      {"bType", std::move(btype)},
                                      {"fc", std::move(fc)}});
  for (const auto& p : extra) e.attrs.push_back(p);
  if (!value.empty()) e.Add("Val", {}, std::move(value));
}

void StatusQT(EtNode& parent, const std::string& fc) {
  Da(parent, "q", "Quality", fc, "", {{"qchg", "true"}});
  Da(parent, "t", "Timestamp", fc, "");
}

void ControlType(EtNode& parent, const std::string& btype, const std::string& value) {
  Da(parent, "stVal", btype, "ST", value, {{"dchg", "true"}});
  StatusQT(parent, "ST");
  Da(parent, "ctlModel", "Enum", "CF", "3", {{"type", "TavrinControlModel"}});
  Da(parent, "sboTimeout", "INT32U", "CF", "10000");
  Da(parent, "sboClass", "Enum", "CF", "0", {{"type", "TavrinSboClass"}});
  Da(parent, "SBO", "VisString129", "CO", "");
  Da(parent, "Oper", "Struct", "CO", "", {{"type", "TavrinOperate"}});
  Da(parent, "SBOw", "Struct", "CO", "", {{"type", "TavrinOperate"}});
  Da(parent, "Cancel", "Struct", "CO", "", {{"type", "TavrinCancel"}});
}

void TemplateTypes(EtNode& dtt) {
  struct LNType {
    const char* id;
    const char* ln_class;
    std::vector<std::pair<std::string, std::string>> dos;
  };
  const LNType ln_types[] = {
      {"TavrinLLN0",
       "LLN0",
       {{"Beh", "TavrinStatus"}, {"Health", "TavrinStatus"}, {"NamPlt", "TavrinName"}}},
      {"TavrinLPHD", "LPHD", {{"PhyHealth", "TavrinStatus"}}},
      {"TavrinCB", "XCBR", {{"Pos", "TavrinDPC"}, {"Loc", "TavrinBoolean"}}},
      {"TavrinSwitch", "XSWI", {{"Pos", "TavrinDPC"}, {"Loc", "TavrinBoolean"}}},
      {"TavrinAnalog",
       "GGIO",
       {{"AnIn1", "TavrinMV"}, {"AnIn2", "TavrinMV"}, {"SPCSO1", "TavrinSPC"}}},
  };
  for (const LNType& t : ln_types) {
    EtNode& n = dtt.Add("LNodeType", {{"id", t.id}, {"lnClass", t.ln_class}});
    for (const auto& [name, type] : t.dos) n.Add("DO", {{"name", name}, {"type", type}});
  }

  EtNode& status = dtt.Add("DOType", {{"id", "TavrinStatus"}, {"cdc", "INS"}});
  Da(status, "stVal", "INT32", "ST", "1", {{"dchg", "true"}});
  StatusQT(status, "ST");
  EtNode& boolean = dtt.Add("DOType", {{"id", "TavrinBoolean"}, {"cdc", "SPS"}});
  Da(boolean, "stVal", "BOOLEAN", "ST", "false", {{"dchg", "true"}});
  StatusQT(boolean, "ST");
  EtNode& name = dtt.Add("DOType", {{"id", "TavrinName"}, {"cdc", "LPL"}});
  for (const char* da : {"vendor", "swRev", "d"}) Da(name, da, "VisString255", "DC", "Trevalinor");
  ControlType(dtt.Add("DOType", {{"id", "TavrinDPC"}, {"cdc", "DPC"}}), "Dbpos", "");
  ControlType(dtt.Add("DOType", {{"id", "TavrinSPC"}, {"cdc", "SPC"}}), "BOOLEAN", "false");
  EtNode& mv = dtt.Add("DOType", {{"id", "TavrinMV"}, {"cdc", "MV"}});
  Da(mv, "mag", "Struct", "MX", "", {{"type", "TavrinMagnitude"}, {"dchg", "true"}});
  StatusQT(mv, "MX");

  Da(dtt.Add("DAType", {{"id", "TavrinMagnitude"}}), "f", "FLOAT32", "", "0");
  for (const bool operate : {true, false}) {
    EtNode& t = dtt.Add("DAType", {{"id", operate ? "TavrinOperate" : "TavrinCancel"}});
    Da(t, "ctlVal", "BOOLEAN", "", "");
    Da(t, "origin", "Struct", "", "", {{"type", "TavrinOrigin"}});
    Da(t, "ctlNum", "INT8U", "", "");
    Da(t, "T", "Timestamp", "", "");
    Da(t, "Test", "BOOLEAN", "", "");
    if (operate) Da(t, "Check", "Check", "", "");
  }
  EtNode& origin = dtt.Add("DAType", {{"id", "TavrinOrigin"}});
  Da(origin, "orCat", "Enum", "", "", {{"type", "TavrinOriginCategory"}});
  Da(origin, "orIdent", "Octet64", "", "");

  const std::pair<const char*, std::vector<const char*>> enums[] = {
      {"TavrinControlModel",
       {"status-only", "direct-normal", "sbo-normal", "direct-enhanced", "sbo-enhanced"}},
      {"TavrinSboClass", {"operate-once", "operate-many"}},
      {"TavrinOriginCategory",
       {"not-supported", "bay-control", "station-control", "remote-control"}},
  };
  for (const auto& [id, labels] : enums) {
    EtNode& e = dtt.Add("EnumType", {{"id", id}});
    for (size_t i = 0; i < labels.size(); ++i) {
      e.Add("EnumVal", {{"ord", std::to_string(i)}}, labels[i]);
    }
  }
}

void Report(EtNode& ln0, const std::string& name, const std::string& rpt_id,
            const std::string& buffered) {
  EtNode& rc = ln0.Add("ReportControl", {{"name", name},
                                         {"rptID", rpt_id},
                                         {"datSet", "Events"},
                                         {"confRev", "1"},
                                         {"buffered", buffered},
                                         {"indexed", "false"},
                                         {"bufTime", "0"},
                                         {"intgPd", "1000"}});
  rc.Add(
      "TrgOps",
      {{"dchg", "true"}, {"qchg", "true"}, {"dupd", "false"}, {"period", "true"}, {"gi", "true"}});
  rc.Add("OptFields", {{"seqNum", "true"},
                       {"timeStamp", "true"},
                       {"reasonCode", "true"},
                       {"dataSet", "true"},
                       {"dataRef", "false"},
                       {"bufOvfl", "true"},
                       {"entryID", "true"},
                       {"configRef", "true"}});
}

}  // namespace

std::string MakeTemplate(std::string_view ied_name) {
  const std::string n = Identifier(ied_name, "IED name");
  EtNode root{"SCL",
              {{"xmlns", "http://www.iec.ch/61850/2003/SCL"},
               {"version", "2007"},
               {"revision", "B"},
               {"release", "4"}},
              {},
              {}};
  root.Add("Header", {{"id", n}, {"version", "1"}, {"revision", "0"}});
  EtNode& ied = root.Add("IED", {{"name", n},
                                 {"manufacturer", "Trevalinor"},
                                 {"type", "Lab bay controller"},
                                 {"configVersion", "1"},
                                 {"desc", "Simulation template; not a manufacturer relay model"}});
  EtNode& server = ied.Add("AccessPoint", {{"name", "AP1"}}).Add("Server");
  server.Add("Authentication", {{"none", "true"}});
  EtNode& ld = server.Add("LDevice", {{"inst", "CTRL"}});
  EtNode& ln0 = ld.Add("LN0", {{"lnClass", "LLN0"}, {"inst", ""}, {"lnType", "TavrinLLN0"}});
  EtNode& ds = ln0.Add("DataSet", {{"name", "Events"}});
  const char* members[][5] = {{"XCBR", "1", "Pos", "stVal", "ST"},
                              {"XSWI", "1", "Pos", "stVal", "ST"},
                              {"XSWI", "2", "Pos", "stVal", "ST"},
                              {"GGIO", "1", "AnIn1", "mag.f", "MX"},
                              {"GGIO", "1", "SPCSO1", "stVal", "ST"}};
  for (const auto& m : members) {
    ds.Add("FCDA", {{"ldInst", "CTRL"},
                    {"lnClass", m[0]},
                    {"lnInst", m[1]},
                    {"doName", m[2]},
                    {"daName", m[3]},
                    {"fc", m[4]}});
  }
  Report(ln0, "EventsRCB", n + "_RP", "false");
  Report(ln0, "Buffered", n + "_BR", "true");
  ld.Add("LN", {{"lnClass", "LPHD"}, {"inst", "1"}, {"lnType", "TavrinLPHD"}});
  for (const auto& [cls, inst, type] :
       {std::tuple{"XCBR", "1", "TavrinCB"}, std::tuple{"XSWI", "1", "TavrinSwitch"},
        std::tuple{"XSWI", "2", "TavrinSwitch"}}) {
    ld.Add("LN", {{"lnClass", cls}, {"inst", inst}, {"lnType", type}})
        .Add("DOI", {{"name", "Pos"}})
        .Add("DAI", {{"name", "stVal"}})
        .Add("Val", {}, "1");
  }
  ld.Add("LN", {{"lnClass", "GGIO"}, {"inst", "1"}, {"lnType", "TavrinAnalog"}});
  TemplateTypes(root.Add("DataTypeTemplates"));
  return ToString(root);
}

}  // namespace scl
