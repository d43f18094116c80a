#include "apperr/error.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace apperr {
namespace {

TEST(ErrorTest, ConstructorsSetKindCodeAndMessage) {
  struct Case {
    Error err;
    Kind kind;
    const char* code;
    const char* message;
  };
  const Case cases[] = {
      {New("bad name"), Kind::kCoded, "validation", "bad name"},
      {Coded("conflict", "busy"), Kind::kCoded, "conflict", "busy"},
      {ValueError("bad value"), Kind::kInvalid, "", "bad value"},
      {KeyError("name"), Kind::kMissingKey, "", "'name'"},
      {RuntimeError("worker gone"), Kind::kUnavailable, "", "worker gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(c.err.kind(), c.kind);
    EXPECT_EQ(c.err.code(), c.code);
    EXPECT_EQ(c.err.message(), c.message);
    // what() is the message alone: never the code or the details.
    EXPECT_STREQ(c.err.what(), c.message);
    EXPECT_FALSE(c.err.details().has_value());
    EXPECT_FALSE(c.err.cause());
  }
}

TEST(ErrorTest, DetailsAndCause) {
  Error err = Coded("not_found", "no such IED");
  err.WithDetails(pyjson::Value("IED1"));
  ASSERT_TRUE(err.details().has_value());
  EXPECT_EQ(err.details()->AsString(), "IED1");
  EXPECT_STREQ(err.what(), "no such IED");

  auto cause = std::make_exception_ptr(std::runtime_error("disk full"));
  err.WithCause(cause);
  EXPECT_EQ(err.cause(), cause);
}

// Throws inner wrapped in `levels` layers of std::runtime_error via std::throw_with_nested.
template <typename E>
void ThrowNested(const E& inner, int levels) {
  if (levels == 0) throw inner;
  try {
    ThrowNested(inner, levels - 1);
  } catch (...) {
    std::throw_with_nested(std::runtime_error("layer " + std::to_string(levels)));
  }
}

TEST(FindTest, LooksThroughNestedExceptions) {
  for (int levels : {0, 1, 3}) {
    SCOPED_TRACE(levels);
    try {
      ThrowNested(KeyError("name"), levels);
    } catch (const std::exception& e) {
      const Error* found = Find(e);
      ASSERT_NE(found, nullptr);
      EXPECT_EQ(found->kind(), Kind::kMissingKey);
      EXPECT_EQ(found->message(), "'name'");
    }
  }
}

TEST(FindTest, FindsTheOutermostError) {
  try {
    try {
      throw RuntimeError("inner");
    } catch (...) {
      std::throw_with_nested(ValueError("outer"));
    }
  } catch (const std::exception& e) {
    const Error* found = Find(e);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->message(), "outer");
  }
}

TEST(FindTest, NoErrorInChain) {
  EXPECT_EQ(Find(std::runtime_error("plain")), nullptr);
  try {
    ThrowNested(std::logic_error("deep"), 2);
  } catch (const std::exception& e) {
    EXPECT_EQ(Find(e), nullptr);
  }
  try {
    ThrowNested(42, 1);  // a nested value that is no std::exception
  } catch (const std::exception& e) {
    EXPECT_EQ(Find(e), nullptr);
  }
}

}  // namespace
}  // namespace apperr
