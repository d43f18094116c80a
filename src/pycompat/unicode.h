// Unicode character tables (Unicode 15.0, generated from ICU at build time by tools/gen_unicode)
// and the character classes built on them.
#pragma once

#include <span>

namespace pycompat {

// An inclusive range of code points. Tables are sorted, non-overlapping and not adjacent.
struct CodeRange {
  char32_t first;
  char32_t last;
};

// Whether c lies in one of the sorted ranges (binary search).
bool InRanges(std::span<const CodeRange> ranges, char32_t c);

// The decimal digit value 0-9 of c (general category Nd), or -1.
int DecimalValue(char32_t c);
// Whether c is printable: general categories L, M, N, P and S. Space (Zs) is not.
bool IsPrintable(char32_t c);
// White space: tab, line feed, vertical tab, form feed, carriage return, space, U+0085,
// U+00A0, U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool IsSpace(char32_t c);
// Whether the byte b is space or 0x09-0x0D.
inline bool IsASCIISpace(unsigned char b) { return b == ' ' || (b >= 0x09 && b <= 0x0D); }

// The generated tables themselves: the runs of category Nd (each whole blocks of ten digits
// 0-9, so a digit's value is its distance from its run's first code point modulo 10), and the
// printable characters.
std::span<const CodeRange> DecimalDigitRanges();
std::span<const CodeRange> PrintableRanges();

}  // namespace pycompat
