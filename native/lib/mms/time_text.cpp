#include "mms/time_text.h"

#include <fmt/format.h>

#include <chrono>

namespace mms {

namespace {

struct Civil {
  int year;
  unsigned month, day, hour, minute, second, ms;
};

Civil ToCivil(int64_t ms) {
  using namespace std::chrono;
  const sys_time<milliseconds> time{milliseconds{ms}};
  const sys_days day = floor<days>(time);
  const year_month_day ymd{day};
  const auto in_day = static_cast<int64_t>((time - day).count());
  return Civil{static_cast<int>(ymd.year()),
               static_cast<unsigned>(ymd.month()),
               static_cast<unsigned>(ymd.day()),
               static_cast<unsigned>(in_day / 3'600'000),
               static_cast<unsigned>(in_day / 60'000 % 60),
               static_cast<unsigned>(in_day / 1000 % 60),
               static_cast<unsigned>(in_day % 1000)};
}

bool Digits(std::string_view text, size_t pos, size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string IsoTimeText(int64_t ms) {
  const Civil c = ToCivil(ms);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.ms);
}

std::string GeneralizedTimeText(int64_t ms) {
  const Civil c = ToCivil(ms);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}.{:03}Z", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, c.ms);
}

std::optional<int64_t> ParseGeneralizedTime(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  if (!Digits(text, 0, 4, year) || !Digits(text, 4, 2, month) || !Digits(text, 6, 2, day) ||
      !Digits(text, 8, 2, hour)) {
    return std::nullopt;
  }
  size_t pos = 10;
  if (Digits(text, pos, 2, minute)) {
    pos += 2;
    if (Digits(text, pos, 2, second)) pos += 2;
  }
  int ms = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    const size_t start = pos;
    int scale = 100;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      ms += (text[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  int64_t offset_minutes = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int hh = 0, mm = 0;
    if (!Digits(text, pos + 1, 2, hh) || !Digits(text, pos + 3, 2, mm) || hh > 23 || mm > 59) {
      return std::nullopt;
    }
    offset_minutes = (text[pos] == '+' ? 1 : -1) * (hh * 60 + mm);
    pos += 5;
  }
  if (pos != text.size()) return std::nullopt;

  using namespace std::chrono;
  const year_month_day ymd{std::chrono::year{year},
                           std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const int64_t days_since_epoch = sys_days{ymd}.time_since_epoch().count();
  return ((days_since_epoch * 24 + hour) * 60 + minute - offset_minutes) * 60'000 +
         int64_t{second} * 1000 + ms;
}

}  // namespace mms
