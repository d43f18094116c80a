// Several members of an object read at once, for code that reads a handful of members of each
// of thousands of objects.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

#include "pyjson/value.h"

namespace pyjson {

// The members of o under each of the keys (nullptr for one absent; all nullptr when o is null),
// as Find gives them. A small object (no key index) is read in one pass over its entries
// rather than once per key.
template <size_t N>
std::array<const Value*, N> Members(const Object* o, const std::array<std::string_view, N>& keys) {
  std::array<const Value*, N> out{};
  if (o == nullptr) return out;
  if (o->HasIndex()) {
    for (size_t i = 0; i < N; ++i) out[i] = o->Find(keys[i]);
    return out;
  }
  size_t left = N;
  for (const Object::Entry& e : o->entries()) {
    const std::string& k = e.key;
    for (size_t i = 0; i < N; ++i) {
      // The first entry of a key is the one Find gives.
      if (out[i] == nullptr && k.size() == keys[i].size() &&
          std::memcmp(k.data(), keys[i].data(), k.size()) == 0) {
        out[i] = &e.value;
        if (--left == 0) return out;
        break;
      }
    }
  }
  return out;
}

}  // namespace pyjson
