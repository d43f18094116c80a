// Internal: walking UTF-8 text one code point at a time (the shared reader of pycompat).
#pragma once

#include "pycompat/utf8.h"

namespace scl::pyrules::detail {

using pycompat::DecodeRune;
using pycompat::Rune;

}  // namespace scl::pyrules::detail
