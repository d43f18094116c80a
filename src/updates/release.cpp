/*
 * Decides whether a release answer can be believed and reduces it to a record with known fields.
 * Verify checks the size, decodes the outer JSON, tests the signature over the payload text and
 * only then decodes the payload and passes it to CleanRecord. CleanRecord tests one field after
 * another through Parse, SafeURL, Download and the patterns, and builds a new object from the
 * values that passed. In both, bad input ends in Refused, except that outer JSON of another type
 * than object raises UncaughtError. Nothing is kept between calls but the compiled patterns.
 */
#include "updates/release.h"

#include <re2/re2.h>

#include <cctype>
#include <vector>

#include "pyjson/value.h"
#include "releasesig/releasesig.h"
#include "releasetext/releasetext.h"

namespace updates {
namespace {

using pyjson::Value;

// Three runs of one to four digits of any script, then an optional + suffix that is matched but
// not captured. Four digits cap a part at 9999, which keeps DigitsValue within int. One closing
// line feed is accepted, two are not.
const RE2& VersionPattern() {
  static const RE2 re(R"(^(\p{Nd}{1,4})\.(\p{Nd}{1,4})\.(\p{Nd}{1,4})(?:\+[0-9A-Za-z.-]+)?\n?$)");
  return re;
}
const RE2& DatePattern() {
  static const RE2 re(R"(^20\p{Nd}\p{Nd}-[01]\p{Nd}-[0-3]\p{Nd}\n?$)");
  return re;
}
const RE2& DigestPattern() {
  static const RE2 re(R"(^[0-9a-f]{64}\n?$)");
  return re;
}

// The code points of UTF-8 text; a byte that starts no valid sequence stands for itself.
std::vector<char32_t> CodePoints(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The high bits of the lead byte give the length: 110 means 2 bytes, 1110 means 3, 11110 means
    // 4. A stray continuation byte gets 0 and fails the check below.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = n > 0 && i + n <= s.size();
    char32_t c = n == 1 ? b : n == 2 ? (b & 0x1F) : n == 3 ? (b & 0x0F) : (b & 0x07);
    for (size_t k = 1; ok && k < n; ++k) {
      const auto t = static_cast<unsigned char>(s[i + k]);
      ok = (t >> 6) == 2;
      // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
      c = (c << 6) | (t & 0x3F);
    }
    if (!ok) {
      out.push_back(b);
      ++i;
      continue;
    }
    out.push_back(c);
    i += n;
  }
  return out;
}

size_t CodePointCount(std::string_view s) { return CodePoints(s).size(); }

std::string StripSpace(const std::string& s) {
  // Work on byte offsets of the code points so the kept middle is copied as it was.
  std::vector<std::pair<size_t, size_t>> spans;  // (offset, length)
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
    if (i + n > s.size()) n = 1;
    spans.emplace_back(i, n);
    i += n;
  }
  auto space = [&](const std::pair<size_t, size_t>& span) {
    std::vector<char32_t> c = CodePoints(std::string_view(s).substr(span.first, span.second));
    return c.size() == 1 && releasetext::IsSpace(c[0]);
  };
  size_t first = 0, last = spans.size();
  while (first < last && space(spans[first])) ++first;
  while (last > first && space(spans[last - 1])) --last;
  // Text of nothing but space, or no text, leaves no span, and spans[last - 1] below needs one.
  if (first == last) return "";
  const size_t begin = spans[first].first;
  const size_t end = spans[last - 1].first + spans[last - 1].second;
  return s.substr(begin, end - begin);
}

// PartialMatch searches anywhere in a text, so the ^ and $ in the patterns are what make it cover
// the whole of it. A missing or non-text value is no match.
bool Matches(const RE2& re, const Value* v) {
  return v && v->IsString() && RE2::PartialMatch(v->AsString(), re);
}

// Parse with every failure turned into the refusal.
Version ParseOrRefuse(const Value& v) {
  try {
    return Parse(v);
  } catch (const releasesig::UncaughtError&) {
    throw Refused();
  }
}

}  // namespace

int DigitsValue(std::string_view text) {
  int value = 0;
  for (char32_t c : CodePoints(text)) value = value * 10 + releasetext::DigitValue(c).value_or(0);
  return value;
}

Version Parse(const Value& value) {
  std::string text;
  if (const std::string* s = value.GetString()) {
    text = *s;
  } else if (pyjson::Truthy(value)) {
    throw releasesig::UncaughtError("expected string or bytes-like object");
  }
  std::string a, b, c;
  if (!RE2::PartialMatch(text, VersionPattern(), &a, &b, &c)) return {};
  return {true, DigitsValue(a), DigitsValue(b), DigitsValue(c)};
}

bool IsNewer(const Value& a, const Value& b) {
  // Both sides are parsed before validity is looked at, so a truthy non-text b throws even when a
  // is no version.
  const Version x = Parse(a);
  const Version y = Parse(b);
  if (!x.valid || !y.valid) return false;
  if (x.major != y.major) return x.major > y.major;
  if (x.minor != y.minor) return x.minor > y.minor;
  return x.patch > y.patch;
}

bool SplitNetloc(std::string_view in, std::string& netloc) {
  size_t start = 0;
  while (start < in.size() && static_cast<unsigned char>(in[start]) <= 32) ++start;
  std::string text;
  for (char ch : in.substr(start)) {
    if (ch != '\t' && ch != '\r' && ch != '\n') text.push_back(ch);
  }
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 ||
      !std::isalpha(static_cast<unsigned char>(text[0]))) {
    return false;
  }
  std::string scheme;
  for (size_t i = 0; i < colon; ++i) {
    const auto ch = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(ch) && ch != '+' && ch != '-' && ch != '.') return false;
    scheme.push_back(static_cast<char>(std::tolower(ch)));
  }
  std::string_view rest = std::string_view(text).substr(colon + 1);
  if (scheme != "https" || rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  // Without a delimiter find_first_of gives npos and the whole rest is taken. netloc is written
  // only here, so it is untouched when the result is false.
  netloc = std::string(rest.substr(0, rest.find_first_of("/?#")));
  return true;
}

bool SafeURL(const Value& value) {
  const std::string* text = value.GetString();
  std::string netloc;
  if (!text || !SplitNetloc(*text, netloc)) return false;
  if (netloc.find_first_of("[]") != std::string::npos) return false;
  // Characters whose compatibility forms hold "/", "?", "#", "@" or ":".
  static constexpr char32_t kLookAlikes[] = {0xFF0F, 0xFF1F, 0xFF03, 0xFF20, 0xFF1A, 0xFE5F,
                                             0xFE6B, 0xFE56, 0xFE55, 0xFE13, 0xFE16, 0x2047,
                                             0x2048, 0x2049, 0x2100, 0x2101, 0x2105, 0x2106};
  // The whole location is searched, including a password part, which the ASCII test on the host
  // further down does not cover.
  for (char32_t c : CodePoints(netloc)) {
    for (char32_t bad : kLookAlikes) {
      if (c == bad) return false;
    }
  }
  std::string host_part = netloc;
  // The last @ ends the user part. A name before its first colon refuses the address; with an
  // empty name, as in :pw@host, the host after the @ is tested.
  if (const size_t at = netloc.rfind('@'); at != std::string::npos) {
    const std::string user = netloc.substr(0, at);
    if (!user.substr(0, user.find(':')).empty()) return false;
    host_part = netloc.substr(at + 1);
  }
  std::string host = host_part;
  if (const size_t colon = host_part.find(':'); colon != std::string::npos) {
    host = host_part.substr(0, colon);
    const std::string port = host_part.substr(colon + 1);
    for (char ch : port) {
      if (ch != '0') return false;  // only digits, and the value 0
    }
  }
  std::string lower;
  for (char ch : host) {
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(ch))));
  }
  for (std::string_view allowed : kAllowedHosts) {
    if (lower == allowed) return true;
  }
  return false;
}

Value Download(const Value* value, bool required) {
  if (!required && (!value || value->IsNull())) return nullptr;
  const pyjson::Object* o = value ? value->GetObject() : nullptr;
  if (!o) throw Refused();
  const Value* url = o->Find("url");
  const Value* digest = o->Find("sha256");
  if (!url || !SafeURL(*url) || !Matches(DigestPattern(), digest)) throw Refused();
  // Only these two keys are copied, so extras such as a size stay out of the cleaned record.
  auto out = pyjson::NewObjectSize(2);
  out->Set("url", *url).Set("sha256", *digest);
  return out;
}

pyjson::ObjectPtr CleanRecord(const Value& value) {
  const pyjson::Object* o = value.GetObject();
  if (!o) throw Refused();
  const Value null;
  auto get = [&](std::string_view key) {
    const Value* v = o->Find(key);
    return v ? v : &null;
  };
  const Value& version = *get("version");
  // A valid result proves version is a text, so the AsString after it needs this order. A + suffix
  // is refused here but not in min_version.
  if (!ParseOrRefuse(version).valid || version.AsString().find('+') != std::string::npos) {
    throw Refused();
  }
  const Value& min_version = *get("min_version");
  if (pyjson::Truthy(min_version) && !ParseOrRefuse(min_version).valid) throw Refused();
  const Value* date = o->Find("date");
  if (!Matches(DatePattern(), date)) throw Refused();
  std::string notes;
  if (const Value* n = o->Find("notes")) {
    // The limit counts code points before stripping. Notes that are absent become empty, but a
    // null is refused.
    if (!n->IsString() || CodePointCount(n->AsString()) > 600) throw Refused();
    notes = StripSpace(n->AsString());
  }
  const Value* page = o->Find("page");
  if (!page || !SafeURL(*page)) throw Refused();
  Value installer = Download(o->Find("installer"), true);
  Value portable = Download(o->Find("portable"), false);

  auto out = pyjson::NewObjectSize(7);
  out->Set("version", version).Set("date", *date);
  out->Set("min_version", pyjson::Truthy(min_version) ? min_version : Value(""));
  out->Set("notes", notes).Set("page", *page);
  out->Set("installer", installer).Set("portable", portable);
  return out;
}

pyjson::ObjectPtr Verify(const Keys& keys, std::string_view body) {
  if (body.size() > kMaxAnswerBytes) throw Refused();
  Value answer;
  try {
    answer = releasetext::LoadsBytes(body);
  } catch (const std::exception&) {
    throw Refused();
  }
  const pyjson::Object* o = answer.GetObject();
  if (!o) throw releasesig::UncaughtError("release answer is not an object");
  const Value* payload = o->Find("payload");
  const Value* signature = o->Find("signature");
  if (!payload || !payload->IsString() || !signature || !signature->IsString()) throw Refused();

  // Padding may be left off: 86 characters get two = signs to reach 88.
  std::string padded = signature->AsString();
  while (CodePointCount(padded) % 4 != 0) padded.push_back('=');
  std::string raw;
  try {
    raw = releasesig::URLSafeB64Decode(padded);
  } catch (const releasesig::Error&) {
    throw Refused();
  }

  std::vector<const std::string*> candidates;
  const Value* kid = o->Find("kid");
  if (kid && (kid->IsList() || kid->IsObject())) throw Refused();
  // A known kid narrows the test to its key, so a signature by another trusted key fails. A
  // missing, unknown or numeric kid tries them all.
  if (kid && kid->IsString() && keys.count(kid->AsString())) {
    candidates.push_back(&keys.at(kid->AsString()));
  } else {
    for (const auto& [id, key] : keys) candidates.push_back(&key);
  }

  std::string message(kSigningContext);
  message += payload->AsString();
  for (const std::string* key : candidates) {
    // The payload is not decoded until a signature over the context and payload text holds. The
    // first key that verifies settles the result, as CleanRecord then returns or throws.
    if (!releasesig::Verify(*key, message, raw)) continue;
    Value record;
    try {
      record = releasetext::LoadsString(payload->AsString());
    } catch (const std::exception&) {
      throw Refused();
    }
    return CleanRecord(record);
  }
  throw Refused();
}

}  // namespace updates
