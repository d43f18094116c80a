/*
 * Turns decoded JSON values into text and integers, and cuts texts into lines. The value texts
 * come from pycompat and the white-space rules from tools::pytext; only the line breaks are
 * defined here. Field goes through TextOf, which falls back to PyRepr, while LastLine and
 * NonEmptyLines both combine PySplitlines with PyStrip. Nothing keeps state between calls.
 */
#include "netcfg/values.h"

#include "pycompat/pycompat.h"
#include "pycompat/utf8.h"
#include "tools/pytext/pytext.h"

namespace netcfg {

std::string PyRepr(const pyjson::Value& v) { return pycompat::ReprValue(v); }

std::string FloatRepr(double f) { return pycompat::FloatStr(f); }

std::string StringRepr(std::string_view text) { return pycompat::Repr(text); }

std::optional<pyjson::BigInt> PyInt(const pyjson::Value& v) {
  if (const int64_t* i = v.GetInt()) return pyjson::BigInt(*i);
  if (const pyjson::BigInt* b = v.GetBigInt()) return *b;
  return std::nullopt;
}

bool PyIntIn(const pyjson::Value& v, int64_t low, int64_t high) {
  if (const int64_t* i = v.GetInt()) return low <= *i && *i <= high;
  return false;  // a big integer lies outside every 64-bit range
}

std::string TextOf(const pyjson::Value& v) {
  if (const std::string* s = v.GetString()) return *s;
  return PyRepr(v);
}

std::string Field(const pyjson::Object& o, std::string_view key, std::string_view def) {
  const pyjson::Value* v = o.Find(key);
  // A member that is present but null gives "None", not def; def is only for a missing key.
  return v ? TextOf(*v) : std::string(def);
}

std::optional<int64_t> IntField(const pyjson::Object& o, std::string_view key) {
  const pyjson::Value* v = o.Find(key);
  if (!v) return std::nullopt;
  if (const int64_t* i = v->GetInt()) return *i;
  return std::nullopt;
}

std::string AsciiUpper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

std::string AsciiLower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool PyIsSpace(char32_t c) { return tools::pytext::IsSpace(c); }

std::string PyStrip(std::string_view text) { return std::string(tools::pytext::Trim(text)); }

namespace {

bool IsLineBreak(char32_t c) {
  return (c >= 0x0A && c <= 0x0D) || (c >= 0x1C && c <= 0x1E) || c == 0x85 || c == 0x2028 ||
         c == 0x2029;
}

}  // namespace

std::vector<std::string> PySplitlines(std::string_view text) {
  std::vector<std::string> lines;
  std::string line;
  bool pending = false;
  size_t at = 0;
  while (at < text.size()) {
    const pycompat::Rune r = pycompat::DecodeRune(text.substr(at));
    const std::string_view bytes = text.substr(at, r.size);
    at += r.size;
    if (IsLineBreak(r.cp)) {
      // The LF of a CR LF pair is skipped here, or "a\r\nb" would gain an empty line between a and
      // b.
      if (r.cp == 0x0D && at < text.size() && text[at] == '\n') ++at;
      lines.push_back(std::move(line));
      // A moved-from string has no guaranteed content, so it is emptied before the next line is
      // collected.
      line.clear();
      pending = false;
      continue;
    }
    // A bad byte decodes to U+FFFD, so its replacement is written out; appending the source bytes
    // would carry the bad UTF-8 along.
    if (r.cp == 0xFFFD) {
      line += "\xEF\xBF\xBD";
    } else {
      line.append(bytes);
    }
    pending = true;
  }
  if (pending) lines.push_back(std::move(line));
  return lines;
}

std::string LastLine(std::string_view text, std::string_view def) {
  // Stripping first keeps blank lines at the end from being the last line. Only the outer ends are
  // stripped, so "a\n  b" gives "  b" with its indent.
  const std::vector<std::string> lines = PySplitlines(PyStrip(text));
  return lines.empty() ? std::string(def) : lines.back();
}

std::vector<std::string> NonEmptyLines(std::string_view text) {
  std::vector<std::string> out;
  for (const std::string& line : PySplitlines(text)) {
    std::string s = PyStrip(line);
    if (!s.empty()) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace netcfg
