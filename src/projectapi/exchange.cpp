/*
 * Carries the data of the project routes in both directions: request bytes become JSON values or
 * forms, and results and exceptions become answers. GetJSON checks the content type, reads the
 * body under a limit, has JSONText settle the encoding and hands the UTF-8 text to pyjson::Decode.
 * JSONErrorText is a path of its own: JSONScan walks the code points and names the first syntax
 * fault without building values. SendFile passes its file name through ContentDisposition, which
 * keeps control characters out of the header. Serve wraps a route: an exception leads to a drain
 * of the unread body, or to a closed connection after a 413, and then to WriteError, which picks
 * the answer by exception type.
 */
#include "projectapi/exchange.h"

#include <algorithm>
#include <array>
#include <vector>

#include "apperr/error.h"
#include "httpapi/body.h"
#include "httpapi/disposition.h"
#include "httpapi/media_type.h"
#include "httpapi/respond.h"
#include "project/contract/contract.h"
#include "pycompat/pycompat.h"
#include "scl/pyrules/utf8.h"

namespace projectapi {

namespace {

using httpapi::ErrBadRequest;
using pyjson::Value;

// Goes through uint8_t because plain char may be signed. The index is not checked, so callers test
// the size first.
uint8_t Byte(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

// Only apperr::Error counts as "not UTF-8"; an exception of another type, such as a failed
// allocation, goes on to the caller.
bool ValidUTF8(std::string_view s) {
  try {
    pycompat::DecodeUTF8(s);
    return true;
  } catch (const apperr::Error&) {
    return false;
  }
}

// Turns the decoder's range_error into UndecodableError, so that JSONText fails with one exception
// type whichever encoding it chose.
std::string UTF16Text(std::string_view b, bool big_endian) {
  try {
    return httpapi::detail::DecodeUTF16(b, big_endian, true);
  } catch (const std::range_error&) {
    throw UndecodableError();
  }
}

std::string UTF32Text(std::string_view b, bool big_endian) {
  try {
    return httpapi::detail::DecodeUTF32(b, big_endian, true);
  } catch (const std::range_error&) {
    throw UndecodableError();
  }
}

// Takes char32_t so that it serves both single bytes and decoded code points. U+0080 to U+009F do
// not count as controls here.
bool IsControl(char32_t c) { return c < 0x20 || c == 0x7F; }

// Can work byte by byte on UTF-8: the bytes of a multi-byte character are all 0x80 or above, so no
// character is cut in half.
std::string DropControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!IsControl(static_cast<unsigned char>(c))) out.push_back(c);
  }
  return out;
}

// ---- the JSON syntax scan ------------------------------------------------------------------

struct Fault {
  // A view that owns nothing, so it must point at text that outlives the fault; the scanner passes
  // string literals.
  std::string_view message;
  // Counted in code points from 0, not in bytes.
  size_t pos;
};

// A recursive-descent scanner without the recursion. The methods that take the position by
// reference move it past what they accepted; after a fault the position is of no use, since the
// Fault carries its own.
class JSONScan {
 public:
  explicit JSONScan(std::u32string text) : s_(std::move(text)) {}

  std::optional<Fault> Run() {
    if (!s_.empty() && s_[0] == 0xFEFF)
      return Fault{"Unexpected UTF-8 BOM (decode using utf-8-sig)", 0};
    // Space may surround the single top-level value, and nothing else may follow it. For "01" the
    // number ends after the 0, so the 1 is reported as extra data at char 1.
    size_t p = Space(0);
    if (auto f = ScanValue(p)) return f;
    p = Space(p);
    if (p != s_.size()) return Fault{"Extra data", p};
    return std::nullopt;
  }

  std::string Message(const Fault& f) const {
    size_t line = 1, last_nl = 0;
    // Needed beside last_nl because a line break at index 0 would leave last_nl at 0, just as no
    // line break does.
    bool any_nl = false;
    for (size_t i = 0; i < f.pos && i < s_.size(); ++i) {
      if (s_[i] == '\n') {
        ++line;
        last_nl = i;
        any_nl = true;
      }
    }
    // Columns count from 1. In "[1,\n 2,\n]" the fault is at 8 and the last line break at 7, which
    // gives column 1; without a line break the column is the position plus one.
    size_t column = any_nl ? f.pos - last_nl : f.pos + 1;
    return std::string(f.message) + ": line " + std::to_string(line) + " column " +
           std::to_string(column) + " (char " + std::to_string(f.pos) + ")";
  }

 private:
  size_t Space(size_t p) const {
    while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t' || s_[p] == '\n' || s_[p] == '\r')) ++p;
    return p;
  }
  // Answers false past the end, which lets callers look ahead without a bounds check of their own.
  bool At(size_t p, char32_t c) const { return p < s_.size() && s_[p] == c; }
  bool Prefix(size_t p, std::string_view word) const {
    // The subtraction is unsigned, so p must not be greater than the text's length; Scalar makes
    // sure of that before it calls.
    if (s_.size() - p < word.size()) return false;
    for (size_t i = 0; i < word.size(); ++i) {
      if (s_[p + i] != static_cast<unsigned char>(word[i])) return false;
    }
    return true;
  }
  bool Digit(size_t p) const { return p < s_.size() && s_[p] >= '0' && s_[p] <= '9'; }
  size_t Digits(size_t p) const {
    while (Digit(p)) ++p;
    return p;
  }
  // The end of -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][-+]?[0-9]+)? at p, or nullopt.
  std::optional<size_t> Number(size_t p) const {
    size_t q = p;
    if (At(q, '-')) ++q;
    if (At(q, '0')) {
      ++q;
    } else if (Digit(q)) {
      q = Digits(q);
    } else {
      return std::nullopt;
    }
    // A point without a digit after it is not part of the number. "[1.]" therefore ends its number
    // at char 2, and the caller misses a ',' there.
    if (At(q, '.') && Digit(q + 1)) q = Digits(q + 1);
    // The exponent is taken whole or not at all: "1e+" ends after the 1 and leaves "e+" to the
    // caller.
    if (At(q, 'e') || At(q, 'E')) {
      size_t e = q + 1;
      if (At(e, '-') || At(e, '+')) ++e;
      if (Digit(e)) q = Digits(e);
    }
    return q;
  }

  // Scans one value at p; on success p is the position after it. Open arrays and objects are
  // kept on a heap stack rather than the call stack, so a form field of a million "[" is
  // scanned like any other text instead of overflowing the stack.
  std::optional<Fault> ScanValue(size_t& p) {
    std::vector<bool> open;  // one per open container, true for an object
    size_t q = p;
    for (;;) {
      // A value starts at q.
      if (At(q, '{') || At(q, '[')) {
        const bool object = s_[q] == '{';
        q = Space(q + 1);
        // An empty container is a finished value. It is never pushed and goes straight to the
        // closing loop below.
        if (At(q, object ? '}' : ']')) {
          ++q;
        } else {
          // An object's first name and colon are read here, so that the next round starts at a
          // value for arrays and objects alike.
          if (object) {
            if (auto f = Member(q)) return f;
          }
          open.push_back(object);
          continue;
        }
      } else if (auto f = Scalar(q)) {
        return f;
      }
      // A value ends at q: close what ends here, or go on after a comma.
      for (;;) {
        // Nothing is open any more, so the outermost value has ended and its end goes back through
        // p.
        if (open.empty()) {
          p = q;
          return std::nullopt;
        }
        q = Space(q);
        if (At(q, open.back() ? '}' : ']')) {
          ++q;
          open.pop_back();
          // The container just closed is itself a value and may be the last one of its parent, so
          // the check runs again one level up.
          continue;
        }
        if (!At(q, ',')) return Fault{"Expecting ',' delimiter", q};
        q = Space(q + 1);
        // After a comma an object needs a further name, so {"a": 1,} fails here at the brace. An
        // array goes back to the outer loop, where "[1,]" fails with "Expecting value" at char 3.
        if (open.back()) {
          if (auto f = Member(q)) return f;
        }
        break;
      }
    }
  }

  // A member's name and its ':' at p; p then stands where its value starts.
  std::optional<Fault> Member(size_t& p) {
    if (!At(p, '"')) return Fault{"Expecting property name enclosed in double quotes", p};
    if (auto f = String(p)) return f;
    p = Space(p);
    if (!At(p, ':')) return Fault{"Expecting ':' delimiter", p};
    p = Space(p + 1);
    return std::nullopt;
  }

  // A string, literal or number at p.
  std::optional<Fault> Scalar(size_t& p) {
    if (p >= s_.size()) return Fault{"Expecting value", p};
    if (s_[p] == '"') return String(p);
    for (std::string_view word : {"null", "true", "false"}) {
      if (Prefix(p, word)) {
        p += word.size();
        return std::nullopt;
      }
    }
    if (auto end = Number(p)) {
      p = *end;
      return std::nullopt;
    }
    // Tried after Number, which turns "-Infinity" down because no digit follows the sign. These
    // three words are outside the JSON standard but count as values here.
    for (std::string_view word : {"NaN", "Infinity", "-Infinity"}) {
      if (Prefix(p, word)) {
        p += word.size();
        return std::nullopt;
      }
    }
    return Fault{"Expecting value", p};
  }

  static bool Hex(char32_t c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // p at the opening quote.
  std::optional<Fault> String(size_t& p) {
    const size_t start = p;
    size_t q = p + 1;
    while (q < s_.size()) {
      char32_t c = s_[q];
      if (c == '"') {
        p = q + 1;
        return std::nullopt;
      }
      // Line breaks and tabs must be escaped inside a string; 0x7F is let through.
      if (c < 0x20) return Fault{"Invalid control character at", q};
      if (c != '\\') {
        ++q;
        continue;
      }
      if (q + 1 >= s_.size()) return Fault{"Unterminated string starting at", start};
      char32_t e = s_[q + 1];
      if (e == 'u') {
        size_t u = q + 1;
        for (size_t i = 1; i <= 4; ++i) {
          if (u + i >= s_.size() || !Hex(s_[u + i])) return Fault{"Invalid \\uXXXX escape", u};
        }
        q = u + 5;
        continue;
      }
      if (std::u32string_view(U"\"\\/bfnrt").find(e) == std::u32string_view::npos) {
        return Fault{"Invalid \\escape", q};
      }
      q += 2;
    }
    return Fault{"Unterminated string starting at", start};
  }

  std::u32string s_;
};

// ---- error answers -------------------------------------------------------------------------

void WriteAppError(httpapi::ResponseWriter& w, const apperr::Error& e) {
  switch (e.kind()) {
    case apperr::Kind::kCoded: {
      auto body = pyjson::NewObject();
      body->Set("error", e.message()).Set("code", e.code());
      // Absent details become an empty list, so the key is present in every coded answer.
      body->Set("details", e.details() ? *e.details() : Value(pyjson::NewList()));
      httpapi::WriteJSON(w, e.code() == "conflict" ? 409 : 400, body);
      return;
    }
    case apperr::Kind::kUnavailable:
      httpapi::WriteMessage(w, 503, e.message());
      return;
    default:
      httpapi::WriteMessage(w, 400, e.message());
      return;
  }
}

}  // namespace

namespace detail {

std::u32string CodePoints(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  // The loop ends because each decoded rune takes bytes off the front, an invalid byte included.
  while (!s.empty()) {
    auto rune = scl::pyrules::detail::DecodeRune(s);
    out.push_back(rune.cp);
    s.remove_prefix(rune.size);
  }
  return out;
}

Form ParseMultipart(std::string_view body, std::string_view boundary) {
  return httpapi::ParseMultipart(body, boundary);
}

}  // namespace detail

bool IsJSON(const httpapi::Request& request) {
  auto header = httpapi::Header(request, "Content-Type");
  return header && httpapi::IsJSONMediaType(*header);
}

std::string JSONText(std::string_view b) {
  using namespace std::string_view_literals;
  // The UTF-32 marks go first: the little-endian one, FF FE 00 00, begins with the UTF-16 mark FF
  // FE and would otherwise be read as UTF-16 with a NUL.
  if (b.starts_with("\x00\x00\xFE\xFF"sv)) return UTF32Text(b.substr(4), true);
  if (b.starts_with("\xFF\xFE\x00\x00"sv)) return UTF32Text(b.substr(4), false);
  if (b.starts_with("\xFE\xFF"sv)) return UTF16Text(b.substr(2), true);
  if (b.starts_with("\xFF\xFE"sv)) return UTF16Text(b.substr(2), false);
  if (b.starts_with("\xEF\xBB\xBF"sv)) {
    b.remove_prefix(3);
  } else if (b.size() >= 4) {
    // Without a mark, the zero bytes tell the encoding, as JSON starts with an ASCII character: 00
    // 7B is big-endian UTF-16, 00 00 00 31 big-endian UTF-32.
    if (Byte(b, 0) == 0) return Byte(b, 1) != 0 ? UTF16Text(b, true) : UTF32Text(b, true);
    if (Byte(b, 1) == 0) {
      // 7B 00 7D 00 has a nonzero byte in its second half and is UTF-16; 31 00 00 00 has none and
      // is UTF-32.
      return (Byte(b, 2) != 0 || Byte(b, 3) != 0) ? UTF16Text(b, false) : UTF32Text(b, false);
    }
  } else if (b.size() == 2) {
    // Two bytes can hold just one UTF-16 character, such as 00 31 for "1". Texts of one or three
    // bytes are taken as UTF-8.
    if (Byte(b, 0) == 0) return UTF16Text(b, true);
    if (Byte(b, 1) == 0) return UTF16Text(b, false);
  }
  if (!ValidUTF8(b)) throw UndecodableError();
  return std::string(b);
}

std::optional<pyjson::Value> GetJSON(httpapi::Request& request, bool lenient) {
  if (!IsJSON(request)) {
    if (lenient) return std::nullopt;
    throw httpapi::ErrUnsupportedMedia();
  }
  // Stays outside the try block, so that a body that is too large or cannot be read is refused in
  // lenient mode too.
  std::string bytes = httpapi::detail::ReadBodyLimited(request, kMaxJSONBytes);
  try {
    // The budget of the bytes received, which the route's limit bounds.
    return pyjson::Decode(JSONText(bytes), pyjson::Budget::ForInput(bytes.size()));
  } catch (const std::exception&) {
    if (lenient) return std::nullopt;
    throw ErrBadRequest();
  }
}

Form ParseForm(httpapi::Request& request) { return httpapi::ParseForm(request, kMaxFormBytes); }

FilePart Upload(httpapi::Request& request, std::string_view field) {
  return httpapi::Upload(request, field, kMaxFormBytes);
}

std::string JSONErrorText(std::string_view text) {
  JSONScan scan(detail::CodePoints(text));
  auto fault = scan.Run();
  return fault ? scan.Message(*fault) : std::string();
}

std::string QuoteHeader(std::string_view text) {
  return httpapi::QuoteHeaderValue(DropControls(text));
}

std::string RFC5987(std::string_view text) { return httpapi::PercentQuote(text, "!#$&+^|`"); }

std::string ASCIIFallback(std::string_view text) {
  // U+00C0 ... U+00FF without their accents; 0 drops the letter.
  using namespace std::string_view_literals;
  // Indexed by c - 0xC0: U+00E9 gives 41, an 'e'. The sv suffix keeps the embedded zeros, which
  // would otherwise end the text early, and the assertion guards the length that the index relies
  // on.
  static constexpr std::string_view kLatin1 =
      "AAAAAA\0CEEEEIIII\0NOOOOO\0\0UUUUY\0\0aaaaaa\0ceeeeiiii\0nooooo\0\0uuuuy\0y"sv;
  static_assert(kLatin1.size() == 64);
  std::string out;
  for (char32_t c : detail::CodePoints(text)) {
    if (c < 0x80) {
      if (!IsControl(c)) out.push_back(static_cast<char>(c));
    } else if (c >= 0xC0 && c <= 0xFF && kLatin1[c - 0xC0] != '\0') {
      out.push_back(kLatin1[c - 0xC0]);
    }
  }
  return out;
}

std::string ContentDisposition(std::string_view name) {
  std::string out = "attachment; filename=";
  bool ascii = std::none_of(name.begin(), name.end(),
                            [](char c) { return (static_cast<unsigned char>(c) & 0x80) != 0; });
  if (ascii) return out + QuoteHeader(name);
  out += QuoteHeader(ASCIIFallback(name));
  out += "; filename*=UTF-8''";
  // Encodes the name as given, controls included: a CR LF becomes %0D%0A, which cannot break the
  // header line.
  out += RFC5987(name);
  return out;
}

void SendFile(httpapi::ResponseWriter& w, const httpapi::Request& request, std::string_view bytes,
              std::string content_type, std::string_view filename) {
  if (content_type == "application/xml") content_type += "; charset=utf-8";
  auto& h = w.Header();
  h.Set("Content-Type", content_type);
  h.Set("Content-Disposition", ContentDisposition(filename));
  h.Set("Content-Length", std::to_string(bytes.size()));
  h.Set("Cache-Control", "no-cache");
  if (request.method == "GET" || request.method == "HEAD") h.Set("Accept-Ranges", "bytes");
  w.WriteHeader(200);
  w.Write(bytes);
}

void WriteError(httpapi::ResponseWriter& w, const std::exception_ptr& error) {
  const std::exception* e = apperr::Held(error);
  if (!e) {
    httpapi::WriteInternalError(w);
    return;
  }
  // The order decides the answer, since FindError also finds a cause: a ValueError caused by an
  // HTTPError is answered as that HTTPError.
  if (auto* http = httpapi::FindError<httpapi::HTTPError>(*e)) {
    httpapi::WriteMessage(w, http->code(), http->description());
  } else if (auto* contract = httpapi::FindError<project::contract::ContractError>(*e)) {
    auto body = pyjson::NewObject();
    body->Set("error", "Invalid request");
    body->Set("details",
              contract->Details() ? Value(contract->Details()) : Value(pyjson::NewList()));
    httpapi::WriteJSON(w, 400, body);
  } else if (auto* app = httpapi::FindError<apperr::Error>(*e)) {
    WriteAppError(w, *app);
  } else {
    httpapi::WriteInternalError(w);
  }
}

void DrainBody(httpapi::Request& request) {
  if (!request.body) return;
  std::array<char, 64 * 1024> buffer;
  int64_t left = kMaxDrainBytes;
  try {
    while (left > 0) {
      size_t want = static_cast<size_t>(std::min<int64_t>(left, buffer.size()));
      size_t got = request.body->Read(buffer.data(), want);
      // A read of zero bytes is the end of the body.
      if (got == 0) break;
      left -= static_cast<int64_t>(got);
    }
  } catch (const std::exception&) {
  }
}

bool SameKeys(const pyjson::Object& object, std::initializer_list<std::string_view> keys) {
  if (object.Len() != keys.size()) return false;
  // Equal counts plus every name present means equal sets, as long as the caller names no key
  // twice.
  return std::all_of(keys.begin(), keys.end(), [&](std::string_view k) { return object.Has(k); });
}

namespace {

bool TooLarge(const std::exception_ptr& error) {
  const std::exception* e = apperr::Held(error);
  const auto* http = e != nullptr ? httpapi::FindError<httpapi::HTTPError>(*e) : nullptr;
  return http != nullptr && http->code() == 413;
}

}  // namespace

httpapi::Handler Serve(RouteFn fn) {
  return [fn = std::move(fn)](httpapi::ResponseWriter& w, httpapi::Request& r) {
    try {
      fn(w, r);
    } catch (const httpapi::AbortHandler&) {
      // Must come before the catch-all, which would turn the abort into an ordinary error answer.
      throw;
    } catch (...) {
      // Taken first, because DrainBody may throw and catch exceptions of its own before the answer
      // is written.
      std::exception_ptr error = std::current_exception();
      if (TooLarge(error)) {
        // Reading on would only take the rest of a body already refused: answer now and let
        // the connection end with the answer.
        w.Header().Set("Connection", "close");
      } else {
        DrainBody(r);
      }
      projectapi::WriteError(w, error);
    }
  };
}

}  // namespace projectapi
