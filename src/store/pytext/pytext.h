// File-system failures in the fixed forms that recovery notices show: a normalised path, the
// quoted text form with doubled backslashes, and "[Errno 2] No such file or directory: 'path'".
// Pure functions, safe from any thread.
#pragma once

#include <exception>
#include <initializer_list>
#include <string>
#include <string_view>

namespace store::pytext {

// The path and its parts joined and normalised lexically in this platform's form: on Windows
// (WindowsPath) backslashes, a drive or network prefix; elsewhere slashes. Empty and "."
// components are dropped, ".." components kept; an empty result is ".".
std::string Path(std::string_view path, std::initializer_list<std::string_view> parts = {});
// The Windows form: slashes become backslashes, "C:" and "\\server\share\" prefixes are kept.
std::string WindowsPath(std::string_view path, std::initializer_list<std::string_view> parts = {});
// The same rules with "/" as the only separator and no prefix but a leading "/".
std::string PosixPath(std::string_view path, std::initializer_list<std::string_view> parts = {});

// The quoted text form: single quotes (double ones when the text holds a ' and no "),
// backslash escapes for the quote, the backslash and characters that are not printable.
std::string StrRepr(std::string_view text);

// The text of a failure. Without an operating-system error number anywhere in its chain
// (std::system_error, nested exceptions, apperr::Error causes) it is the failure's own text.
// Otherwise "[Errno N] message" (number style, or always on POSIX systems) or "[WinError N]
// message" (system style on Windows), followed by ": " and the quoted path, or by both paths
// joined with " -> ", when the failure names them.
std::string OSError(const std::exception& error, bool number_style);

namespace detail {
// The Windows form of OSError for a Windows error number, its system message and the tail.
std::string WindowsText(int win_error, bool number_style, std::string_view system_message,
                        std::string_view tail);
}  // namespace detail

}  // namespace store::pytext
