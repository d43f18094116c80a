// The recovery folder of the data folder ("recovery"): what start-up does with an autosave file
// that cannot be reopened (a byte copy is kept there before any new work may replace it), the
// quarantine of an autosave journal that cannot be folded, and the verified backups written
// before an archive migration, an IED removal or an applied re-import. Those backups have a
// total (the newest kKeptBackups within kKeptBackupBytes together); nothing else of the folder
// is ever deleted here (the copies of an unreadable autosave or journal, files of others).
//
// Files and folders are created with modes 0666 and 0777, so the user's umask decides. Every
// function is safe from any thread; each backup gets a name of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "pyjson/value.h"

namespace store::recovery {

inline constexpr std::string_view kFolder = "recovery";

// What the quarantine of an unreadable journal leaves for the start-up outcome.
struct JournalNotice {
  std::string details;  // the text of the fold failure
  std::string backup;   // where the journal was moved

  // The start-up outcome with the notice merged in: a new "unreadable" outcome when there was
  // none or the autosave was restored; an unreadable autosave's outcome stays as it is.
  pyjson::ObjectPtr Apply(pyjson::ObjectPtr outcome) const;
};

// Restores the project from an archive's bytes; throws to refuse it.
using RestoreFn = std::function<void(std::string_view archive)>;

// Reopens "autosave.trevalinor" of the data folder with restore. Gives null when there is no
// autosave file, {"status": "restored", ...} when restore took it, and {"status":
// "unreadable", "message", "details", "backup"} when it could not be reopened (a copy is then
// kept in the recovery folder and the autosave file stays where it is). Throws apperr::Error
// kind 3 when the autosave is not a regular file, the recovery folder is a link or the copy
// fails, and the failure of looking the autosave up for other reasons than its absence.
pyjson::ObjectPtr RecoverStartup(const std::string& data_dir, const RestoreFn& restore);

// Moves "autosave.journal" into the recovery folder as "unreadable-journal-N.journal", after
// copying the autosave file (when there is one) beside it as "unreadable-journal-N.trevalinor".
// Throws apperr::Error kind 3 when the recovery folder is a link, else the file-system failure.
JournalNotice QuarantineJournal(const std::string& data_dir, std::string_view fold_error);

// The verified backups kept: each new one trims the others (the three kinds together) to the
// newest kKeptBackups and at most kKeptBackupBytes together, removing the oldest first (by
// modification time); the backup just written always stays, alone over the bytes if need be,
// and its path names a file that exists when it is given.
inline constexpr size_t kKeptBackups = 20;
inline constexpr int64_t kKeptBackupBytes = int64_t{2} << 30;
// Lowers the limits (tests only).
void SetBackupLimits(size_t count, int64_t bytes);

// The archive as it was opened, written to "before-format-8-migration-N.trevalinor" and read
// back: it must be the same bytes and a ZIP file whose members all decompress. Gives the path.
// Throws apperr::Error kind 0 "validation" when the check fails or the folder is a link, else
// the file-system failure.
std::string PreserveMigration(const std::string& data_dir, std::string_view archive);
// Verified backups before an IED removal and before an applied re-import. Give the path.
std::string WriteDeleteBackup(const std::string& data_dir, std::string_view archive);
std::string WriteReimportBackup(const std::string& data_dir, std::string_view archive);

}  // namespace store::recovery
