// Caches of SCL derivatives: source-cache keys and limits, the single-flight document cache,
// and the typed-control, deadband and data-class rules behind them.
#include "scl/cache.h"

#include <atomic>
#include <stdexcept>
#include <thread>

#include "pyjson/value.h"
#include "scl/test_util.h"

namespace scl {
namespace {

TEST(SourceCache, KeysHitsAndLimit) {
  SourceCache<int> cache;
  int computed = 0;
  auto compute = [&] { return ++computed; };
  EXPECT_EQ(cache.Get("id", "P1", "text", nullptr, compute), 1);
  EXPECT_EQ(cache.Get("id", "P1", "text", nullptr, compute), 1);
  EXPECT_EQ(cache.Get("id2", "P1", "text", nullptr, compute), 2);
  EXPECT_EQ(cache.Get("id", "P1", "texT", nullptr, compute), 3);
  // A shared text is recognised by its identity; the entry does not keep it alive.
  auto shared = std::make_shared<const std::string>("text");
  EXPECT_EQ(cache.Get("id", "P1", *shared, &shared, compute), 1);
  EXPECT_EQ(cache.Get("id", "P1", *shared, &shared, compute), 1);
  EXPECT_EQ(shared.use_count(), 1);
  // Failures are not stored.
  EXPECT_THROW(cache.Get("x", "P1", "t", nullptr, []() -> int { throw apperr::New("no"); }),
               apperr::Error);
  EXPECT_EQ(cache.Get("x", "P1", "t", nullptr, compute), 4);
  // At 1024 entries the next store starts over.
  for (int i = 0; cache.size() < SourceCache<int>::kMaxEntries; ++i) {
    cache.Get("fill" + std::to_string(i), "P1", "t", nullptr, [] { return 0; });
  }
  cache.Get("one more", "P1", "t", nullptr, [] { return 0; });
  EXPECT_EQ(cache.size(), 1u);
}

// Each new version of a station is another shared text; once a version's texts have all gone,
// what was derived from it goes at the next store, while a value of a text still held (or one
// asked for without a shared text) stays.
TEST(SourceCache, ValuesOfTextsThatWentGoWithThem) {
  SourceCache<int> cache;
  int computed = 0;
  auto compute = [&] { return ++computed; };
  cache.Get("id", "P1", "plain", nullptr, compute);
  auto kept = std::make_shared<const std::string>("kept version");
  cache.Get("id", "P1", *kept, &kept, compute);
  for (int version = 0; version < 50; ++version) {
    auto text = std::make_shared<const std::string>("version " + std::to_string(version));
    auto copy = std::make_shared<const std::string>(*text);  // the same bytes, opened again
    for (const std::string ied : {"P1", "P2", "P3"}) {
      EXPECT_EQ(cache.Get("id", ied, *text, &text, compute), computed);
      const int value = computed;
      EXPECT_EQ(cache.Get("id", ied, *copy, &copy, compute), value);  // found by digest
      text.reset();
      EXPECT_EQ(cache.Get("id", ied, *copy, &copy, compute), value);
      text = copy;
    }
    EXPECT_EQ(copy.use_count(), 2);
    EXPECT_EQ(cache.size(), 5u);  // plain, kept and this version's three
  }
  const int before = computed;
  EXPECT_EQ(cache.Get("id", "P1", *kept, &kept, compute), 2);
  EXPECT_EQ(cache.Get("id", "P1", "plain", nullptr, compute), 1);
  EXPECT_EQ(computed, before);
}

DocumentResults OneResult(std::string_view text) {
  DocumentResults r;
  r["P1"] = ExtendedResult{pyjson::NewList({pyjson::Value(std::string(text))}), std::nullopt,
                           std::make_shared<const std::vector<std::string>>()};
  return r;
}

TEST(DocumentCache, OnePassPerText) {
  std::atomic<int> passes{0};
  DocumentCache cache([&](std::string_view text) {
    ++passes;
    return OneResult(text);
  });
  EXPECT_EQ(cache.Result("doc", "P1").list->at(0).AsString(), "doc");
  EXPECT_TRUE(cache.Result("doc", "P2").list->empty());  // not in the document
  EXPECT_EQ(passes, 1);
  cache.Result("doc2", "P1");
  EXPECT_EQ(passes, 2);
}

// A document's results stay while a text they were asked for lives (the import's, then the
// opened archive's with the same bytes), and go once all have gone and another document comes.
TEST(DocumentCache, ResultsGoWithTheirTexts) {
  int passes = 0;
  DocumentCache cache([&](std::string_view text) {
    ++passes;
    return OneResult(text);
  });
  cache.Result("plain", "P1");
  for (int version = 0; version < 50; ++version) {
    auto imported = std::make_shared<const std::string>("version " + std::to_string(version));
    auto opened = std::make_shared<const std::string>(*imported);
    cache.Result(*imported, "P1", &imported);
    imported.reset();
    EXPECT_EQ(cache.Result(*opened, "P1", &opened).list->at(0).AsString(), *opened);
    EXPECT_EQ(passes, version + 2);
    EXPECT_EQ(cache.size(), 2u);  // plain and this version
  }
  cache.Result("plain", "P1");
  EXPECT_EQ(passes, 51);
}

TEST(DocumentCache, SingleFlightUnderConcurrency) {
  std::atomic<int> passes{0};
  std::atomic<bool> release{false};
  DocumentCache cache([&](std::string_view text) {
    ++passes;
    while (!release) std::this_thread::yield();
    return OneResult(text);
  });
  std::vector<std::jthread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (cache.Result("same", "P1").list->at(0).AsString() == "same") ++ok;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  release = true;
  threads.clear();
  EXPECT_EQ(passes, 1);
  EXPECT_EQ(ok, 8);
}

TEST(DocumentCache, FailuresReleaseWaiters) {
  // A document error is kept: every caller gets it and the pass runs once.
  std::atomic<int> passes{0};
  std::atomic<bool> release{false};
  DocumentCache refused([&](std::string_view) -> DocumentResults {
    ++passes;
    while (!release) std::this_thread::yield();
    throw apperr::New("Missing DataTypeTemplates");
  });
  std::atomic<int> errors{0};
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&] {
        if (testing::ErrorOf([&] { refused.Result("bad", "P1"); }) == "Missing DataTypeTemplates") {
          ++errors;
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release = true;
  }
  EXPECT_EQ(errors, 4);
  EXPECT_THROW(refused.Result("bad", "P1"), apperr::Error);
  EXPECT_EQ(passes, 1);
  // Any other failure releases the waiters too, but the next caller tries again.
  int broken_passes = 0;
  DocumentCache broken([&](std::string_view) -> DocumentResults {
    ++broken_passes;
    throw std::runtime_error("out of memory");
  });
  EXPECT_THROW(broken.Result("x", "P1"), std::runtime_error);
  EXPECT_THROW(broken.Result("x", "P1"), std::runtime_error);
  EXPECT_EQ(broken_passes, 2);
}

constexpr std::string_view kDerivativeTypes =
    "<LNodeType id='LLN0_T' lnClass='LLN0'/>"
    "<LNodeType id='GGIO_T' lnClass='GGIO'><DO name='Ind' count='4' type='SPS'/>"
    "<DO name='Tot' type='MV'/><DO name='Cnt' type='INC'/><DO name='Wye' type='WYE'/></LNodeType>"
    "<DOType id='SPS' cdc='SPS'><DA name='stVal' fc='ST' bType='BOOLEAN'/></DOType>"
    "<DOType id='MV' cdc='MV'><DA name='db' fc='CF' bType='INT32U'/>"
    "<DA name='zeroDb' fc='CF' bType='INT32U' valKind='RO'/></DOType>"
    "<DOType id='WYE'><SDO name='phsA' type='CMV'/></DOType>"
    "<DOType id='CMV' cdc='CMV'><DA name='db' fc='MX' bType='INT32U'/><DA name='zeroDb' fc='CF' "
    "bType='INT32U' valKind='Spec'/></DOType>"
    "<DOType id='INC' cdc='INC'><DA name='stVal' fc='ST' bType='INT32'/>"
    "<DA name='ctlModel' fc='CF' bType='Enum' type='CtlModel'><Val>1</Val></DA>"
    "<DA name='Oper' fc='CO' bType='Struct' type='OperI'/></DOType>"
    "<DAType id='OperI'><BDA name='ctlVal' bType='INT32'/></DAType>"
    "<EnumType id='CtlModel'><EnumVal ord='0'>status-only</EnumVal></EnumType>";

std::string DerivativeDoc(std::string_view extra_ln = "") {
  return testing::Scl(
      testing::GgioDevice(
          "<DOI name='Tot'><DAI name='zeroDb' valKind='Set'/></DOI>"
          "<DOI name='Wye'><SDI name='phsA'><DAI name='zeroDb' valKind=''/></SDI></DOI>") +
          std::string(extra_ln),
      kDerivativeTypes);
}

TEST(Derivatives, DeadbandsAndDataClasses) {
  const std::string doc = DerivativeDoc();
  const DocumentResults results = ExtendedForDocument(doc);
  const ExtendedResult& p1 = results.at("P1");
  ASSERT_FALSE(p1.err);
  EXPECT_EQ(*p1.writable,
            (std::vector<std::string>{"P1CTRL/GGIO1.Tot.db", "P1CTRL/GGIO1.Tot.zeroDb",
                                      "P1CTRL/GGIO1.Wye.phsA.zeroDb"}));
  ASSERT_EQ(p1.list->size(), 1u);
  EXPECT_EQ(p1.list->at(0).AsObject()->Find("ref")->AsString(), "P1CTRL/GGIO1.Cnt");
  EXPECT_EQ(pyjson::Compact(pyjson::Value(DataClasses(doc, "P1"))),
            "{\"P1CTRL/GGIO1.Ind(0)\":\"SPS\",\"P1CTRL/GGIO1.Ind(1)\":\"SPS\","
            "\"P1CTRL/GGIO1.Ind(2)\":\"SPS\",\"P1CTRL/GGIO1.Ind(3)\":\"SPS\","
            "\"P1CTRL/GGIO1.Tot\":\"MV\",\"P1CTRL/GGIO1.Cnt\":\"INC\","
            "\"P1CTRL/GGIO1.Wye.phsA\":\"CMV\"}");
  EXPECT_EQ(DataClasses(doc, "NOPE")->Len(), 0u);
}

TEST(Derivatives, CachedEntryPoints) {
  const std::string doc =
      DerivativeDoc("<LDevice inst='X'><LN lnClass='GGIO' inst='2' lnType='LOST'/></LDevice>");
  // The walk of P1 fails on the unresolved type; its deadbands stand.
  EXPECT_EQ(testing::ErrorOf([&] { CachedExtendedControls("id1", "P1", doc); }),
            "Unresolved LNodeType LOST (not in DataTypeTemplates)");
  EXPECT_EQ(CachedDeadbandWrites("id1", "P1", doc)->size(), 3u);
  EXPECT_EQ(CachedDataClasses("id1", "P1", doc)->Len(), 7u);
  // An IED that the text does not hold has nothing.
  EXPECT_TRUE(CachedExtendedControls("id1", "P9", doc)->empty());
  EXPECT_TRUE(CachedDeadbandWrites("id1", "P9", doc)->empty());
  // The same values are shared between callers.
  auto shared = std::make_shared<const std::string>(DerivativeDoc());
  const pyjson::ListPtr first = CachedExtendedControls("id2", "P1", shared);
  EXPECT_EQ(CachedExtendedControls("id2", "P1", shared), first);
  EXPECT_EQ(CachedExtendedControls("id2", "P1", *shared), first);
  // An IED object that holds the text shared goes by the text's identity too.
  auto ied = pyjson::NewObject();
  ied->Set("id", "id2").Set("name", "P1").Set("source", pyjson::Value::Shared(shared));
  EXPECT_EQ(CachedExtendedControls(*ied), first);
  const long holders = shared.use_count();
  const pyjson::ObjectPtr classes = CachedDataClasses(*ied);
  EXPECT_EQ(shared.use_count(), holders);  // the cache holds its texts weakly
  EXPECT_EQ(CachedDataClasses(*ied), classes);
  EXPECT_EQ(CachedDataClasses("id2", "P1", *shared), classes);

  const std::string no_templates = "<SCL><IED name='P1'/></SCL>";
  EXPECT_EQ(testing::ErrorOf([&] { CachedExtendedControls("i", "P1", no_templates); }),
            "Missing DataTypeTemplates");
  EXPECT_EQ(testing::ErrorOf([&] { CachedDeadbandWrites("i", "P1", no_templates); }),
            "Missing DataTypeTemplates");
  EXPECT_EQ(CachedDataClasses("i", "P1", no_templates)->Len(), 0u);
  EXPECT_EQ(testing::ErrorOf([] { CachedDataClasses("i", "P1", "<Scl/>"); }),
            "Expected an SCL root element");
}

TEST(Derivatives, SelfContainingTypesEnd) {
  // Two sub-objects of a type that contains itself would make 2^32 steps without the cut.
  std::string types(kDerivativeTypes);
  types.replace(types.find("<DOType id='WYE'>"), 17,
                "<DOType id='WYE' cdc='WYE'><SDO name='a' type='WYE'/><SDO name='b' type='WYE'/>");
  const std::string doc = testing::Scl(testing::GgioDevice(), types);
  const DocumentResults results = ExtendedForDocument(doc);
  EXPECT_TRUE(results.at("P1").err);  // the walk refuses the nesting
  EXPECT_EQ(*results.at("P1").writable, std::vector<std::string>{"P1CTRL/GGIO1.Tot.db"});
  EXPECT_EQ(DataClasses(doc, "P1")->Find("P1CTRL/GGIO1.Wye")->AsString(), "WYE");
}

TEST(Derivatives, ShaKeys) {
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// A shared text's digest is remembered for that text object only: a text made after it died,
// often at the same address, gets the digest of its own bytes.
TEST(Derivatives, SharedDigestsFollowTheirText) {
  for (int round = 0; round < 4; ++round) {
    const std::string bytes = "station text " + std::to_string(round);
    auto text = std::make_shared<const std::string>(bytes);
    std::vector<std::jthread> threads;
    std::vector<std::string> seen(4);
    for (auto& s : seen) threads.emplace_back([&] { s = SharedSha256Hex(text); });
    threads.clear();
    for (const auto& s : seen) EXPECT_EQ(s, Sha256Hex(bytes));
  }
  EXPECT_EQ(SharedSha256Hex(nullptr), Sha256Hex(""));
  // The document cache keys a shared text by the same digest as its bytes.
  int passes = 0;
  DocumentCache cache([&](std::string_view text) {
    ++passes;
    return OneResult(text);
  });
  auto doc = std::make_shared<const std::string>("doc");
  EXPECT_EQ(cache.Result(*doc, "P1", &doc).list->at(0).AsString(), "doc");
  EXPECT_EQ(cache.Result("doc", "P1").list->at(0).AsString(), "doc");
  EXPECT_EQ(passes, 1);
}

}  // namespace
}  // namespace scl
