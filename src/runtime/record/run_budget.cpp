/*
 * Keeps the run folders within limits of bytes and number, and the index of runs within reach of
 * the folders that still exist. Pruning measures every run folder, then deletes from the one
 * written longest ago; a process-wide set of run ids, guarded by one mutex, holds the runs it must
 * pass over. Trimming keeps an index line only while its folder exists, so it has to come after
 * pruning to drop the lines of runs just removed.
 */
#include "runtime/record/run_budget.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include "base/file.h"

namespace runtime::detail {
namespace {

namespace fs = std::filesystem;

std::mutex& OpenMutex() {
  static std::mutex mu;
  return mu;
}

// Read or change the set only with OpenMutex held.
std::set<std::string>& OpenRuns() {
  static std::set<std::string> runs;
  return runs;
}

// Decides what pruning may delete: a folder with any other name, even one with capital hexadecimal
// digits, is neither counted nor removed.
bool IsRunID(std::string_view name) {
  return name.size() == 32 && std::all_of(name.begin(), name.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

struct RunFolder {
  std::string name;
  uint64_t bytes = 0;
  fs::file_time_type written;
};

// The newest write time of the folder and its files: a run folder gets a file at every
// segment and its manifest a line at every segment and at the close.
fs::file_time_type LastWritten(const fs::path& folder) {
  // Both times are needed: creating a segment changes the folder's time, but appending to the
  // manifest changes only the manifest's own.
  std::error_code ec;
  fs::file_time_type newest = fs::last_write_time(folder, ec);
  // A folder whose time cannot be read counts as the oldest, unless its manifest gives a time.
  if (ec) newest = fs::file_time_type::min();
  const fs::file_time_type manifest = fs::last_write_time(folder / "manifest.jsonl", ec);
  if (!ec) newest = std::max(newest, manifest);
  return newest;
}

}  // namespace

uint64_t FolderBytes(const std::string& folder) {
  uint64_t bytes = 0;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code, so that one unreadable entry is left out without ending the loop over
    // the others.
    std::error_code size_ec;
    if (!it->is_regular_file(size_ec)) continue;
    const uintmax_t size = it->file_size(size_ec);
    if (!size_ec) bytes += size;
  }
  return bytes;
}

Removed PruneRuns(const std::string& root, uint64_t keep_bytes, size_t keep_runs) {
  std::vector<RunFolder> runs;
  uint64_t total = 0;
  size_t open = 0;
  {
    // Held for the whole scan, so that no run is marked open or closed between two folders.
    std::lock_guard lock(OpenMutex());
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      std::error_code type_ec;
      if (!IsRunID(name) || !it->is_directory(type_ec)) continue;
      RunFolder run{name, FolderBytes(it->path().string()), LastWritten(it->path())};
      total += run.bytes;
      // A run being written counts, but stays.
      if (OpenRuns().count(name)) {
        open++;
        continue;
      }
      runs.push_back(std::move(run));
    }
  }
  // Equal times are ordered by name, which makes the choice repeatable.
  std::sort(runs.begin(), runs.end(), [](const RunFolder& a, const RunFolder& b) {
    return a.written != b.written ? a.written < b.written : a.name < b.name;
  });
  Removed removed;
  size_t left = runs.size() + open;
  for (const RunFolder& run : runs) {
    // Both limits must hold before it stops. With folders of 40, 30 and 20 bytes, oldest first,
    // and limits of 60 bytes and 3 runs, only the first goes: 50 bytes in 2 runs remain.
    if (total <= keep_bytes && left <= keep_runs) break;
    std::error_code ec;
    fs::remove_all(fs::path(root) / run.name, ec);
    // A folder that could not be removed stays in total and left, so the next oldest is tried in
    // its place.
    if (ec) continue;
    total -= run.bytes;
    left--;
    removed.names.push_back(run.name);
    removed.bytes += run.bytes;
  }
  return removed;
}

bool ReplaceFile(const std::string& path, std::string_view text) {
  // Beside the target and so normally on the same file system, which rename needs to swap the file
  // in one step.
  const std::string temporary = path + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool ok = true;
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    // write may take only part of the text; the loop goes on with the rest.
    text.remove_prefix(static_cast<size_t>(n));
  }
  // close stands first so that it runs even after a failed write, and its own error counts as a
  // failure too.
  ok = ::close(fd) == 0 && ok;
  if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) return true;
  ::unlink(temporary.c_str());
  return false;
}

void TrimIndex(const std::string& root, size_t limit) {
  const std::string index = root + "/runs.jsonl";
  std::error_code ec;
  const uintmax_t size = fs::file_size(index, ec);
  if (ec || size <= limit) return;
  const std::optional<std::string> text = base::ReadWholeFile(index);
  if (!text) return;
  std::string kept;
  static constexpr std::string_view kKey = "\"run_id\":\"";
  std::string_view rest = *text;
  while (!rest.empty()) {
    // A last line without a line feed is handled as well, and gets one if it is kept.
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    const size_t at = line.find(kKey);
    if (at == std::string_view::npos) continue;
    // Takes up to 32 characters after the key; a shorter remainder fails the check below and the
    // line is dropped.
    const std::string id(line.substr(at + kKey.size(), 32));
    if (!IsRunID(id) || !fs::is_directory(fs::path(root) / id, ec)) continue;
    kept += line;
    kept += '\n';
  }
  // The result is not needed: on failure the old index simply stays.
  ReplaceFile(index, kept);
}

void MarkOpen(const std::string& run_id) {
  std::lock_guard lock(OpenMutex());
  OpenRuns().insert(run_id);
}

void MarkClosed(const std::string& run_id) {
  std::lock_guard lock(OpenMutex());
  // Erasing an id that is not in the set does nothing, so a repeated call is harmless.
  OpenRuns().erase(run_id);
}

}  // namespace runtime::detail
