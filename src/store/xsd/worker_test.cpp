// The verdict service with the real tavrin_xsd on the shared SCL fixtures and schemas; every
// verdict is compared with xmllint's on the same file and schema.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "scl/document.h"
#include "scl/schema.h"
#include "store/xsd/test_util.h"
#include "store/xsd/xsd.h"

extern char** environ;

namespace store::xsd {
namespace {

namespace fs = std::filesystem;
using platform::testing::ReadFile;
using platform::testing::TempFolder;
using ::testing::HasSubstr;
using testing::Thrown;

const std::string kWorker = std::string(TRV_BIN_DIR) + "/native/tavrin_xsd";
const fs::path kShared = TRV_SHARED_DIR;

// xmllint's exit code for the file against the schema: 0 valid, 3 invalid, 1 not well-formed.
int Xmllint(const fs::path& schema, const fs::path& file) {
  const std::string s = schema.string(), f = file.string();
  const char* argv[] = {"xmllint", "--noout", "--nonet", "--schema", s.c_str(), f.c_str(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid;
  const int rc =
      posix_spawnp(&pid, "xmllint", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class WorkerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists(kWorker)) GTEST_SKIP() << kWorker << " is not built";
    if (!fs::exists(kShared / "schemas" / "SCL2003")) GTEST_SKIP() << "no shared schemas";
  }
  Config MakeConfig() const {
    Config config;
    config.helper_path = kWorker;
    config.schemas_dir = (kShared / "schemas").string();
    config.data_dir = tmp_ / "data";
    return config;
  }
  TempFolder tmp_;
};

TEST_F(WorkerTest, VerdictsOfEveryFixtureMatchXmllint) {
  if (Xmllint("/nonexistent", "/nonexistent") < 0) GTEST_SKIP() << "xmllint is missing";
  const fs::path fixtures = kShared / "fixtures" / "scl";
  if (!fs::exists(fixtures)) GTEST_SKIP() << "no shared fixtures";
  Validator v(MakeConfig());
  std::map<std::string, std::string> statuses;
  for (const auto& entry : fs::directory_iterator(fixtures)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("LICENSE")) continue;
    const std::string source = ReadFile(entry.path().string());
    const std::string schema = scl::SchemaVersion(*scl::ParseDocument(source).root);
    ASSERT_FALSE(schema.empty()) << name;
    const scl::SchemaVerdict verdict = v.Validate(source, schema);
    statuses[name + " " + schema] = verdict.status;
    const int lint = Xmllint(kShared / "schemas" / schema / "SCL.xsd", entry.path());
    EXPECT_EQ(verdict.status, lint == 0 ? "valid" : "invalid") << name << " xmllint " << lint;
    EXPECT_EQ(verdict.errors.empty(), verdict.status == "valid") << name;
    for (const auto& e : verdict.errors) EXPECT_GT(e.line, 0) << name << ": " << e.message;
  }
  // With the libxml2 of Debian 12 these two are the valid ones.
  EXPECT_EQ(statuses["sclbasics.scd SCL2007B4"], "valid");
  EXPECT_EQ(statuses["complexModel.cid SCL2003"], "valid");
  EXPECT_EQ(statuses["invalid2007B.scd SCL2007B"], "invalid");
  EXPECT_EQ(v.HelperStarts(), 1);
  v.Close();

  // A new service on the same data folder answers from disk.
  Validator again(MakeConfig());
  for (const auto& [key, status] : statuses) {
    const std::string name = key.substr(0, key.find(' '));
    EXPECT_EQ(
        again.Validate(ReadFile((fixtures / name).string()), key.substr(key.find(' ') + 1)).status,
        status);
  }
  EXPECT_EQ(again.HelperStarts(), 0);
}

TEST_F(WorkerTest, ParseFailuresAndRefusals) {
  Validator v(MakeConfig());
  const scl::SchemaVerdict broken = v.Validate("<SCL>\n<unclosed>\n</SCL>", "SCL2003");
  EXPECT_EQ(broken.status, "invalid");
  ASSERT_EQ(broken.errors.size(), 1u);
  EXPECT_GT(broken.errors[0].line, 0);

  apperr::Error e =
      Thrown([&] { v.Validate("<?xml version=\"1.0\"?>\n<!DOCTYPE SCL []>\n<SCL/>", "SCL2003"); });
  EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
  EXPECT_EQ(e.message(), "DTD declarations are not allowed in SCL");

  // Files past the SCL limit are the worker's to refuse; one of the limit itself is validated.
  std::string big = "<SCL>";
  big.resize(scl::kMaxSourceBytes + 1, ' ');
  e = Thrown([&] { v.Validate(big, "SCL2003"); });
  EXPECT_EQ(e.kind(), apperr::Kind::kUnavailable);
  EXPECT_EQ(e.message(),
            "SCL schema validation failed in the tavrin_xsd helper: The source file of the "
            "validate request is larger than 100 MiB");
  big.pop_back();
  EXPECT_EQ(v.Validate(big, "SCL2003").status, "invalid");
  EXPECT_EQ(v.HelperStarts(), 1);
  EXPECT_TRUE(fs::is_empty(fs::path(tmp_ / "data") / "cache" / "xsd" / "work"));
}

// Real SCL files carry large private sections (embedded device configuration): a node past the
// XML library's ordinary 10,000,000-byte limit, which the engine's reader takes, is judged by the
// schema like any other within the SCL limit.
TEST_F(WorkerTest, NodesPastTheLibraryLimitsAreJudgedByTheSchema) {
  constexpr size_t kJustOver = 10'000'001;
  const std::string wide(kJustOver / 2 + 1, 'x');
  std::string wide_utf8;  // text outside ASCII is handed over in pieces, the costlier way
  for (size_t k = 0; k < kJustOver / 2 + 1; ++k) wide_utf8 += "\xC3\xA9";
  const std::string head =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SCL "
      "xmlns=\"http://www.iec.ch/61850/2003/SCL\" version=\"2007\" revision=\"B\" "
      "release=\"4\">\n";
  const std::string header = "<Header id=\"h\"/>\n</SCL>\n";
  struct Case {
    const char* name;
    std::string source;
  };
  const Case cases[] = {
      {"comment", head + "<!--" + wide_utf8 + "-->\n" + header},
      {"private text", head + "<Private type=\"cfg\">" + wide_utf8 + "</Private>\n" + header},
      {"attribute value", head + "<Private type=\"cfg\" source=\"" + wide_utf8 + "\"/>\n" + header},
      {"text node", head + "<Text>" + wide_utf8 + "</Text>\n" + header},
      {"processing instruction", head + "<?cfg " + wide + wide + "?>\n" + header},
      {"CDATA section",
       head + "<Private type=\"cfg\"><![CDATA[" + wide_utf8 + "]]></Private>\n" + header},
      {"name past 50,000 bytes", head + "<Private type=\"cfg\"><x:" + std::string(50'001, 'n') +
                                     " xmlns:x=\"urn:x\"/></Private>\n" + header},
  };
  Validator v(MakeConfig());
  for (const auto& c : cases) {
    ASSERT_NO_THROW(scl::ParseDocument(c.source)) << c.name;
    const scl::SchemaVerdict verdict = v.Validate(c.source, "SCL2007B4");
    EXPECT_EQ(verdict.status, "valid") << c.name;
    for (const auto& e : verdict.errors) ADD_FAILURE() << c.name << ": " << e.message;
  }
  // The schema still judges such a file: a huge private section in the wrong place is invalid.
  const scl::SchemaVerdict misplaced = v.Validate(
      head + "<Header id=\"h\"/>\n<Private type=\"cfg\">" + wide_utf8 + "</Private>\n</SCL>\n",
      "SCL2007B4");
  EXPECT_EQ(misplaced.status, "invalid");
  ASSERT_EQ(misplaced.errors.size(), 1u);
  EXPECT_THAT(misplaced.errors[0].message, HasSubstr("Private': This element is not expected"));
  EXPECT_EQ(v.HelperStarts(), 1);
}

}  // namespace
}  // namespace store::xsd
