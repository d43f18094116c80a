// The one reader of multipart/form-data bodies: the first file part and the first value of
// each field. Stateless; safe on any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "httpapi/http.h"

namespace httpapi {

struct FilePart {
  std::string name;  // the file name the part declared; never a path on this machine
  std::string data;
};
struct Form {
  std::map<std::string, FilePart, std::less<>> files;
  std::map<std::string, std::string, std::less<>> values;
};

// What one form may hold: the engine's forms carry a file and a few fields, each part with a
// header of a line or two. Reading stops at the first part past a bound, with a 400 that says
// which, so that what a form costs stays near its own size.
inline constexpr size_t kMaxFormParts = 256;
inline constexpr size_t kMaxPartHeaderBytes = 8 * 1024;
inline constexpr std::string_view kTooManyParts = "The form has more than 256 parts";
inline constexpr std::string_view kPartHeaderTooLong =
    "A part of the form has a header of more than 8 KB";
inline constexpr std::string_view kTooManyPartParameters =
    "A part of the form has more than 32 parameters in its Content-Disposition";

// The form of a multipart body with the given boundary; throws ErrBadRequest when it is broken,
// and HTTPError 400 with one of the texts above past a bound.
Form ParseMultipart(std::string_view body, std::string_view boundary);
// The form of the request's body, read up to `limit` bytes (ReadBodyLimited: 413 beyond it);
// an empty form for any other content type, 400 for a multipart type without a boundary.
Form ParseForm(Request& request, int64_t limit);
// The file part of a parsed form; 400 when there is none.
const FilePart& FileOf(const Form& form, std::string_view field);
// The file part of the request's form; 400 when it has none.
FilePart Upload(Request& request, std::string_view field, int64_t limit);

}  // namespace httpapi
