#include "project/edits/reimport.h"

#include "apperr/error.h"

namespace project {

ReimportPlan Reimport(const Object&, std::string_view, const Object&) {
  throw apperr::RuntimeError("IED re-import is not available yet");
}

ObjectPtr ReimportedIED(const Object&, const Object&) {
  throw apperr::RuntimeError("IED re-import is not available yet");
}

}  // namespace project
