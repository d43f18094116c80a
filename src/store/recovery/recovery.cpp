#include "store/recovery/recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <mutex>
#include <system_error>
#include <vector>

#include "apperr/error.h"
#include "store/archive/decode.h"
#include "store/archive/encoder.h"
#include "store/fileio/fileio.h"
#include "store/projectfile/projectfile.h"
#include "store/pytext/pytext.h"

namespace store::recovery {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kAutosave = "autosave.trevalinor";
constexpr std::string_view kJournal = "autosave.journal";
constexpr std::string_view kBackupLink = "Recovery directory must not be a symbolic link";

[[noreturn]] void ThrowErrno(const std::string& what, const std::string& path) {
  throw fs::filesystem_error(what, path, std::error_code(errno, std::generic_category()));
}

bool IsSymlink(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// One folder, made with 0777 before the umask; an existing folder is success.
void MakeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0777) == 0) return;
  const int err = errno;
  struct stat st {};
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
  errno = err;
  ThrowErrno("mkdir", path);
}

std::string Folder(const std::string& data_dir) { return pytext::Path(data_dir, {kFolder}); }

// The recovery folder, made when missing; a link is refused with the given error.
std::string Prepare(const std::string& data_dir, const apperr::Error& link_error) {
  const std::string folder = Folder(data_dir);
  if (IsSymlink(folder)) throw link_error;
  MakeFolder(folder);
  return folder;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now; throws the close error.
  void Close(const std::string& path) {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) ThrowErrno("close", path);
  }

 private:
  int fd_;
};

void WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ThrowErrno("write", path);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

// Writes a new file of the recovery folder (refusing an existing one when exclusive), synced
// with its folder, so that a backup reported to the user survives a crash of the machine.
void WriteFile(const std::string& path, std::string_view bytes, bool exclusive) {
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
  Fd fd(::open(path.c_str(), flags, 0666));
  if (fd.get() < 0) ThrowErrno("open", path);
  WriteAll(fd.get(), bytes, path);
  if (::fsync(fd.get()) != 0) ThrowErrno("fsync", path);
  fd.Close(path);
  fileio::SyncFolder(fileio::FolderOf(path));
}

std::string ReadBack(const std::string& path) {
  std::optional<std::string> bytes = fileio::ReadIfExists(path);
  if (!bytes) {
    throw fs::filesystem_error("open", path,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  return std::move(*bytes);
}

// ---- The backups' total ----------------------------------------------------------------------

constexpr std::string_view kMigrationPrefix = "before-format-8-migration-";
constexpr std::string_view kDeletePrefix = "before-ied-delete-";
constexpr std::string_view kReimportPrefix = "before-ied-reimport-";
constexpr std::string_view kArchiveEnd = ".trevalinor";

std::atomic<size_t> g_kept_backups{kKeptBackups};
std::atomic<int64_t> g_kept_backup_bytes{kKeptBackupBytes};

// One backup is written, checked and the folder trimmed at a time, so that a trim never takes
// the file another backup has just written and not yet named to its caller.
std::mutex g_backups;

// Whether a name is one the backups below give: a prefix of theirs, 32 lower-case hex digits and
// the archive ending. Anything else in the folder is not theirs to remove.
bool IsBackupName(std::string_view name) {
  for (std::string_view prefix : {kMigrationPrefix, kDeletePrefix, kReimportPrefix}) {
    if (!name.starts_with(prefix) || !name.ends_with(kArchiveEnd)) continue;
    const std::string_view id =
        name.substr(prefix.size(), name.size() - prefix.size() - kArchiveEnd.size());
    return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
             return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
  }
  return false;
}

// Keeps the newest backups within the count and the bytes together, the one just written always
// first; removes the others, oldest first being the first to go. Only regular files named as
// backups are counted or removed; a file that cannot be removed is left (the backup just
// written stands either way).
void TrimBackups(const std::string& folder, const std::string& written) {
  struct Backup {
    std::string path;
    int64_t bytes;
    struct timespec mtime;
  };
  std::vector<Backup> found;
  int64_t written_bytes = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!IsBackupName(name)) continue;
    const std::string path = pytext::Path(folder, {name});
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (path == written) {
      written_bytes = st.st_size;
      continue;
    }
    found.push_back({path, static_cast<int64_t>(st.st_size), st.st_mtim});
  }
  std::sort(found.begin(), found.end(), [](const Backup& a, const Backup& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    return a.path > b.path;
  });
  const size_t most = std::max<size_t>(1, g_kept_backups.load());
  const int64_t budget = g_kept_backup_bytes.load();
  size_t kept = 1;
  int64_t bytes = written_bytes;
  bool trimming = false;
  for (const Backup& b : found) {
    trimming = trimming || kept + 1 > most || bytes + b.bytes > budget;
    if (!trimming) {
      ++kept;
      bytes += b.bytes;
      continue;
    }
    ::unlink(b.path.c_str());
  }
  fileio::SyncFolder(folder);
}

// Writes a verified backup under a new name and trims the backups to their total. Gives the
// path of the backup just written, which the trim never removes.
std::string WriteVerified(const std::string& data_dir, std::string_view bytes,
                          std::string_view prefix,
                          const std::function<void(const std::string&)>& verify) {
  const std::string folder = Prepare(data_dir, apperr::New(std::string(kBackupLink)));
  std::lock_guard lock(g_backups);
  const std::string path = pytext::Path(folder, {projectfile::UniqueName(prefix)});
  WriteFile(path, bytes, true);
  verify(path);
  TrimBackups(folder, path);
  return path;
}

std::string WriteBackup(const std::string& data_dir, std::string_view bytes,
                        std::string_view prefix, std::string_view message) {
  return WriteVerified(data_dir, bytes, prefix, [&](const std::string& path) {
    if (fileio::Sha256Hex(ReadBack(path)) != fileio::Sha256Hex(bytes)) {
      throw apperr::New(std::string(message));
    }
  });
}

void CopyFile(const std::string& from, const std::string& to) {
  std::optional<std::string> bytes = fileio::ReadIfExists(from);
  if (!bytes) {
    throw fs::filesystem_error("open", from,
                               std::make_error_code(std::errc::no_such_file_or_directory));
  }
  WriteFile(to, *bytes, false);
}

// Whether the failure means the autosave file is not there.
bool Missing(const std::error_code& ec) {
  return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
         ec == std::errc::filename_too_long;
}

// One attempt to reopen the autosave file; the failure text, or empty.
std::string Reopen(const std::string& path, const RestoreFn& restore) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const fs::filesystem_error e("stat", path, std::error_code(errno, std::generic_category()));
    return pytext::OSError(e, false);
  }
  if (st.st_size > archive::MaxArchiveBytes()) {
    return "Saved archive exceeds the " + std::to_string(archive::kMaxArchiveBytes >> 20) +
           " MB project limit";
  }
  std::string bytes;
  try {
    bytes = ReadBack(path);
  } catch (const std::exception& e) {
    return pytext::OSError(e, true);
  }
  try {
    restore(bytes);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    return text.empty() ? "the autosave could not be restored" : text;
  }
  return "";
}

pyjson::ObjectPtr Outcome(std::string_view status, std::string_view message) {
  pyjson::ObjectPtr out = pyjson::NewObject();
  out->Set("status", status).Set("message", message);
  return out;
}

}  // namespace

pyjson::ObjectPtr JournalNotice::Apply(pyjson::ObjectPtr outcome) const {
  std::string_view message;
  if (!outcome) {
    message =
        "The record of your latest unsaved edits could not be read. Trevalinor started with an "
        "empty substation; the record was moved to the recovery folder.";
  } else if (const pyjson::Value* status = outcome->Find("status");
             status != nullptr && status->IsString() && status->AsString() == "restored") {
    message =
        "The record of your latest unsaved edits could not be read. The last autosave was "
        "opened without them; the record was moved to the recovery folder.";
  } else {
    return outcome;
  }
  pyjson::ObjectPtr out = Outcome("unreadable", message);
  out->Set("details", details).Set("backup", backup);
  return out;
}

pyjson::ObjectPtr RecoverStartup(const std::string& data_dir, const RestoreFn& restore) {
  const std::string path = pytext::Path(data_dir, {kAutosave});
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    const std::error_code ec(errno, std::generic_category());
    if (Missing(ec)) return nullptr;
    throw fs::filesystem_error("stat", path, ec);
  }
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    throw apperr::RuntimeError(
        "Autosave is not a regular local file; inspect it before starting Trevalinor");
  }
  const std::string failure = Reopen(path, restore);
  if (failure.empty()) {
    return Outcome("restored", "Recovered the last saved substation. All IEDs remain stopped.");
  }
  const std::string folder = Prepare(
      data_dir, apperr::RuntimeError(
                    "Recovery folder is a link; cannot safely preserve unreadable autosave"));
  const std::string copy = pytext::Path(folder, {projectfile::UniqueName("unreadable-autosave-")});
  try {
    CopyFile(path, copy);
  } catch (const std::exception&) {
    throw apperr::RuntimeError(
        "Cannot preserve unreadable autosave; startup stopped to protect it");
  }
  pyjson::ObjectPtr out = Outcome(
      "unreadable",
      "The last autosave could not be reopened. A separate recovery copy was preserved before "
      "allowing new work.");
  out->Set("details", failure).Set("backup", copy);
  return out;
}

JournalNotice QuarantineJournal(const std::string& data_dir, std::string_view fold_error) {
  const std::string folder = (fs::path(data_dir) / kFolder).string();
  if (IsSymlink(folder)) {
    throw apperr::RuntimeError(
        "Recovery folder is a link; cannot safely preserve the unreadable autosave journal");
  }
  MakeFolder(folder);
  const std::string name =
      (fs::path(folder) / projectfile::UniqueName("unreadable-journal-")).string();
  constexpr std::string_view kArchiveEnd = ".trevalinor";
  const std::string journal_target = name.substr(0, name.size() - kArchiveEnd.size()) + ".journal";
  const std::string autosave = (fs::path(data_dir) / kAutosave).string();
  struct stat st {};
  if (::stat(autosave.c_str(), &st) == 0) CopyFile(autosave, name);
  const std::string journal = (fs::path(data_dir) / kJournal).string();
  fileio::Rename(journal, journal_target);
  fileio::SyncFolder(folder);
  fileio::SyncFolder(data_dir);
  return JournalNotice{std::string(fold_error), journal_target};
}

std::string PreserveMigration(const std::string& data_dir, std::string_view bytes) {
  return WriteVerified(data_dir, bytes, kMigrationPrefix, [&](const std::string& path) {
    const std::string back = ReadBack(path);
    if (back != bytes) throw apperr::New("Project migration recovery verification failed");
    const std::optional<bool> sound = archive::TestZip(back);
    if (!sound) throw apperr::New("Project migration recovery archive is invalid");
    if (!*sound) throw apperr::New("Project migration recovery archive is corrupt");
  });
}

void SetBackupLimits(size_t count, int64_t bytes) {
  g_kept_backups.store(count);
  g_kept_backup_bytes.store(bytes);
}

std::string WriteDeleteBackup(const std::string& data_dir, std::string_view archive) {
  return WriteBackup(data_dir, archive, kDeletePrefix,
                     "Recovery backup verification failed; nothing deleted");
}

std::string WriteReimportBackup(const std::string& data_dir, std::string_view archive) {
  return WriteBackup(data_dir, archive, kReimportPrefix,
                     "Recovery backup verification failed; nothing was changed");
}

}  // namespace store::recovery
