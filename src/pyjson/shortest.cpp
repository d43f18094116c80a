// Shortest round-trip decimal digits of a double, after R. Giulietti's "The Schubfach way to
// render doubles": the value's rounding interval is scaled by a 128-bit power of ten, and the
// one multiple of 10^(k+1), or else the nearer of the two multiples of 10^k, that lies in it
// is the answer. The powers of ten are computed exactly once, with big integers.
#include <array>
#include <cstring>

#include "pyjson/internal.h"

namespace pyjson::detail {
namespace {

using U128 = unsigned __int128;

// Powers 10^k for kMinPow10 <= k <= kMaxPow10, each as the 128-bit g with
// 2^127 <= g < 2^128 and g = ceil(10^k / 2^e), e = floor(log2(10^k)) + 1 - 128.
constexpr int kMinPow10 = -292;
constexpr int kMaxPow10 = 326;

int FloorLog2Pow10(int e) { return (e * 1741647) >> 19; }
int FloorLog10Pow2(int e) { return (e * 1262611) >> 22; }
int FloorLog10ThreeQuartersPow2(int e) { return (e * 1262611 - 524031) >> 22; }

struct Pow10Table {
  std::array<U128, kMaxPow10 - kMinPow10 + 1> g;

  Pow10Table() {
    for (int k = kMinPow10; k <= kMaxPow10; ++k) {
      int e = FloorLog2Pow10(k) + 1 - 128;
      BigInt num = 1;
      BigInt den = 1;
      BigInt ten = 10;
      if (k >= 0) {
        num = boost::multiprecision::pow(ten, static_cast<unsigned>(k));
      } else {
        den = boost::multiprecision::pow(ten, static_cast<unsigned>(-k));
      }
      if (e >= 0) {
        den <<= static_cast<unsigned>(e);
      } else {
        num <<= static_cast<unsigned>(-e);
      }
      BigInt q = num / den;
      if (q * den != num) ++q;
      U128 hi = static_cast<uint64_t>(q >> 64);
      U128 lo = static_cast<uint64_t>(q & BigInt(UINT64_MAX));
      g[static_cast<size_t>(k - kMinPow10)] = (hi << 64) | lo;
    }
  }
};

const Pow10Table& Table() {
  static const Pow10Table table;
  return table;
}

// The top 64 bits of g * cp (a 192-bit product), with the lowest bit set when anything
// below them was nonzero, so that comparisons against exact values stay exact.
uint64_t RoundToOdd(U128 g, uint64_t cp) {
  U128 x = static_cast<U128>(static_cast<uint64_t>(g)) * cp;
  U128 y = static_cast<U128>(static_cast<uint64_t>(g >> 64)) * cp + (x >> 64);
  auto y1 = static_cast<uint64_t>(y >> 64);
  auto y0 = static_cast<uint64_t>(y);
  return y1 | (y0 > 1 ? 1 : 0);
}

}  // namespace

Decimal ShortestDecimal(double f) {
  uint64_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  uint64_t significand = bits & ((uint64_t{1} << 52) - 1);
  auto exponent = static_cast<int>((bits >> 52) & 0x7ff);
  Decimal out{0, 0};
  if (exponent == 0 && significand == 0) return out;

  uint64_t c;
  int q;
  if (exponent != 0) {
    c = significand | (uint64_t{1} << 52);
    q = exponent - 1075;
    // Integers below 2^53 are their own shortest form.
    if (q <= 0 && q >= -52 && (c & ((uint64_t{1} << -q) - 1)) == 0) {
      out.digits = c >> -q;
      out.exponent = 0;
      while (out.digits % 10 == 0) {
        out.digits /= 10;
        ++out.exponent;
      }
      return out;
    }
  } else {
    c = significand;
    q = -1074;
  }

  bool is_even = (c % 2) == 0;
  bool lower_closer = significand == 0 && exponent > 1;
  uint64_t cbl = 4 * c - 2 + (lower_closer ? 1 : 0);
  uint64_t cb = 4 * c;
  uint64_t cbr = 4 * c + 2;
  int k = lower_closer ? FloorLog10ThreeQuartersPow2(q) : FloorLog10Pow2(q);
  int h = q + FloorLog2Pow10(-k) + 1;
  U128 g = Table().g[static_cast<size_t>(-k - kMinPow10)];
  uint64_t vbl = RoundToOdd(g, cbl << h);
  uint64_t vb = RoundToOdd(g, cb << h);
  uint64_t vbr = RoundToOdd(g, cbr << h);
  uint64_t lower = vbl + (is_even ? 0 : 1);
  uint64_t upper = vbr - (is_even ? 0 : 1);

  uint64_t s = vb / 4;
  uint64_t digits;
  int exp10;
  bool done = false;
  if (s >= 10) {
    uint64_t sp = s / 10;
    bool up_inside = lower <= 40 * sp;
    bool wp_inside = 40 * sp + 40 <= upper;
    if (up_inside != wp_inside) {
      digits = sp + (wp_inside ? 1 : 0);
      exp10 = k + 1;
      done = true;
    }
  }
  if (!done) {
    bool u_inside = lower <= 4 * s;
    bool w_inside = 4 * s + 4 <= upper;
    if (u_inside != w_inside) {
      digits = s + (w_inside ? 1 : 0);
    } else {
      uint64_t mid = 4 * s + 2;
      bool round_up = vb > mid || (vb == mid && (s & 1) != 0);
      digits = s + (round_up ? 1 : 0);
    }
    exp10 = k;
  }
  while (digits % 10 == 0) {
    digits /= 10;
    ++exp10;
  }
  out.digits = digits;
  out.exponent = exp10;
  return out;
}

}  // namespace pyjson::detail
