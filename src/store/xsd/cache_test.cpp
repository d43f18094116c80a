#include "store/xsd/cache.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "scl/cache.h"
#include "store/xsd/client.h"
#include "store/xsd/test_util.h"
#include "store/xsd/xsd.h"

namespace store::xsd {
namespace {

namespace fs = std::filesystem;
using platform::testing::ReadFile;
using platform::testing::TempFolder;
using testing::FakeSwitches;
using ::testing::HasSubstr;
using testing::MakeSchemas;
using ::testing::StartsWith;
using testing::Thrown;
using testing::WriteFile;

scl::SchemaVerdict Valid() { return {"valid", {}}; }

scl::SchemaVerdict Invalid(int64_t line, std::string message) {
  return {"invalid", {{line, std::move(message)}}};
}

bool operator==(const scl::SchemaVerdict& a, const scl::SchemaVerdict& b) {
  if (a.status != b.status || a.errors.size() != b.errors.size()) return false;
  for (size_t i = 0; i < a.errors.size(); ++i) {
    if (a.errors[i].line != b.errors[i].line || a.errors[i].message != b.errors[i].message) {
      return false;
    }
  }
  return true;
}

TEST(LruTest, DropsTheLeastRecentlyUsed) {
  detail::Lru lru(2);
  lru.Put("A", Invalid(1, "a"));
  lru.Put("B", Invalid(2, "b"));
  ASSERT_TRUE(lru.Get("A"));
  lru.Put("C", Invalid(3, "c"));
  EXPECT_FALSE(lru.Get("B"));
  EXPECT_TRUE(lru.Get("A"));
  EXPECT_TRUE(lru.Get("C"));
  // Replacing a key keeps one entry and makes it the most recent.
  lru.Put("A", Invalid(9, "new"));
  lru.Put("D", Invalid(4, "d"));
  EXPECT_EQ(lru.Size(), 2u);
  EXPECT_EQ(lru.Get("A")->errors[0].message, "new");
  EXPECT_FALSE(lru.Get("C"));
}

TEST(VerdictFileTest, SpacedFormRoundTrips) {
  const scl::SchemaVerdict verdict{"invalid", {{3, "bad \"é\"\n"}, {-1, ""}}};
  const std::string text = detail::EncodeVerdict(verdict);
  EXPECT_EQ(text, R"({"status": "invalid", "errors": [{"line": 3, "message": "bad \"\u00e9\"\n"}, )"
                  R"({"line": -1, "message": ""}]})");
  EXPECT_TRUE(detail::DecodeVerdict(text) == verdict);
  EXPECT_EQ(detail::EncodeVerdict({"valid", {}}), R"({"status": "valid", "errors": []})");
}

TEST(VerdictFileTest, MalformedFilesNameTheProblem) {
  std::string many = R"({"status": "invalid", "errors": [)";
  for (int i = 0; i < 101; ++i) many += std::string(i ? "," : "") + R"({"line":1,"message":"m"})";
  many += "]}";
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"{", "pyjson:"},
      {R"({"status": "valid", "errors": [], "x": 1})", "verdict is not {status, errors}"},
      {R"({"status": "valid", "other": []})", "errors must be a list of at most 100 items"},
      {R"({"status": "unsupported", "errors": []})", R"(status must be "valid" or "invalid")"},
      {R"({"errors": [], "status": 1})", R"(status must be "valid" or "invalid")"},
      {many, "errors must be a list of at most 100 items"},
      {R"({"status": "invalid", "errors": [{"line": 1}]})", "each error must be {line, message}"},
      {R"({"status": "invalid", "errors": [{"line": 1.0, "message": ""}]})",
       "each error must have an integer line and a text message"},
      {R"({"status": "invalid", "errors": [{"line": 99999999999999999999, "message": ""}]})",
       "each error must have an integer line and a text message"},
      {R"({"status": "invalid", "errors": [{"line": 1, "text": ""}]})",
       "each error must have an integer line and a text message"},
  };
  for (const auto& c : cases) {
    try {
      detail::DecodeVerdict(c.text);
      ADD_FAILURE() << c.text;
    } catch (const std::exception& e) {
      EXPECT_THAT(e.what(), StartsWith(c.message)) << c.text;
    }
  }
}

TEST(QuoteTest, EscapesLikeGo) {
  const struct {
    std::string in;
    const char* out;
  } cases[] = {
      {"SCL2003", R"("SCL2003")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\n\x01\x7f", R"("tab\tnl\n\x01\x7f")"},
      {"\xC3\xA9 \xE2\x80\x8B", "\"\xC3\xA9 \\u200b\""},
      {"\xFF", R"("\xff")"},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::Quote(c.in), c.out) << c.in;
}

TEST(DigestTest, CountsOnlyXsdFilesOfTheFolderItself) {
  TempFolder tmp;
  const fs::path dir = tmp / "SCL2003";
  WriteFile(dir / "SCL.xsd", "<a/>");
  const std::string base = detail::DigestFolder(dir);
  EXPECT_EQ(base.size(), 64u);
  // Not schema files: another extension after ".xsd", files in sub-folders, a folder named
  // like a schema.
  WriteFile(dir / "SCL.xsd.bak", "x");
  WriteFile(dir / "sub" / "More.xsd", "x");
  fs::create_directories(dir / "dir.xsd");
  EXPECT_EQ(detail::DigestFolder(dir), base);
  // The extension counts whatever its case; each file's name and size feed the digest.
  WriteFile(dir / "Extra.XSD", "x");
  const std::string with_extra = detail::DigestFolder(dir);
  EXPECT_NE(with_extra, base);
  fs::rename(dir / "Extra.XSD", dir / "Other.Xsd");
  EXPECT_NE(detail::DigestFolder(dir), with_extra);

  fs::create_directories(tmp / "empty");
  try {
    detail::DigestFolder(tmp / "empty");
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), "no .xsd files in " + (tmp / "empty"));
  }
}

TEST(DigestTest, ComputedOncePerNameFailuresNotKept) {
  TempFolder tmp;
  detail::SchemaDigests digests(tmp.path());
  const apperr::Error e = Thrown([&] { digests.Get("SCL2007B"); });
  EXPECT_EQ(e.kind(), apperr::Kind::kUnavailable);
  EXPECT_THAT(e.message(), StartsWith("The bundled XSD files for SCL2007B could not be read ("));
  EXPECT_THAT(e.message(), HasSubstr(". Reinstall Trevalinor."));

  WriteFile(fs::path(tmp / "SCL2007B") / "SCL.xsd", "<a/>");
  const std::string first = digests.Get("SCL2007B");
  WriteFile(fs::path(tmp / "SCL2007B") / "SCL.xsd", "<changed/>");
  EXPECT_EQ(digests.Get("SCL2007B"), first);
  EXPECT_NE(detail::SchemaDigests(tmp.path()).Get("SCL2007B"), first);
}

TEST(WorkFilesTest, WritesExclusiveFilesAndSweepsOnlyStaleRegularOnes) {
  TempFolder tmp;
  const fs::path dir = tmp / "work";
  const auto old = fs::file_time_type::clock::now() - std::chrono::minutes(61);
  auto make_old = [&](const fs::path& p) { fs::last_write_time(p, old); };
  WriteFile(dir / "source-old.scl", "x");
  make_old(dir / "source-old.scl");
  WriteFile(dir / "source-new.scl", "x");
  WriteFile(dir / "other-old.scl", "x");
  make_old(dir / "other-old.scl");
  WriteFile(dir / "source-old.SCL", "x");
  make_old(dir / "source-old.SCL");
  fs::create_directories(dir / "source-dir.scl");
  make_old(dir / "source-dir.scl");
  WriteFile(tmp / "target", "keep");
  fs::create_symlink(tmp / "target", dir / "source-link.scl");
  make_old(tmp / "target");

  detail::WorkFiles work(dir);
  const std::string path = work.Write("<SCL\x00/>");
  EXPECT_TRUE(fs::path(path).is_absolute());
  EXPECT_EQ(fs::path(path).parent_path(), dir);
  EXPECT_THAT(fs::path(path).filename().string(), StartsWith("source-"));
  EXPECT_EQ(ReadFile(path), std::string("<SCL\x00/>"));
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);
  EXPECT_FALSE(fs::exists(dir / "source-old.scl"));
  for (const char* kept :
       {"source-new.scl", "other-old.scl", "source-old.SCL", "source-dir.scl", "source-link.scl"}) {
    EXPECT_TRUE(fs::exists(fs::symlink_status(dir / kept))) << kept;
  }
  EXPECT_EQ(ReadFile(tmp / "target"), "keep");

  // Two writes never share a file; every write sweeps, so copies left by an engine that ended
  // while it validated go at the next validation once they are older than any validation.
  WriteFile(dir / "source-later.scl", "x");
  make_old(dir / "source-later.scl");
  WriteFile(dir / "source-recent.scl", "x");
  fs::last_write_time(dir / "source-recent.scl",
                      fs::file_time_type::clock::now() - std::chrono::minutes(2));
  EXPECT_NE(work.Write("a"), work.Write("a"));
  EXPECT_FALSE(fs::exists(dir / "source-later.scl"));
  EXPECT_TRUE(fs::exists(dir / "source-recent.scl"));  // within the 3 minutes of a validation
}

TEST(VerdictCacheTest, DiskKeepsTheMostRecentlyUsedWithinCountAndBytes) {
  TempFolder tmp;
  const fs::path dir = tmp / "xsd";
  const scl::SchemaVerdict verdict{"invalid", {{1, std::string(200, 'm')}}};
  detail::Cache writer(dir, 8, 3, 1 << 20);
  auto age = [&](const std::string& key, int minutes) {
    fs::last_write_time(writer.File(key),
                        fs::file_time_type::clock::now() - std::chrono::minutes(minutes));
  };
  for (int i = 0; i < 3; ++i) {
    writer.Put("k" + std::to_string(i), verdict);
    age("k" + std::to_string(i), 50 - i);  // k0 is the oldest
  }
  // A disk hit counts as use: k0 is read by a fresh cache (empty memory) and so stays.
  detail::Cache reader(dir, 8, 3, 1 << 20);
  ASSERT_TRUE(reader.Get("k0"));
  reader.Put("k3", verdict);
  EXPECT_TRUE(fs::exists(reader.File("k0")));
  EXPECT_FALSE(fs::exists(reader.File("k1")));
  EXPECT_TRUE(fs::exists(reader.File("k3")));

  // The byte budget: each file is a few hundred bytes, so a budget of one keeps only the
  // file just written, whatever the times say.
  const uintmax_t one = fs::file_size(reader.File("k3"));
  detail::Cache tight(dir, 8, 100, one);
  age("k3", 100);
  tight.Put("k4", verdict);
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  EXPECT_TRUE(fs::exists(tight.File("k4")));
}

TEST(WorkFilesTest, UnwritableFolderIsUnavailable) {
  TempFolder tmp;
  WriteFile(tmp / "file", "x");
  detail::WorkFiles work(fs::path(tmp / "file") / "work");
  const apperr::Error e = Thrown([&] { work.Write("x"); });
  EXPECT_EQ(e.kind(), apperr::Kind::kUnavailable);
  EXPECT_THAT(e.message(), StartsWith("SCL schema validation could not write its working file in "
                                      "the data folder ("));
  EXPECT_THAT(e.message(), HasSubstr("). Check free disk space and folder permissions."));
}

TEST(SeedTest, DecodeSeedChecksEveryEntry) {
  const std::string sha(64, 'a');
  const std::string good =
      R"({"sha256": ")" + sha +
      R"(", "schema": "SCL2003", "status": "invalid", "errors": [{"line": 4, "message": "m"}]})";
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"[", "seed is not JSON: pyjson:"},
      {"{}", "seed must be a JSON list"},
      {"[" + good + ", 1]", "seed entry 1 is not an object"},
      {R"([{"status": "unsupported"}, {"status": 7}, {}, {"status": "valid"}])",
       "seed entry 3 needs a lowercase sha256 and a bundled schema name"},
      {R"([{"sha256": ")" + std::string(64, 'A') +
           R"(", "schema": "SCL2003", "status": "valid", "errors": []}])",
       "seed entry 0 needs a lowercase sha256 and a bundled schema name"},
      {R"([{"sha256": ")" + sha + R"(", "schema": "SCL2099", "status": "valid", "errors": []}])",
       "seed entry 0 needs a lowercase sha256 and a bundled schema name"},
      {R"([{"sha256": ")" + sha + R"(", "schema": "SCL2003", "status": "valid"}])",
       "seed entry 0: errors must be a list of at most 100 items"},
  };
  for (const auto& c : cases) {
    const apperr::Error e = Thrown([&] { DecodeSeed(c.text); });
    EXPECT_THAT(e.message(), StartsWith(c.message)) << c.text;
  }
  const auto entries = DecodeSeed(R"([{"status": "unsupported"}, )" + good + "]");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].sha256, sha);
  EXPECT_EQ(entries[0].schema, "SCL2003");
  EXPECT_TRUE(entries[0].verdict == Invalid(4, "m"));
}

// The verdict service in front of the fake worker.
class ValidatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FakeSwitches("log=" + (tmp_ / "requests"));
    schemas_ = MakeSchemas(tmp_);
  }
  Config MakeConfig() const {
    Config config;
    config.helper_path = TRV_FAKE_XSD;
    config.schemas_dir = schemas_;
    config.data_dir = tmp_ / "data";
    return config;
  }
  fs::path CacheDir() const { return fs::path(tmp_ / "data") / "cache" / "xsd"; }
  std::vector<fs::path> JsonFiles() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(CacheDir())) {
      if (e.path().extension() == ".json") out.push_back(e.path());
    }
    return out;
  }
  size_t CacheFiles() const { return JsonFiles().size(); }
  std::string Requests() const { return ReadFile(tmp_ / "requests"); }

  TempFolder tmp_;
  std::string schemas_;
};

TEST_F(ValidatorTest, SameBytesReachTheWorkerOnceAcrossRestarts) {
  FakeSwitches("echo");
  const std::string source = "<SCL>\r\n\xC3\xA9</SCL>";
  {
    Validator v(MakeConfig());
    EXPECT_EQ(v.HelperStarts(), 0);
    const auto verdict = v.Validate(source, "SCL2003");
    EXPECT_TRUE(verdict == Invalid(1, source));  // the worker saw the bytes unchanged
    EXPECT_TRUE(v.Validate(source, "SCL2003") == verdict);
    EXPECT_EQ(v.HelperStarts(), 1);
    // Another schema is another verdict.
    v.Validate(source, "SCL2007B4");
    EXPECT_EQ(CacheFiles(), 2u);
    EXPECT_TRUE(fs::is_empty(CacheDir() / "work"));
  }
  Validator again(MakeConfig());
  EXPECT_TRUE(again.Validate(source, "SCL2003") == Invalid(1, source));
  EXPECT_EQ(again.HelperStarts(), 0);
}

TEST_F(ValidatorTest, ConcurrentCallersShareOneWorker) {
  FakeSwitches("echo");
  Validator v(MakeConfig());
  std::vector<std::thread> callers;
  std::atomic<int> right{0};
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string source = fmt::format("<SCL n=\"{}\"/>", i * 4 + t);
        right += v.Validate(source, "SCL2003") == Invalid(1, source);
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(right, 20);
  EXPECT_EQ(v.HelperStarts(), 1);
  EXPECT_EQ(CacheFiles(), 20u);
}

TEST_F(ValidatorTest, DiskFileNameAndKeyFollowTheSchemaFolder) {
  const std::string source = "<SCL/>";
  Validator(MakeConfig()).Validate(source, "SCL2007B");
  const std::string digest = detail::DigestFolder(fs::path(schemas_) / "SCL2007B");
  std::string key = scl::Sha256Hex(source);
  key.append(1, '\0').append("SCL2007B").append(1, '\0');
  key.append(detail::RequiredLibxml2()).append(1, '\0').append(digest);
  EXPECT_EQ(ReadFile(CacheDir() / (scl::Sha256Hex(key) + ".json")),
            R"({"status": "valid", "errors": []})");

  // A changed schema file changes the key for a new service.
  WriteFile(fs::path(schemas_) / "SCL2007B" / "SCL_Extra.xsd", "<more/>");
  Validator changed(MakeConfig());
  changed.Validate(source, "SCL2007B");
  EXPECT_EQ(changed.HelperStarts(), 1);
  EXPECT_EQ(CacheFiles(), 2u);
}

TEST_F(ValidatorTest, MalformedDiskFileIsAMissAndRewritten) {
  const std::string source = "<SCL/>";
  Validator(MakeConfig()).Validate(source, "SCL2003");
  ASSERT_EQ(CacheFiles(), 1u);
  const fs::path file = JsonFiles().at(0);
  WriteFile(file, R"({"status": "invalid", "errors": [], "extra": 1})");
  Validator v(MakeConfig());
  EXPECT_TRUE(v.Validate(source, "SCL2003") == Valid());
  EXPECT_EQ(v.HelperStarts(), 1);
  EXPECT_EQ(ReadFile(file), R"({"status": "valid", "errors": []})");
}

TEST_F(ValidatorTest, RefusalsOfTheService) {
  Validator v(MakeConfig());
  apperr::Error e = Thrown([&] { v.Validate("<SCL/>", "SCL2099\n"); });
  EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
  EXPECT_EQ(e.message(), R"(No bundled XSD named "SCL2099\n")");

  fs::remove_all(fs::path(schemas_) / "SCL2007B4");
  e = Thrown([&] { v.Validate("<SCL/>", "SCL2007B4"); });
  EXPECT_EQ(e.kind(), apperr::Kind::kUnavailable);
  EXPECT_THAT(e.message(), StartsWith("The bundled XSD files for SCL2007B4 could not be read ("));
  EXPECT_EQ(v.HelperStarts(), 0);

  // A DOCTYPE is refused and not cached: the worker is asked again.
  FakeSwitches("doctype,log=" + (tmp_ / "requests"));
  for (int i = 0; i < 2; ++i) {
    e = Thrown([&] { v.Validate("<SCL/>", "SCL2003"); });
    EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
    EXPECT_EQ(e.message(), "DTD declarations are not allowed in SCL");
  }
  EXPECT_EQ(Requests(), "1 hello\n2 validate\n3 validate\n");
}

TEST_F(ValidatorTest, AfterCloseOnlyCachedVerdictsAreServed) {
  Validator v(MakeConfig());
  v.Validate("<SCL/>", "SCL2003");
  v.Close();
  EXPECT_EQ(Requests(), "1 hello\n2 validate\n3 stop\n");
  EXPECT_EQ(v.Validate("<SCL/>", "SCL2003").status, "valid");
  const apperr::Error e = Thrown([&] { v.Validate("<SCL />", "SCL2003"); });
  EXPECT_EQ(e.kind(), apperr::Kind::kUnavailable);
  EXPECT_EQ(e.message(), "SCL schema validation is not available because Trevalinor is closing.");
  v.Close();
}

TEST_F(ValidatorTest, SeedsAnswerWithoutTheWorker) {
  const std::string source = "<SCL version=\"2007\"/>";
  const std::string sha = scl::Sha256Hex(source);
  const std::string seed =
      R"([{"sha256": ")" + sha +
      R"(", "schema": "SCL2007B", "status": "invalid", "errors": [{"line": 2, "message": "seeded"}]}])";
  WriteFile(tmp_ / "seed.json", seed);
  Validator v(MakeConfig());
  EXPECT_EQ(ImportSeedFiles(v, ":" + (tmp_ / "seed.json") + "::"), 1u);
  EXPECT_TRUE(v.Validate(source, "SCL2007B") == Invalid(2, "seeded"));
  EXPECT_EQ(v.HelperStarts(), 0);
  EXPECT_EQ(CacheFiles(), 1u);

  const apperr::Error e = Thrown([&] { ImportSeedFiles(v, tmp_ / "missing.json"); });
  EXPECT_THAT(e.message(), StartsWith(tmp_ / "missing.json" + ": the seed file could not be read"));
}

TEST_F(ValidatorTest, ImportSeedStopsAtTheFirstBadEntry) {
  Validator v(MakeConfig());
  const std::string sha(64, '0');
  const struct {
    SeedEntry bad;
    apperr::Kind kind;
    const char* message;
  } cases[] = {
      {{std::string(64, 'F'), "SCL2003", {"valid", {}}},
       apperr::Kind::kInvalid,
       "seed entry 1 has no lowercase sha256"},
      {{sha, "SCL2003", {"unsupported", {}}},
       apperr::Kind::kInvalid,
       R"(seed entry 1 has status "unsupported")"},
      {{sha, "SCL1999", {"valid", {}}},
       apperr::Kind::kInvalid,
       R"(No bundled XSD named "SCL1999")"},
  };
  for (const auto& c : cases) {
    try {
      v.ImportSeed({{sha, "SCL2003", {"valid", {}}}, c.bad, {sha, "SCL2007B", {"valid", {}}}});
      ADD_FAILURE() << c.message;
    } catch (const SeedError& e) {
      EXPECT_EQ(e.kind(), c.kind);
      EXPECT_EQ(e.message(), c.message);
      EXPECT_EQ(e.stored(), 1u);
    }
  }
  EXPECT_EQ(CacheFiles(), 1u);  // the first entry of each run stays stored
}

}  // namespace
}  // namespace store::xsd
