/*
 * Sets up one IED's run state; a missing project object or an scd_deadbands value other than true
 * leaves bands off.
 */
#include "runtime/run/running.h"

#include <utility>

namespace runtime {
namespace {

bool IsTrue(const pyjson::Value* v) { return v && v->IsBool() && v->AsBool(); }

}  // namespace

Running::Running(std::shared_ptr<const IedModel> m, std::shared_ptr<ValueTable> t,
                 pyjson::ObjectPtr copy)
    : model(std::move(m)),
      table(std::move(t)),
      ied(std::move(copy)),
      bands(ied && IsTrue(ied->Find("scd_deadbands"))) {}

}  // namespace runtime
