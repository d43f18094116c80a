// The engine's one error type for failures meant for the user or the caller.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "pyjson/value.h"

namespace apperr {

enum class Kind : int {
  kCoded = 0,        // refused with a machine-readable Code ("validation", "conflict", ...)
  kInvalid = 1,      // a bad value or request
  kMissingKey = 2,   // a required key is missing; the message is the key in single quotes
  kUnavailable = 3,  // a service, worker, file or time-out made it impossible
};

// Thrown by value; what() is the message alone (no code, no details). Not changed once thrown.
class Error : public std::exception {
 public:
  Error(Kind kind, std::string message, std::string code = {},
        std::optional<pyjson::Value> details = std::nullopt);

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  const std::string& code() const { return code_; }
  // Only kind 0 uses details; nullopt means "nothing".
  const std::optional<pyjson::Value>& details() const { return details_; }
  Error& WithDetails(pyjson::Value details) {
    details_ = std::move(details);
    return *this;
  }
  // The failure this one wraps, if any (the %w of a message format).
  const std::exception_ptr& cause() const { return cause_; }
  Error& WithCause(std::exception_ptr cause) {
    cause_ = std::move(cause);
    return *this;
  }

  const char* what() const noexcept override { return message_.c_str(); }

 private:
  Kind kind_;
  std::string message_;
  std::string code_;
  std::optional<pyjson::Value> details_;
  std::exception_ptr cause_;
};

// A kind-0 error with the code "validation".
Error New(std::string message);
// A kind-0 error with the given code.
Error Coded(std::string code, std::string message);
// A kind-1 error.
Error ValueError(std::string message);
// A kind-2 error whose message is "'" + key + "'".
Error KeyError(const std::string& key);
// A kind-3 error.
Error RuntimeError(std::string message);

// The std::exception held by p, or nullptr when p is empty or holds something else. Valid for
// as long as p lives.
const std::exception* Held(const std::exception_ptr& p);

// The first apperr::Error in a chain of nested exceptions (std::nested_exception or
// Error::cause), or nullptr. Used by the HTTP layer to look through wrapping.
const Error* Find(const std::exception& e);

}  // namespace apperr
