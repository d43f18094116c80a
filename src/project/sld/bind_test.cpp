#include "project/sld/bind.h"

#include <gtest/gtest.h>

namespace project::sld {
namespace {

using pyjson::Compact;
using pyjson::Decode;
using pyjson::Value;

scl::LNode LN(std::string ied, std::string ln_class, std::string inst = "1") {
  return {std::move(ied), "LD0", "", std::move(ln_class), std::move(inst)};
}

// IED1 is loaded with a writable Dbpos position at XCBR1 and XSWI1 (the latter under CF), a DPC
// control on CSWI1 and XCBR1, and an SPC control on XSWI1.
const pyjson::List& IEDs() {
  static const pyjson::List ieds = *Decode(R"([{"id": "i1", "name": "IED1",
      "signals": [{"ref": "IED1LD0/XCBR1.Pos.stVal", "kind": "Dbpos", "writable": true, "fc": "ST"},
                  {"ref": "IED1LD0/XSWI1.Pos.stVal", "kind": "Dbpos", "writable": true, "fc": "CF"},
                  {"ref": "IED1LD0/XSWI2.Pos.stVal", "kind": "BOOLEAN", "writable": true, "fc": "ST"}],
      "controls": [{"ref": "IED1LD0/CSWI1.Pos", "cdc": "DPC"}, {"ref": "IED1LD0/XCBR1.Pos", "cdc": "DPC"},
                   {"ref": "IED1LD0/XSWI1.Pos", "cdc": "SPC"}]}])")
                                        .AsList();
  return ieds;
}

std::string Bound(const char* kind, std::vector<scl::LNode> lnodes) {
  const std::map<scl::DomainKey, std::string> domains = {{{"IED1", "LD0"}, "IED1LD0"},
                                                         {{"IED2", "LD0"}, "IED2LD0"}};
  const std::map<std::string, std::string> unloadable = {
      {"IED3", "it has no server model, so it cannot be simulated"}};
  Binding b = Bind(kind, lnodes, IEDs(), domains, unloadable);
  std::string out = Compact(b.state_mapping) + " " + Compact(b.control_binding);
  for (const auto& n : b.notes) out += " | " + n;
  return out;
}

TEST(Bind, Cases) {
  EXPECT_EQ(Bound("CT", {LN("IED1", "XCBR")}), "null null");
  EXPECT_EQ(Bound("CB", {LN("None", "XCBR"), LN("", "CSWI")}),
            "null null | No IED is linked to this equipment in the SCD");
  // The CSWI's control wins over the breaker's own.
  EXPECT_EQ(
      Bound("CB", {LN("IED1", "XCBR"), LN("IED1", "CSWI")}),
      R"({"mode":"direct","source":{"ied_id":"i1","ref":"IED1LD0/XCBR1.Pos.stVal","report_ref":null}} )"
      R"({"ied_id":"i1","ref":"IED1LD0/CSWI1.Pos"})");
  EXPECT_EQ(
      Bound("CB", {LN("IED1", "XCBR")}),
      R"({"mode":"direct","source":{"ied_id":"i1","ref":"IED1LD0/XCBR1.Pos.stVal","report_ref":null}} )"
      R"({"ied_id":"i1","ref":"IED1LD0/XCBR1.Pos"})");
  EXPECT_EQ(Bound("DS", {LN("IED1", "CSWI")}), R"(null {"ied_id":"i1","ref":"IED1LD0/CSWI1.Pos"})");
  // CF position and SPC control are never bound.
  EXPECT_EQ(Bound("ES", {LN("IED1", "XSWI")}),
            "null null | No position signal found at IED1LD0/XSWI1.Pos | No control bound; choose "
            "the control in Properties");
  EXPECT_EQ(Bound("DS", {LN("IED1", "XSWI", "2")}),
            "null null | No position signal found at IED1LD0/XSWI2.Pos | No control bound; choose "
            "the control in Properties");
  // No logical-device name: no reference.
  EXPECT_EQ(Bound("CB", {{"IED1", "LDX", "", "XCBR", "1"}}),
            "null null | No position signal found at XCBR | No control bound; choose the control "
            "in Properties");
  EXPECT_EQ(Bound("CB", {LN("IED2", "XCBR")}),
            "null null | IED IED2 is in the SCD but not loaded in this project | No control "
            "bound; choose the control in Properties");
  EXPECT_EQ(Bound("CB", {LN("IED3", "XCBR"), LN("IED3", "CSWI")}),
            "null null | IED IED3 is in the SCD but cannot be loaded: it has no server model, so "
            "it cannot be simulated | IED IED3 is in the SCD but cannot be loaded: it has no "
            "server model, so it cannot be simulated | No control bound; choose the control in "
            "Properties");
  EXPECT_EQ(Bound("DS", {LN("IED1", "CSWI", "9")}),
            "null null | No controllable switch command is linked; choose the control in "
            "Properties");
}

}  // namespace
}  // namespace project::sld
