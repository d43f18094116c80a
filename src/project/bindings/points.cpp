#include <stdexcept>

#include "project/bindings/bindings.h"

namespace project {

void CheckPointPanel(const Object&, std::string_view, const Lookup&) {
  throw std::logic_error("not built yet");
}

}  // namespace project
