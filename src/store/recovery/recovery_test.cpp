#include "store/recovery/recovery.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "apperr/error.h"
#include "platform/test_util.h"
#include "store/archive/encoder.h"

namespace store::recovery {
namespace {

namespace fs = std::filesystem;
using platform::testing::ReadFile;
using platform::testing::TempFolder;

void Write(const std::string& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::vector<std::string> Names(const std::string& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

std::string Archive() {
  archive::Encoder enc;
  return enc.Encode(*pyjson::Decode(R"({"id": "p", "ieds": []})").AsObject());
}

std::string Text(const pyjson::ObjectPtr& o, std::string_view key) {
  const pyjson::Value* v = o ? o->Find(key) : nullptr;
  return v != nullptr && v->IsString() ? v->AsString() : "<none>";
}

TEST(RecoverStartupTest, NothingToRecoverAndRestoredArchive) {
  TempFolder dir;
  int calls = 0;
  RestoreFn restore = [&](std::string_view bytes) {
    ++calls;
    EXPECT_EQ(bytes, "archive bytes");
  };
  EXPECT_EQ(RecoverStartup(dir.path(), restore), nullptr);
  EXPECT_EQ(calls, 0);

  Write(dir / "autosave.trevalinor", "archive bytes");
  pyjson::ObjectPtr out = RecoverStartup(dir.path(), restore);
  EXPECT_EQ(out->MarshalJSON(),
            R"({"status":"restored","message":"Recovered the last saved substation. All IEDs )"
            R"(remain stopped."})");
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(fs::exists(dir / "recovery"));
}

TEST(RecoverStartupTest, IrregularAutosaveStopsTheStart) {
  for (const bool link : {false, true}) {
    TempFolder dir;
    if (link) {
      Write(dir / "target", "x");
      fs::create_symlink(dir / "target", dir / "autosave.trevalinor");
    } else {
      fs::create_directory(dir / "autosave.trevalinor");
    }
    try {
      RecoverStartup(dir.path(), [](std::string_view) {});
      ADD_FAILURE() << "link " << link;
    } catch (const apperr::Error& e) {
      EXPECT_EQ(e.kind(), apperr::Kind::kUnavailable);
      EXPECT_STREQ(e.what(),
                   "Autosave is not a regular local file; inspect it before starting Trevalinor");
    }
  }
}

// An autosave that cannot be reopened is copied byte for byte before anything may replace it.
TEST(RecoverStartupTest, UnreadableAutosaveIsCopiedIntoTheRecoveryFolder) {
  struct Case {
    const char* name;
    int64_t sparse_size;  // > 0: a sparse file of this size instead of the text
    std::string details;
  } cases[] = {
      {"restore refuses", 0, "Invalid project archive"},
      {"over the limit", archive::kMaxArchiveBytes + 1,
       "Saved archive exceeds the 177 MB project limit"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder dir;
    const std::string autosave = dir / "autosave.trevalinor";
    Write(autosave, "damaged");
    if (c.sparse_size > 0) {
      ASSERT_EQ(::truncate(autosave.c_str(), c.sparse_size), 0);
    }
    bool restored = false;
    pyjson::ObjectPtr out = RecoverStartup(dir.path(), [&](std::string_view) {
      restored = true;
      throw apperr::New("Invalid project archive");
    });
    EXPECT_EQ(restored, c.sparse_size == 0);
    EXPECT_EQ(Text(out, "status"), "unreadable");
    EXPECT_EQ(Text(out, "message"),
              "The last autosave could not be reopened. A separate recovery copy was preserved "
              "before allowing new work.");
    EXPECT_EQ(Text(out, "details"), c.details);
    const std::string backup = Text(out, "backup");
    EXPECT_EQ(fs::path(backup).parent_path(), fs::path(dir / "recovery"));
    const std::string name = fs::path(backup).filename();
    EXPECT_TRUE(name.starts_with("unreadable-autosave-") && name.ends_with(".trevalinor") &&
                name.size() == 20 + 32 + 11)
        << name;
    EXPECT_EQ(fs::file_size(backup), fs::file_size(autosave));
    if (c.sparse_size == 0) {
      EXPECT_EQ(ReadFile(backup), "damaged");
    }
    EXPECT_TRUE(fs::exists(autosave));
  }
}

TEST(RecoverStartupTest, RecoveryFolderLinkOrUnwritableStopsTheStart) {
  TempFolder dir;
  Write(dir / "autosave.trevalinor", "damaged");
  auto refuse = [](std::string_view) { throw std::runtime_error("bad"); };
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "recovery");
  try {
    RecoverStartup(dir.path(), refuse);
    ADD_FAILURE();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), apperr::Kind::kUnavailable);
    EXPECT_STREQ(e.what(), "Recovery folder is a link; cannot safely preserve unreadable autosave");
  }
  EXPECT_TRUE(Names(dir / "elsewhere").empty());

  if (::geteuid() == 0) return;  // root writes into a read-only folder
  fs::remove(dir / "recovery");
  fs::create_directory(dir / "recovery");
  fs::permissions(dir / "recovery", fs::perms::owner_read | fs::perms::owner_exec);
  try {
    RecoverStartup(dir.path(), refuse);
    ADD_FAILURE();
  } catch (const apperr::Error& e) {
    EXPECT_STREQ(e.what(), "Cannot preserve unreadable autosave; startup stopped to protect it");
  }
  fs::permissions(dir / "recovery", fs::perms::owner_all);
}

TEST(QuarantineJournalTest, MovesTheJournalBesideACopyOfItsAutosave) {
  for (const bool with_autosave : {true, false}) {
    SCOPED_TRACE(with_autosave);
    TempFolder dir;
    Write(dir / "autosave.journal", "journal lines");
    if (with_autosave) {
      Write(dir / "autosave.trevalinor", "autosave bytes");
    }
    JournalNotice notice = QuarantineJournal(dir.path(), "line 3 is damaged");
    EXPECT_EQ(notice.details, "line 3 is damaged");
    EXPECT_FALSE(fs::exists(dir / "autosave.journal"));
    EXPECT_EQ(ReadFile(notice.backup), "journal lines");
    const std::string name = fs::path(notice.backup).filename();
    ASSERT_TRUE(name.starts_with("unreadable-journal-") && name.ends_with(".journal")) << name;
    const std::string stem = name.substr(0, name.size() - 8);
    std::vector<std::string> expected = {name};
    if (with_autosave) {
      expected.insert(expected.begin(), stem + ".trevalinor");
      EXPECT_EQ(ReadFile(dir / "recovery/" + stem + ".trevalinor"), "autosave bytes");
      EXPECT_EQ(ReadFile(dir / "autosave.trevalinor"), "autosave bytes");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(Names(dir / "recovery"), expected);
  }
}

TEST(QuarantineJournalTest, RefusesALinkedRecoveryFolder) {
  TempFolder dir;
  Write(dir / "autosave.journal", "journal lines");
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "recovery");
  try {
    QuarantineJournal(dir.path(), "x");
    ADD_FAILURE();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), apperr::Kind::kUnavailable);
    EXPECT_STREQ(e.what(),
                 "Recovery folder is a link; cannot safely preserve the unreadable autosave "
                 "journal");
  }
  EXPECT_TRUE(fs::exists(dir / "autosave.journal"));
}

TEST(JournalNoticeTest, ApplyMergesIntoTheOutcome) {
  const JournalNotice notice{"bad line", "/d/recovery/j.journal"};
  auto outcome = [](const char* json) { return pyjson::Decode(json).AsObject(); };
  const std::string tail = R"(","details":"bad line","backup":"/d/recovery/j.journal"})";
  EXPECT_EQ(notice.Apply(nullptr)->MarshalJSON(),
            R"({"status":"unreadable","message":"The record of your latest unsaved edits could )"
            R"(not be read. Trevalinor started with an empty substation; the record was moved )"
            R"(to the recovery folder.)" +
                tail);
  EXPECT_EQ(notice.Apply(outcome(R"({"status": "restored", "message": "m"})"))->MarshalJSON(),
            R"({"status":"unreadable","message":"The record of your latest unsaved edits could )"
            R"(not be read. The last autosave was opened without them; the record was moved to )"
            R"(the recovery folder.)" +
                tail);
  const char* unreadable = R"({"status":"unreadable","message":"m","details":"d","backup":"b"})";
  EXPECT_EQ(notice.Apply(outcome(unreadable))->MarshalJSON(), unreadable);
}

TEST(BackupTest, VerifiedBackupsGetUniqueNames) {
  TempFolder dir;
  const std::string zip = Archive();
  const std::string a = PreserveMigration(dir.path(), zip);
  const std::string b = WriteDeleteBackup(dir.path(), zip);
  const std::string c = WriteReimportBackup(dir.path(), zip);
  const std::string d = WriteDeleteBackup(dir.path(), zip);
  EXPECT_NE(b, d);
  for (const auto& [path, prefix] :
       std::vector<std::pair<std::string, std::string>>{{a, "before-format-8-migration-"},
                                                        {b, "before-ied-delete-"},
                                                        {c, "before-ied-reimport-"}}) {
    EXPECT_EQ(fs::path(path).parent_path(), fs::path(dir / "recovery"));
    EXPECT_TRUE(fs::path(path).filename().string().starts_with(prefix)) << path;
    EXPECT_EQ(ReadFile(path), zip);
  }
  EXPECT_EQ(Names(dir / "recovery").size(), 4u);
}

TEST(BackupTest, MigrationBackupMustBeASoundArchive) {
  std::string corrupt = Archive();
  corrupt[46] ^= 0x55;  // inside the deflated member: its CRC no longer matches
  struct Case {
    std::string bytes;
    const char* message;
  } cases[] = {
      {"not a zip file", "Project migration recovery archive is invalid"},
      {corrupt, "Project migration recovery archive is corrupt"},
  };
  for (const Case& c : cases) {
    TempFolder dir;
    try {
      PreserveMigration(dir.path(), c.bytes);
      ADD_FAILURE() << c.message;
    } catch (const apperr::Error& e) {
      EXPECT_EQ(e.kind(), apperr::Kind::kCoded);
      EXPECT_EQ(e.code(), "validation");
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(BackupTest, LinkedRecoveryFolderIsRefused) {
  TempFolder dir;
  fs::create_directory(dir / "elsewhere");
  fs::create_directory_symlink(dir / "elsewhere", dir / "recovery");
  for (auto write : {&PreserveMigration, &WriteDeleteBackup, &WriteReimportBackup}) {
    try {
      write(dir.path(), Archive());
      ADD_FAILURE();
    } catch (const apperr::Error& e) {
      EXPECT_EQ(e.code(), "validation");
      EXPECT_STREQ(e.what(), "Recovery directory must not be a symbolic link");
    }
  }
  EXPECT_TRUE(Names(dir / "elsewhere").empty());
}

// ---- The backups' total ----------------------------------------------------------------------

// A backup file of the given kind, size and age in the recovery folder, as an earlier removal,
// re-import or migration left it.
std::string OldBackup(const std::string& folder, std::string_view prefix, int number, size_t bytes,
                      int age_s) {
  char id[33];
  std::snprintf(id, sizeof id, "%032x", number);
  const std::string path = folder + "/" + std::string(prefix) + id + ".trevalinor";
  Write(path, std::string(bytes, 'b'));
  struct timespec times[2];
  clock_gettime(CLOCK_REALTIME, &times[0]);
  times[0].tv_sec -= age_s;
  times[1] = times[0];
  utimensat(AT_FDCWD, path.c_str(), times, 0);
  return path;
}

// Each new backup keeps the newest backups within the count and the bytes together, oldest
// removed first and the new one always kept; the three kinds count together; whatever else the
// folder holds is left alone.
TEST(BackupTest, TheBackupsKeepTheNewestWithinTheirTotal) {
  const std::string zip = Archive();
  const size_t kOld = 1000;  // bytes of each earlier backup
  struct Case {
    const char* name;
    size_t count;
    int64_t bytes;
    std::vector<int> kept;  // which of the six earlier backups stay (0 is the oldest)
  } cases[] = {
      {"the count", 3, int64_t{1} << 30, {4, 5}},
      {"the bytes", 20, static_cast<int64_t>(zip.size() + 3 * kOld), {3, 4, 5}},
      {"the new one alone over the bytes", 20, static_cast<int64_t>(zip.size() / 2), {}},
      {"within both", 20, int64_t{1} << 30, {0, 1, 2, 3, 4, 5}},
  };
  constexpr std::string_view kPrefixes[] = {"before-ied-delete-", "before-ied-reimport-",
                                            "before-format-8-migration-"};
  for (const Case& c : cases) {
    TempFolder dir;
    const std::string folder = dir / "recovery";
    fs::create_directory(folder);
    std::vector<std::string> old;
    for (int i = 0; i < 6; ++i) {
      old.push_back(OldBackup(folder, kPrefixes[i % 3], i, kOld, 600 - 60 * i));
    }
    // Not ours: a copy of an unreadable autosave, a journal, another program's file, names
    // that only look like a backup, a link and a folder named as backups.
    const std::vector<std::string> others = {
        OldBackup(folder, "unreadable-autosave-", 7, kOld, 9000),
        folder + "/unreadable-journal-0.journal",
        folder + "/notes.txt",
        folder + "/before-ied-delete-zz.trevalinor",
        folder + "/before-ied-delete-" + std::string(32, 'A') + ".trevalinor",
        folder + "/before-ied-delete-" + std::string(32, 'c') + ".trevalinor.tmp"};
    for (size_t i = 1; i < others.size(); ++i) Write(others[i], "keep");
    const std::string link = folder + "/before-ied-delete-" + std::string(32, 'd') + ".trevalinor";
    fs::create_symlink(dir / "elsewhere.trevalinor", link);
    Write(dir / "elsewhere.trevalinor", "target");
    const std::string sub = folder + "/before-ied-reimport-" + std::string(32, 'e') + ".trevalinor";
    fs::create_directory(sub);

    SetBackupLimits(c.count, c.bytes);
    const std::string written =
        c.count == 3 ? WriteReimportBackup(dir.path(), zip) : WriteDeleteBackup(dir.path(), zip);
    SetBackupLimits(kKeptBackups, kKeptBackupBytes);
    EXPECT_EQ(ReadFile(written), zip) << c.name;
    for (int i = 0; i < 6; ++i) {
      const bool keep = std::find(c.kept.begin(), c.kept.end(), i) != c.kept.end();
      EXPECT_EQ(fs::exists(old[static_cast<size_t>(i)]), keep) << c.name << ": backup " << i;
    }
    for (const std::string& other : others) EXPECT_TRUE(fs::exists(other)) << c.name << other;
    EXPECT_TRUE(fs::is_symlink(link)) << c.name;
    EXPECT_EQ(ReadFile(dir / "elsewhere.trevalinor"), "target") << c.name;
    EXPECT_TRUE(fs::is_directory(sub)) << c.name;
  }
}

// Many backups one after another: the folder never holds more than the count, and each backup
// named to its caller exists when it is named.
TEST(BackupTest, EachBackupNamedExistsAndTheFolderStaysWithinTheCount) {
  TempFolder dir;
  const std::string zip = Archive();
  SetBackupLimits(4, int64_t{1} << 30);
  for (int i = 0; i < 12; ++i) {
    const std::string path = i % 3 == 0 ? PreserveMigration(dir.path(), zip)
                                        : (i % 3 == 1 ? WriteDeleteBackup(dir.path(), zip)
                                                      : WriteReimportBackup(dir.path(), zip));
    EXPECT_EQ(ReadFile(path), zip) << i;
    EXPECT_LE(Names(dir / "recovery").size(), 4u) << i;
  }
  SetBackupLimits(kKeptBackups, kKeptBackupBytes);
  EXPECT_EQ(Names(dir / "recovery").size(), 4u);
}

}  // namespace
}  // namespace store::recovery
