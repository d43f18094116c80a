#include "store/settings/settings.h"

#include "store/jsonfile/jsonfile.h"

namespace store::settings {

std::optional<pyjson::Value> Preferences::Load() const { return jsonfile::Read(path_); }

std::optional<pyjson::Value> Preferences::Update(const std::optional<pyjson::Value>& change,
                                                 const Merge& merge) {
  {
    std::lock_guard lock(mu_);
    const pyjson::ObjectPtr merged = merge(jsonfile::Read(path_), change);
    jsonfile::Write(path_, pyjson::Value(merged));
  }
  return jsonfile::Read(path_);
}

}  // namespace store::settings
