#include "store/projectfile/projectfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/random.h"
#include "platform/paths.h"
#include "pyjson/value.h"
#include "store/fileio/fileio.h"

namespace store::projectfile {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOld = ".pelmar";
constexpr std::string_view kNew = ".trevalinor";

struct Move {
  std::string old_path;
  std::string new_path;
  bool protected_move;
};

bool EndsWithOld(std::string_view name) {
  if (name.size() < kOld.size()) return false;
  std::string tail(name.substr(name.size() - kOld.size()));
  std::transform(tail.begin(), tail.end(), tail.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return tail == kOld;
}

// Not a link itself, and a folder when links are followed.
bool IsRealFolder(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::vector<Move> Plan(const std::string& folder) {
  std::vector<Move> moves{{folder + "/autosave.pelmar", folder + "/autosave.trevalinor", true}};
  const std::string recovery = folder + "/recovery";
  if (!IsRealFolder(recovery)) return moves;
  std::vector<std::string> names;
  std::error_code ec;
  for (fs::directory_iterator it(recovery, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (EndsWithOld(name)) names.push_back(std::move(name));
  }
  if (ec) return moves;
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    moves.push_back({recovery + "/" + name,
                     recovery + "/" + name.substr(0, name.size() - kOld.size()) + std::string(kNew),
                     false});
  }
  return moves;
}

// The log writer of one migration run.
class Journal {
 public:
  Journal(std::string folder, std::string correlation, const base::Clock& clock)
      : folder_(std::move(folder)), correlation_(std::move(correlation)), clock_(clock) {}

  Record Write(std::string kind, const std::string& from, const std::string& to, std::string reason,
               std::string error) {
    Record r{std::move(kind), base::ISOTime(clock_.Now()), correlation_,    Relative(from),
             Relative(to),    std::move(reason),           std::move(error)};
    auto line = pyjson::NewObject();
    line->Set("kind", r.kind)
        .Set("at", r.at)
        .Set("correlation_id", r.correlation)
        .Set("from", r.from)
        .Set("to", r.to);
    if (!r.reason.empty()) line->Set("reason", r.reason);
    if (!r.error.empty()) line->Set("error", r.error);
    Append(pyjson::Compact(pyjson::Value(line)) + "\n");
    return r;
  }

 private:
  // The migration never fails because of its log.
  void Append(const std::string& line) {
    const std::string logs = folder_ + "/logs";
    try {
      platform::MakeFolders(logs, 0755);
    } catch (const std::exception&) {
      return;
    }
    const std::string path = logs + "/project-file-migrations.jsonl";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::string_view rest = line;
    while (!rest.empty()) {
      const ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    ::close(fd);
  }

  std::string Relative(const std::string& path) const {
    std::string rel = fs::path(path).lexically_relative(folder_).generic_string();
    if (rel.empty()) rel = path;
    std::replace(rel.begin(), rel.end(), '\\', '/');
    return rel;
  }

  const std::string folder_;
  const std::string correlation_;
  const base::Clock& clock_;
};

// The record of one move, or none when the legacy file does not exist.
std::optional<Record> Rename(Journal& journal, const Move& m) {
  struct stat st {};
  if (::lstat(m.old_path.c_str(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) {
    return journal.Write("project_file_left_alone", m.old_path, m.new_path, "not a regular file",
                         "");
  }
  if (::lstat(m.new_path.c_str(), &st) == 0) {
    return journal.Write("project_file_kept_both", m.old_path, m.new_path,
                         "the new name already exists; both files were kept", "");
  }
  try {
    fileio::Rename(m.old_path, m.new_path);
  } catch (const fs::filesystem_error& e) {
    return journal.Write("project_file_rename_failed", m.old_path, m.new_path, "",
                         e.code().message());
  }
  try {
    fileio::SyncFolder(fileio::FolderOf(m.new_path));
  } catch (const fs::filesystem_error&) {
    // The rename is done; a folder that cannot be synced does not undo it.
  }
  return journal.Write("project_file_renamed", m.old_path, m.new_path, "", "");
}

std::string BaseName(const std::string& path) { return fs::path(path).filename().string(); }

}  // namespace

bool IsOldName(std::string_view name) { return EndsWithOld(name); }

std::string UniqueName(std::string_view prefix) {
  return std::string(prefix) + base::NewUUID() + std::string(kNew);
}

std::vector<Record> Migrate(const std::string& data_dir, const base::Clock* clock) {
  Journal journal(data_dir, base::NewUUID(), clock ? *clock : base::SystemClock());
  std::vector<Record> records;
  for (const Move& m : Plan(data_dir)) {
    std::optional<Record> r = Rename(journal, m);
    if (!r) continue;
    records.push_back(*r);
    if (m.protected_move && r->kind == "project_file_rename_failed") {
      throw MigrateError(
          "Trevalinor could not rename your saved project to the new file name (" +
              BaseName(m.old_path) + " to " + BaseName(m.new_path) +
              "). Nothing was deleted. Close other programs that use the data folder, then start "
              "Trevalinor again. Details are in logs/project-file-migrations.jsonl.",
          std::move(records));
    }
  }
  return records;
}

}  // namespace store::projectfile
