/*
 * Parses ISO 8601 date and time texts into UTC instants with microsecond precision and measures
 * how old such a text is. FromISOFormat first finds where the date ends, then parses the date,
 * then the clock and zone behind the separator, and checks calendar and clock ranges last, when
 * the fields are plain numbers. A refusal at any step ends the parse with nullopt. AgeMicros
 * builds on it and accepts just texts that name their zone. Nothing is kept between calls.
 */
#include <chrono>

#include "acquisition/health/health.h"

namespace acquisition::health {

namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Byte access where a position beyond the text reads as NUL (which is no digit).
struct Bytes {
  std::string_view s;
  // The parsers look ahead without checking the length first, so a short text has to give NUL
  // here; ClockFields also takes that NUL as the end of the text.
  unsigned char operator[](size_t i) const {
    return i < s.size() ? static_cast<unsigned char>(s[i]) : 0;
  }
  size_t size() const { return s.size(); }
};

bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }

// n digits at pos as a number, or -1.
int Digits(const Bytes& b, size_t pos, size_t n) {
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!IsDigit(b[pos + i])) return -1;
    v = v * 10 + (b[pos + i] - '0');
  }
  return v;
}

// The position of the date/time separator, or -1.
ptrdiff_t SeparatorAt(const Bytes& b) {
  const size_t len = b.size();
  if (len == 7) return 7;
  if (b[4] == '-') {
    if (b[5] != 'W') return 10;
    if (len < 8) return -1;
    if (len > 8 && b[8] == '-') {
      if (len == 9) return -1;
      // The dash at 8 either leads to a weekday or is itself the separator. In "2024-W18-3T10"
      // byte 10 is no digit, so the date ends at 10; in "2024-W18-10:15" it is one, so the date
      // ends at 8 and the time is 10:15.
      return len >= 11 && IsDigit(b[10]) ? 8 : 10;
    }
    return 8;
  }
  if (b[4] == 'W') {
    size_t stop = 7;
    while (stop < len && IsDigit(b[stop])) ++stop;
    if (stop < 9) return static_cast<ptrdiff_t>(stop);
    // In a longer digit run the separator is itself a digit, placed so that an even number of
    // digits is left for the time. "2024W1831015" has its run end at 12, so the separator is the 3
    // at position 7 and the time is 1015.
    return stop % 2 == 0 ? 7 : 8;
  }
  return 8;
}

bool IsLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool ValidDate(int y, int m, int d) {
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return d <= kDays[m - 1] + (m == 2 && IsLeap(y) ? 1 : 0);
}

struct Date {
  int year, month, day;
};

// Counts from the Monday of week 1. The result may lie in a neighbouring calendar year: 2020-W53-5
// is 2021-01-01.
std::optional<Date> ISOWeekDate(int year, int week, int weekday) {
  if (year < 1 || year > 9999) return std::nullopt;
  const sys_days jan1 = sys_days(std::chrono::year(year) / 1 / 1);
  // Monday 0 .. Sunday 6.
  const int w1 = static_cast<int>((std::chrono::weekday(jan1).iso_encoding() + 6) % 7);
  if (week < 1 || week > 53) return std::nullopt;
  // A year has a week 53 just when 1 January is a Thursday, or a Wednesday in a leap year.
  if (week == 53 && !(w1 == 3 || (w1 == 2 && IsLeap(year)))) return std::nullopt;
  if (weekday < 1 || weekday > 7) return std::nullopt;
  sys_days monday = jan1 - days(w1);
  // If 1 January is a Friday or later, its week still belongs to the previous year, so week 1
  // starts on the next Monday: 4 January in 2021.
  if (w1 >= 4) monday += days(7);
  const std::chrono::year_month_day ymd(monday + days((week - 1) * 7 + (weekday - 1)));
  return Date{int(ymd.year()), int(unsigned(ymd.month())), int(unsigned(ymd.day()))};
}

std::optional<Date> ParseDate(const Bytes& b, size_t sep) {
  const int year = Digits(b, 0, 4);
  if (year < 0) return std::nullopt;
  const bool dash = b[4] == '-';
  size_t p = dash ? 5 : 4;
  if (b[p] == 'W') {
    const int week = Digits(b, p + 1, 2);
    if (week < 0) return std::nullopt;
    size_t q = p + 3;
    int weekday = 1;
    // The weekday is optional; without it the date is the Monday of the week.
    if (q < sep) {
      if (dash) {
        if (b[q] != '-') return std::nullopt;
        ++q;
      }
      weekday = Digits(b, q, 1);
      if (weekday < 0) return std::nullopt;
    }
    return ISOWeekDate(year, week, weekday);
  }
  const int month = Digits(b, p, 2);
  if (month < 0) return std::nullopt;
  size_t q = p + 2;
  if (dash) {
    if (b[q] != '-') return std::nullopt;
    ++q;
  }
  const int day = Digits(b, q, 2);
  if (day < 0) return std::nullopt;
  return Date{year, month, day};
}

struct Clock {
  int status = 0;  // -1 refused, 0 at the end of the text, 1 more text follows
  int fields[3] = {0, 0, 0};
  int micros = 0;
};

// Reads up to three two-digit fields and a fraction from pos. end bounds the fields, but the byte
// behind the last one is read even past end, so a zone sign there gives status 1. Ranges are left
// to the caller.
Clock ClockFields(const Bytes& b, size_t pos, size_t end) {
  Clock c;
  bool extended = true;
  bool fraction = false;
  for (int i = 0; i < 3 && !fraction; ++i) {
    const int v = Digits(b, pos, 2);
    if (v < 0) return {-1};
    c.fields[i] = v;
    const unsigned char next = b[pos + 2];
    // The first separator fixes the style for the rest: "10:1530" is refused because it starts
    // with a colon and then drops it.
    if (i == 0) extended = next == ':';
    pos += 3;
    if (pos >= end) {
      c.status = next != 0 ? 1 : 0;
      return c;
    }
    if (extended && next == ':') continue;
    if (next == '.' || next == ',') {
      fraction = true;
    } else if (extended) {
      return {-1};
    } else {
      // Without colons there is no separator to skip, so the step of three goes back by one.
      --pos;
    }
  }
  const size_t n = std::min<size_t>(end - pos, 6);
  int micros = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!IsDigit(b[pos + i])) return {-1};
    micros = micros * 10 + (b[pos + i] - '0');
  }
  // Pads to six digits, so ".5" becomes 500000; digits after the sixth are skipped, not rounded.
  for (size_t i = n; i < 6; ++i) micros *= 10;
  c.micros = micros;
  pos += n;
  while (IsDigit(b[pos])) ++pos;
  c.status = b[pos] != 0 ? 1 : 0;
  return c;
}

struct Time {
  int hour = 0, minute = 0, second = 0, micros = 0;
  int64_t offset_us = 0;
  bool has_zone = false;
};

std::optional<Time> ParseTime(const Bytes& b, size_t start) {
  size_t end = start;
  while (end < b.size() && b[end] != '+' && b[end] != '-' && b[end] != 'Z') ++end;
  const Clock clock = ClockFields(b, start, end);
  if (clock.status < 0) return std::nullopt;
  Time t{clock.fields[0], clock.fields[1], clock.fields[2], clock.micros, 0, false};
  if (end >= b.size()) {
    // Without a zone the clock must use up the whole text; with one, status 1 is normal because
    // the sign or Z follows.
    if (clock.status != 0) return std::nullopt;
    return t;
  }
  t.has_zone = true;
  if (b[end] == 'Z') {
    if (end + 1 != b.size()) return std::nullopt;
    return t;
  }
  const Clock zone = ClockFields(b, end + 1, b.size());
  if (zone.status != 0) return std::nullopt;
  const int64_t seconds =
      int64_t(zone.fields[0]) * 3600 + int64_t(zone.fields[1]) * 60 + zone.fields[2];
  // A zero offset is UTC whatever its fraction says.
  t.offset_us = seconds == 0 ? 0 : seconds * 1'000'000 + zone.micros;
  if (b[end] == '-') t.offset_us = -t.offset_us;
  return t;
}

// Counts the bytes that do not continue a UTF-8 character, so the minimum length is in characters,
// not bytes.
size_t CodePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

}  // namespace

std::optional<ParsedTime> FromISOFormat(std::string_view text) {
  if (CodePoints(text) < 7) return std::nullopt;
  const Bytes b{text};
  const ptrdiff_t sep = SeparatorAt(b);
  if (sep < 0) return std::nullopt;
  const auto date = ParseDate(b, static_cast<size_t>(sep));
  if (!date) return std::nullopt;
  Time time;
  if (static_cast<size_t>(sep) < text.size()) {
    size_t p = static_cast<size_t>(sep);
    // Any one character may separate date and time, so a multi-byte one such as "é" is skipped
    // whole.
    if (b[p] > 0x7F) {
      ++p;
      while (p < text.size() && (b[p] & 0xC0) == 0x80) ++p;
    } else {
      ++p;
    }
    auto parsed = ParseTime(b, p);
    if (!parsed) return std::nullopt;
    time = *parsed;
  }
  // Must come before the conversion to sys_days, which would quietly turn 30 February into 1
  // March. It also refuses 9999-W52-6, a week date that falls in year 10000.
  if (!ValidDate(date->year, date->month, date->day) || time.hour > 23 || time.minute > 59 ||
      time.second > 59) {
    return std::nullopt;
  }
  constexpr int64_t kDayMicros = 86'400'000'000;
  // The limit is on the whole offset: "+23:59:59" passes and "+24:00" is refused.
  if (time.offset_us <= -kDayMicros || time.offset_us >= kDayMicros) return std::nullopt;
  using namespace std::chrono;
  const sys_days day = sys_days(year(date->year) / date->month / date->day);
  const sys_time<microseconds> local = day + hours(time.hour) + minutes(time.minute) +
                                       seconds(time.second) + microseconds(time.micros);
  // Local time minus offset is UTC: 10:15:30 at +01:30 becomes 08:45:30.
  return ParsedTime{local - microseconds(time.offset_us), time.has_zone};
}

std::optional<int64_t> AgeMicros(const Value& v, std::chrono::system_clock::time_point now) {
  const std::string* text = v.GetString();
  if (text == nullptr) return std::nullopt;
  const auto parsed = FromISOFormat(*text);
  // Without a zone the instant is just an assumption of UTC, so an age from it could be wrong by
  // hours.
  if (!parsed || !parsed->has_zone) return std::nullopt;
  using namespace std::chrono;
  return (floor<microseconds>(now) - parsed->instant).count();
}

}  // namespace acquisition::health
