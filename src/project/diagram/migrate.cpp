#include "apperr/error.h"
#include "project/diagram/diagram.h"

namespace project {

MigratedDiagram MigrateDiagram(const Value&, const List&, int64_t) {
  throw apperr::New("not ready");
}

}  // namespace project
