// The model cache: compiled IED objects of one (SCL text, file name, IED names) combination,
// kept as JSON lists in one folder under a content key, so that reopening a project takes its
// models from disk instead of compiling them again. The newest 64 entries are kept.
//
// No lock: Get and Put may run from many tasks at once. Each write goes to its own temporary
// file renamed over the entry, so a reader sees the old or the new entry, never half of one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "pyjson/value.h"

namespace store::modelcache {

// Entries above this size are neither read nor written: 256 MiB.
inline constexpr int64_t kMaxFileBytes = 268'435'456;
// The number of entries kept.
inline constexpr size_t kKeep = 64;
// The bytes all entries together may take on disk: 1 GiB. A large station's entry runs to a
// hundred megabytes or more, so the count alone would let the folder grow to many gigabytes.
inline constexpr int64_t kBudgetBytes = 1'073'741'824;

// SHA-256 of: namespace, NUL, SHA-256 hex of content, NUL, name, NUL, the parts joined by NUL;
// as 64 lower-case hexadecimal digits.
std::string Key(std::string_view ns, std::string_view content, std::string_view name,
                const std::vector<std::string>& parts);

// The key namespace of compiled SCL models. It carries the version of the program that compiled
// them, so that a newer build never takes models an older one compiled.
std::string SclModelNamespace();

// The cache key of one stored SCL group, or nullopt when the file name or a name is not a text.
// The same text under another file name, or with the names in another order, has another key.
std::optional<std::string> SclModelKey(std::string_view text, const pyjson::Value& filename,
                                       const pyjson::List& names);

// An object without its "id" and "source" keys (a new object); any other value unchanged.
pyjson::Value WithoutIdentity(const pyjson::Value& value);

// Cached models made whole again: each element must be an object whose first two keys are
// "name" and "filename" (else nullopt); each gets a fresh "id" first and "source" (the text
// without a leading UTF-8 byte-order mark) after "filename".
std::optional<pyjson::ListPtr> AttachIdentity(const pyjson::List& cached, std::string_view text,
                                              const std::function<std::string()>& new_id);

class Cache {
 public:
  // A cache on that folder; nothing is created before the first Put.
  explicit Cache(std::string dir, int64_t max_file_bytes = kMaxFileBytes,
                 int64_t budget_bytes = kBudgetBytes)
      : dir_(std::move(dir)), max_file_bytes_(max_file_bytes), budget_bytes_(budget_bytes) {}

  const std::string& dir() const { return dir_; }

  // The list stored under the key, marking the entry as recently used; nullopt for a bad key or
  // a missing, oversized, unreadable or unparsable entry, or one that is not a list.
  std::optional<pyjson::ListPtr> Get(const std::string& key) const;
  // Stores the list (each object without "id" and "source") and trims the folder to the newest
  // entries within the count and the byte budget (the new entry always stays). Throws
  // std::filesystem::filesystem_error (EINVAL for a bad key) or the encoder's error; a list
  // whose text is above the size limit is silently not stored.
  void Put(const std::string& key, const pyjson::List& list) const;
  // Whether a list whose text is at least floor bytes long may be stored: a caller that counts
  // such a floor cheaply skips encoding a list that Put would give up on.
  bool MayStore(int64_t floor) const { return floor <= max_file_bytes_; }

 private:
  std::string PathOf(const std::string& key) const { return dir_ + "/" + key + ".json"; }
  void Trim() const;

  const std::string dir_;
  const int64_t max_file_bytes_;
  const int64_t budget_bytes_;
};

}  // namespace store::modelcache
