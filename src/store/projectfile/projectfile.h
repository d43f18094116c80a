// Legacy project file names: the autosave file and the recovery copies of earlier releases
// (".pelmar") are renamed once to ".trevalinor" at every start, before the store opens its
// files, and each move made or declined is logged as one JSON line in
// "logs/project-file-migrations.jsonl" of the data folder. Nothing is ever deleted.
#pragma once

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"

namespace store::projectfile {

// One log entry. Paths are relative to the data folder with "/" separators.
struct Record {
  std::string
      kind;  // "project_file_renamed", "..._rename_failed", "..._kept_both", "..._left_alone"
  std::string at;
  std::string correlation;
  std::string from;
  std::string to;
  std::string reason;
  std::string error;
};

// The failed rename of the autosave file, which stops the start. records() are those written.
class MigrateError : public std::runtime_error {
 public:
  MigrateError(std::string message, std::vector<Record> records)
      : std::runtime_error(std::move(message)), records_(std::move(records)) {}
  const std::vector<Record>& records() const { return records_; }

 private:
  std::vector<Record> records_;
};

// Renames the data folder's legacy files and gives the records written (none when there was
// nothing to do). Throws MigrateError when "autosave.pelmar" exists and cannot be renamed; a
// recovery copy that cannot be renamed is logged and skipped. Failures of the log itself are
// ignored. The clock stamps the records (the system clock when null).
std::vector<Record> Migrate(const std::string& data_dir, const base::Clock* clock = nullptr);

// Whether a file name ends, in any letter case, with ".pelmar".
bool IsOldName(std::string_view name);

// prefix + 32 random hexadecimal digits + ".trevalinor": a unique name in the recovery folder.
std::string UniqueName(std::string_view prefix);

}  // namespace store::projectfile
