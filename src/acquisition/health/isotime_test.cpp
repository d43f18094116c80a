/*
 * Tests the ISO time parser in two ways: against a fixed table of accepted and refused texts, and
 * against Python's datetime.fromisoformat on 1500 generated ones. Both reduce a result to one
 * short text through Parsed, so a wrong instant, a lost zone and a wrong refusal all show up as a
 * plain string difference. The age of a text is checked separately with a fixed now.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "acquisition/health/health.h"
#include "tools/pytext/python_oracle.h"

namespace acquisition::health {
namespace {

using namespace std::chrono;

// Gives the microseconds since 1970, with "Z" added if the text named a zone, or "refused". The
// Python script below writes the same format, so a change here has to be made there too.
std::string Parsed(std::string_view text) {
  auto p = FromISOFormat(text);
  if (!p) return "refused";
  return fmt::format("{}{}", p->instant.time_since_epoch().count(), p->has_zone ? "Z" : "");
}

// Builds the expected instant from calendar fields with chrono, independently of the parser under
// test.
int64_t Micros(int y, int m, int d, int h = 0, int mi = 0, int s = 0, int us = 0) {
  return (sys_days(year(y) / m / d) + hours(h) + minutes(mi) + seconds(s) + microseconds(us))
      .time_since_epoch()
      .count();
}

TEST(HealthTimeTest, AcceptedAndRefused) {
  struct Case {
    const char* text;
    std::string want;
  };
  // The wanted instants are in UTC, so zoned cases show the shifted clock: 10:15:30 at -05:00 is
  // expected as 15:15:30. The week dates around New Year cover both directions, with 2026-W01-1
  // falling in December 2025.
  const Case cases[] = {
      {"2024-05-01", fmt::format("{}", Micros(2024, 5, 1))},
      {"20240501", fmt::format("{}", Micros(2024, 5, 1))},
      {"2024-W18-3", fmt::format("{}", Micros(2024, 5, 1))},
      {"2024W183", fmt::format("{}", Micros(2024, 5, 1))},
      {"2024-W18", fmt::format("{}", Micros(2024, 4, 29))},
      {"2024-05-01T10", fmt::format("{}", Micros(2024, 5, 1, 10))},
      {"2024-05-01T10:15", fmt::format("{}", Micros(2024, 5, 1, 10, 15))},
      {"2024-05-01 10:15:30.5Z", fmt::format("{}Z", Micros(2024, 5, 1, 10, 15, 30, 500000))},
      {"2024-05-01T101530,250+0130", fmt::format("{}Z", Micros(2024, 5, 1, 8, 45, 30, 250000))},
      {"2024-05-01T10:15:30.1234567-05:00",
       fmt::format("{}Z", Micros(2024, 5, 1, 15, 15, 30, 123456))},
      {"2020-W53-5", fmt::format("{}", Micros(2021, 1, 1))},
      {"2021-W01-1", fmt::format("{}", Micros(2021, 1, 4))},
      {"2026-W01-1", fmt::format("{}", Micros(2025, 12, 29))},
      {"2024-05-01T10:00:00+00:00:00.5", fmt::format("{}Z", Micros(2024, 5, 1, 10))},
      {"2024-05", "refused"},
      {"2024-13-01", "refused"},
      {"2023-02-29", "refused"},
      {"2024-05-01T24:00", "refused"},
      {"2024-05-01T10:1530", "refused"},
      {"2024-05-01T10:15Zx", "refused"},
      {"2024-05-01T10:15+24:00", "refused"},
      {"2024-W53-1", "refused"},
      {"2024-05-01T", "refused"},
      {"2024-05-01T10:15z", "refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(Parsed(c.text), c.want) << c.text;

  // 31 seconds after the first text, so its age is 31'000'000 microseconds.
  const auto now = sys_days(year(2024) / 5 / 1) + hours(10) + seconds(31);
  EXPECT_EQ(AgeMicros(Value("2024-05-01T10:00:00+00:00"), now), 31'000'000);
  EXPECT_EQ(AgeMicros(Value("2024-05-01T10:00:00"), now), std::nullopt);
  // Here now is 10:00:00 UTC, the same instant as 12:00 at +02:00, so the age is 0.
  EXPECT_EQ(AgeMicros(Value("2024-05-01T12:00:00+02:00"), now - seconds(31)), 0);
  EXPECT_EQ(AgeMicros(Value(5), now), std::nullopt);
}

// Python's datetime.fromisoformat decides on generated texts: accepted or refused, and the
// instant (read as UTC when the text has no zone).
TEST(HealthTimeTest, AgreesWithPython) {
  const auto python = tools::testing::Python();
  if (!python) GTEST_SKIP() << "python3 not found";
  // The fixed seed gives the same texts on every run, so a failure can be repeated.
  std::mt19937 rng(14116);
  // Valid and invalid pieces are mixed on purpose: a bad date has to be refused whatever time and
  // zone follow it.
  const std::vector<std::string> dates = {"2024-05-01", "20240501", "2024-W18-3", "2024W183",
                                          "2024-W18", "2024W18", "2020-W53", "2024-02-30",
                                          "9999-12-31", "0001-01-01", "2024-W5", "2024-05-1"};
  // "é" takes two bytes in UTF-8 and tests that a separator is skipped as one character. The empty
  // entry stands for a date without a time.
  const std::vector<std::string> seps = {"T", " ", "\xc3\xa9", "", "x"};
  const std::vector<std::string> times = {"10", "10:15", "1015", "10:15:30", "101530",
                                          "10:15:30.5", "101530,25", "10:15:30.1234567", "25",
                                          "10:1", "10:15:3", "10:15:30.", "1", "10:15:30.12a"};
  const std::vector<std::string> zones = {"", "Z", "+01:30", "-0530", "+00:00:00.5", "+23:59:59",
                                          "+24:00", "Zx", "+1", "-00:30:15.25", "+0130.5"};
  std::vector<std::string> texts;
  for (int i = 0; i < 1500; ++i) {
    std::string t = dates[rng() % dates.size()];
    const std::string& sep = seps[rng() % seps.size()];
    if (!sep.empty()) t += sep + times[rng() % times.size()] + zones[rng() % zones.size()];
    texts.push_back(t);
  }
  // Texts travel as hex lines, which keeps spaces and non-ASCII characters intact. The script
  // subtracts the offset from a timedelta, not from the datetime, so 9999-12-31 with a negative
  // offset does not overflow Python's year range. Whole-number arithmetic keeps the microseconds
  // exact.
  const auto lines = tools::testing::RunPython(*python, R"PY(
import sys
from datetime import datetime
epoch = datetime(1970, 1, 1)
with open(sys.argv[1]) as src, open(sys.argv[2], "w") as out:
    for line in src:
        t = bytes.fromhex(line.strip()).decode("utf-8")
        try:
            d = datetime.fromisoformat(t)
        except ValueError:
            out.write(b"refused".hex() + "\n")
            continue
        z = d.tzinfo is not None
        delta = d.replace(tzinfo=None) - epoch
        if z:
            delta -= d.utcoffset()
        us = (delta.days * 86400 + delta.seconds) * 1000000 + delta.microseconds
        out.write((str(us) + ("Z" if z else "")).encode().hex() + "\n")
)PY", texts);
  ASSERT_TRUE(lines);
  // The results are matched by index, so a missing line must stop the test before the loop.
  ASSERT_EQ(lines->size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(Parsed(texts[i]), (*lines)[i]) << texts[i];
}

}  // namespace
}  // namespace acquisition::health
