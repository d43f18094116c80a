#include "store/pytext/pytext.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "apperr/error.h"

namespace store::pytext {
namespace {

TEST(PyText, WindowsPath) {
  struct Case {
    std::string_view path;
    std::initializer_list<std::string_view> parts;
    std::string_view want;
  };
  const Case cases[] = {
      {"C:/Users//me/./AppData\\", {}, "C:\\Users\\me\\AppData"},
      {"C:data", {"x"}, "C:data\\x"},
      {"C:", {}, "C:"},
      {"a/../b", {}, "a\\..\\b"},
      {"", {}, "."},
      {".", {"."}, "."},
      {"\\\\server\\share\\dir\\\\f", {}, "\\\\server\\share\\dir\\f"},
      {"//server/share", {}, "\\\\server\\share\\"},
      {"\\\\server", {}, "server"},
      {"\\root\\", {"recovery", "b.trevalinor"}, "\\root\\recovery\\b.trevalinor"},
  };
  for (const Case& c : cases) EXPECT_EQ(WindowsPath(c.path, c.parts), c.want) << c.path;
}

TEST(PyText, PosixPath) {
  EXPECT_EQ(PosixPath("/data//dir/./", {"recovery", "x.trevalinor"}),
            "/data/dir/recovery/x.trevalinor");
  EXPECT_EQ(PosixPath("a/../b"), "a/../b");
  EXPECT_EQ(PosixPath(""), ".");
  EXPECT_EQ(PosixPath("/"), "/");
}

TEST(PyText, StrRepr) {
  EXPECT_EQ(StrRepr("C:\\data\\recovery"), "'C:\\\\data\\\\recovery'");
  EXPECT_EQ(StrRepr("it's"), "\"it's\"");
  EXPECT_EQ(StrRepr("it's \"x\""), "'it\\'s \"x\"'");
  EXPECT_EQ(StrRepr("a\tb\x01\x7f\xc2\xa0\xc3\xa9\xe2\x80\x8b\xf0\x9f\x98\x80\xff"),
            "'a\\tb\\x01\\x7f\\xa0\xc3\xa9\\u200b\xf0\x9f\x98\x80\xef\xbf\xbd'");
}

TEST(PyText, WindowsErrorTexts) {
  const std::string tail = ": " + StrRepr(WindowsPath("C:/data/autosave.trevalinor"));
  EXPECT_EQ(detail::WindowsText(2, true, "The system cannot find the file specified.", tail),
            "[Errno 2] No such file or directory: 'C:\\\\data\\\\autosave.trevalinor'");
  EXPECT_EQ(detail::WindowsText(2, false, "The system cannot find the file specified.\r\n", tail),
            "[WinError 2] The system cannot find the file specified: "
            "'C:\\\\data\\\\autosave.trevalinor'");
  EXPECT_EQ(detail::WindowsText(32, true, "x", ""), "[Errno 13] Permission denied");
  EXPECT_EQ(detail::WindowsText(183, true, "x", ""), "[Errno 17] File exists");
  EXPECT_EQ(detail::WindowsText(112, true, "x", ""), "[Errno 28] No space left on device");
  EXPECT_EQ(detail::WindowsText(1392, true, "The file is corrupted. ", ""),
            "[WinError 1392] The file is corrupted");
}

TEST(PyText, OSError) {
  namespace fs = std::filesystem;
  const fs::filesystem_error missing("open", "/data//autosave.trevalinor",
                                     std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(OSError(missing, true),
            "[Errno 2] No such file or directory: '/data/autosave.trevalinor'");
  EXPECT_EQ(OSError(missing, false), OSError(missing, true));
  const fs::filesystem_error both("rename", "/d/a", "/d/it's",
                                  std::make_error_code(std::errc::permission_denied));
  EXPECT_EQ(OSError(both, true), "[Errno 13] Permission denied: '/d/a' -> \"/d/it's\"");
  // Found through a wrapping error.
  apperr::Error wrapped = apperr::RuntimeError("could not read");
  wrapped.WithCause(std::make_exception_ptr(missing));
  EXPECT_EQ(OSError(wrapped, true),
            "[Errno 2] No such file or directory: '/data/autosave.trevalinor'");
  // Without an error number: the failure's own text.
  EXPECT_EQ(OSError(std::runtime_error("plain failure"), true), "plain failure");
  EXPECT_EQ(OSError(std::system_error(std::make_error_code(std::errc::io_error)), true),
            "[Errno 5] Input/output error");
}

}  // namespace
}  // namespace store::pytext
