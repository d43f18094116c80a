// Quoting for messages and strict UTF-8: the engine-wide rules of pycompat are the same ones.
#include "pycompat/pycompat.h"
#include "scl/pyrules/pyrules.h"

namespace scl::pyrules {

std::string Repr(std::string_view text) { return pycompat::Repr(text); }

std::string DecodeUTF8Sig(std::string_view bytes) { return pycompat::DecodeUTF8Sig(bytes); }

}  // namespace scl::pyrules
