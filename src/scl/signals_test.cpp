// The floor under a value's stored text: never above the encoder's text (else a station whose
// models fit would no longer be cached), close to it for compiled signal lists, and counted
// without making the signal objects.
#include "scl/signals.h"

#include <cmath>
#include <filesystem>

#include "scl/test_util.h"

namespace scl {
namespace {

namespace fs = std::filesystem;

size_t TextSize(const pyjson::Value& v) { return pyjson::Dumps(v).size(); }

TEST(MinTextBytes, NeverAboveTheTextOfAnyValue) {
  const std::vector<pyjson::Value> values = {
      pyjson::Value(),
      pyjson::Value(true),
      pyjson::Value(false),
      pyjson::Value(int64_t{0}),
      pyjson::Value(int64_t{-1234567}),
      pyjson::Decode("123456789012345678901234567890"),
      pyjson::Value(0.0),
      pyjson::Value(std::nan("")),
      pyjson::Value(-1e300),
      pyjson::Value(""),
      pyjson::Value("plain"),
      pyjson::Value("\"quoted\\\" \n\t\x01"),
      pyjson::Value("caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"),
      pyjson::Value(std::string("bad \xC3 \xFF utf-8\0nul", 17)),
      pyjson::Decode("[]"),
      pyjson::Decode("[1, [2, []], {}]"),
      pyjson::Decode(R"({"a": {"b\u00e9": [null, "x"]}, "": 1})"),
  };
  for (const pyjson::Value& v : values) {
    EXPECT_LE(MinTextBytes(v), static_cast<int64_t>(TextSize(v))) << pyjson::Dumps(v);
  }
  // Plain texts and containers of them are counted exactly.
  const pyjson::Value exact = pyjson::Decode(R"({"a": ["x", "yz", null, true], "b": {}})");
  EXPECT_EQ(MinTextBytes(exact), static_cast<int64_t>(TextSize(exact)));
}

// A table with every kind of record value, linked and not.
TEST(MinTextBytes, SignalTableWithoutMakingItsObjects) {
  for (const bool linked : {false, true}) {
    auto table = std::make_shared<SignalTable>();
    const auto enums = pyjson::Decode(R"({"0": "off", "1": "on \u00e9"})").AsObject();
    const auto none = pyjson::NewObject();
    table->Add("LD0/GGIO1.Ind1.stVal", 1, "BOOLEAN", pyjson::Value(false), "d\u00e9sc", none,
               false);
    table->Add("LD0/GGIO1.Ind1.q", 1, "Quality", pyjson::Value(int64_t{-3}), "", none, false);
    table->Add("LD0/GGIO1.Ind1.t", 1, "Timestamp", pyjson::Value(1.5), "\"t\"", none, false);
    table->Add("LD0/GGIO1.Mod.ctlModel", 3, "Enum", pyjson::Value("on"), "m", enums, true);
    table->Add("LD0/GGIO1.Mod.stVal", 1, "Enum", pyjson::Value(), "m", enums, false);
    (*table)[0].quality = 1;
    (*table)[0].timestamp = 2;
    (*table)[3].quality = 1;
    if (linked) table->SetLinked();
    const SignalList list(table);
    const int64_t floor = MinTextBytes(list.value());
    EXPECT_EQ(floor, table->MinTextBytes());
    EXPECT_TRUE(list.value().LazyListOf()->Pending()) << "the objects were made";
    const size_t text = TextSize(list.value());
    EXPECT_LE(floor, static_cast<int64_t>(text)) << linked;
    EXPECT_GE(floor, static_cast<int64_t>(text * 9 / 10)) << linked;
  }
}

// The signal lists of every IED in our fixtures and the shared public files: under the text,
// and near enough to tell a station too large for the cache before encoding it.
TEST(MinTextBytes, CompiledSignalLists) {
  size_t lists = 0;
  for (const fs::path& dir :
       {fs::path(TRV_SOURCE_DIR) / "src/scl/testdata", fs::path(TRV_SHARED_DIR) / "fixtures/scl"}) {
    if (!fs::is_directory(dir)) continue;
    for (const auto& entry : fs::directory_iterator(dir)) {
      const std::string ext = entry.path().extension().string();
      if (ext != ".scd" && ext != ".cid" && ext != ".icd") continue;
      const std::string source = testing::ReadFile(entry.path().string());
      try {
        const Document doc = ParseDocument(source);
        const TypeTable types = DeclaredTypes(*doc.root);
        for (const auto& ied : doc.root->children()) {
          if (ied->tag() != "IED") continue;
          const StationAccess access = StationOf(*doc.root, *ied);
          if (!access.problem.empty() || access.server == nullptr) continue;
          CompiledIED c;
          try {
            c = CompileIED(*doc.root, *ied, *access.server, types);
          } catch (const apperr::Error&) {
            continue;
          }
          const int64_t floor = MinTextBytes(c.signals.value());
          const size_t text = TextSize(c.signals.value());
          EXPECT_TRUE(c.signals.value().LazyListOf()->Pending());
          EXPECT_LE(floor, static_cast<int64_t>(text)) << entry.path();
          EXPECT_GE(floor, static_cast<int64_t>(text * 8 / 10)) << entry.path();
          ++lists;
        }
      } catch (const apperr::Error&) {
      }
    }
  }
  EXPECT_GT(lists, 10u);
}

// Signals read back from their text (as the model cache gives them) become a compact table
// again whose objects are exactly the ones read, for every compiled IED of the fixtures and a
// hand-made linked and unlinked table; a list that is not such signal objects stays as it is.
TEST(CompactSignals, SignalsReadBackFromTextAreATableAgain) {
  std::vector<pyjson::Value> lists;
  for (const bool linked : {false, true}) {
    auto table = std::make_shared<SignalTable>();
    const auto enums = pyjson::Decode(R"({"0": "off", "1": "on"})").AsObject();
    table->Add("LD0/GGIO1.Ind1.stVal", 1, "BOOLEAN", pyjson::Value(false), "d", enums, true);
    table->Add("LD0/GGIO1.Ind1.q", 1, "Quality", pyjson::Value(int64_t{7}), "", enums, false);
    table->Add("LD0/GGIO1.Ind1.q", 1, "Quality", pyjson::Value(int64_t{8}), "", enums, false);
    (*table)[0].quality = 1;
    (*table)[2].timestamp = 0;
    if (linked) table->SetLinked();
    lists.push_back(SignalList(table).value());
  }
  const fs::path dir = fs::path(TRV_SHARED_DIR) / "fixtures/scl";
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".scd" && entry.path().extension() != ".cid") continue;
    try {
      const Document doc = ParseDocument(testing::ReadFile(entry.path().string()));
      const TypeTable types = DeclaredTypes(*doc.root);
      for (const auto& ied : doc.root->children()) {
        const StationAccess access =
            ied->tag() == "IED" ? StationOf(*doc.root, *ied) : StationAccess{};
        if (!access.problem.empty() || access.server == nullptr) continue;
        lists.push_back(CompileIED(*doc.root, *ied, *access.server, types).signals.value());
      }
    } catch (const apperr::Error&) {
    }
  }
  ASSERT_GT(lists.size(), 8u);
  for (const pyjson::Value& list : lists) {
    const std::string text = pyjson::Dumps(list);
    const pyjson::Value read = pyjson::Decode(text);
    const pyjson::Value compact = CompactSignals(read);
    ASSERT_TRUE(compact.LazyListOf() && compact.LazyListOf()->Pending()) << text.substr(0, 200);
    EXPECT_EQ(pyjson::Dumps(compact), text);
    EXPECT_EQ(pyjson::Compact(pyjson::Value::Lazy(compact.LazyListOf()->Fork())),
              pyjson::Compact(read));
    EXPECT_EQ(CompactSignals(compact).LazyListOf(), compact.LazyListOf());  // already compact
  }
  const char* kept[] = {
      "[]",
      "[1]",
      R"([{"ref": "a"}])",
      // A companion value other than its record's, an unknown fc, a companion not listed.
      R"([{"ref": "a", "fc": "ST", "kind": "BOOLEAN", "value": false, "description": "",
          "enums": {}, "writable": false, "quality": 5, "timestamp": 0}])",
      R"([{"ref": "a", "fc": "ZZ", "kind": "BOOLEAN", "value": false, "description": "",
          "enums": {}, "writable": false, "quality": 0, "timestamp": 0}])",
      R"([{"ref": "a", "fc": "ST", "kind": "BOOLEAN", "value": false, "description": "",
          "enums": {}, "writable": false, "quality": 0, "timestamp": 0, "quality_ref": "b",
          "timestamp_ref": null}])",
  };
  for (const char* text : kept) {
    const pyjson::Value read = pyjson::Decode(text);
    const pyjson::Value same = CompactSignals(read);
    EXPECT_EQ(same.LazyListOf(), nullptr) << text;
    EXPECT_EQ(pyjson::Compact(same), pyjson::Compact(read)) << text;
  }
}

}  // namespace
}  // namespace scl
