#include "project/document.h"

#include <gtest/gtest.h>

#include "project/gateway/gateway.h"
#include "project/test_util.h"

namespace project {
namespace {

using testing::Decode;
using testing::Outcome;

TEST(NewProject, NineKeysInOrder) {
  ObjectPtr p = NewProject("0123456789abcdef0123456789abcdef");
  EXPECT_EQ(p->Keys(), (std::vector<std::string>{"id", "name", "ieds", "diagram", "sources",
                                                 "scenarios", "test_panel", "network", "gateway"}));
  std::string text = pyjson::Compact(Value(p));
  EXPECT_EQ(
      text.substr(0, text.find("\"nominal_hz\"") + 16),
      R"({"id":"0123456789abcdef0123456789abcdef","name":"Untitled substation","ieds":[],)"
      R"("diagram":{"nodes":[],"edges":[]},"sources":[],"scenarios":[],"test_panel":[],)"
      R"("network":{"mode":"loopback","adapter_guid":"","adapter_label":"","nominal_hz":50,)");
  EXPECT_EQ(pyjson::Compact(*p->Find("gateway")), pyjson::Compact(Value(gateway::EmptyGateway())));
}

TEST(FindIED, FirstMatchOrNotFound) {
  Value p = Decode(R"({"ieds":[{"id":"a","n":1},5,{"id":"a","n":2},{"id":"b"}]})");
  EXPECT_EQ(pyjson::Compact(Value(FindIED(*p.AsObject(), "a"))), R"({"id":"a","n":1})");
  EXPECT_EQ(FindIED(*p.AsObject(), "b").get(),
            p.AsObject()->Find("ieds")->AsList()->at(3).GetObject());
  EXPECT_EQ(Outcome([&] { return Value(FindIED(*p.AsObject(), "c")); }),
            "coded not_found: Unknown IED");
  EXPECT_EQ(Outcome([] { return Value(FindIED(*Decode(R"({"ieds":{}})").AsObject(), "a")); }),
            "coded not_found: Unknown IED");
}

TEST(Readers, TextAndFindByRef) {
  Value o = Decode(R"({"a":5,"b":null,"c":[],"d":{},"e":"x"})");
  for (const char* key : {"a", "b", "c", "d", "z"}) EXPECT_EQ(Text(o, key), "") << key;
  EXPECT_EQ(Text(o, "e"), "x");
  EXPECT_EQ(Text(static_cast<const Object*>(nullptr), "e"), "");

  Value list = Decode(R"([{"ref":"b"},{"ref":"a","n":1},{"ref":"a","n":2}])");
  EXPECT_EQ(FindByRef(list, "a"), list.AsList()->at(1).GetObject());
  EXPECT_EQ(FindByRef(list, "c"), nullptr);
  EXPECT_EQ(FindByRef(Decode(R"({"ref":"a"})"), "a"), nullptr);
}

TEST(Ids, HexAndIdentifier) {
  EXPECT_TRUE(IsHexID("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(IsHexID("0123456789ABCDEF0123456789abcdef"));
  EXPECT_FALSE(IsHexID("0123456789abcdef0123456789abcde\n"));
  EXPECT_TRUE(IsIdentifier(Value(std::string(64, 'a'))));
  for (const Value& bad :
       {Value(std::string(65, 'a')), Value(""), Value("a b"), Value("a.b"), Value(5), Value()}) {
    EXPECT_FALSE(IsIdentifier(bad)) << pyval::Repr(bad);
  }
  EXPECT_TRUE(IsIdentifier(Value("A-z_09")));
}

}  // namespace
}  // namespace project
