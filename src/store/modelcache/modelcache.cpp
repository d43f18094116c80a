#include "store/modelcache/modelcache.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>

#include "base/hex.h"
#include "base/random.h"
#include "platform/paths.h"
#include "store/fileio/fileio.h"

#ifndef TRV_PROGRAM_VERSION
#define TRV_PROGRAM_VERSION ""
#endif

namespace store::modelcache {
namespace {

namespace fs = std::filesystem;

bool ValidKey(std::string_view key) {
  return key.size() == 64 && std::all_of(key.begin(), key.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

std::string Key(std::string_view ns, std::string_view content, std::string_view name,
                const std::vector<std::string>& parts) {
  std::string material(ns);
  material += '\0';
  material += fileio::Sha256Hex(content);
  material += '\0';
  material += name;
  material += '\0';
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) material += '\0';
    material += parts[i];
  }
  return fileio::Sha256Hex(material);
}

std::string SclModelNamespace() {
  return std::string("tavrin-engine-scl-model-1/") + TRV_PROGRAM_VERSION;
}

std::optional<std::string> SclModelKey(std::string_view text, const pyjson::Value& filename,
                                       const pyjson::List& names) {
  const std::string* file = filename.GetString();
  if (file == nullptr) return std::nullopt;
  std::vector<std::string> parts;
  parts.reserve(names.size());
  for (const auto& n : names) {
    const std::string* s = n.GetString();
    if (s == nullptr) return std::nullopt;
    parts.push_back(*s);
  }
  return Key(SclModelNamespace(), text, *file, parts);
}

pyjson::Value WithoutIdentity(const pyjson::Value& value) {
  const pyjson::Object* o = value.GetObject();
  if (o == nullptr) return value;
  auto out = pyjson::NewObjectSize(o->Len());
  for (const auto& e : o->entries()) {
    if (e.key != "id" && e.key != "source") out->Set(e.key, e.value);
  }
  return out;
}

std::optional<pyjson::ListPtr> AttachIdentity(const pyjson::List& cached, std::string_view text,
                                              const std::function<std::string()>& new_id) {
  for (const auto& v : cached) {
    const pyjson::Object* o = v.GetObject();
    if (o == nullptr || o->Len() < 2 || o->entries()[0].key != "name" ||
        o->entries()[1].key != "filename") {
      return std::nullopt;
    }
  }
  if (text.size() > 2 && text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  // Every IED of the file holds the one text, the one the process already holds for it (an
  // import of the file, another stored source) when there is one.
  const pyjson::Value source =
      pyjson::Value::Shared(pyjson::PooledText(fileio::Sha256Hex(text), text.size(), [&] {
        return std::make_shared<const std::string>(text);
      }));
  auto out = pyjson::NewList();
  out->reserve(cached.size());
  for (const auto& v : cached) {
    const auto& entries = v.GetObject()->entries();
    auto ied = pyjson::NewObjectSize(entries.size() + 2);
    ied->Set("id", new_id());
    for (size_t i = 0; i < entries.size(); ++i) {
      ied->Set(entries[i].key, entries[i].value);
      if (i == 1) ied->Set("source", source);
    }
    out->push_back(ied);
  }
  return out;
}

std::optional<pyjson::ListPtr> Cache::Get(const std::string& key) const {
  if (!ValidKey(key)) return std::nullopt;
  const std::string path = PathOf(key);
  std::optional<std::string> text;
  try {
    text = fileio::ReadIfExists(path, max_file_bytes_);
  } catch (const fs::filesystem_error&) {
    return std::nullopt;
  }
  if (!text) return std::nullopt;
  pyjson::Value v;
  // An entry that would build more than one byte for each byte of the file limit is a miss (the
  // models are imported again), whatever its shape.
  pyjson::Budget budget = pyjson::Budget::ForInput(text->size());
  budget.bytes = std::min<uint64_t>(
      budget.bytes, static_cast<uint64_t>(max_file_bytes_) + pyjson::Budget::kFloorBytes);
  try {
    v = pyjson::Decode(*text, budget);
  } catch (const pyjson::Error&) {
    return std::nullopt;
  }
  if (!v.IsList()) return std::nullopt;
  ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);  // recently used; a failure changes nothing
  return v.AsList();
}

void Cache::Put(const std::string& key, const pyjson::List& list) const {
  if (!ValidKey(key)) {
    throw fs::filesystem_error("model cache key", key,
                               std::error_code(EINVAL, std::system_category()));
  }
  // The list's text, written one model at a time so that a list past the size limit is given
  // up as soon as it is (a large station's models run to several hundred megabytes).
  std::string text = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) text += ", ";
    pyjson::AppendValue(text, WithoutIdentity(list[i]), pyjson::kStyleSpaced);
    if (static_cast<int64_t>(text.size()) > max_file_bytes_) return;
  }
  text += ']';
  if (static_cast<int64_t>(text.size()) > max_file_bytes_) return;
  try {
    platform::MakeFolders(dir_, 0777);
  } catch (const std::system_error& e) {
    throw fs::filesystem_error("mkdir", dir_, e.code());
  }
  const std::string path = PathOf(key);
  const std::string tmp = path + ".tmp-" + base::HexLower(base::RandomBytes(8));
  fileio::WriteSynced(tmp, text);
  try {
    fileio::RenameSynced(tmp, path);
  } catch (...) {
    std::error_code ec;
    fs::remove(tmp, ec);
    throw;
  }
  Trim();
}

void Cache::Trim() const {
  struct Entry {
    std::string path;
    fs::file_time_type at;
    uintmax_t bytes;
  };
  std::vector<Entry> entries;
  const auto stale_before = fs::file_time_type::clock::now() - std::chrono::hours(1);
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    const fs::file_status st = it->symlink_status(e2);
    if (e2 || fs::is_directory(st)) continue;
    const fs::file_time_type at = fs::last_write_time(it->path(), e2);
    if (e2) continue;
    const std::string name = it->path().filename().string();
    if (name.find(".tmp-") != std::string::npos) {
      if (at < stale_before) fs::remove(it->path(), e2);
    } else if (name.size() >= 5 && name.ends_with(".json")) {
      const uintmax_t bytes = fs::is_regular_file(st) ? fs::file_size(it->path(), e2) : 0;
      entries.push_back({it->path().string(), at, e2 ? 0 : bytes});
    }
  }
  if (ec) return;
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.at > b.at; });
  // Newest first: the first entry past the count or the budget goes with every older one.
  uintmax_t total = 0;
  size_t kept = 0;
  for (; kept < entries.size() && kept < kKeep; ++kept) {
    total += entries[kept].bytes;
    if (kept > 0 && total > static_cast<uintmax_t>(budget_bytes_)) break;
  }
  for (size_t i = kept; i < entries.size(); ++i) {
    std::error_code e2;
    fs::remove(entries[i].path, e2);
  }
}

}  // namespace store::modelcache
