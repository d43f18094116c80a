// Internals of the verdict service: the memory list of recent verdicts, the disk cache, the
// schema-folder digests, the work files handed to the worker, and the verdict file form.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "pyjson/value.h"
#include "scl/schema.h"

namespace store::xsd::detail {

// Most errors a verdict may hold.
inline constexpr size_t kMaxErrors = 100;
// The verdict files kept on disk: the most recently used, at most this many and this many
// bytes together, so that a folder of one file per SCL ever validated does not grow for ever.
inline constexpr size_t kDiskKeep = 4096;
inline constexpr uintmax_t kDiskBudgetBytes = 64ull << 20;

// Go-style %q: the text in double quotes with backslash escapes for quotes, backslashes and
// non-printable characters (\xNN for bytes that are not UTF-8).
std::string Quote(std::string_view text);

// The recently used verdicts, most recent first, at most `limit`. No lock of its own.
class Lru {
 public:
  explicit Lru(size_t limit) : limit_(limit) {}
  // A hit becomes the most recently used entry.
  std::optional<scl::SchemaVerdict> Get(const std::string& key);
  // Inserts or replaces at the front, then drops the least recently used beyond the limit.
  void Put(const std::string& key, const scl::SchemaVerdict& verdict);
  size_t Size() const { return order_.size(); }

 private:
  struct Entry {
    std::string key;
    scl::SchemaVerdict verdict;
  };
  size_t limit_;
  std::list<Entry> order_;
  std::unordered_map<std::string, std::list<Entry>::iterator> index_;
};

// The verdict file's text: {"status": ..., "errors": [{"line": ..., "message": ...}]} in the
// spaced form.
std::string EncodeVerdict(const scl::SchemaVerdict& verdict);
// Reads a verdict file's text; throws std::runtime_error naming what is wrong.
scl::SchemaVerdict DecodeVerdict(std::string_view text);
// Checks a status and an error list (nullptr when absent); throws std::runtime_error.
scl::SchemaVerdict VerdictFrom(const pyjson::Value* status, const pyjson::Value* errors);

// Memory list in front of one JSON file per key in `dir`. Thread-safe; the lock covers the
// memory list only, disk work runs outside it.
class Cache {
 public:
  Cache(std::filesystem::path dir, size_t limit, size_t disk_keep = kDiskKeep,
        uintmax_t disk_budget_bytes = kDiskBudgetBytes)
      : dir_(std::move(dir)),
        memory_(limit),
        disk_keep_(disk_keep),
        disk_budget_bytes_(disk_budget_bytes) {}
  // The verdict of key from memory, else from its disk file (which then enters memory and
  // counts as recently used). A missing, unreadable or malformed file is a miss.
  std::optional<scl::SchemaVerdict> Get(const std::string& key);
  // Keeps the verdict in memory, then writes its disk file through an exclusive temporary
  // file renamed over it, then removes the least recently used files past the count or the
  // byte budget (the new file stays). Throws std::system_error when the disk part fails
  // (memory keeps it).
  void Put(const std::string& key, const scl::SchemaVerdict& verdict);
  // The disk file of a key: the SHA-256 of the key in hexadecimal, then ".json".
  std::filesystem::path File(const std::string& key) const;

 private:
  void Trim(const std::filesystem::path& kept);

  std::filesystem::path dir_;
  std::mutex mu_;
  Lru memory_;
  const size_t disk_keep_;
  const uintmax_t disk_budget_bytes_;
};

// SHA-256 digests of the .xsd files of each schema folder, computed once per name for the life
// of the object. Thread-safe; one computation at a time.
class SchemaDigests {
 public:
  explicit SchemaDigests(std::filesystem::path root) : root_(std::move(root)) {}
  // Throws kind 3 "The bundled XSD files for %s could not be read (%v). Reinstall Trevalinor."
  std::string Get(const std::string& name);

 private:
  std::filesystem::path root_;
  std::mutex mu_;
  std::map<std::string, std::string> values_;
};

// The digest of the regular *.xsd files directly in folder (extension compared ignoring case):
// for each name in byte order, the name, "\n", the size in decimal, "\n", the bytes. Throws
// std::runtime_error, "no .xsd files in <folder>" when there are none.
std::string DigestFolder(const std::filesystem::path& folder);

// The work files that carry SCL bytes to the worker. Not thread-safe: the client uses it one
// validation at a time.
class WorkFiles {
 public:
  // stale_after: longer than any validation may hold its file (the worker's time-out and a
  // margin), so that a file that old was left behind by an engine that ended mid-validation.
  explicit WorkFiles(std::filesystem::path dir,
                     std::chrono::milliseconds stale_after = std::chrono::minutes(3))
      : dir_(std::move(dir)), stale_after_(stale_after) {}
  // Writes the bytes to a new "source-<random>.scl" and returns its absolute path; each call
  // first sweeps stale work files, so that copies left by crashes do not pile up. Throws kind
  // 3 "SCL schema validation could not write its working file in the data folder (%v). Check
  // free disk space and folder permissions."
  std::string Write(std::string_view source);
  // Deletes regular files named "source-*.scl" last changed longer than stale_after ago.
  void RemoveStale();

 private:
  std::filesystem::path dir_;
  std::chrono::milliseconds stale_after_;
};

// Creates dir and its missing parents with mode 0755. Throws std::system_error.
void MakeDirs(const std::filesystem::path& dir);
// Writes bytes to a new file in dir named prefix + random hexadecimal + suffix, created
// exclusively with mode 0644, and returns its path. On failure nothing is left behind and
// std::system_error is thrown.
std::filesystem::path WriteNewFile(const std::filesystem::path& dir, std::string_view prefix,
                                   std::string_view suffix, std::string_view bytes);

}  // namespace store::xsd::detail
