#include "httpapi/body.h"

#include <fmt/format.h>

#include <algorithm>

#include "httpapi/respond.h"
#include "pycompat/pycompat.h"

namespace httpapi {

namespace {

char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
  };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

uint8_t Byte(std::string_view s, size_t i) { return static_cast<uint8_t>(s[i]); }

}  // namespace

void LimitedBody::Refuse() const {
  if (too_large_.empty()) throw ErrTooLarge();
  throw HTTPError(ErrTooLarge().code(), too_large_);
}

size_t LimitedBody::Read(char* dst, size_t n) {
  if (over_) Refuse();
  if (n == 0) return 0;
  if (left_ == 0) {
    // One byte tells the end of the body from more of it.
    char probe = 0;
    if (body_->Read(&probe, 1) == 0) return 0;
    over_ = true;
    Refuse();
  }
  const size_t want = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(n)));
  const size_t got = body_->Read(dst, want);
  left_ -= static_cast<int64_t>(got);
  return got;
}

std::string SizeText(int64_t bytes) {
  constexpr int64_t kKB = 1024, kMB = 1024 * 1024;
  if (bytes >= kMB) {
    if (bytes % kMB == 0) return fmt::format("{} MB", bytes / kMB);
    return fmt::format("{:.1f} MB", static_cast<double>(bytes) / kMB);
  }
  if (bytes >= kKB) {
    if (bytes % kKB == 0) return fmt::format("{} KB", bytes / kKB);
    return fmt::format("{:.1f} KB", static_cast<double>(bytes) / kKB);
  }
  return fmt::format("{} bytes", bytes);
}

std::string TooLargeText(int64_t limit) {
  return "The request body is larger than the " + SizeText(limit) + " this route takes";
}

void LimitBody(Request& request, int64_t limit, std::string_view too_large) {
  const bool narrower = request.body_limit < 0 || limit < request.body_limit;
  if (narrower) {
    request.too_large = too_large.empty() ? TooLargeText(limit) : std::string(too_large);
  } else {
    limit = request.body_limit;
  }
  if (request.content_length > limit) throw HTTPError(ErrTooLarge().code(), request.too_large);
  request.body_limit = limit;
  if (request.body) {
    request.body = std::make_shared<LimitedBody>(std::move(request.body), limit, request.too_large);
  }
}

namespace detail {

std::string ReadBodyLimited(Request& request, int64_t limit) {
  if (request.body_limit >= 0 && request.body_limit <= limit) {
    limit = request.body_limit;
    if (request.content_length > limit) {
      throw HTTPError(ErrTooLarge().code(),
                      request.too_large.empty() ? TooLargeText(limit) : request.too_large);
    }
  } else if (request.content_length > limit) {
    // An area's own limit, narrower than the route's (or a request outside the pipeline).
    throw ErrTooLarge();
  }
  std::string out;
  if (!request.body) return out;
  const size_t cap = static_cast<size_t>(limit) + 1;
  constexpr size_t kChunk = 64 * 1024;
  try {
    while (out.size() < cap) {
      size_t old = out.size();
      size_t want = std::min(kChunk, cap - old);
      out.resize(old + want);
      size_t got = request.body->Read(out.data() + old, want);
      out.resize(old + got);
      if (got == 0) break;
    }
  } catch (const HTTPError& e) {
    if (e.code() == 413) throw;
    throw ErrBadRequest();
  } catch (const std::exception&) {
    throw ErrBadRequest();
  }
  if (out.size() >= cap) {
    if (request.body_limit == limit && !request.too_large.empty()) {
      throw HTTPError(ErrTooLarge().code(), request.too_large);
    }
    throw ErrTooLarge();
  }
  return out;
}

bool IsJSON(std::string_view content_type) {
  std::string media(TrimSpace(content_type.substr(0, content_type.find(';'))));
  std::transform(media.begin(), media.end(), media.begin(), ToLower);
  if (media == "application/json") return true;
  return media.starts_with("application/") && media.ends_with("+json");
}

std::string DecodeUTF16(std::string_view b, bool big_endian, bool strict) {
  if (strict && b.size() % 2 != 0) throw std::range_error("odd UTF-16 byte count");
  std::string out;
  out.reserve(b.size());
  size_t n = b.size() / 2;
  auto unit = [&](size_t i) -> uint32_t {
    uint32_t x = Byte(b, 2 * i), y = Byte(b, 2 * i + 1);
    return big_endian ? (x << 8 | y) : (y << 8 | x);
  };
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < n) {
      uint32_t v = unit(i + 1);
      if (v >= 0xDC00 && v <= 0xDFFF) {
        AppendUTF8(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
        ++i;
        continue;
      }
    }
    if (strict && ((u >= 0xD800 && u <= 0xDFFF) || u == 0xFFFD)) {
      throw std::range_error("lone UTF-16 surrogate");
    }
    if (u >= 0xD800 && u <= 0xDFFF) u = 0xFFFD;
    AppendUTF8(out, u);
  }
  return out;
}

std::string DecodeUTF32(std::string_view b, bool big_endian, bool strict) {
  if (strict && b.size() % 4 != 0) throw std::range_error("partial UTF-32 unit");
  std::string out;
  out.reserve(b.size());
  for (size_t i = 0; i + 4 <= b.size(); i += 4) {
    uint32_t u = big_endian ? (uint32_t{Byte(b, i)} << 24 | uint32_t{Byte(b, i + 1)} << 16 |
                               uint32_t{Byte(b, i + 2)} << 8 | Byte(b, i + 3))
                            : (uint32_t{Byte(b, i + 3)} << 24 | uint32_t{Byte(b, i + 2)} << 16 |
                               uint32_t{Byte(b, i + 1)} << 8 | Byte(b, i));
    if ((u >= 0xD800 && u <= 0xDFFF) || u > 0x10FFFF) {
      if (strict) throw std::range_error("UTF-32 unit beyond Unicode");
      u = 0xFFFD;
    }
    AppendUTF8(out, u);
  }
  return out;
}

std::string DetectAndDecode(std::string_view b) {
  auto starts = [&](std::string_view prefix) { return b.starts_with(prefix); };
  using namespace std::string_view_literals;
  if (starts("\x00\x00\xFE\xFF"sv)) return DecodeUTF32(b.substr(4), true);
  if (starts("\xFF\xFE\x00\x00"sv)) return DecodeUTF32(b.substr(4), false);
  if (starts("\xFE\xFF"sv)) return DecodeUTF16(b.substr(2), true);
  if (starts("\xFF\xFE"sv)) return DecodeUTF16(b.substr(2), false);
  if (starts("\xEF\xBB\xBF"sv)) return pycompat::DecodeUTF8Sig(b);
  if (b.size() >= 4) {
    uint8_t b0 = Byte(b, 0), b1 = Byte(b, 1), b2 = Byte(b, 2), b3 = Byte(b, 3);
    if (b0 == 0 && b1 != 0) return DecodeUTF16(b, true);
    if (b0 == 0 && b1 == 0) return DecodeUTF32(b, true);
    if (b1 == 0 && b2 == 0 && b3 == 0) return DecodeUTF32(b, false);
    if (b1 == 0) return DecodeUTF16(b, false);
  } else if (b.size() == 2) {
    if (Byte(b, 0) == 0) return DecodeUTF16(b, true);
    if (Byte(b, 1) == 0) return DecodeUTF16(b, false);
  }
  return pycompat::DecodeUTF8(b);
}

pyjson::Value DecodeJSONBytes(std::string_view bytes) {
  // The budget of the bytes received (which the route's limit bounds), not of their UTF-8 text,
  // which may be shorter.
  return pyjson::Decode(DetectAndDecode(bytes), pyjson::Budget::ForInput(bytes.size()));
}

}  // namespace detail

std::string ReadBody(Request& request) { return detail::ReadBodyLimited(request, kMaxBodyBytes); }

std::optional<pyjson::Value> ReadJSON(Request& request, bool silent) {
  auto type = Header(request, "Content-Type");
  if (!detail::IsJSON(type.value_or(""))) {
    if (silent) return std::nullopt;
    throw ErrUnsupportedMedia();
  }
  std::string bytes = ReadBody(request);
  try {
    return detail::DecodeJSONBytes(bytes);
  } catch (const std::exception&) {
    if (silent) return std::nullopt;
    throw ErrBadRequest();
  }
}

bool IsFalseLike(const pyjson::Value& v) { return !pyjson::Truthy(v); }

bool IsFalseLike(const pyjson::Value* v) { return v == nullptr || IsFalseLike(*v); }

pyjson::Value OrEmpty(const std::optional<pyjson::Value>& value) {
  if (!value || IsFalseLike(*value)) return pyjson::NewObject();
  return *value;
}

pyjson::Value PyGet(const pyjson::Value& value, std::string_view key,
                    const pyjson::Value& fallback) {
  using pyjson::Kind;
  if (auto* obj = value.GetObject()) {
    const pyjson::Value* member = obj->Find(key);
    return member ? *member : fallback;
  }
  const char* word = "int";
  switch (value.kind()) {
    case Kind::kBool:
      word = "bool";
      break;
    case Kind::kFloat:
      word = "float";
      break;
    case Kind::kList:
      word = "list";
      break;
    case Kind::kString:
      word = "str";
      break;
    default:
      break;
  }
  throw TypeError(std::string("'") + word + "' object has no attribute 'get'");
}

std::string Latin1ToUTF8IfHigh(std::string_view text) {
  bool high = std::any_of(text.begin(), text.end(), [](char c) { return (c & 0x80) != 0; });
  if (!high) return std::string(text);
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) detail::AppendUTF8(out, static_cast<uint8_t>(c));
  return out;
}

std::optional<std::string> Header(const Request& request, std::string_view name) {
  auto values = request.headers.Values(name);
  if (values.empty()) return std::nullopt;
  std::string joined;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) joined += ", ";
    joined += values[i];
  }
  return Latin1ToUTF8IfHigh(joined);
}

std::optional<std::string> Arg(const Request& request, std::string_view name) {
  std::string query = pycompat::DecodeUTF8(request.raw_query);
  std::string_view rest = query;
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string key = UnquotePlus(part.substr(0, eq));
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : UnquotePlus(part.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace httpapi
