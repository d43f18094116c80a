// The text of a caught failure, for events that report it.
#pragma once

#include <exception>
#include <string>

namespace runtime {

inline std::string FailureText(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

}  // namespace runtime
