#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pyjson/value.h"

namespace pyjson {
namespace {

Value SharedOf(const std::string& text) {
  return Value::Shared(std::make_shared<const std::string>(text));
}

// Every reader sees a shared text as the string of the same content: alone, inside a list and
// an object, through each text form and back through the parser.
TEST(SharedTextTest, ReadsLikeAnOwnedString) {
  const std::string texts[] = {"",
                               "abc",
                               "0",
                               "quote \" slash \\ line\n tab\t ctrl \x01",
                               "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
                               std::string(70000, 'x') + "<SCL/>"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 40));
    const Value owned(text);
    const Value shared = SharedOf(text);
    ASSERT_TRUE(shared.IsString());
    EXPECT_EQ(shared.kind(), Kind::kString);
    EXPECT_EQ(shared.AsString(), text);
    ASSERT_NE(shared.GetString(), nullptr);
    EXPECT_EQ(*shared.GetString(), text);
    EXPECT_NE(shared.SharedString(), nullptr);
    EXPECT_EQ(owned.SharedString(), nullptr);
    EXPECT_EQ(Truthy(shared), Truthy(owned));
    EXPECT_STREQ(TypeName(shared), "str");
    EXPECT_TRUE(SameString(shared, owned));
    EXPECT_TRUE(SameString(owned, shared));
    EXPECT_TRUE(SameString(shared, shared));
    EXPECT_FALSE(SameString(shared, SharedOf(text + "!")));
    EXPECT_FALSE(SameString(shared, Value(1)));

    auto holder = [](const Value& v) {
      auto o = NewObject();
      o->Set("b", v).Set("a", Value(NewList({v, Value(1)})));
      return Value(o);
    };
    for (const auto& [a, b] : {std::pair{owned, shared}, {holder(owned), holder(shared)}}) {
      EXPECT_EQ(Dumps(b), Dumps(a));
      EXPECT_EQ(Compact(b), Compact(a));
      EXPECT_EQ(Answer(b), Answer(a));
      std::string x = "<", y = "<";
      EXPECT_EQ(AppendValue(y, b, kStyleSpaced), AppendValue(x, a, kStyleSpaced));
    }
    EXPECT_EQ(Decode(Compact(shared)).AsString(), text);
    EXPECT_EQ(Compact(Decode(Compact(holder(shared)))), Compact(holder(owned)));
  }
}

TEST(SharedTextTest, CopiesShareAndTheMutableAccessorCopiesFirst) {
  auto text = std::make_shared<const std::string>("<SCL>");
  const Value first = Value::Shared(text);
  Value second = first;
  EXPECT_EQ(second.SharedString(), text);
  EXPECT_EQ(second.GetString(), text.get());

  second.AsString() += "</SCL>";
  EXPECT_EQ(second.AsString(), "<SCL></SCL>");
  EXPECT_EQ(second.SharedString(), nullptr);
  EXPECT_EQ(*text, "<SCL>");
  EXPECT_EQ(first.AsString(), "<SCL>");
  EXPECT_EQ(first.SharedString(), text);

  const Value none = Value::Shared(nullptr);
  EXPECT_TRUE(none.IsString());
  EXPECT_EQ(none.AsString(), "");
  EXPECT_FALSE(Truthy(none));
}

// One text per key while it is held; a released text is made again; a make() of another length
// than the caller named is not pooled.
TEST(SharedTextTest, PoolHoldsOneTextPerKey) {
  int made = 0;
  auto make = [&](const std::string& text) {
    return [&made, text] {
      ++made;
      return std::make_shared<const std::string>(text);
    };
  };
  SharedText a = PooledText("pool-test-a", 3, make("abc"));
  EXPECT_EQ(PooledText("pool-test-a", 3, make("abc")), a);
  EXPECT_EQ(made, 1);
  SharedText b = PooledText("pool-test-b", 3, make("abd"));
  EXPECT_NE(b, a);
  EXPECT_EQ(*b, "abd");
  const size_t held = PooledTexts();
  a.reset();
  EXPECT_EQ(PooledTexts(), held - 1);
  SharedText again = PooledText("pool-test-a", 3, make("abc"));
  EXPECT_EQ(*again, "abc");
  EXPECT_EQ(made, 3);
  SharedText odd = PooledText("pool-test-c", 5, make("abc"));
  EXPECT_EQ(*odd, "abc");
  EXPECT_NE(PooledText("pool-test-c", 3, make("abc")), odd);
}

}  // namespace
}  // namespace pyjson
