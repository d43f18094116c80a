#include "pycompat/unicode.h"

#include <algorithm>
#include <iterator>

namespace pycompat {
namespace {

// kNdRanges and kPrintableRanges, generated from ICU at build time.
#include "unicode_tables.inc"

const CodeRange* FindRange(std::span<const CodeRange> ranges, char32_t c) {
  // The first range that starts after c; the one before it is the only candidate.
  auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  if (it == ranges.begin()) return nullptr;
  const CodeRange& r = *std::prev(it);
  return c <= r.last ? &r : nullptr;
}

}  // namespace

bool InRanges(std::span<const CodeRange> ranges, char32_t c) {
  return FindRange(ranges, c) != nullptr;
}

int DecimalValue(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c < 0x80) return -1;
  const CodeRange* r = FindRange(kNdRanges, c);
  return r ? static_cast<int>((c - r->first) % 10) : -1;
}

bool IsPrintable(char32_t c) {
  if (c < 0x80) return c > 0x20 && c < 0x7F;
  return InRanges(kPrintableRanges, c);
}

bool IsSpace(char32_t c) {
  if (c < 0x80) return c == ' ' || (c >= 0x09 && c <= 0x0D);
  switch (c) {
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::span<const CodeRange> DecimalDigitRanges() { return kNdRanges; }
std::span<const CodeRange> PrintableRanges() { return kPrintableRanges; }

}  // namespace pycompat
