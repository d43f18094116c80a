// The model explorer and the directory services under it: node views of a served model, the
// texts of failures, and the limits of the type walk.
#include "iec61850/client/explorer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "iec61850/client/reference.h"
#include "iec61850/client/testing/scripted_controls.h"
#include "iec61850/model_reader.h"
#include "iec61850/server_test_util.h"
#include "mms/server/testing/server_runner.h"
#include "mms/server/testing/test_vmd.h"

namespace iec61850::client {
namespace {

using mms::Type;
using mms::TypeSpec;
using nlohmann::json;

TEST(Reference, MmsNamesOfReferences) {
  EXPECT_EQ(MmsNameOf("LD1/XCBR1.Pos.stVal", Fc::kST),
            mms::ObjectName::Domain("LD1", "XCBR1$ST$Pos$stVal"));
  EXPECT_EQ(MmsNameOf("LD1/XCBR1", Fc::kCO), mms::ObjectName::Domain("LD1", "XCBR1$CO"));
  EXPECT_EQ(MmsNameOf("LD1/LLN0.RP.urcb01"), mms::ObjectName::Domain("LD1", "LLN0$RP$urcb01"));
  EXPECT_THROW(MmsNameOf("XCBR1.Pos", Fc::kST), mms::client::ClientError);
  EXPECT_THROW(MmsNameOf("LD1/", Fc::kST), mms::client::ClientError);
  EXPECT_EQ(FcFromText("MXfoo"), Fc::kMX);
  EXPECT_EQ(FcFromText("mx"), std::nullopt);
  EXPECT_EQ(FcFromText("M"), std::nullopt);
  std::string fc;
  EXPECT_EQ(ReferenceOf(mms::ObjectName::Domain("LD1", "GGIO1$ST$Ind1$stVal"), &fc),
            "LD1/GGIO1.Ind1.stVal");
  EXPECT_EQ(fc, "ST");
}

TEST(Reference, ReadNamesKeepToTheReferenceLimits) {
  const std::string ld64(64, 'D');
  struct Case {
    std::string reference;
    std::optional<Fc> fc;
    std::optional<mms::ObjectName> name;  // nothing: refused
  };
  const Case cases[] = {
      {"LD1/XCBR1.Pos.stVal", Fc::kST, mms::ObjectName::Domain("LD1", "XCBR1$ST$Pos$stVal")},
      {"LD1/XCBR1.Pos.stVal", std::nullopt, mms::ObjectName::Domain("LD1", "XCBR1.Pos.stVal")},
      {"LD1/XCBR1$ST$Pos", std::nullopt, mms::ObjectName::Domain("LD1", "XCBR1$ST$Pos")},
      {ld64 + "/LLN0.Mod", Fc::kST, mms::ObjectName::Domain(ld64, "LLN0$ST$Mod")},
      {ld64 + "D/LLN0.Mod", Fc::kST, std::nullopt},
      {"LD1/" + std::string(62, 'x'), Fc::kST,
       mms::ObjectName::Domain("LD1", std::string(62, 'x') + "$ST")},
      {"LD1/" + std::string(63, 'x'), Fc::kST, std::nullopt},
      {"LD1/" + std::string(63, 'x'), std::nullopt,
       mms::ObjectName::Domain("LD1", std::string(63, 'x'))},
      {"LD1/" + std::string(125, 'x'), std::nullopt,
       mms::ObjectName::Domain("LD1", std::string(125, 'x'))},
      {"LD1/" + std::string(126, 'x'), std::nullopt, std::nullopt},
      {"XCBR1.Pos.stVal", Fc::kST, std::nullopt},
      {"XCBR1.Pos.stVal", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    if (c.name) {
      EXPECT_EQ(ReadNameOf(c.reference, c.fc), *c.name);
      continue;
    }
    try {
      ReadNameOf(c.reference, c.fc);
      ADD_FAILURE() << "accepted";
    } catch (const mms::client::ClientError& e) {
      EXPECT_EQ(e.number(), 12);
    }
  }
}

class Explorer : public ::testing::Test, public testing::ServedModel {};

TEST_F(Explorer, NodeViewOfServedModel) {
  EXPECT_EQ(ListNames(client, ""), std::vector<std::string>{"P1CTRL"});
  EXPECT_EQ(ListNames(client, "P1CTRL"), (std::vector<std::string>{"GGIO1", "LLN0", "MMXU1"}));
  const json lln0 = DescribeNode(client, "P1CTRL/LLN0");
  EXPECT_EQ(lln0["name"], "LLN0");
  EXPECT_EQ(lln0["objects"], json({"Mod"}));
  EXPECT_EQ(lln0["datasets"], json({"Events"}));
  EXPECT_EQ(lln0["dataset_members"], json::parse(R"({"Events": {"deletable": false, "members": [
              "P1CTRL/GGIO1.SPCSO1.stVal[ST]", "P1CTRL/GGIO1.SPCSO4.stVal[ST]",
              "P1CTRL/MMXU1.TotW[MX]"]}})"));
  EXPECT_EQ(lln0["buffered_reports"], json({"brcbEv01"}));
  EXPECT_EQ(lln0["unbuffered_reports"], json({"urcbEv01", "urcbRefused01"}));
  EXPECT_EQ(lln0["variables"][0], "BR");
  // Leaves come by constraint in byte order, depth first within one.
  const json& leaves = lln0["leaves"];
  ASSERT_FALSE(leaves.empty());
  EXPECT_EQ(leaves[0], json::parse(R"({"ref": "P1CTRL/LLN0.brcbEv01.RptID", "fc": "BR",
                                       "mms_type": 8})"));
  EXPECT_TRUE(std::find(leaves.begin(), leaves.end(),
                        json::parse(R"({"ref": "P1CTRL/LLN0.Mod.ctlModel", "fc": "CF",
                                        "mms_type": 4})")) != leaves.end());
  EXPECT_EQ(leaves.back()["fc"], "ST");

  const json mmxu = DescribeNode(client, "P1CTRL/MMXU1");
  EXPECT_EQ(mmxu["objects"], json({"TotW"}));
  EXPECT_EQ(mmxu["datasets"], json::array());
  EXPECT_EQ(mmxu["dataset_members"], json::object());
  EXPECT_EQ(mmxu["leaves"][0], json::parse(R"({"ref": "P1CTRL/MMXU1.TotW.mag.f", "fc": "MX",
                                               "mms_type": 6})"));
}

TEST_F(Explorer, WholeModelAndFailureTexts) {
  const json model = ExploreModel(client);
  ASSERT_EQ(model["ok"], true) << model.dump();
  ASSERT_EQ(model["devices"].size(), 1u);
  EXPECT_EQ(model["devices"][0]["name"], "P1CTRL");
  EXPECT_EQ(model["devices"][0]["nodes"].size(), 3u);
  EXPECT_EQ(model["devices"][0]["nodes"][0], DescribeNode(client, "P1CTRL/GGIO1"));

  const auto text = [](auto&& call) {
    try {
      call();
    } catch (const ExplorerError& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  // Each number comes with its words.
  EXPECT_TRUE(text([&] { ListNames(client, "NOPE"); }).starts_with("NOPE: MMS client error "));
  EXPECT_TRUE(text([&] { ListNames(client, "NOPE"); }).ends_with(")"));
  EXPECT_EQ(text([&] { DescribeNode(client, "LLN0"); }),
            "LLN0: MMS client error 12 (\"LLN0\" is no object reference (LD/LN...))");
  client.Close();
  EXPECT_EQ(ExploreModel(client), json::parse(R"j({"ok": false,
      "error": "GetServerDirectory: MMS client error 1 (getNameList: not-connected (no association))"})j"));
}

// A device whose names promise a constraint it cannot describe, and one the library does not
// know, on a map VMD.
TEST(ExplorerVmd, UnknownConstraintsAreSkippedAndMissingTypesFail) {
  mms::server::testing::TestVmd vmd;
  vmd.AddVariable("LD", "LN", TypeSpec::Structure({}));
  vmd.AddVariable("LD", "LN$XX$a", TypeSpec::Basic(Type::kBoolean));
  vmd.AddVariable("LD", "OK", TypeSpec::Structure({}));
  vmd.AddVariable("LD", "OK$XX", TypeSpec::Basic(Type::kBoolean));
  vmd.AddVariable("LD", "LN$ST$x", TypeSpec::Basic(Type::kBoolean));
  mms::server::testing::ServerRunner runner(vmd);
  IedConnection client;
  client.Connect("127.0.0.1", runner.endpoint().port());
  EXPECT_EQ(DescribeNode(client, "LD/OK")["leaves"], json::array());
  try {
    DescribeNode(client, "LD/LN");
    ADD_FAILURE();
  } catch (const ExplorerError& e) {
    EXPECT_EQ(
        std::string(e.what()),
        "LD/LN[ST]: type discovery error 27 (getVariableAccessAttributes: object-undefined (the "
        "server answered with error class 2, code 1))");
  }
}

TypeSpec Nested(int levels) {
  TypeSpec spec = TypeSpec::Basic(Type::kBoolean, 0, "leaf");
  for (int i = 0; i < levels; ++i) spec = TypeSpec::Structure({spec}, "s");
  return spec;
}

std::string WalkError(const TypeSpec* spec) {
  json leaves = json::array();
  try {
    WalkType(spec, "LD/LN", "ST", leaves, 0);
  } catch (const ExplorerError& e) {
    return e.what();
  }
  return "";
}

TEST(WalkType, Limits) {
  const std::string limit =
      "MMS type tree exceeds probe limits or contains a missing specification";
  // Leaves exactly 64 levels below the constraint are walked; one more is too deep.
  const TypeSpec deep_ok = TypeSpec::Structure({Nested(63)});
  const TypeSpec too_deep = TypeSpec::Structure({Nested(64)});
  EXPECT_EQ(WalkError(&deep_ok), "");
  EXPECT_EQ(WalkError(&too_deep), limit);
  const TypeSpec array_ok = TypeSpec::Array(kExplorerMaxArray, TypeSpec::Basic(Type::kInteger, 8));
  const TypeSpec array_big =
      TypeSpec::Array(kExplorerMaxArray + 1, TypeSpec::Basic(Type::kInteger, 8));
  EXPECT_EQ(WalkError(&array_ok), "");
  EXPECT_EQ(WalkError(&array_big), "MMS array exceeds probe limit");
  TypeSpec no_element = TypeSpec::Array(2, TypeSpec::Basic(Type::kBoolean));
  no_element.children.clear();
  EXPECT_EQ(WalkError(&no_element), limit);
  const TypeSpec unnamed = TypeSpec::Structure({TypeSpec::Basic(Type::kBoolean)});
  EXPECT_EQ(WalkError(&unnamed), "Unnamed MMS structure member");
  EXPECT_EQ(WalkError(nullptr), limit);

  // 100,000 leaves are collected; the next type node visited fails.
  const TypeSpec exact =
      TypeSpec::Array(10, TypeSpec::Array(kExplorerMaxArray, TypeSpec::Basic(Type::kBoolean)));
  json leaves = json::array();
  WalkType(&exact, "LD/LN", "ST", leaves, 0);
  EXPECT_EQ(leaves.size(), kExplorerMaxLeaves);
  EXPECT_EQ(leaves[kExplorerMaxLeaves - 1]["ref"], "LD/LN(9)(9999)");
  const TypeSpec more = TypeSpec::Structure({TypeSpec::Basic(Type::kBoolean, 0, "x")});
  EXPECT_THROW(WalkType(&more, "LD/LN", "ST", leaves, 0), ExplorerError);

  json one = json::array();
  const TypeSpec mixed = TypeSpec::Structure(
      {TypeSpec::Array(2, TypeSpec::Structure({TypeSpec::Basic(Type::kUtcTime, 0, "t")}), "a")});
  WalkType(&mixed, "LD/LN", "MX", one, 0);
  EXPECT_EQ(one, json::parse(R"([{"ref": "LD/LN.a(0).t", "fc": "MX", "mms_type": 14},
                                 {"ref": "LD/LN.a(1).t", "fc": "MX", "mms_type": 14}])"));
}

}  // namespace
}  // namespace iec61850::client
