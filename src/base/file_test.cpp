#include "base/file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>

namespace base {
namespace {

TEST(ReadWholeFile, ReadsEverythingAndTellsWhyNot) {
  char tmpl[] = "/tmp/trv-base-file-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string big(200 * 1024 + 7, 'q');
  std::ofstream(dir + "/f", std::ios::binary) << big;
  EXPECT_EQ(ReadWholeFile(dir + "/f"), big);
  std::ofstream(dir + "/empty", std::ios::binary);
  EXPECT_EQ(ReadWholeFile(dir + "/empty"), "");
  EXPECT_EQ(ReadWholeFile(dir + "/missing"), std::nullopt);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(ReadWholeFile(dir), std::nullopt);  // a folder cannot be read
  EXPECT_EQ(errno, EISDIR);
  unlink((dir + "/f").c_str());
  unlink((dir + "/empty").c_str());
  rmdir(dir.c_str());
}

}  // namespace
}  // namespace base
