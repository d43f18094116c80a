// ISO 8601 dates and date-times to milliseconds since the epoch, with the proleptic Gregorian
// calendar arithmetic behind them.
#include <cstdint>
#include <string>

#include "apperr/error.h"
#include "scl/pyrules/pyrules.h"
#include "scl/pyrules/utf8.h"

namespace scl::pyrules {
namespace {

constexpr int kDaysInMonth[13] = {0, 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

bool IsLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int64_t DaysInMonth(int64_t y, int64_t m) { return m == 2 && IsLeap(y) ? 29 : kDaysInMonth[m]; }

// The day number with 0001-01-01 = 1. Division truncates toward zero (matters for year 0).
int64_t Ordinal(int64_t y, int64_t m, int64_t d) {
  int64_t p = y - 1;
  int64_t n = p * 365 + p / 4 - p / 100 + p / 400;
  for (int64_t k = 1; k < m; ++k) n += DaysInMonth(y, k);
  return n + d;
}

struct YMD {
  int64_t year, month, day;
};

// The inverse of Ordinal; a day number below 1 gives 0001-01 and a day below 1.
YMD FromOrdinal(int64_t n) {
  int64_t y = 1;
  while (Ordinal(y + 400, 1, 1) <= n) y += 400;
  while (Ordinal(y + 1, 1, 1) <= n) ++y;
  int64_t m = 1;
  while (m < 12 && Ordinal(y, m + 1, 1) <= n) ++m;
  return {y, m, n - Ordinal(y, m, 1) + 1};
}

// The weekday of 1 January with 0 = Monday; the remainder keeps the sign of the dividend.
int64_t FirstWeekday(int64_t year) { return (Ordinal(year, 1, 1) + 6) % 7; }

// An ISO week date as a calendar date; false when the week or weekday is not valid.
bool IsoToYMD(int64_t year, int64_t week, int64_t weekday, YMD* out) {
  if (week < 1 || week > 52) {
    int64_t first = FirstWeekday(year);
    if (!(week == 53 && (first == 3 || (first == 2 && IsLeap(year))))) return false;
  }
  if (weekday < 1 || weekday > 7) return false;
  int64_t first = FirstWeekday(year);
  int64_t monday = Ordinal(year, 1, 1) - first;
  if (first > 3) monday += 7;
  *out = FromOrdinal(monday + (week - 1) * 7 + weekday - 1);
  return true;
}

struct Format {};  // thrown inside the parser for the invalid-format failure

// The text s read by byte position; a position at or beyond the end reads as NUL.
class Bytes {
 public:
  explicit Bytes(std::string_view s) : s_(s) {}
  char At(size_t i) const { return i < s_.size() ? s_[i] : '\0'; }
  size_t size() const { return s_.size(); }
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  // Reads n ASCII digits at *pos; false at a non-digit.
  bool Digits(size_t* pos, size_t n, int64_t* value) const {
    int64_t v = 0;
    for (size_t k = 0; k < n; ++k) {
      char c = At(*pos + k);
      if (!IsDigit(c)) return false;
      v = v * 10 + (c - '0');
    }
    *pos += n;
    *value = v;
    return true;
  }

 private:
  std::string_view s_;
};

// Where the date ends and the separator stands; npos for an invalid format.
size_t SeparatorLocation(const Bytes& s) {
  constexpr size_t kInvalid = std::string_view::npos;
  const size_t len = s.size();
  if (len == 7) return 7;
  if (s.At(4) == '-' && s.At(5) != 'W') return 10;
  if (s.At(4) == '-') {
    if (len < 8) return kInvalid;
    if (len > 8 && s.At(8) == '-') {
      if (len == 9) return kInvalid;
      if (len >= 11 && Bytes::IsDigit(s.At(10))) return 8;
      return 10;
    }
    return 8;
  }
  if (s.At(4) == 'W') {
    size_t i = 7;
    while (i < len && Bytes::IsDigit(s.At(i))) ++i;
    if (i < 9) return i;
    return i % 2 == 0 ? 7 : 8;
  }
  return 8;
}

YMD ParseISODate(const Bytes& s, size_t separator) {
  size_t pos = 0;
  YMD date{};
  if (!s.Digits(&pos, 4, &date.year)) throw Format{};
  const bool separators = s.At(pos) == '-';
  if (separators) ++pos;
  if (s.At(pos) != 'W') {
    if (!s.Digits(&pos, 2, &date.month)) throw Format{};
    if (separators && s.At(pos++) != '-') throw Format{};
    if (!s.Digits(&pos, 2, &date.day)) throw Format{};
    return date;
  }
  ++pos;
  int64_t week = 0;
  int64_t weekday = 1;
  if (!s.Digits(&pos, 2, &week)) throw Format{};
  if (pos < separator) {
    if (separators && s.At(pos++) != '-') throw Format{};
    if (!s.Digits(&pos, 1, &weekday)) throw Format{};
  }
  if (!IsoToYMD(date.year, week, weekday, &date)) throw Format{};
  return date;
}

struct Clock {
  int64_t hour = 0, minute = 0, second = 0, microsecond = 0;
};

// Reads [HH[:?MM[:?SS]]][(.|,)fraction] of t from `from`, the fields ending at `to`. Returns
// 0 at the end of t, 1 when bytes of t follow, and a negative value for a malformed time.
int HhMmSsFf(const Bytes& t, size_t from, size_t to, Clock* clock) {
  *clock = Clock{};
  int64_t* fields[3] = {&clock->hour, &clock->minute, &clock->second};
  size_t pos = from;
  bool colons = true;
  for (int i = 0; i < 3; ++i) {
    if (!t.Digits(&pos, 2, fields[i])) return -3;
    char c = t.At(pos++);
    if (i == 0) colons = c == ':';
    if (pos >= to) return c != '\0' ? 1 : 0;
    if (colons && c == ':') continue;
    if (c == '.' || c == ',') break;
    if (colons) return -4;
    --pos;  // without colons the next field starts right at c
  }
  if (pos >= to) return -3;
  size_t n = std::min<size_t>(to - pos, 6);
  int64_t fraction = 0;
  if (!t.Digits(&pos, n, &fraction)) return -3;
  for (size_t k = n; k < 6; ++k) fraction *= 10;
  clock->microsecond = fraction;
  while (Bytes::IsDigit(t.At(pos))) ++pos;  // further digits truncate
  return t.At(pos) != '\0' ? 1 : 0;
}

struct Time {
  Clock clock;
  bool has_offset = false;
  int64_t offset_seconds = 0;
  int64_t offset_microseconds = 0;
};

Time ParseISOTime(std::string_view text) {
  if (text.empty()) throw Format{};
  Bytes t(text);
  size_t z = text.find_first_of("+-Z");
  if (z == std::string_view::npos) z = text.size();
  Time time;
  int rv = HhMmSsFf(t, 0, z, &time.clock);
  if (rv < 0) throw Format{};
  if (z == text.size()) {
    if (rv == 1) throw Format{};
    return time;
  }
  const int64_t sign = text[z] == '-' ? -1 : 1;
  Clock offset;
  if (HhMmSsFf(t, z + 1, text.size(), &offset) != 0) throw Format{};
  time.has_offset = true;
  time.offset_seconds = sign * (offset.hour * 3600 + offset.minute * 60 + offset.second);
  time.offset_microseconds = sign * offset.microsecond;
  return time;
}

void CheckRanges(const YMD& date, const Clock& clock) {
  if (date.year < 1 || date.year > 9999) {
    throw apperr::ValueError("year " + std::to_string(date.year) + " is out of range");
  }
  if (date.month < 1 || date.month > 12) throw apperr::ValueError("month must be in 1..12");
  if (date.day < 1 || date.day > DaysInMonth(date.year, date.month)) {
    throw apperr::ValueError("day is out of range for month");
  }
  if (clock.hour > 23) throw apperr::ValueError("hour must be in 0..23");
  if (clock.minute > 59) throw apperr::ValueError("minute must be in 0..59");
  if (clock.second > 59) throw apperr::ValueError("second must be in 0..59");
}

// The number of code points of a text, a byte that starts no valid sequence counting as one.
size_t CountCodePoints(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    s.remove_prefix(detail::DecodeRune(s).size);
    ++count;
  }
  return count;
}

}  // namespace

int64_t ISOTimestampMillis(std::string_view text) {
  std::string s;
  s.reserve(text.size() + 8);
  for (char c : text) {
    if (c == 'Z') {
      s += "+00:00";
    } else {
      s.push_back(c);
    }
  }
  YMD date{};
  Time time;
  try {
    if (CountCodePoints(s) <= 6) throw Format{};
    Bytes b(s);
    size_t p = SeparatorLocation(b);
    if (p == std::string_view::npos || p > s.size()) throw Format{};
    date = ParseISODate(b, p);
    if (p < s.size()) time = ParseISOTime(std::string_view(s).substr(p + 1));
  } catch (const Format&) {
    throw apperr::ValueError("Invalid isoformat string: " + Repr(s));
  }
  CheckRanges(date, time.clock);
  int64_t offset = 0;
  if (time.has_offset) {
    offset = time.offset_seconds * 1'000'000 + time.offset_microseconds;
    if (offset <= -86'400'000'000 || offset >= 86'400'000'000) {
      throw apperr::ValueError(
          "offset must be a timedelta strictly between -timedelta(hours=24) and "
          "timedelta(hours=24).");
    }
  }
  const Clock& c = time.clock;
  int64_t days = Ordinal(date.year, date.month, date.day) - Ordinal(1970, 1, 1);
  int64_t micros = (days * 86400 + c.hour * 3600 + c.minute * 60 + c.second) * 1'000'000 +
                   c.microsecond - offset;
  // Exact: going through a double of seconds would lose a millisecond for some values
  // (00:00:01.001 would give 1000). Integer division truncates toward zero like the float path.
  return micros / 1000;
}

}  // namespace scl::pyrules
