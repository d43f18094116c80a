// Finding a typed control object and naming its control model.
#include "runtime/controls/typed_command.h"

#include <cmath>

#include "scl/cache.h"

namespace runtime {

// Entries that are not objects, and a "ref" that is missing or not text, are passed over without
// an error.
pyjson::ObjectPtr ControlByRef(const pyjson::List& controls, std::string_view ref) {
  for (const auto& entry : controls) {
    const pyjson::Object* obj = entry.GetObject();
    if (!obj) continue;
    const pyjson::Value* r = obj->Find("ref");
    const std::string* text = r ? r->GetString() : nullptr;
    if (text && *text == ref) return entry.AsObject();
  }
  return nullptr;
}

pyjson::ObjectPtr TypedControlOf(const pyjson::Object& ied, std::string_view ref) {
  if (const pyjson::Value* controls = ied.Find("controls")) {
    if (const pyjson::List* list = controls->GetList()) {
      if (auto found = ControlByRef(*list, ref)) return found;
    }
  }
  pyjson::ListPtr typed;
  try {
    typed = scl::CachedExtendedControls(ied);
  } catch (const std::exception&) {
    // A failed import and an absent control both end as nullptr, so callers cannot tell them
    // apart.
    return nullptr;
  }
  return typed ? ControlByRef(*typed, ref) : nullptr;
}

// Falls back to index 0, where ControlModelName answers "" for a number outside its range.
std::string ModelName(int64_t model) {
  if (model < 1 || model > 4) return std::string(typedcmd::kModelNames[0]);
  return std::string(typedcmd::kModelNames[static_cast<size_t>(model)]);
}

std::string ControlModelName(const pyjson::Object& control) {
  const pyjson::Value* m = control.Find("model");
  if (!m) return "";
  int64_t model = -1;
  if (const int64_t* i = m->GetInt()) {
    model = *i;
  } else if (const double* f = m->GetFloat()) {
    // Runs before the cast because converting an out-of-range double is undefined. NaN fails the
    // trunc comparison and infinity the upper limit; 2.0 goes on as index 2, while 2.5 gives "".
    if (std::trunc(*f) != *f || *f < 0 || *f > 4) return "";
    model = static_cast<int64_t>(*f);
  } else {
    return "";
  }
  if (model < 0 || model > 4) return "";
  return std::string(typedcmd::kModelNames[static_cast<size_t>(model)]);
}

}  // namespace runtime
