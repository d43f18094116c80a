// The fixture against an independent schema validator: xmllint with the SCL 2007 B4 schema.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "selftest/fixture.h"

namespace selftest {
namespace {

TEST(SelfTestFixturePeer, XmllintAcceptsTheFixtureAgainstTheSCLSchema) {
  // The shell's status is nonzero when xmllint is not found, and the test then skips instead of
  // failing.
  if (std::system("command -v xmllint >/dev/null 2>&1") != 0) GTEST_SKIP() << "xmllint missing";
  const std::string schema = std::string(TRV_SHARED_DIR) + "/schemas/SCL2007B4/SCL.xsd";
  if (!std::filesystem::exists(schema)) GTEST_SKIP() << "no schema at " << schema;
  char tmpl[] = "/tmp/selftest_fixture_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string file = dir + "/self-test.cid";
  // The unnamed stream dies at the end of this statement, which flushes and closes the file before
  // xmllint opens it.
  std::ofstream(file, std::ios::binary) << Fixture();
  const std::string log = dir + "/xmllint.log";
  const int rc = std::system(
      ("xmllint --noout --schema '" + schema + "' '" + file + "' >'" + log + "' 2>&1").c_str());
  // The log must be in memory before the folder goes, because a failing check prints it as its
  // explanation.
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::filesystem::remove_all(dir);
  EXPECT_EQ(rc, 0) << text;
}

}  // namespace
}  // namespace selftest
