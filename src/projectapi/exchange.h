// What every route of the project area shares: the JSON and multipart body readers with the
// detection of a JSON body's text encoding, the syntax-error texts for JSON held in form
// fields, file-download answers, and the area's own mapping of failures to answers. Stateless;
// safe on any thread.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "httpapi/http.h"
#include "httpapi/multipart.h"
#include "httpapi/respond.h"
#include "pyjson/value.h"

namespace projectapi {

// Bounds of what a request may carry: a multipart form (project archives, SCL files) up to
// 1 GiB, a JSON body up to 256 MiB. Longer bodies are answered 413; nothing is reserved ahead
// for a declared length.
inline constexpr int64_t kMaxFormBytes = int64_t{1} << 30;
inline constexpr int64_t kMaxJSONBytes = int64_t{256} << 20;
// What the routes read that take a file (the rest take the default of httpapi::Route, which
// holds a project's whole diagram): a form with one SCL file of the import limit and its fields,
// and a project archive (a form of up to kMaxFormBytes).
inline constexpr int64_t kMaxSCLFormBytes = int64_t{104'857'600} + (int64_t{1} << 20);
// The project archive's form: the 177 MiB archive limit (project.json and the SCL texts at their
// limits), 16 MiB past it so that an archive a little past the limit is still told why it is
// refused, and 1 MiB of fields; nothing much larger is read.
inline constexpr int64_t kMaxArchiveFormBytes = (int64_t{177 + 16} << 20) + (int64_t{1} << 20);
// What opening an archive may unpack, whatever its own size: project.json and the SCL texts at
// their limits (48 + 128 MiB). The intake takes every open as a large body of this size.
inline constexpr int64_t kArchiveWork = int64_t{48 + 128} << 20;
// The most of an unread body thrown away before an error answer.
inline constexpr int64_t kMaxDrainBytes = int64_t{1} << 30;

// A body that had to be an object: a refusal of the request (400).
class NotObjectError : public httpapi::BodyShapeError {
 public:
  NotObjectError() = default;
};

// A JSON body whose bytes are no text in any of the accepted encodings.
class UndecodableError : public std::runtime_error {
 public:
  UndecodableError() : std::runtime_error("undecodable JSON body") {}
};

// Whether the request's Content-Type is a JSON media type (application/json or
// application/...+json) with well-formed parameters.
bool IsJSON(const httpapi::Request& request);

// The body as any JSON value. Not JSON by content type: nullopt when lenient, else 415. A
// failed read: 400 in both modes. Bytes that do not decode or parse: nullopt when lenient,
// else 400. Throws httpapi::HTTPError.
std::optional<pyjson::Value> GetJSON(httpapi::Request& request, bool lenient);

// The UTF-8 text of a JSON body by its byte-order mark or its zero bytes; throws
// UndecodableError.
std::string JSONText(std::string_view bytes);

// The form reader is httpapi's; this area reads forms of up to kMaxFormBytes.
using FilePart = httpapi::FilePart;
using Form = httpapi::Form;

// The first file part and the first value of each field of a multipart/form-data body; an
// empty form for any other content type. A broken body throws 400, one over kMaxFormBytes 413.
Form ParseForm(httpapi::Request& request);
// The file part of the field; 400 when the form has none.
FilePart Upload(httpapi::Request& request, std::string_view field);
// The file part of a parsed form; 400 when there is none.
using httpapi::FileOf;

// The message of the first syntax fault of a JSON text, with its line, column and character
// position ("Expecting value: line 1 column 4 (char 3)"); empty when there is none.
std::string JSONErrorText(std::string_view text);

// The value of Content-Disposition for a download under that name: "attachment; filename=" with
// the quoted name, or for a name beyond ASCII its plain-ASCII form plus the UTF-8 form in
// percent encoding. Control characters never reach the header.
std::string ContentDisposition(std::string_view name);
// A token as it is, anything else (the empty text too) in double quotes with backslash escapes;
// control characters are dropped first.
std::string QuoteHeader(std::string_view text);
// Percent encoding of the UTF-8 bytes outside letters, digits and "!#$&+-.^_`|~".
std::string RFC5987(std::string_view text);
// ASCII characters but the controls, Latin-1 letters without their accents; the rest dropped.
std::string ASCIIFallback(std::string_view text);

// A 200 download answer with its length, no caching, and Accept-Ranges for GET and HEAD.
void SendFile(httpapi::ResponseWriter& w, const httpapi::Request& request, std::string_view bytes,
              std::string content_type, std::string_view filename);

// Answers a failure: an HTTPError with its status; a diagram contract error 400 "Invalid
// request" with its details; an apperr::Error of kind 0 with 409 for "conflict" (else 400) and
// its code and details, of kind 3 with 503, of any other kind with 400; anything else 500 with
// the generic text.
void WriteError(httpapi::ResponseWriter& w, const std::exception_ptr& error);

// Reads and throws away up to kMaxDrainBytes of what is left of the body; read failures are
// ignored.
void DrainBody(httpapi::Request& request);

// Whether the object's keys are exactly the named ones.
bool SameKeys(const pyjson::Object& object, std::initializer_list<std::string_view> keys);

// A route handler: runs fn; what it throws is answered by WriteError after DrainBody.
using RouteFn = std::function<void(httpapi::ResponseWriter&, httpapi::Request&)>;
httpapi::Handler Serve(RouteFn fn);

namespace detail {
// The characters of a UTF-8 text; a byte that starts no valid sequence counts as U+FFFD.
std::u32string CodePoints(std::string_view text);

// The form of a multipart body with the given boundary; throws 400 when it is broken.
Form ParseMultipart(std::string_view body, std::string_view boundary);
}  // namespace detail

}  // namespace projectapi
