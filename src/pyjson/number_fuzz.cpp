// Long numbers: the input's first two bytes give a repeat count, the rest is a pattern whose
// digits are repeated that often into one number literal (a sign, a fraction or an exponent
// kept where the pattern has them). Literals far longer than a fuzzer's usual inputs reach the
// integer digit limit and the big-integer conversion; what parses must come back unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "pyjson/value.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t repeat = (size_t{data[0]} << 8 | data[1]) % 12000;
  std::string pattern(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string text;
  if (pattern[0] == '-') text += '-';
  std::string digits, tail;
  for (char c : pattern) {
    if (c >= '0' && c <= '9') {
      digits += c;
    } else if (c == '.' || c == 'e' || c == 'E' || c == '+') {
      tail += c;
    }
  }
  if (digits.empty()) return 0;
  for (size_t i = 0; i <= repeat; i++) text += digits;
  text += tail;
  try {
    const pyjson::Value v = pyjson::Decode(text);
    if (v.IsInt() || v.IsBigInt()) {
      const std::string again = pyjson::Compact(pyjson::Decode(pyjson::Compact(v)));
      if (again != pyjson::Compact(v)) {
        std::fprintf(stderr, "unstable integer of %zu bytes\n", text.size());
        std::abort();
      }
    }
  } catch (const pyjson::Error&) {
  }
  return 0;
}
