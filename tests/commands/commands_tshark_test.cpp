// tshark as the judge of the runtime's typed operates on the wire: orCat 3 and orIdent
// "Trevalinor" by default, the given originator and the test flag when set. Needs tshark and the
// right to capture on lo; skips otherwise.
#include <filesystem>

#include "commands_fixture.h"
#include "mms/server/testing/tshark_capture.h"

namespace commands_e2e {
namespace {

namespace fs = std::filesystem;

TEST(RuntimeCommandsTshark, TypedOperatesCarryTheOriginatorAndTestFlag) {
  if (!mms::server::testing::HaveTshark()) GTEST_SKIP() << "tshark not installed";
  Fixture f;
  const auto port = static_cast<uint16_t>(f.ied->Find("port")->AsInt());
  const fs::path dir = fs::path(f.tmp.path()) / "capture";
  fs::create_directories(dir);
  mms::server::testing::TsharkCapture capture(dir / "typed.pcapng",
                                              netio::ParseEndpoint("127.79.0.1", port));
  if (!capture.live()) GTEST_SKIP() << "cannot capture on lo: " << capture.log();
  f.c->Start();
  ASSERT_EQ(f.c->State(), "running");
  f.c->OperateTyped(f.Command("GGIO1.SPCSO1", true));
  auto cmd = f.Command("GGIO1.SPCSO1", false);
  cmd.options.test = true;
  cmd.options.or_cat = 5;
  cmd.options.or_ident = "Bench";
  f.c->OperateTyped(cmd);
  f.c->Stop();
  capture.Stop();

  const std::string verbose = capture.Read(port, "-V");
  ASSERT_NE(verbose.find("MMS"), std::string::npos) << verbose;
  EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
  const std::string fields =
      capture.Read(port,
                   "-Y 'mms.confirmedServiceRequest == 5' -T fields -e mms.itemId -e mms.integer "
                   "-e mms.data.octet-string -e mms.boolean");
  // Per Oper write: the item, the integers (orCat; ctlNum is unsigned), orIdent and the
  // Booleans (ctlVal, Test).
  std::vector<std::vector<std::string>> opers;
  std::istringstream lines(fields);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("SPCSO1$Oper") == std::string::npos) continue;
    std::vector<std::string> cells;
    std::istringstream parts(line);
    for (std::string cell; std::getline(parts, cell, '\t');) cells.push_back(cell);
    cells.resize(4);
    opers.push_back(cells);
  }
  ASSERT_EQ(opers.size(), 2u) << fields;
  EXPECT_EQ(opers[0][1], "3");
  EXPECT_EQ(opers[0][2], "54726576616c696e6f72");  // "Trevalinor"
  EXPECT_EQ(opers[0][3], "1,0");
  EXPECT_EQ(opers[1][1], "5");
  EXPECT_EQ(opers[1][2], "42656e6368");  // "Bench"
  EXPECT_EQ(opers[1][3], "0,1");
}

}  // namespace
}  // namespace commands_e2e
