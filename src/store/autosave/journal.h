// The autosave files of the data folder and the writing side of the autosave journal.
//
// In auto-save mode every commit of the project store is appended to "autosave.journal" as one
// synced line (a full document, or the change from the previous document); the snapshot writer
// replaces "autosave.trevalinor" now and then, marks that in the journal and cuts the journal
// down to the records after it. After a crash Fold (fold.h) replays the journal into the
// autosave file.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "pyjson/value.h"
#include "store/archive/encoder.h"
#include "store/fileio/fileio.h"

namespace store::autosave {

inline constexpr std::string_view kAutosaveFile = "autosave.trevalinor";
inline constexpr std::string_view kAutosaveTmp = "autosave.tmp";
inline constexpr std::string_view kJournalFile = "autosave.journal";

// A refusal of the journal itself (a revision out of order, a journal left by an earlier run).
class JournalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// "an autosave journal from an earlier run must be folded first"
class JournalPendingError : public JournalError {
 public:
  JournalPendingError();
};

// SHA-256 of the bytes as 64 lower-case hexadecimal digits: the digest of an autosave file.
std::string Digest(std::string_view bytes);

// The autosave file's bytes (nullopt when there is none) and digest ("" when there is none).
// Read failures other than absence throw std::filesystem::filesystem_error.
struct AutosaveFile {
  std::optional<std::string> bytes;
  std::string digest;
};
AutosaveFile ReadAutosave(const std::string& data_dir);

// Writes "autosave.tmp" synced and renames it over "autosave.trevalinor" (folder synced).
void WriteAutosave(const std::string& data_dir, std::string_view archive);

// The journal of one store. Thread-safe: one lock serialises every operation. The encoder is
// shared with the store and the snapshot writer. File-system failures throw
// std::filesystem::filesystem_error; encoding failures the encoder's errors.
class Journal {
 public:
  // Throws JournalPendingError when anything exists at "autosave.journal" (it must be folded
  // first), or the error of looking at it. Writes nothing. A null encoder means a new one.
  static std::shared_ptr<Journal> Open(const std::string& data_dir,
                                       std::shared_ptr<archive::Encoder> encoder);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Appends the record of revision rev (which must be above the last one: JournalError
  // "autosave journal: commit 7 after 7" otherwise) and syncs it before returning. With a
  // previous document the record is the change from it, except when a new journal file starts
  // and the autosave file on disk is not that document's archive: then it is the full document.
  // The documents must not be changed afterwards (the encoder memoises them).
  void Commit(uint64_t rev, const pyjson::ObjectPtr& previous, const pyjson::ObjectPtr& document);

  // Appends {"snap": rev, "sha256": digest} while a journal file is open; before the autosave
  // file with that digest replaces the old one.
  void MarkSnapshot(uint64_t rev, std::string_view digest);
  // After the autosave file with that digest replaced the old one: rewrites the journal to a
  // header naming the digest and the records above rev.
  void Snapshotted(uint64_t rev, std::string_view digest);
  // Closes the file; deletes it when every record is in the autosave file. A journal that still
  // holds records stays for the next start's fold.
  void Close();

 private:
  struct Line {
    uint64_t rev;
    std::string data;
  };

  Journal(std::string data_dir, std::shared_ptr<archive::Encoder> encoder);
  std::string ChangeLine(uint64_t rev, const pyjson::Object& previous,
                         const pyjson::Object& document);
  void Append(const std::string& lines);

  const std::string data_dir_;
  const std::string path_;
  const std::shared_ptr<archive::Encoder> enc_;
  std::mutex mu_;
  fileio::AppendFile file_;
  uint64_t last_rev_ = 0;
  std::vector<Line> records_;
};

}  // namespace store::autosave
