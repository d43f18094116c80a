#include "store/projectfile/projectfile.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/test_util.h"
#include "pyjson/value.h"
#include "store/fileio/fileio.h"

namespace store::projectfile {
namespace {

namespace fs = std::filesystem;
using platform::testing::ReadFile;
using platform::testing::TempFolder;

void Touch(const std::string& path, std::string_view content = "x") {
  fileio::WriteSynced(path, content);
}

// The log's lines as objects.
std::vector<pyjson::ObjectPtr> LogLines(const TempFolder& dir) {
  std::vector<pyjson::ObjectPtr> out;
  const std::string text = ReadFile(dir / "logs/project-file-migrations.jsonl");
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    out.push_back(pyjson::Decode(text.substr(start, end - start)).AsObject());
  }
  EXPECT_EQ(start, text.size()) << "every line ends with a line feed";
  return out;
}

TEST(Migrate, NothingToDo) {
  TempFolder dir;
  EXPECT_TRUE(Migrate(dir.path()).empty());
  EXPECT_FALSE(fs::exists(dir / "logs"));
}

TEST(Migrate, RenamesTheAutosaveFile) {
  TempFolder dir;
  Touch(dir / "autosave.pelmar", "old autosave");
  base::FakeClock clock(base::Clock::WallTime(std::chrono::seconds(1'700'000'000)));
  const auto records = Migrate(dir.path(), &clock);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(ReadFile(dir / "autosave.trevalinor"), "old autosave");
  EXPECT_FALSE(fs::exists(dir / "autosave.pelmar"));
  const auto lines = LogLines(dir);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(
      pyjson::Compact(pyjson::Value(lines[0])),
      R"({"kind":"project_file_renamed","at":"2023-11-14T22:13:20+00:00","correlation_id":")" +
          records[0].correlation + R"(","from":"autosave.pelmar","to":"autosave.trevalinor"})");
  EXPECT_EQ(records[0].correlation.size(), 32u);
  EXPECT_EQ(fs::status(dir / "logs").permissions() & fs::perms::others_write, fs::perms::none);
  // A second start finds nothing to do.
  EXPECT_TRUE(Migrate(dir.path()).empty());
}

TEST(Migrate, KeepsBothWhenTheNewNameExists) {
  TempFolder dir;
  Touch(dir / "autosave.pelmar", "old");
  Touch(dir / "autosave.trevalinor", "new");
  const auto records = Migrate(dir.path());
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].kind, "project_file_kept_both");
  EXPECT_EQ(records[0].reason, "the new name already exists; both files were kept");
  EXPECT_EQ(ReadFile(dir / "autosave.pelmar"), "old");
  EXPECT_EQ(ReadFile(dir / "autosave.trevalinor"), "new");
  EXPECT_EQ(LogLines(dir)[0]->Find("reason")->AsString(), records[0].reason);
}

TEST(Migrate, RecoveryCopies) {
  TempFolder dir;
  fs::create_directory(dir / "recovery");
  Touch(dir / "recovery/b-backup.PELMAR");
  Touch(dir / "recovery/a-copy.pelmar");
  Touch(dir / "recovery/notes.txt");
  Touch(dir / "recovery/.pelmar");
  fs::create_directory(dir / "recovery/folder.pelmar");
  base::FakeClock clock(base::Clock::WallTime(std::chrono::microseconds(1'700'000'000'000'042)));
  const auto records = Migrate(dir.path(), &clock);
  ASSERT_EQ(records.size(), 4u);
  // In the byte order of the names: ".pelmar", "a-copy...", "b-backup...", "folder...".
  EXPECT_EQ(records[0].to, "recovery/.trevalinor");
  EXPECT_EQ(records[1].from, "recovery/a-copy.pelmar");
  EXPECT_EQ(records[2].from, "recovery/b-backup.PELMAR");
  EXPECT_EQ(records[2].to, "recovery/b-backup.trevalinor");
  EXPECT_TRUE(fs::exists(dir / "recovery/b-backup.trevalinor"));
  EXPECT_EQ(records[3].kind, "project_file_left_alone");
  EXPECT_EQ(records[3].reason, "not a regular file");
  EXPECT_TRUE(fs::is_directory(dir / "recovery/folder.pelmar"));
  EXPECT_EQ(records[0].at, "2023-11-14T22:13:20.000042+00:00");
  for (const auto& r : records) EXPECT_EQ(r.correlation, records[0].correlation);
  // Another start has another correlation id.
  Touch(dir / "autosave.pelmar");
  EXPECT_NE(Migrate(dir.path())[0].correlation, records[0].correlation);
}

TEST(Migrate, LinkedRecoveryFolderIsNotSearched) {
  TempFolder dir, elsewhere;
  Touch(elsewhere / "copy.pelmar");
  fs::create_directory_symlink(elsewhere.path(), dir / "recovery");
  EXPECT_TRUE(Migrate(dir.path()).empty());
  EXPECT_TRUE(fs::exists(elsewhere / "copy.pelmar"));
}

const char* g_fail_suffix = nullptr;
void FailRename(const char* step, const std::string& path) {
  if (std::string_view(step) == "rename" && path.ends_with(g_fail_suffix)) {
    throw fs::filesystem_error("rename", path, std::make_error_code(std::errc::permission_denied));
  }
}

TEST(Migrate, FailedRenames) {
  TempFolder dir;
  fs::create_directory(dir / "recovery");
  Touch(dir / "recovery/a.pelmar");
  Touch(dir / "recovery/b.pelmar");
  fileio::SetFaultHook(&FailRename);
  // A recovery copy: logged, and the migration goes on.
  g_fail_suffix = "a.trevalinor";
  auto records = Migrate(dir.path());
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].kind, "project_file_rename_failed");
  EXPECT_EQ(records[0].error, "Permission denied");
  EXPECT_EQ(records[1].kind, "project_file_renamed");
  // The autosave file: the migration stops before the recovery copies.
  Touch(dir / "autosave.pelmar");
  g_fail_suffix = "autosave.trevalinor";
  try {
    Migrate(dir.path());
    ADD_FAILURE() << "no error";
  } catch (const MigrateError& e) {
    EXPECT_STREQ(e.what(),
                 "Trevalinor could not rename your saved project to the new file name "
                 "(autosave.pelmar to autosave.trevalinor). Nothing was deleted. Close other "
                 "programs that use the data folder, then start Trevalinor again. Details are in "
                 "logs/project-file-migrations.jsonl.");
    ASSERT_EQ(e.records().size(), 1u);
  }
  fileio::SetFaultHook(nullptr);
  EXPECT_TRUE(fs::exists(dir / "recovery/a.pelmar"));
  EXPECT_TRUE(fs::exists(dir / "autosave.pelmar"));
}

TEST(ProjectFile, Names) {
  EXPECT_TRUE(IsOldName("Project.PelMar"));
  EXPECT_TRUE(IsOldName(".pelmar"));
  EXPECT_FALSE(IsOldName("pelmar"));
  EXPECT_FALSE(IsOldName("x.trevalinor"));
  const std::string n = UniqueName("backup-");
  EXPECT_EQ(n.size(), 7 + 32 + 11u);
  EXPECT_TRUE(n.starts_with("backup-") && n.ends_with(".trevalinor"));
  EXPECT_EQ(n[7 + 12], '4');  // version 4
  EXPECT_NE(UniqueName("backup-"), n);
}

}  // namespace
}  // namespace store::projectfile
