// Reading requests: the body as a JSON document in any Unicode encoding, header values and query
// arguments decoded the way the front end sends them, and the false-like rule for JSON values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "httpapi/http.h"
#include "httpapi/respond.h"
#include "pycompat/pycompat.h"
#include "pyjson/value.h"

namespace httpapi {

// The largest request body read, inclusive, by a request that no route limits (one built
// outside the pipeline): 1 GiB. The pipeline holds every request to its route's max_body.
inline constexpr int64_t kMaxBodyBytes = int64_t{1} << 30;
// The largest JSON body the runtime and live areas read, inclusive: 64 MiB (and never more than
// the route's own limit).
inline constexpr int64_t kMaxAreaBodyBytes = int64_t{64} << 20;

// A request body cut at a limit: it gives at most `limit` bytes and then, when the body goes
// on, throws HTTPError 413 (it looks at one byte past the limit, no more). Every later read
// throws too.
class LimitedBody : public Body {
 public:
  LimitedBody(std::shared_ptr<Body> body, int64_t limit, std::string too_large = {})
      : body_(std::move(body)), left_(limit < 0 ? 0 : limit), too_large_(std::move(too_large)) {}
  size_t Read(char* dst, size_t n) override;

 private:
  [[noreturn]] void Refuse() const;

  std::shared_ptr<Body> body_;
  int64_t left_;
  std::string too_large_;  // the 413's text; empty: ErrTooLarge
  bool over_ = false;
};

// A size as the engine's texts write it: whole MB or KB where it is one ("4 MB", "64 KB"), else
// with one decimal ("5.1 MB"); a MB is 1,048,576 bytes, as in the project's other limits.
std::string SizeText(int64_t bytes);
// The 413 text of a body past a limit that has no text of its own.
std::string TooLargeText(int64_t limit);

// Holds the request to the limit: 413 when its declared length is longer (nothing read);
// otherwise its body becomes a LimitedBody and body_limit the limit (or the smaller one it
// had already). The 413 says `too_large`, or names the limit when that is empty; the request
// keeps that text for every later reader.
void LimitBody(Request& request, int64_t limit, std::string_view too_large = {});

// A value of the wrong type where an object was expected: a body its route cannot use, answered
// 400 with the text.
class TypeError : public BodyShapeError {
 public:
  explicit TypeError(std::string text) : BodyShapeError(std::move(text)) {}
};

// The whole body. Throws HTTPError 413 for a declared or actual length above the limit (the
// route's limit, or kMaxBodyBytes for a request without one; a declared one before reading
// anything) and HTTPError 400 when reading fails.
std::string ReadBody(Request& request);

// The body as a JSON value of any kind. Throws HTTPError 415 when Content-Type is no JSON type
// and 400 when the bytes do not decode or parse; with `silent` both give nullopt instead.
// ReadBody's errors are thrown in both modes.
std::optional<pyjson::Value> ReadJSON(Request& request, bool silent);

// Absent (nullptr), null, false, 0, 0.0, "", [] and an empty object are false-like; every other
// value, a big integer included, is true-like.
bool IsFalseLike(const pyjson::Value& value);
bool IsFalseLike(const pyjson::Value* value);
// A false-like value becomes a new empty object; anything else is returned as it is.
pyjson::Value OrEmpty(const std::optional<pyjson::Value>& value);
// The member of an object, or fallback when absent. Throws TypeError "'list' object has no
// attribute 'get'" (or bool, float, str, int) for any other value.
pyjson::Value PyGet(const pyjson::Value& value, std::string_view key,
                    const pyjson::Value& fallback);

// All values of the header joined with ", ", with Latin-1 bytes re-encoded as UTF-8; nullopt
// when the request has no such header.
std::optional<std::string> Header(const Request& request, std::string_view name);
// The first query argument of that exact (decoded) name: its decoded value, or nullopt. Throws
// the kind-1 apperr::Error of strict UTF-8 decoding when the raw query is not UTF-8.
std::optional<std::string> Arg(const Request& request, std::string_view name);
// "+" to space, %XX to bytes; byte runs that are no UTF-8 go back to %XX form.
using pycompat::UnquotePlus;

// Reads each byte as the Latin-1 character of that number, written in UTF-8, when the text
// holds a byte above 0x7F; otherwise returns it unchanged.
std::string Latin1ToUTF8IfHigh(std::string_view text);

namespace detail {
// The whole body up to the limit, or the request's body_limit when that is smaller.
std::string ReadBodyLimited(Request& request, int64_t limit);
bool IsJSON(std::string_view content_type);
pyjson::Value DecodeJSONBytes(std::string_view bytes);
std::string DetectAndDecode(std::string_view bytes);
// Lenient decoding puts U+FFFD for a lone surrogate or a unit beyond Unicode and drops a
// trailing partial unit; strict decoding throws std::range_error for those, for a U+FFFD in
// UTF-16 and for a byte count that is no whole number of units.
std::string DecodeUTF16(std::string_view bytes, bool big_endian, bool strict = false);
std::string DecodeUTF32(std::string_view bytes, bool big_endian, bool strict = false);
using pyjson::AppendUTF8;
}  // namespace detail

}  // namespace httpapi
