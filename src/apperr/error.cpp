#include "apperr/error.h"

#include <utility>

namespace apperr {

Error::Error(Kind kind, std::string message, std::string code, std::optional<pyjson::Value> details)
    : kind_(kind),
      message_(std::move(message)),
      code_(std::move(code)),
      details_(std::move(details)) {}

Error New(std::string message) { return Error(Kind::kCoded, std::move(message), "validation"); }

Error Coded(std::string code, std::string message) {
  return Error(Kind::kCoded, std::move(message), std::move(code));
}

Error ValueError(std::string message) { return Error(Kind::kInvalid, std::move(message)); }

Error KeyError(const std::string& key) { return Error(Kind::kMissingKey, "'" + key + "'"); }

Error RuntimeError(std::string message) { return Error(Kind::kUnavailable, std::move(message)); }

// libstdc++ rethrows the stored object itself, so the pointer stays valid for as long as p
// (and whoever holds p) lives.
const std::exception* Held(const std::exception_ptr& p) {
  if (!p) return nullptr;
  try {
    std::rethrow_exception(p);
  } catch (const std::exception& e) {
    return &e;
  } catch (...) {
  }
  return nullptr;
}

const Error* Find(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return err;
  if (auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
    if (auto* inner = Held(nested->nested_ptr())) return Find(*inner);
  }
  return nullptr;
}

}  // namespace apperr
