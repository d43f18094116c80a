#include "store/xsd/cache.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "apperr/error.h"
#include "base/file.h"
#include "base/hex.h"
#include "base/random.h"
#include "pycompat/pycompat.h"
#include "scl/cache.h"

namespace store::xsd::detail {

namespace fs = std::filesystem;

std::string Quote(std::string_view text) { return pycompat::GoQuote(text); }

std::optional<scl::SchemaVerdict> Lru::Get(const std::string& key) {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second);
  return it->second->verdict;
}

void Lru::Put(const std::string& key, const scl::SchemaVerdict& verdict) {
  if (auto it = index_.find(key); it != index_.end()) {
    it->second->verdict = verdict;
    order_.splice(order_.begin(), order_, it->second);
    return;
  }
  order_.push_front(Entry{key, verdict});
  index_.emplace(key, order_.begin());
  while (order_.size() > limit_) {
    index_.erase(order_.back().key);
    order_.pop_back();
  }
}

std::string EncodeVerdict(const scl::SchemaVerdict& verdict) {
  auto errors = pyjson::NewList();
  errors->reserve(verdict.errors.size());
  for (const auto& e : verdict.errors) {
    auto item = pyjson::NewObjectSize(2);
    item->Set("line", e.line).Set("message", e.message);
    errors->push_back(std::move(item));
  }
  auto object = pyjson::NewObjectSize(2);
  object->Set("status", verdict.status).Set("errors", std::move(errors));
  return pyjson::Dumps(object);
}

scl::SchemaVerdict VerdictFrom(const pyjson::Value* status, const pyjson::Value* errors) {
  scl::SchemaVerdict verdict;
  const std::string* s = status ? status->GetString() : nullptr;
  if (s == nullptr || (*s != "valid" && *s != "invalid")) {
    throw std::runtime_error(R"(status must be "valid" or "invalid")");
  }
  verdict.status = *s;
  const pyjson::List* list = errors ? errors->GetList() : nullptr;
  if (list == nullptr || list->size() > kMaxErrors) {
    throw std::runtime_error(fmt::format("errors must be a list of at most {} items", kMaxErrors));
  }
  verdict.errors.reserve(list->size());
  for (const auto& item : *list) {
    const pyjson::Object* o = item.GetObject();
    if (o == nullptr || o->Len() != 2)
      throw std::runtime_error("each error must be {line, message}");
    const pyjson::Value* line = o->Find("line");
    const pyjson::Value* message = o->Find("message");
    if (line == nullptr || !line->IsInt() || message == nullptr || !message->IsString()) {
      throw std::runtime_error("each error must have an integer line and a text message");
    }
    verdict.errors.push_back({line->AsInt(), message->AsString()});
  }
  return verdict;
}

scl::SchemaVerdict DecodeVerdict(std::string_view text) {
  const pyjson::Value value = pyjson::Decode(text);
  const pyjson::Object* o = value.GetObject();
  if (o == nullptr || o->Len() != 2) throw std::runtime_error("verdict is not {status, errors}");
  return VerdictFrom(o->Find("status"), o->Find("errors"));
}

namespace {

// The whole file, or nullopt when it cannot be read.
std::optional<std::string> ReadWhole(const fs::path& path) {
  return base::ReadWholeFile(path.string());
}

std::system_error LastError(const std::string& what) {
  return std::system_error(errno, std::generic_category(), what);
}

// A streaming SHA-256 in lower-case hexadecimal.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("SHA-256 is not available");
    }
  }
  void Update(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1) {
      throw std::runtime_error("SHA-256 failed");
    }
  }
  std::string HexDigest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1)
      throw std::runtime_error("SHA-256 failed");
    return base::HexLower(std::string_view(reinterpret_cast<const char*>(digest), size));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

bool IsXsdName(const std::string& name) {
  const size_t dot = name.rfind('.');
  if (dot == std::string::npos || name.size() - dot != 4) return false;
  std::string ext = name.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(c | 0x20); });
  return ext == ".xsd";
}

}  // namespace

std::optional<scl::SchemaVerdict> Cache::Get(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    if (auto hit = memory_.Get(key)) return hit;
  }
  const auto text = ReadWhole(File(key));
  if (!text) return std::nullopt;
  scl::SchemaVerdict verdict;
  try {
    verdict = DecodeVerdict(*text);
  } catch (const std::exception&) {
    return std::nullopt;  // replaced by the next Put of this key
  }
  ::utimensat(AT_FDCWD, File(key).c_str(), nullptr, 0);  // recently used; a failure is harmless
  std::lock_guard lock(mu_);
  memory_.Put(key, verdict);
  return verdict;
}

void Cache::Put(const std::string& key, const scl::SchemaVerdict& verdict) {
  {
    std::lock_guard lock(mu_);
    memory_.Put(key, verdict);
  }
  const std::string text = EncodeVerdict(verdict);
  MakeDirs(dir_);
  const fs::path temp = WriteNewFile(dir_, "verdict-", ".tmp", text);
  const fs::path file = File(key);
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    const auto error = LastError("rename " + temp.string());
    ::unlink(temp.c_str());
    throw error;
  }
  Trim(file);
}

void Cache::Trim(const fs::path& kept) {
  struct Entry {
    fs::path path;
    fs::file_time_type at;
    uintmax_t bytes;
  };
  std::vector<Entry> entries;
  uintmax_t total = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code e;
    if (!name.ends_with(".json") || !fs::is_regular_file(it->symlink_status(e)) || e) continue;
    const auto at = fs::last_write_time(it->path(), e);
    const uintmax_t bytes = e ? 0 : fs::file_size(it->path(), e);
    if (e) continue;
    entries.push_back({it->path(), at, bytes});
    total += bytes;
  }
  if (ec || (entries.size() <= disk_keep_ && total <= disk_budget_bytes_)) return;
  // Newest first; the file just written stays whatever its time says.
  std::sort(entries.begin(), entries.end(), [&](const Entry& a, const Entry& b) {
    const bool ak = a.path == kept, bk = b.path == kept;
    return ak != bk ? ak : a.at > b.at;
  });
  uintmax_t sum = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    sum += entries[i].bytes;
    if (i == 0 || (i < disk_keep_ && sum <= disk_budget_bytes_)) continue;
    std::error_code e;
    fs::remove(entries[i].path, e);
  }
}

fs::path Cache::File(const std::string& key) const {
  return dir_ / (scl::Sha256Hex(key) + ".json");
}

std::string DigestFolder(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (entry.is_regular_file() && IsXsdName(name)) names.push_back(name);
  }
  if (names.empty()) throw std::runtime_error("no .xsd files in " + folder.string());
  std::sort(names.begin(), names.end());
  Sha256 sha;
  for (const auto& name : names) {
    const auto bytes = ReadWhole(folder / name);
    if (!bytes) throw std::runtime_error("cannot read " + (folder / name).string());
    sha.Update(fmt::format("{}\n{}\n", name, bytes->size()));
    sha.Update(*bytes);
  }
  return sha.HexDigest();
}

std::string SchemaDigests::Get(const std::string& name) {
  std::lock_guard lock(mu_);
  if (auto it = values_.find(name); it != values_.end()) return it->second;
  std::string digest;
  try {
    digest = DigestFolder(root_ / name);
  } catch (const std::exception& e) {
    throw apperr::RuntimeError(
        fmt::format("The bundled XSD files for {} could not be read ({}). Reinstall Trevalinor.",
                    name, e.what()));
  }
  values_.emplace(name, digest);
  return digest;
}

std::string WorkFiles::Write(std::string_view source) {
  try {
    // Linux has no extended-length form: the plain absolute path is what the worker opens.
    const fs::path dir = fs::absolute(dir_);
    MakeDirs(dir);
    RemoveStale();
    return WriteNewFile(dir, "source-", ".scl", source).string();
  } catch (const std::exception& e) {
    throw apperr::RuntimeError(fmt::format(
        "SCL schema validation could not write its working file in the data folder ({}). "
        "Check free disk space and folder permissions.",
        e.what()));
  }
}

void WorkFiles::RemoveStale() {
  std::error_code ec;
  const auto limit = fs::file_time_type::clock::now() - stale_after_;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("source-") || !name.ends_with(".scl")) continue;
    // Regular files only: a link or folder of that name is left alone.
    std::error_code e;
    if (!fs::is_regular_file(it->symlink_status(e)) || e) continue;
    const auto changed = fs::last_write_time(it->path(), e);
    if (!e && changed < limit) fs::remove(it->path(), e);
  }
}

void MakeDirs(const fs::path& dir) {
  fs::path path;
  for (const auto& part : dir) {
    path /= part;
    if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) continue;
    throw LastError("mkdir " + path.string());
  }
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) throw LastError("stat " + dir.string());
  if (!S_ISDIR(st.st_mode)) throw std::system_error(ENOTDIR, std::generic_category(), dir.string());
}

fs::path WriteNewFile(const fs::path& dir, std::string_view prefix, std::string_view suffix,
                      std::string_view bytes) {
  fs::path path;
  int fd = -1;
  for (int attempt = 0; fd < 0; ++attempt) {
    path = dir / fmt::format("{}{}{}", prefix, base::HexLower(base::RandomBytes(8)), suffix);
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 && (errno != EEXIST || attempt >= 8)) throw LastError("create " + path.string());
  }
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const auto error = LastError("write " + path.string());
      ::close(fd);
      ::unlink(path.c_str());
      throw error;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0) {
    const auto error = LastError("close " + path.string());
    ::unlink(path.c_str());
    throw error;
  }
  return path;
}

}  // namespace store::xsd::detail
