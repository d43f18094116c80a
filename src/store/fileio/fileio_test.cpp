#include "store/fileio/fileio.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "platform/test_util.h"

namespace store::fileio {
namespace {

using platform::testing::ReadFile;
using platform::testing::TempFolder;

const char* g_fail_at = nullptr;

// A hook that makes the named step fail, as a full disk would.
void FailAt(const char* step, const std::string&) {
  if (g_fail_at != nullptr && std::string_view(step) == g_fail_at) {
    throw std::filesystem::filesystem_error(step,
                                            std::make_error_code(std::errc::no_space_on_device));
  }
}

class HookGuard {
 public:
  explicit HookGuard(const char* step) {
    g_fail_at = step;
    SetFaultHook(FailAt);
  }
  ~HookGuard() {
    SetFaultHook(nullptr);
    g_fail_at = nullptr;
  }
};

TEST(FileIO, ReplaceWritesThroughTheTemporaryName) {
  TempFolder dir;
  WriteSynced(dir / "f", "old");
  ReplaceSynced(dir / "f", dir / "f.tmp", "new bytes");
  EXPECT_EQ(ReadFile(dir / "f"), "new bytes");
  EXPECT_FALSE(std::filesystem::exists(dir / "f.tmp"));
}

TEST(FileIO, ReadIfExistsTellsMissingFromUnreadable) {
  TempFolder dir;
  EXPECT_FALSE(ReadIfExists(dir / "none").has_value());
  WriteSynced(dir / "f", "12345");
  EXPECT_EQ(ReadIfExists(dir / "f", 5).value(), "12345");
  try {
    ReadIfExists(dir / "f", 4);
    FAIL() << "a file above the limit was read";
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_EQ(e.code().value(), EFBIG);
    EXPECT_EQ(e.path1(), dir / "f");
  }
  // A folder cannot be read as a file.
  EXPECT_THROW(ReadIfExists(dir.path()), std::filesystem::filesystem_error);
}

TEST(FileIO, FailedAppendCutsTheFileBack) {
  TempFolder dir;
  WriteSynced(dir / "j", "line1\n");
  AppendFile f = AppendFile::Open(dir / "j");
  EXPECT_EQ(f.size(), 6);
  f.Append("line2\n");
  {
    HookGuard fail("sync");  // the bytes are written, then the sync fails
    EXPECT_THROW(f.Append("line3 that never became durable\n"), std::filesystem::filesystem_error);
  }
  EXPECT_EQ(f.size(), 12);
  f.Append("line4\n");
  f.Close();
  EXPECT_EQ(ReadFile(dir / "j"), "line1\nline2\nline4\n");
}

TEST(FileIO, FailedRenameLeavesTheOldFileAndNamesBothPaths) {
  TempFolder dir;
  WriteSynced(dir / "f", "old");
  try {
    ReplaceSynced(dir / "no-folder/f", dir / "f.tmp", "new");
    FAIL();
  } catch (const std::filesystem::filesystem_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
    EXPECT_EQ(e.path1(), dir / "f.tmp");
    EXPECT_EQ(e.path2(), dir / "no-folder/f");
  }
  EXPECT_EQ(ReadFile(dir / "f"), "old");
  EXPECT_TRUE(std::filesystem::exists(dir / "f.tmp"));
}

TEST(FileIO, Sha256Hex) {
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace store::fileio
