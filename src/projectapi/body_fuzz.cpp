// Feeds arbitrary bytes to the request body readers. The first byte picks the reader: a JSON
// body under one of a few content types, a multipart form whose boundary comes from the next
// bytes, or the syntax-error text of a JSON text. Beyond not crashing, each reader must keep
// its word: failures are 400/415 answers only, a form's data are pieces of its body, a JSON
// value re-encodes stably, and the error text names a position inside the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "httpapi/body.h"
#include "httpapi/http.h"
#include "httpapi/media_type.h"
#include "httpapi/respond.h"
#include "projectapi/exchange.h"
#include "pycompat/pycompat.h"
#include "pyjson/value.h"

namespace {

// Aborting, unlike throwing, cannot be swallowed by the catch-all handlers below, so a failed
// check ends the run even when it fires inside a callback.
void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "broken promise: %s\n", what);
  std::abort();
}

httpapi::Request MakeRequest(std::string_view content_type, std::string_view body) {
  httpapi::Request r;
  r.method = "POST";
  r.headers.Set("Content-Type", content_type);
  // The length is taken from the same bytes as the body, so the readers never see the two
  // disagree.
  r.content_length = static_cast<int64_t>(body.size());
  r.body = std::make_shared<httpapi::StringBody>(std::string(body));
  return r;
}

// Runs fn; gives the status of the HTTPError it threw, 0 when it threw nothing. Any other
// exception is a fault.
template <class Fn>
int StatusOf(Fn&& fn) {
  try {
    fn();
    return 0;
  } catch (const httpapi::HTTPError& e) {
    return e.code();
  } catch (...) {
    Check(false, "an exception other than an HTTP error");
    return -1;
  }
}

// An empty piece is found in any body, so empty files and values pass.
bool Within(std::string_view body, std::string_view piece) {
  return body.find(piece) != std::string_view::npos;
}

bool ValidUTF8(std::string_view s) {
  try {
    pycompat::DecodeUTF8(s);
    return true;
  } catch (...) {
    return false;
  }
}

void JSONBody(uint8_t pick, std::string_view body) {
  static constexpr std::string_view kTypes[] = {
      "application/json", "application/problem+json; charset=utf-8", "text/plain",
      "application/json; charset"};
  // The pick wraps over the four types: 6 gives index 2, text/plain.
  std::string_view type = kTypes[pick % 4];
  // Each reader gets its own request, so what the strict one does to its body cannot affect the
  // lenient one.
  httpapi::Request strict_request = MakeRequest(type, body);
  httpapi::Request lenient_request = MakeRequest(type, body);
  const bool is_json = projectapi::IsJSON(strict_request);

  std::optional<pyjson::Value> strict;
  int status = StatusOf([&] { strict = projectapi::GetJSON(strict_request, false); });
  std::optional<pyjson::Value> lenient;
  Check(StatusOf([&] { lenient = projectapi::GetJSON(lenient_request, true); }) == 0,
        "the lenient JSON reader threw");
  // A refusal must be 400 under a JSON type and 415 under any other.
  Check(status == 0 || status == (is_json ? 400 : 415), "wrong status from the JSON reader");
  // The lenient reader reports by an empty optional what the strict one reports by throwing.
  Check((status == 0) == lenient.has_value(), "strict and lenient JSON readers disagree");
  if (status == 0) {
    Check(strict.has_value(), "strict JSON reader gave nothing without throwing");
    std::string once = pyjson::Compact(*strict);
    Check(once == pyjson::Compact(*lenient), "strict and lenient JSON values differ");
    // The first round trip may change the text; only the second must leave it alone. Decode runs
    // outside StatusOf here, so an encoding that cannot be read back ends the run too.
    std::string twice = pyjson::Compact(pyjson::Decode(once));
    Check(twice == pyjson::Compact(pyjson::Decode(twice)), "JSON value does not re-encode");
  }

  std::optional<std::string> text;
  // Only UndecodableError is expected and leaves text empty; another exception escapes and stops
  // the run.
  try {
    text = projectapi::JSONText(body);
  } catch (const projectapi::UndecodableError&) {
  }
  if (text) Check(ValidUTF8(*text), "decoded JSON text is not UTF-8");
  // Limited to JSON types, because under other types the refusal may be a 415 that says nothing
  // about the bytes.
  if (is_json && !text) Check(status == 400, "undecodable body accepted");
}

bool SameForm(const projectapi::Form& a, const projectapi::Form& b) {
  auto same_file = [](const auto& x, const auto& y) {
    return x.first == y.first && x.second.name == y.second.name && x.second.data == y.second.data;
  };
  // The sizes must be compared first: std::equal takes its length from a alone and would read past
  // the end of a shorter b.
  return a.values == b.values && a.files.size() == b.files.size() &&
         std::equal(a.files.begin(), a.files.end(), b.files.begin(), same_file);
}

// ParseMultipart with the checks every accepted form must pass; gives its status.
int Multipart(std::string_view body, std::string_view boundary, projectapi::Form& form) {
  // When the parser throws, the assignment never happens and form keeps its earlier contents, so
  // callers may use it only after status 0.
  int status = StatusOf([&] { form = projectapi::detail::ParseMultipart(body, boundary); });
  Check(status == 0 || status == 400, "wrong status from the multipart reader");
  if (status != 0) return status;
  for (const auto& [field, file] : form.files) {
    Check(Within(body, file.data), "file data not taken from the body");
    // Compares addresses, not contents: FileOf must return a reference into this form. The loop
    // binds by reference for the same reason, as a copy would have another address.
    Check(&projectapi::FileOf(form, field) == &file, "FileOf misses a file part");
  }
  for (const auto& [field, value] : form.values) {
    Check(Within(body, value), "field value not taken from the body");
  }
  Check(StatusOf([&] { projectapi::FileOf(form, "\x01missing"); }) == 400,
        "FileOf found a field the form lacks");
  return status;
}

void FormBody(std::string_view input) {
  if (input.empty()) return;
  // The cast keeps a byte above 127 from turning negative where char is signed. n is 1 to 12, cut
  // to the input size: a first byte of 5 gives n = 6, a boundary of bytes 1 to 5 and a body from
  // byte 6. As n is at least 1, n - 1 cannot wrap.
  size_t n = std::min<size_t>(input.size(), static_cast<uint8_t>(input[0]) % 12 + 1);
  std::string_view boundary = input.substr(1, n - 1);
  std::string_view body = input.substr(n);

  std::string type = "multipart/form-data; boundary=\"";
  for (char c : boundary) {
    // Inside a quoted parameter a bare quote would end the boundary early, so a"b is sent as a\"b.
    if (c == '"' || c == '\\') type.push_back('\\');
    type.push_back(c);
  }
  type += '"';

  projectapi::Form direct;
  int direct_status = Multipart(body, boundary, direct);

  httpapi::Request request = MakeRequest(type, body);
  auto media = httpapi::ParseMediaType(type);
  projectapi::Form parsed;
  int status = StatusOf([&] { parsed = projectapi::ParseForm(request); });
  if (!media) {
    // ParseForm must answer an unparsable content type with an empty form, not an error.
    Check(status == 0 && parsed.files.empty() && parsed.values.empty(),
          "a form under a malformed content type");
    return;
  }
  if (boundary.empty()) {
    Check(status == 400, "a form without a boundary accepted");
    return;
  }
  // Header values are read as Latin-1, so a boundary beyond ASCII reaches the form reader as
  // UTF-8; compare with the boundary as the request shows it.
  std::string seen = httpapi::ParseMediaType(*httpapi::Header(request, "Content-Type"))
                         ->params.at("boundary");
  // Byte E9, for example, is seen as the two bytes C3 A9, so the first direct result no longer
  // applies and is replaced.
  if (seen != boundary) direct_status = Multipart(body, seen, direct);
  Check(status == direct_status, "ParseForm and ParseMultipart disagree on failure");
  if (status == 0) Check(SameForm(parsed, direct), "ParseForm and ParseMultipart differ");

  httpapi::Request upload_request = MakeRequest(type, body);
  projectapi::FilePart upload;
  int upload_status = StatusOf([&] { upload = projectapi::Upload(upload_request, "file"); });
  if (status != 0) {
    Check(upload_status == status, "Upload and ParseForm disagree on failure");
  } else if (auto it = direct.files.find("file"); it != direct.files.end()) {
    Check(upload_status == 0 && upload.name == it->second.name && upload.data == it->second.data,
          "Upload differs from the form's file part");
  } else {
    Check(upload_status == 400, "Upload without a file part accepted");
  }
}

void ErrorText(std::string_view text) {
  std::string message = projectapi::JSONErrorText(text);
  // Positions count code points, not bytes, so the limit must as well.
  size_t chars = projectapi::detail::CodePoints(text).size();
  if (!message.empty()) {
    size_t at = message.rfind(" (char ");
    Check(at != std::string::npos && message.ends_with(")"), "error text without a position");
    // The marker is 7 characters long, so the digits start at at + 7, and strtoull stops at the
    // closing parenthesis.
    size_t pos = std::strtoull(message.c_str() + at + 7, nullptr, 10);
    // Equality is allowed, since a text that breaks off is faulty at its very end.
    Check(pos <= chars, "error position beyond the text");
    Check(message.find(": line ") != std::string::npos, "error text without a line");
  }
  // The checks above hold for any bytes; the comparison with the decoder is made only for valid
  // UTF-8.
  if (!ValidUTF8(text)) return;
  bool decoded = true;
  std::string why;
  try {
    pyjson::Decode(text);
  } catch (const std::exception& e) {
    decoded = false;
    why = e.what();
  }
  if (decoded) Check(message.empty(), "a syntax fault named in JSON the decoder accepts");
  // A refusal that mentions recursion is exempt, as too deep nesting need not be a syntax fault.
  if (!decoded && why.find("recursion") == std::string::npos) {
    Check(!message.empty(), "no syntax fault named in JSON the decoder refuses");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Both leading bytes are read below, and size - 2 would wrap on shorter input.
  if (size < 2) return 0;
  std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
  switch (data[0] % 3) {
    case 0:
      JSONBody(data[1], input);
      break;
    case 1:
      // Starts one byte earlier than the other cases, so data[1] becomes the byte that sets the
      // boundary length.
      FormBody(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
      break;
    default:
      ErrorText(input);
      break;
  }
  return 0;
}
