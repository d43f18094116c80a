#include "store/modelcache/modelcache.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/test_util.h"
#include "store/fileio/fileio.h"

namespace store::modelcache {
namespace {

namespace fs = std::filesystem;
using platform::testing::ReadFile;
using platform::testing::TempFolder;

std::string KeyN(int n) { return Key("test", std::to_string(n), "f.scd", {}); }

pyjson::List Models(std::string_view json) { return *pyjson::Decode(json).AsList(); }

void Age(const std::string& path, std::chrono::minutes by) {
  fs::last_write_time(path, fs::file_time_type::clock::now() - by);
}

TEST(ModelCache, Keys) {
  const std::string k = Key("ns", "<SCL/>", "a.scd", {"IED1", "IED2"});
  EXPECT_EQ(k.size(), 64u);
  EXPECT_NE(k, Key("ns", "<SCL/>", "b.scd", {"IED1", "IED2"}));
  EXPECT_NE(k, Key("ns", "<SCL/>", "a.scd", {"IED2", "IED1"}));
  EXPECT_NE(k, Key("ns2", "<SCL/>", "a.scd", {"IED1", "IED2"}));
  EXPECT_EQ(SclModelKey("<SCL/>", "a.scd", Models(R"(["IED1", "IED2"])")),
            Key(SclModelNamespace(), "<SCL/>", "a.scd", {"IED1", "IED2"}));
  EXPECT_FALSE(SclModelKey("<SCL/>", pyjson::Value(5), Models(R"(["IED1"])")));
  EXPECT_FALSE(SclModelKey("<SCL/>", "a.scd", Models(R"(["IED1", null])")));
}

TEST(ModelCache, PutAndGetWithoutIdentity) {
  TempFolder dir;
  Cache cache(dir / "cache/models");
  const auto list = Models(R"([{"id": "x", "name": "IED1", "filename": "a.scd", "source": "<SCL/>",
                               "cfg": "model"}, 7])");
  cache.Put(KeyN(1), list);
  EXPECT_EQ(ReadFile(dir / ("cache/models/" + KeyN(1) + ".json")),
            R"([{"name": "IED1", "filename": "a.scd", "cfg": "model"}, 7])");
  EXPECT_EQ(list[0].GetObject()->Len(), 5u);  // the caller's objects are not changed
  EXPECT_EQ(pyjson::Dumps(pyjson::Value(cache.Get(KeyN(1)).value())),
            R"([{"name": "IED1", "filename": "a.scd", "cfg": "model"}, 7])");
  EXPECT_FALSE(cache.Get(KeyN(2)));
}

TEST(ModelCache, BadKeysAndEntriesAreMisses) {
  TempFolder dir;
  Cache cache(dir.path());
  const std::string good = KeyN(1);
  std::string upper = good;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (const std::string& bad : {good.substr(1), good + "a", upper}) {
    EXPECT_FALSE(cache.Get(bad)) << bad;
    EXPECT_THROW(cache.Put(bad, {}), fs::filesystem_error) << bad;
  }
  for (const char* text : {"{\"a\": 1}", "[1, ", "\"x\""}) {
    FILE* f = std::fopen((dir / (good + ".json")).c_str(), "wb");
    std::fputs(text, f);
    std::fclose(f);
    EXPECT_FALSE(cache.Get(good)) << text;
  }
}

TEST(ModelCache, SizeLimit) {
  TempFolder dir;
  // The text of ["xxx..."] is the string's length plus 4.
  Cache cache(dir.path(), 100);
  cache.Put(KeyN(1), Models(R"([")" + std::string(96, 'x') + R"("])"));
  EXPECT_TRUE(cache.Get(KeyN(1)));
  cache.Put(KeyN(2), Models(R"([")" + std::string(97, 'x') + R"("])"));  // success, not written
  EXPECT_FALSE(fs::exists(dir / (KeyN(2) + ".json")));
  Cache smaller(dir.path(), 99);
  EXPECT_FALSE(smaller.Get(KeyN(1)));  // an entry above the limit is not read
}

TEST(ModelCache, TrimKeepsTheNewest) {
  TempFolder dir;
  Cache cache(dir.path());
  for (int n = 0; n < 64; ++n) {
    cache.Put(KeyN(n), Models("[]"));
    Age(dir / (KeyN(n) + ".json"), std::chrono::minutes(200 - n));  // 0 is the oldest
  }
  EXPECT_TRUE(cache.Get(KeyN(0)));  // used: now the newest
  cache.Put(KeyN(64), Models("[]"));
  EXPECT_TRUE(fs::exists(dir / (KeyN(0) + ".json")));
  EXPECT_FALSE(fs::exists(dir / (KeyN(1) + ".json")));
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 64u);
}

TEST(ModelCache, TrimKeepsTheNewestWithinTheByteBudget) {
  TempFolder dir;
  const std::string models = R"([")" + std::string(300, 'x') + R"("])";
  Cache cache(dir.path(), kMaxFileBytes, 1000);
  for (int n = 0; n < 3; ++n) {
    cache.Put(KeyN(n), Models(models));
    Age(dir / (KeyN(n) + ".json"), std::chrono::minutes(200 - n));  // 0 is the oldest
  }
  ASSERT_TRUE(fs::exists(dir / (KeyN(0) + ".json")));  // 3 x 304 bytes fit 1000
  cache.Put(KeyN(3), Models(models));
  // The oldest goes first; what is left fits the budget.
  EXPECT_FALSE(fs::exists(dir / (KeyN(0) + ".json")));
  uintmax_t total = 0;
  for (const auto& e : fs::directory_iterator(dir.path())) total += e.file_size();
  EXPECT_LE(total, 1000u);
  EXPECT_TRUE(fs::exists(dir / (KeyN(3) + ".json")));

  // An entry larger than the whole budget is still the newest one kept.
  Cache tiny(dir.path(), kMaxFileBytes, 100);
  tiny.Put(KeyN(4), Models(models));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir.path())) left.push_back(e.path().string());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0], dir / (KeyN(4) + ".json"));
}

TEST(ModelCache, TrimRemovesStaleTemporaryFiles) {
  TempFolder dir;
  Cache cache(dir.path());
  const std::string young = dir / (KeyN(1) + ".json.tmp-0011223344556677");
  const std::string old = dir / (KeyN(2) + ".json.tmp-8899aabbccddeeff");
  for (const auto& p : {young, old}) std::fclose(std::fopen(p.c_str(), "wb"));
  Age(young, std::chrono::minutes(59));
  Age(old, std::chrono::minutes(61));
  cache.Put(KeyN(3), Models("[]"));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_FALSE(fs::exists(old));
}

TEST(ModelCache, AttachIdentity) {
  int ids = 0;
  auto new_id = [&] { return "id" + std::to_string(++ids); };
  const auto cached = Models(R"([{"name": "A", "filename": "f.scd", "cfg": 1},
                                 {"name": "B", "filename": "f.scd"}])");
  const auto out = AttachIdentity(cached, "\xEF\xBB\xBF<SCL/>", new_id);
  ASSERT_TRUE(out);
  EXPECT_EQ(pyjson::Dumps(pyjson::Value(*out)),
            R"([{"id": "id1", "name": "A", "filename": "f.scd", "source": "<SCL/>", "cfg": 1}, )"
            R"({"id": "id2", "name": "B", "filename": "f.scd", "source": "<SCL/>"}])");
  // A second reattach of the text, and any other holder of it in the pool, share its storage.
  const auto again = AttachIdentity(cached, "<SCL/>", new_id);
  ASSERT_TRUE(again);
  const auto& first = (*out)->front().AsObject()->Find("source")->SharedString();
  EXPECT_EQ((*again)->back().AsObject()->Find("source")->SharedString(), first);
  EXPECT_EQ(pyjson::PooledText(fileio::Sha256Hex("<SCL/>"), 6, [] { return nullptr; }), first);
  EXPECT_FALSE(AttachIdentity(Models(R"([{"filename": "f.scd", "name": "A"}])"), "", new_id));
  EXPECT_FALSE(AttachIdentity(Models(R"([{"name": "A"}])"), "", new_id));
  EXPECT_FALSE(AttachIdentity(Models(R"([{"name": "A", "filename": "f"}, 3])"), "", new_id));
}

}  // namespace
}  // namespace store::modelcache
