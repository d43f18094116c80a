// Test helper shared by the project packages' tests.
#pragma once

#include <functional>
#include <string>

#include "apperr/error.h"
#include "project/pyval/pyval.h"
#include "pyjson/value.h"

namespace project::testing {

// The compact text of what f returns, or "<record>: <message>" of what it throws: "coded
// <code>" (kind 0), "value" (kind 1), "key" (kind 2), "other" (kind 3) or "pyval".
inline std::string Outcome(const std::function<pyjson::Value()>& f) {
  try {
    return pyjson::Compact(f());
  } catch (const apperr::Error& e) {
    switch (e.kind()) {
      case apperr::Kind::kCoded:
        return "coded " + e.code() + ": " + e.message();
      case apperr::Kind::kInvalid:
        return "value: " + e.message();
      case apperr::Kind::kMissingKey:
        return "key: " + e.message();
      default:
        return "other: " + e.message();
    }
  } catch (const pyval::Error& e) {
    return "pyval: " + e.message();
  }
}

}  // namespace project::testing
