// Decode any bytes; whatever parses must come back unchanged through Compact and Decode.
// One exception: keys that differ only in bytes written as \ufffd (invalid UTF-8, lone
// surrogates) become equal in the text, and the second Decode merges them. So the first
// round trip must be exact when no member was merged, and the second one always.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "pyjson/value.h"

namespace {

size_t Members(const pyjson::Value& v) {
  size_t n = 0;
  if (const auto* l = v.GetList()) {
    for (const auto& item : *l) n += 1 + Members(item);
  } else if (const auto* o = v.GetObject()) {
    for (const auto& e : o->entries()) n += 1 + Members(e.value);
  }
  return n;
}

void Check(bool ok, const std::string& a, const std::string& b) {
  if (ok) return;
  std::fprintf(stderr, "unstable:\n%s\n%s\n", a.c_str(), b.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pyjson::Value v;
  try {
    v = pyjson::Decode(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const pyjson::Error&) {
    return 0;
  }
  std::string once = pyjson::Compact(v);
  pyjson::Value v2 = pyjson::Decode(once);
  std::string twice = pyjson::Compact(v2);
  Check(once == twice || Members(v2) < Members(v), once, twice);
  std::string thrice = pyjson::Compact(pyjson::Decode(twice));
  Check(twice == thrice, twice, thrice);
  pyjson::Answer(v);
  pyjson::Dumps(v);
  return 0;
}
