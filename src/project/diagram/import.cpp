#include "apperr/error.h"
#include "project/diagram/diagram.h"

namespace project {

ListPtr SubstationSources(const Object&) { throw apperr::New("not ready"); }
ObjectPtr PreviewDiagram(const Object&, int64_t, std::string_view, std::string_view) {
  throw apperr::New("not ready");
}

}  // namespace project
