#include "tavrin_goose/guard.h"

#include <gtest/gtest.h>

#include <string>

namespace tavrin_goose {
namespace {

constexpr Mac kA = {0x02, 0x10, 0x20, 0, 0, 1};
constexpr Mac kB = {0x02, 0x10, 0x20, 0, 0, 2};
constexpr Mac kReal = {0x00, 0x30, 0xA7, 0x01, 0x02, 0x03};
constexpr Mac kGroup = {0x01, 0x0C, 0xCD, 0x01, 0x00, 0x01};
constexpr uint64_t kSecond = 1'000'000'000;

Info Frame(const Mac& src, const std::string& ref, size_t length = 200, const Mac& dst = kGroup) {
  Info info;
  info.src = src;
  info.dst = dst;
  info.gocb_ref = ref;
  info.length = length;
  return info;
}

TEST(Guard, RefusesFramesTowardsTheNetworkInTheTestOrder) {
  Guard guard;
  guard.Register("A", {"A/LLN0$GO$g1"}, kA);
  struct Case {
    std::string name;
    Info info;
    std::string reason;  // empty: passes
  };
  Mac unicast = kGroup;
  unicast[0] = 0x00;
  const Case cases[] = {
      {"1518 bytes", Frame(kA, "A/LLN0$GO$g1", 1518), ""},
      {"1519 bytes", Frame(kA, "A/LLN0$GO$g1", 1519), "invalid"},
      {"empty frame", Frame(kA, "A/LLN0$GO$g1", 0), "invalid"},
      {"unicast, before the source", Frame(kReal, "A/LLN0$GO$g1", 200, unicast), "invalid"},
      {"empty gocbRef", Frame(kA, ""), "invalid"},
      {"unknown source", Frame(kReal, "A/LLN0$GO$g1"), "unknown_source"},
      {"foreign gocbRef", Frame(kA, "B/LLN0$GO$g1"), "foreign_ref"},
  };
  for (const Case& c : cases) {
    const Verdict v = guard.MaySend(0, c.info);
    EXPECT_EQ(v.pass, c.reason.empty()) << c.name;
    EXPECT_EQ(v.reason, c.reason) << c.name;
  }
}

TEST(Guard, LimitsEachIedToAThousandFramesInAOneSecondWindow) {
  Guard guard;
  guard.Register("A", {"a"}, kA);
  guard.Register("B", {"b"}, kB);
  const uint64_t start = 7 * kSecond;
  for (int k = 1; k <= 1000; ++k) ASSERT_TRUE(guard.MaySend(start + k, Frame(kA, "a")).pass) << k;
  EXPECT_EQ(guard.MaySend(start + 1001, Frame(kA, "a")).reason, "rate");
  // Refused frames count too, and another IED has its own window.
  EXPECT_EQ(guard.MaySend(start + kSecond - 1, Frame(kA, "a")).reason, "rate");
  EXPECT_TRUE(guard.MaySend(start + 1002, Frame(kB, "b")).pass);
  // The window started with the first frame: exactly 1 s later a new one begins.
  EXPECT_TRUE(guard.MaySend(start + 1 + kSecond, Frame(kA, "a")).pass);
  // Frames refused before the rate test do not count.
  Guard other;
  other.Register("A", {"a"}, kA);
  for (int k = 0; k < 2000; ++k) other.MaySend(start, Frame(kA, "foreign"));
  EXPECT_TRUE(other.MaySend(start, Frame(kA, "a")).pass);
}

TEST(Guard, OneConflictPerOpenGateAndTheUsersChoice) {
  Guard guard;
  guard.Register("A", {"a1"}, kA);
  guard.Register("B", {"shared"}, kB);
  guard.Register("A", {"shared", "a2"}, kA);  // the same address again: refs added, gate kept
  EXPECT_TRUE(guard.FromApp(Frame(kA, "x")));
  EXPECT_FALSE(guard.FromApp(Frame(kReal, "x")));

  std::optional<Conflict> conflict;
  EXPECT_EQ(guard.FromWire(Frame(kA, "a1"), &conflict).reason, "reflection");
  EXPECT_FALSE(conflict);
  EXPECT_TRUE(guard.FromWire(Frame(kReal, "real/LLN0$GO$g"), &conflict).pass);

  // "shared" was registered last by A, so A is charged.
  EXPECT_EQ(guard.FromWire(Frame(kReal, "shared"), &conflict).reason, "conflict");
  ASSERT_TRUE(conflict);
  EXPECT_EQ(*conflict, (Conflict{"A", "shared", "00-30-A7-01-02-03"}));
  EXPECT_EQ(guard.Gates(), (std::map<std::string, Gate>{{"A", "held"}, {"B", "open"}}));
  EXPECT_EQ(guard.Waiting(), std::vector<Conflict>{*conflict});
  EXPECT_EQ(guard.MaySend(0, Frame(kA, "a1")).reason, "held");
  EXPECT_TRUE(guard.MaySend(0, Frame(kB, "shared")).pass) << "B may still send its own ref";

  // A held gate raises no second conflict; the frame is still refused.
  conflict.reset();
  EXPECT_EQ(guard.FromWire(Frame(kReal, "a2"), &conflict).reason, "conflict");
  EXPECT_FALSE(conflict);

  guard.Register("A", {"a3"}, kA);
  EXPECT_EQ(guard.Gates()["A"], "held") << "registering again keeps the gate";

  EXPECT_EQ(guard.Choose("A", "stop"), "blocked");
  EXPECT_EQ(guard.MaySend(0, Frame(kA, "a1")).reason, "blocked");
  EXPECT_TRUE(guard.Waiting().empty());
  EXPECT_EQ(guard.Choose("A", "continue"), "forced");
  EXPECT_TRUE(guard.MaySend(0, Frame(kA, "a1")).pass);
  EXPECT_EQ(guard.FromWire(Frame(kReal, "a1"), &conflict).reason, "conflict");
  EXPECT_FALSE(conflict);

  // "continue" on an open gate forces it; later conflicts raise nothing.
  EXPECT_EQ(guard.Choose("B", "continue"), "forced");
  guard.Register("B", {"b1"}, kB);
  EXPECT_EQ(guard.FromWire(Frame(kReal, "b1"), &conflict).reason, "conflict");
  EXPECT_FALSE(conflict);
}

TEST(Guard, ChoiceRefusals) {
  Guard guard;
  guard.Register("A", {}, kA);
  const std::pair<std::string, std::string> cases[] = {
      {"Z", "IED Z is not sending GOOSE"},
      {"A", "choice must be stop or continue"},
  };
  for (const auto& [ied, text] : cases) {
    for (const char* choice : {"Stop", "", "continue "}) {
      try {
        guard.Choose(ied, choice);
        ADD_FAILURE() << ied << " " << choice;
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), text);
      }
    }
  }
  EXPECT_THROW(guard.Choose("Z", "stop"), std::runtime_error);
  EXPECT_EQ(guard.Gates()["A"], "open");
}

}  // namespace
}  // namespace tavrin_goose
