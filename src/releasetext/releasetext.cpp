#include "releasetext/releasetext.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <system_error>
#include <vector>

#include "pycompat/unicode.h"

namespace releasetext {
namespace {

namespace fs = std::filesystem;

constexpr size_t kMaxIntDigits = 4300;
constexpr std::string_view kBOM = "\xEF\xBB\xBF";
constexpr char kBadInt[] = "invalid literal for int() with base 10";

// Calls on(c) for each code point of UTF-8 text; false when the text is not valid UTF-8
// (overlong forms, surrogates and code points above U+10FFFF included).
template <typename F>
bool ForEachCodePoint(std::string_view text, F on) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const auto length = static_cast<int64_t>(text.size());
  for (int64_t i = 0; i < length;) {
    UChar32 c;
    U8_NEXT(s, i, length, c);
    if (c < 0) return false;
    on(static_cast<char32_t>(c));
  }
  return true;
}

bool ValidUTF8(std::string_view bytes) {
  return ForEachCodePoint(bytes, [](char32_t) {});
}

bool StartsWithBOM(std::string_view text) { return text.size() > 2 && text.starts_with(kBOM); }

void AppendLine(std::string& buffer, int level) {
  buffer += '\n';
  buffer.append(static_cast<size_t>(2 * level), ' ');
}

void AppendValue(std::string& buffer, const pyjson::Value& value, int level);

void AppendList(std::string& buffer, const pyjson::List& list, int level) {
  if (list.empty()) {
    buffer += "[]";
    return;
  }
  buffer += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) buffer += ',';
    AppendLine(buffer, level + 1);
    AppendValue(buffer, list[i], level + 1);
  }
  AppendLine(buffer, level);
  buffer += ']';
}

void AppendDict(std::string& buffer, const pyjson::Object& object, int level) {
  const auto& entries = object.entries();
  if (entries.empty()) {
    buffer += "{}";
    return;
  }
  buffer += '{';
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i) buffer += ',';
    AppendLine(buffer, level + 1);
    pyjson::AppendString(buffer, entries[i].key);
    buffer += ": ";
    AppendValue(buffer, entries[i].value, level + 1);
  }
  AppendLine(buffer, level);
  buffer += '}';
}

void AppendValue(std::string& buffer, const pyjson::Value& value, int level) {
  if (value.IsList()) {
    const pyjson::List* list = value.GetList();
    if (!list) throw Error(fmt::format("pytext: cannot encode {}", "pyjson::ListPtr(nullptr)"));
    AppendList(buffer, *list, level);
  } else if (value.IsObject()) {
    const pyjson::Object* object = value.GetObject();
    if (!object) {
      throw Error(fmt::format("pytext: cannot encode {}", "pyjson::ObjectPtr(nullptr)"));
    }
    AppendDict(buffer, *object, level);
  } else {
    // Scalars read the same in every text form.
    pyjson::AppendValue(buffer, value, pyjson::kStyleCompact);
  }
}

[[noreturn]] void ThrowSystem(const char* what, const fs::path& path, int err) {
  throw fs::filesystem_error(what, path, std::error_code(err, std::system_category()));
}

// The whole file, or nullopt when it cannot be opened or read.
std::optional<std::string> ReadFile(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string data;
  char chunk[65536];
  for (;;) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    data.append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

std::string& AppendIndented(std::string& buffer, const pyjson::Value& value, int level) {
  const size_t start = buffer.size();
  try {
    AppendValue(buffer, value, level);
  } catch (...) {
    buffer.resize(start);
    throw;
  }
  return buffer;
}

std::optional<int> DigitValue(char32_t c) {
  // No decimal digit lies in U+0080-U+00FF, so the table's rule and this one agree there.
  const int d = pycompat::DecimalValue(c);
  if (d < 0) return std::nullopt;
  return d;
}

bool IntSpace(char32_t c) { return pycompat::IsSpace(c); }

bool IsSpace(char32_t c) { return (c >= 28 && c <= 31) || IntSpace(c); }

pyjson::BigInt ParseInt(std::string_view text) {
  std::vector<char32_t> points;
  points.reserve(text.size());
  if (!ForEachCodePoint(text, [&](char32_t c) { points.push_back(c); })) throw Error(kBadInt);
  size_t begin = 0;
  size_t end = points.size();
  while (begin < end && IntSpace(points[begin])) ++begin;
  while (end > begin && IntSpace(points[end - 1])) --end;
  bool negative = false;
  if (begin < end && (points[begin] == '+' || points[begin] == '-')) {
    negative = points[begin++] == '-';
  }
  std::string digits;
  bool after_digit = false;  // "_" is allowed only right after a digit
  for (size_t i = begin; i < end; ++i) {
    const char32_t c = points[i];
    if (c == '_') {
      if (!after_digit) throw Error(kBadInt);
      after_digit = false;
      continue;
    }
    const auto d = DigitValue(c);
    if (!d) throw Error(kBadInt);
    digits += static_cast<char>('0' + *d);
    after_digit = true;
  }
  // An empty rest, a trailing "_" or too many digits.
  if (!after_digit || digits.size() > kMaxIntDigits) throw Error(kBadInt);
  pyjson::BigInt value(digits);
  return negative ? pyjson::BigInt(-value) : value;
}

pyjson::Value LoadsString(std::string_view text) {
  if (StartsWithBOM(text)) throw Error("Unexpected UTF-8 BOM (decode using utf-8-sig)");
  return pyjson::Decode(text);
}

pyjson::Value LoadsBytes(std::string_view bytes) {
  if (!ValidUTF8(bytes)) throw Error("'utf-8' codec can't decode bytes");
  if (StartsWithBOM(bytes)) bytes.remove_prefix(kBOM.size());
  return pyjson::Decode(bytes);
}

void WriteReplace(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::string data;
  data.reserve(bytes.size() + bytes.size() / 16);
  for (char c : bytes) {
    if (c == '\n') data += '\r';
    data += c;
  }
  fs::path tmp = path;
  tmp += ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) ThrowSystem("open", tmp, errno);
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      ThrowSystem("write", tmp, err);
    }
    done += static_cast<size_t>(n);
  }
  // A delayed write error (a full disk on some file systems) shows only here.
  if (::close(fd) != 0) ThrowSystem("close", tmp, errno);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    throw fs::filesystem_error("rename", tmp, path, std::error_code(errno, std::system_category()));
  }
}

std::optional<pyjson::Value> ReadJSON(const fs::path& path) {
  const auto data = ReadFile(path);
  if (!data || !ValidUTF8(*data)) return std::nullopt;
  try {
    return LoadsString(*data);
  } catch (const pyjson::Error&) {
    return std::nullopt;
  } catch (const Error&) {
    return std::nullopt;
  }
}

}  // namespace releasetext
