#include "httpapi/respond.h"

#include <string>

#include "apperr/error.h"
#include "httpapi/body.h"

namespace httpapi {

namespace {

using apperr::Held;

void WriteAppError(ResponseWriter& w, const apperr::Error& e) {
  switch (e.kind()) {
    case apperr::Kind::kCoded: {
      pyjson::Value details = pyjson::NewList();
      if (e.details() && !IsFalseLike(*e.details())) details = *e.details();
      auto body = pyjson::NewObject();
      body->Set("error", e.message()).Set("code", e.code()).Set("details", details);
      WriteJSON(w, e.code() == "conflict" ? 409 : 400, body);
      return;
    }
    case apperr::Kind::kInvalid:
    case apperr::Kind::kMissingKey:
      WriteMessage(w, 400, e.message());
      return;
    case apperr::Kind::kUnavailable:
      WriteMessage(w, 503, e.message());
      return;
  }
  WriteInternalError(w);
}

}  // namespace

const HTTPError& ErrBadRequest() {
  static const HTTPError e(
      400, "The browser (or proxy) sent a request that this server could not understand.");
  return e;
}
const HTTPError& ErrNotFound() {
  static const HTTPError e(404,
                           "The requested URL was not found on the server. If you entered the URL "
                           "manually please check your spelling and try again.");
  return e;
}
const HTTPError& ErrMethodNotAllowed() {
  static const HTTPError e(405, "The method is not allowed for the requested URL.");
  return e;
}
const HTTPError& ErrTooLarge() {
  static const HTTPError e(413, "The data value transmitted exceeds the capacity limit.");
  return e;
}
const HTTPError& ErrUnsupportedMedia() {
  static const HTTPError e(415,
                           "Did not attempt to load JSON data because the request Content-Type "
                           "was not 'application/json'.");
  return e;
}

void WriteBody(ResponseWriter& w, int status, std::string_view content_type,
               std::string_view bytes) {
  auto& h = w.Header();
  h.Set("Content-Type", content_type);
  h.Set("Content-Length", std::to_string(bytes.size()));
  w.WriteHeader(status);
  w.Write(bytes);
}

void WriteJSON(ResponseWriter& w, int status, const pyjson::Value& value) {
  std::string text;
  try {
    text = pyjson::Answer(value);
  } catch (const pyjson::Error&) {
    WriteInternalError(w);
    return;
  }
  WriteBody(w, status, "application/json", text);
}

void WriteMessage(ResponseWriter& w, int status, std::string_view text) {
  auto body = pyjson::NewObject();
  body->Set("error", text);
  WriteJSON(w, status, body);
}

void WriteInternalError(ResponseWriter& w) {
  auto body = pyjson::NewObject();
  body->Set("error", kInternalErrorText);
  WriteBody(w, 500, "application/json", pyjson::Answer(body));
}

void WriteError(ResponseWriter& w, const std::exception& error) {
  if (auto* app = FindError<apperr::Error>(error)) {
    WriteAppError(w, *app);
  } else if (auto* http = FindError<HTTPError>(error)) {
    WriteMessage(w, http->code(), http->description());
  } else {
    WriteInternalError(w);
  }
}

void WriteError(ResponseWriter& w, const std::exception_ptr& error) {
  if (auto* e = Held(error)) {
    WriteError(w, *e);
  } else {
    WriteInternalError(w);
  }
}

Handler Handle(Handler fn) {
  return [fn = std::move(fn)](ResponseWriter& w, Request& r) {
    try {
      fn(w, r);
    } catch (const AbortHandler&) {
      throw;
    } catch (...) {
      WriteError(w, std::current_exception());
    }
  };
}

namespace detail {

const std::exception* FindInChain(const std::exception& e, bool (*match)(const std::exception&)) {
  if (match(e)) return &e;
  if (auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
    if (auto* inner = Held(nested->nested_ptr())) {
      if (auto* found = FindInChain(*inner, match)) return found;
    }
  }
  if (auto* app = dynamic_cast<const apperr::Error*>(&e)) {
    if (auto* inner = Held(app->cause())) {
      if (auto* found = FindInChain(*inner, match)) return found;
    }
  }
  return nullptr;
}

}  // namespace detail

}  // namespace httpapi
