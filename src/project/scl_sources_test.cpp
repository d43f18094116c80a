#include "project/scl_sources.h"

#include <gtest/gtest.h>

#include "project/digest_memo.h"
#include "project/goose_declarations.h"
#include "project/stored.h"
#include "project/test_util.h"

namespace project {
namespace {

using testing::Decode;
using testing::HexID;
using testing::MakeIED;
using testing::Outcome;
using testing::ProjectWith;

TEST(StoredSources, DistinctTextsInOrderOfFirstIED) {
  ObjectPtr nameless = pyjson::NewObject();
  nameless->Set("name", "N1");
  ObjectPtr nameless2 = pyjson::NewObject();
  nameless2->Set("name", "N2").Set("source", 5);
  ObjectPtr p = ProjectWith({MakeIED(HexID(1), "A1", "text B"), MakeIED(HexID(2), "A2", "text A"),
                             MakeIED(HexID(3), "A3", "text B"), nameless, nameless2});
  auto sources = StoredSources(*p);
  ASSERT_EQ(sources.size(), 3u);
  EXPECT_EQ(sources[0].id, SourceDigest("text B").substr(0, 16));
  EXPECT_EQ(sources[0].ieds, (std::vector<std::string>{"A1", "A3"}));
  EXPECT_EQ(sources[0].text, "text B");
  EXPECT_EQ(pyval::Repr(sources[0].filename), "'A1.scd'");
  EXPECT_EQ(pyjson::Compact(Value(sources[0].IEDNames())), R"(["A1","A3"])");
  EXPECT_EQ(sources[1].ieds, (std::vector<std::string>{"A2"}));
  // IEDs without a text share one source with the empty text.
  EXPECT_EQ(sources[2].id, SourceID(""));
  EXPECT_EQ(sources[2].ieds, (std::vector<std::string>{"N1", "N2"}));
  EXPECT_TRUE(sources[2].filename.IsNull());

  EXPECT_EQ(RequireSource(*p, sources[1].id).ieds, (std::vector<std::string>{"A2"}));
  EXPECT_EQ(Outcome([&] {
              RequireSource(*p, SourceID("other project"));
              return Value();
            }),
            "coded not_found: This SCL file is not in the project");
}

TEST(SourceID, EqualTextsStoredApartShareAnID) {
  std::string text(5000, 'x');
  ObjectPtr a = MakeIED(HexID(1), "A", text);
  ObjectPtr b = MakeIED(HexID(2), "B", text);
  ASSERT_NE(a->Find("source")->AsString().data(), b->Find("source")->AsString().data());
  auto sources = StoredSources(*ProjectWith({a, b}));
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(sources[0].ieds, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(sources[0].id, SourceID(text));
}

TEST(SourceID, MemoStartsAgainAfterAThousandTexts) {
  std::vector<ObjectPtr> ieds;
  for (int i = 0; i < 1001; ++i)
    ieds.push_back(MakeIED(HexID(i), "I", "text " + std::to_string(i)));
  for (const auto& ied : ieds) SourceID(ied, ied->Find("source")->AsString());
  EXPECT_LE(detail::SourceIDMemoSize(), 1000u);
  EXPECT_GE(detail::SourceIDMemoSize(), 1u);
  for (const auto& ied : ieds) {
    const std::string& text = ied->Find("source")->AsString();
    ASSERT_EQ(SourceID(ied, text), SourceID(text));
  }
}

TEST(DigestMemo, HitsOnlyWhileTheOwnerHoldsTheStorage) {
  detail::DigestMemo memo;
  int calls = 0;
  auto digest = [&](std::string_view t) {
    ++calls;
    return SourceDigest(t);
  };
  ObjectPtr a = MakeIED(HexID(1), "A", std::string(100, 'a'));
  ObjectPtr b = MakeIED(HexID(2), "B", std::string(100, 'b'));
  const std::string& text_b = b->Find("source")->AsString();
  // An entry whose owner does not hold the storage is never a hit.
  memo.Put(a, text_b, "wrong");
  EXPECT_EQ(memo.Find(text_b), nullptr);
  EXPECT_EQ(memo.Get(b, text_b, digest), SourceDigest(text_b));
  EXPECT_EQ(memo.Get(b, text_b, digest), SourceDigest(text_b));
  EXPECT_EQ(calls, 1);
  // Nor once the owner is gone; the memo does not keep it alive.
  std::weak_ptr<Object> gone = a;
  const std::string& text_a = a->Find("source")->AsString();
  memo.Get(a, text_a, digest);
  EXPECT_NE(memo.Find(text_a), nullptr);
  a.reset();
  EXPECT_TRUE(gone.expired());
}

TEST(DigestMemo, SharedTextHitsWhileAnyHolderKeepsIt) {
  detail::DigestMemo memo;
  int calls = 0;
  auto digest = [&](std::string_view t) {
    ++calls;
    return SourceDigest(t);
  };
  const Value text = Value::Shared(std::make_shared<const std::string>(200, 's'));
  ObjectPtr a = MakeIED(HexID(1), "A", "");
  ObjectPtr b = MakeIED(HexID(2), "B", "");
  a->Set("source", text);
  b->Set("source", text);
  const std::string& held = *text.GetString();
  EXPECT_EQ(memo.Get(a, held, digest), SourceDigest(held));
  a.reset();  // the first owner is gone, the text is not
  EXPECT_EQ(memo.Get(b, held, digest), SourceDigest(held));
  EXPECT_EQ(calls, 1);
}

TEST(GooseDeclarations, CachedBySourcesAndIEDNames) {
  int reads = 0;
  std::vector<std::vector<std::string>> loaded;
  GooseDeclarations decl([&](const std::vector<GooseDocument>& docs) {
    ++reads;
    loaded.clear();
    for (const auto& d : docs) loaded.push_back(d.loaded);
    ObjectPtr o = pyjson::NewObject();
    o->Set("reads", reads);
    return o;
  });
  EXPECT_EQ(pyjson::Compact(Value(decl.For(*NewProject(HexID(1))))),
            R"({"ieds":{},"blocks":[],"subscriptions":{},"problems":{},"remote":{}})");
  EXPECT_EQ(reads, 0);

  ObjectPtr a1 = MakeIED(HexID(1), "A1", "text A");
  ObjectPtr a2 = MakeIED(HexID(2), "A2", "text A");
  ObjectPtr b1 = MakeIED(HexID(3), "B1", "text B");
  ObjectPtr first = decl.For(*ProjectWith({a1, a2, b1}));
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(loaded, (std::vector<std::vector<std::string>>{{"A1", "A2"}, {"B1"}}));
  // Another order of the same sources and IEDs is the same key.
  EXPECT_EQ(decl.For(*ProjectWith({b1, a2, a1})).get(), first.get());
  EXPECT_EQ(reads, 1);
  decl.For(*ProjectWith({a1, b1}));
  EXPECT_EQ(reads, 2);

  GooseDeclarations failing(
      [](const std::vector<GooseDocument>&) -> ObjectPtr { throw apperr::New("Invalid SCL"); });
  EXPECT_EQ(Outcome([&] { return Value(failing.For(*ProjectWith({a1}))); }),
            "coded validation: Invalid SCL");
}

}  // namespace
}  // namespace project
