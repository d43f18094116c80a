// Writing answers: raw and JSON bodies, the one mapping of failures to statuses and bodies, and
// the adapter that lets a route handler simply throw.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "httpapi/http.h"
#include "pyjson/value.h"

namespace httpapi {

// An answer with a fixed status; what() is the description.
class HTTPError : public std::exception {
 public:
  HTTPError(int code, std::string description)
      : code_(code), description_(std::move(description)) {}
  int code() const { return code_; }
  const std::string& description() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  int code_;
  std::string description_;
};

// A body its route cannot use: a value of another kind where the route reads an object (or a
// text, a list). Areas' own errors of the kind derive from it, so that every area's answer maps
// it as what it is, a refusal of the request: 400 with its text.
inline constexpr std::string_view kBodyNotObjectText = "The request body must be a JSON object";
class BodyShapeError : public HTTPError {
 public:
  explicit BodyShapeError(std::string description = std::string(kBodyNotObjectText))
      : HTTPError(400, std::move(description)) {}
};

// The fixed errors shared by every user.
const HTTPError& ErrBadRequest();        // 400
const HTTPError& ErrNotFound();          // 404
const HTTPError& ErrMethodNotAllowed();  // 405
const HTTPError& ErrTooLarge();          // 413
const HTTPError& ErrUnsupportedMedia();  // 415

// The sentence of every unexpected failure.
inline constexpr std::string_view kInternalErrorText =
    "The server encountered an internal error and was unable to complete your request. Either "
    "the server is overloaded or there is an error in the application.";

// Sets Content-Type and Content-Length (replacing earlier values), sends the status and the
// bytes. Write failures are not reported.
void WriteBody(ResponseWriter& w, int status, std::string_view content_type,
               std::string_view bytes);
// The value in the answer style as "application/json"; a value the encoder refuses gives the
// internal-error answer instead.
void WriteJSON(ResponseWriter& w, int status, const pyjson::Value& value);
// {"error": text} with the status.
void WriteMessage(ResponseWriter& w, int status, std::string_view text);
// 500 {"error": internal-error text}.
void WriteInternalError(ResponseWriter& w);
// Answers a failure: the first apperr::Error in its chain by its kind, else the first HTTPError
// with its own status and text, else (or for no failure at all) the internal-error answer.
void WriteError(ResponseWriter& w, const std::exception_ptr& error);
void WriteError(ResponseWriter& w, const std::exception& error);

// A handler that runs fn and answers whatever it throws with WriteError. AbortHandler passes.
Handler Handle(Handler fn);

namespace detail {
// The first exception of type T in e's chain: e itself, then what it nests
// (std::nested_exception) or wraps (apperr::Error's cause), depth first.
const std::exception* FindInChain(const std::exception& e, bool (*match)(const std::exception&));
}  // namespace detail

template <typename T>
const T* FindError(const std::exception& e) {
  return dynamic_cast<const T*>(detail::FindInChain(
      e, [](const std::exception& x) { return dynamic_cast<const T*>(&x) != nullptr; }));
}

}  // namespace httpapi
