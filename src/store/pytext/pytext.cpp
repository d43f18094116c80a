#include "store/pytext/pytext.h"

#include <fmt/format.h>

#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "apperr/error.h"
#include "pycompat/pycompat.h"

namespace store::pytext {
namespace {

std::string Joined(std::string_view path, std::initializer_list<std::string_view> parts, char sep) {
  std::string s(path);
  for (std::string_view p : parts) {
    s += sep;
    s += p;
  }
  return s;
}

// Splits the remainder at sep, drops empty and "." components and joins them after prefix.
std::string Normalised(std::string_view prefix, std::string_view rest, char sep) {
  std::string out(prefix);
  bool any = false;
  size_t start = 0;
  while (start <= rest.size()) {
    size_t end = rest.find(sep, start);
    if (end == std::string_view::npos) end = rest.size();
    const std::string_view part = rest.substr(start, end - start);
    if (!part.empty() && part != ".") {
      if (any) out += sep;
      out += part;
      any = true;
    }
    start = end + 1;
  }
  return out.empty() ? "." : out;
}

// The cause an error wraps, if any.
std::exception_ptr CauseOf(const std::exception& e) {
  if (const auto* nested = dynamic_cast<const std::nested_exception*>(&e)) {
    if (nested->nested_ptr()) return nested->nested_ptr();
  }
  if (const auto* app = dynamic_cast<const apperr::Error*>(&e)) return app->cause();
  return nullptr;
}

// The first std::system_error in the chain of e.
const std::system_error* FindSystemError(const std::exception& e, std::exception_ptr& keep) {
  const std::exception* at = &e;
  for (int depth = 0; at != nullptr && depth < 32; ++depth) {
    if (const auto* sys = dynamic_cast<const std::system_error*>(at)) return sys;
    keep = CauseOf(*at);
    at = apperr::Held(keep);
  }
  return nullptr;
}

std::string Tail(const std::system_error& sys) {
  const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&sys);
  if (fs_error == nullptr || fs_error->path1().empty()) return "";
  std::string tail = ": " + StrRepr(Path(fs_error->path1().string()));
  if (!fs_error->path2().empty()) tail += " -> " + StrRepr(Path(fs_error->path2().string()));
  return tail;
}

std::string TrimMessage(std::string m) {
  while (!m.empty() && std::strchr(" .\r\n\t", m.back()) != nullptr) m.pop_back();
  return m;
}

struct CrtErrno {
  std::initializer_list<int> windows;
  int number;
  const char* text;
};
const CrtErrno kCrtErrno[] = {
    {{2, 3, 15, 18, 53, 161}, 2, "No such file or directory"},
    {{5, 19, 32, 33, 65, 82, 108}, 13, "Permission denied"},
    {{80, 183}, 17, "File exists"},
    {{112}, 28, "No space left on device"},
};

}  // namespace

std::string WindowsPath(std::string_view path, std::initializer_list<std::string_view> parts) {
  std::string s = Joined(path, parts, '\\');
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  std::string_view v = s;
  if (v.starts_with("\\\\")) {
    const size_t first = v.find_first_not_of('\\');
    const std::string_view rest = first == std::string_view::npos ? "" : v.substr(first);
    // At most three components: server, share and the remainder.
    const size_t a = rest.find('\\');
    if (a != std::string_view::npos && !rest.empty()) {
      const size_t b = rest.find('\\', a + 1);
      const std::string_view server = rest.substr(0, a);
      const std::string_view share =
          rest.substr(a + 1, b == std::string_view::npos ? std::string_view::npos : b - a - 1);
      const std::string_view remainder =
          b == std::string_view::npos ? std::string_view() : rest.substr(b + 1);
      std::string prefix = "\\\\";
      prefix += server;
      prefix += '\\';
      prefix += share;
      prefix += '\\';
      return Normalised(prefix, remainder, '\\');
    }
    return Normalised("", rest, '\\');
  }
  if (v.size() >= 2 && v[1] == ':') {
    std::string prefix(v.substr(0, 2));
    if (v.size() > 2 && v[2] == '\\') prefix += '\\';
    return Normalised(prefix, v.substr(2), '\\');
  }
  return Normalised(v.starts_with('\\') ? "\\" : "", v, '\\');
}

std::string PosixPath(std::string_view path, std::initializer_list<std::string_view> parts) {
  const std::string s = Joined(path, parts, '/');
  return Normalised(s.starts_with('/') ? "/" : "", s, '/');
}

std::string Path(std::string_view path, std::initializer_list<std::string_view> parts) {
#ifdef _WIN32
  return WindowsPath(path, parts);
#else
  return PosixPath(path, parts);
#endif
}

std::string StrRepr(std::string_view text) { return pycompat::Repr(text); }

std::string detail::WindowsText(int win_error, bool number_style, std::string_view system_message,
                                std::string_view tail) {
  if (number_style) {
    for (const CrtErrno& e : kCrtErrno) {
      for (int w : e.windows) {
        if (w == win_error) return fmt::format("[Errno {}] {}{}", e.number, e.text, tail);
      }
    }
  }
  return fmt::format("[WinError {}] {}{}", win_error, TrimMessage(std::string(system_message)),
                     tail);
}

std::string OSError(const std::exception& error, bool number_style) {
  std::exception_ptr keep;
  const std::system_error* sys = FindSystemError(error, keep);
  if (sys == nullptr || sys->code().value() == 0) return error.what();
  const std::string tail = Tail(*sys);
  const int number = sys->code().value();
#ifdef _WIN32
  if (sys->code().category() == std::system_category()) {
    return detail::WindowsText(number, number_style, sys->code().message(), tail);
  }
#else
  (void)number_style;  // POSIX systems have only the errno form
#endif
  return fmt::format("[Errno {}] {}{}", number, TrimMessage(sys->code().message()), tail);
}

}  // namespace store::pytext
