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

// The form of a multipart body with the given boundary; throws ErrBadRequest when it is broken.
Form ParseMultipart(std::string_view body, std::string_view boundary);
// The form of the request's body, read up to `limit` bytes (ReadBodyLimited: 413 beyond it);
// an empty form for any other content type, 400 for a multipart type without a boundary.
Form ParseForm(Request& request, int64_t limit);
// The file part of a parsed form; 400 when there is none.
const FilePart& FileOf(const Form& form, std::string_view field);
// The file part of the request's form; 400 when it has none.
FilePart Upload(Request& request, std::string_view field, int64_t limit);

}  // namespace httpapi
