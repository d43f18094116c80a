// The disk budget of all run logs together: which run folders of the logs root are removed
// before a run starts, and the trimming of the runs' index. Internal to the run log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace runtime::detail {

// What a prune removed.
struct Removed {
  std::vector<std::string> names;
  uint64_t bytes = 0;
};

// The bytes of the regular files in the folder (not below it).
uint64_t FolderBytes(const std::string& folder);

// Removes the run folders of root (folders named by 32 lower-case hexadecimal digits), the
// least recently written first, until those left hold at most `keep_bytes` and number at most
// `keep_runs`. Folders of run logs open in this process count but are never removed. Failures to
// read or remove are passed over.
Removed PruneRuns(const std::string& root, uint64_t keep_bytes, size_t keep_runs);

// Writes the file through a temporary name beside it (mode 0644); false when that failed, and
// the file is as it was.
bool ReplaceFile(const std::string& path, std::string_view text);

// When root/runs.jsonl is larger than `limit`, writes it again (through a temporary name) with
// only the lines of runs whose folder is still there.
void TrimIndex(const std::string& root, size_t limit);

// The run folders being written in this process, which no prune may take.
void MarkOpen(const std::string& run_id);
void MarkClosed(const std::string& run_id);

}  // namespace runtime::detail
