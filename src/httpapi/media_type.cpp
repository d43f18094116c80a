/*
 * Reads a header value into a lower-case type and a map of parameters, working from front to back.
 * ConsumeToken and ConsumeValue take the unread text by reference and move it past what they read,
 * so ParseMediaType goes on from wherever they stopped. A refusal at any step gives up the whole
 * value, with no partial result. IsJSONMediaType builds on that parse, so malformed parameters
 * make it answer false.
 */
#include "httpapi/media_type.h"

#include <algorithm>

namespace httpapi {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string LowerText(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), Lower);
  return out;
}

bool IsSpaceTab(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimSpaceTab(std::string_view s) {
  while (!s.empty() && IsSpaceTab(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpaceTab(s.back())) s.remove_suffix(1);
  return s;
}

// Token characters of MIME headers: visible ASCII except the special characters.
bool IsMIMEToken(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F &&
         std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Takes the longest run of token characters; an empty result leaves s as it was. The token still
// points into the caller's text.
std::string_view ConsumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsMIMEToken(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// A token or a quoted text; nullopt when neither is there.
std::optional<std::string> ConsumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view token = ConsumeToken(s);
    if (token.empty()) return std::nullopt;
    return std::string(token);
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // The escaped character is taken here, so an escaped quote can't end the text: "a\"b" reads as
    // a"b.
    if (c == '\\' && i + 1 < s.size()) c = s[++i];
    out.push_back(c);
  }
  return std::nullopt;
}

}  // namespace

std::optional<MediaType> ParseMediaType(std::string_view value, bool* too_many) {
  if (too_many) *too_many = false;
  MediaType out;
  size_t semi = value.find(';');
  std::string_view base = TrimSpaceTab(value.substr(0, semi));
  // Keeps the semicolon, so the loop below finds one in front of the first parameter too.
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : value.substr(semi);
  {
    // Checks a copy, since base is still needed whole for the type.
    std::string_view s = base;
    if (ConsumeToken(s).empty()) return std::nullopt;
    if (!s.empty()) {
      if (s.front() != '/') return std::nullopt;
      s.remove_prefix(1);
      if (ConsumeToken(s).empty() || !s.empty()) return std::nullopt;
    }
  }
  out.type = LowerText(base);
  for (;;) {
    rest = TrimSpaceTab(rest);
    if (rest.empty()) break;
    if (rest == ";") break;  // a trailing semicolon is allowed
    if (rest.front() != ';') return std::nullopt;
    rest.remove_prefix(1);
    rest = TrimSpaceTab(rest);
    std::string key = LowerText(ConsumeToken(rest));
    if (key.empty()) return std::nullopt;
    // Comes before the insert, so the 33rd name is refused even if it repeats an earlier one.
    if (out.params.size() == kMaxMediaTypeParams) {
      if (too_many) *too_many = true;
      return std::nullopt;
    }
    rest = TrimSpaceTab(rest);
    if (rest.empty() || rest.front() != '=') return std::nullopt;
    rest.remove_prefix(1);
    rest = TrimSpaceTab(rest);
    auto v = ConsumeValue(rest);
    if (!v) return std::nullopt;
    // emplace doesn't insert a name already present; with names lowered, "b=1; B=2" fails here.
    if (!out.params.emplace(std::move(key), std::move(*v)).second) return std::nullopt;
  }
  return out;
}

bool IsJSONMediaType(std::string_view value) {
  auto media = ParseMediaType(value);
  if (!media) return false;
  const std::string& t = media->type;
  return t == "application/json" || (t.starts_with("application/") && t.ends_with("+json"));
}

}  // namespace httpapi
