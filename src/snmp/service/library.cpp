/*
 * Keeps imported MIB files and a list of removed built-in modules in one folder and compiles both
 * into a MIB library on first use. The folder is the lasting state and loaded_ a cache of it: an
 * import compiles into the cached library and then writes the file, while a removal or a restore
 * changes the folder first and rebuilds the cache from it. Value objects are decorated with names
 * and meanings looked up in that cached library.
 */
#include "snmp/service/library.h"

#include <fmt/format.h>

#include <charconv>
#include <filesystem>
#include <stdexcept>

#include "apperr/error.h"
#include "base/megabytes.h"
#include "store/fileio/fileio.h"
#include "tools/pytext/pytext.h"

namespace snmp::service {

namespace fs = std::filesystem;

namespace {

// Lives in the same folder as the MIB files, so the folder scans skip this name and CleanMIBName
// does not give it to an import.
constexpr const char* kRemovedFile = "removed.json";

// Takes both slashes on every platform, since fs::path treats a backslash as an ordinary character
// on POSIX.
bool Separator(char c) { return c == '/' || c == '\\'; }

bool Allowed(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// The last element by the rules of Windows paths: the volume (a drive letter, or the server and
// share of a UNC path) is no part of it, trailing separators are ignored.
std::string_view BaseName(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' &&
      ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'))) {
    path.remove_prefix(2);
  } else if (path.size() >= 2 && Separator(path[0]) && Separator(path[1])) {
    // \\server\share
    size_t i = 2;
    // Skips the server, one separator and the share. For \\server\share\a.mib, i goes from 2 to 8,
    // steps to 9 and stops at 14, which leaves \a.mib.
    for (int part = 0; part < 2 && i <= path.size(); ++part) {
      while (i < path.size() && !Separator(path[i])) ++i;
      if (part == 0) ++i;
    }
    // A path of just \\server has 8 characters and leaves i at 9; remove_prefix past the end is
    // undefined, hence the limit.
    path.remove_prefix(std::min(i, path.size()));
  }
  while (!path.empty() && Separator(path.back())) path.remove_suffix(1);
  for (size_t i = path.size(); i > 0; --i) {
    if (Separator(path[i - 1])) return path.substr(i);
  }
  return path;
}

}  // namespace

std::string CleanMIBName(std::string_view file_name) {
  std::string out;
  // Works on bytes, so a character of several bytes turns into one underscore. An underscore in
  // the name itself is an allowed character and does not join a run: "a _b" becomes "a__b".
  bool in_run = false;
  for (char c : BaseName(file_name)) {
    if (Allowed(c)) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '_';
      in_run = true;
    }
  }
  // These names would mean no file, the folder itself, its parent or the list of removed modules.
  if (out.empty() || out == "." || out == ".." || out == kRemovedFile) return "imported.mib";
  return out;
}

std::string Duration(uint64_t ticks) {
  // A tick is a hundredth of a second, so 8640000 make a day. The largest 32-bit count,
  // 4294967295, gives 497 days, 2:27:52.95.
  const uint64_t days = ticks / 8640000;
  std::string time = fmt::format("{}:{:02}:{:02}.{:02}", ticks / 360000 % 24, ticks / 6000 % 60,
                                 ticks / 100 % 60, ticks % 100);
  if (days == 0) return time;
  if (days == 1) return "1 day, " + time;
  return fmt::format("{} days, {}", days, time);
}

std::string TextOf(const pyjson::Object& object, std::string_view key) {
  const pyjson::Value* v = object.Find(key);
  if (v == nullptr) return "None";
  if (const std::string* s = v->GetString()) return *s;
  return tools::pytext::Repr(*v);
}

Library::Library(std::string dir, Logf logf) : dir_(std::move(dir)), logf_(std::move(logf)) {}

std::string Library::removedPath() const { return (fs::path(dir_) / kRemovedFile).string(); }

// Reads the file anew at each call; callers change the copy they get and write it back with
// saveRemoved.
std::set<std::string> Library::removed() const {
  std::set<std::string> out;
  try {
    std::optional<std::string> text = store::fileio::ReadIfExists(removedPath(), 64 << 20);
    if (!text) return out;
    pyjson::Value v = pyjson::Decode(*text);
    if (const pyjson::List* list = v.GetList()) {
      for (const auto& item : *list) {
        if (const std::string* s = item.GetString()) out.insert(*s);
      }
    }
  } catch (const std::exception&) {
    // An unreadable file counts as an empty set.
  }
  return out;
}

void Library::saveRemoved(const std::set<std::string>& names) const {
  auto list = pyjson::NewList();
  for (const auto& n : names) list->push_back(n);
  // Removing a built-in module may be the first write of all, before an import has made the
  // folder.
  fs::create_directories(dir_);
  const std::string path = removedPath();
  // Through a temporary name, so that a torn write never brings removed modules back.
  store::fileio::ReplaceSynced(path, path + ".tmp", pyjson::Compact(pyjson::Value(list)));
}

// Runs with mu_ held by its callers and builds a new library without touching loaded_. It must not
// call Lib(), which would lock the same mutex again.
std::shared_ptr<mib::Library> Library::load() {
  auto log = [this](const std::string& line) {
    if (logf_) logf_(line);
  };
  mib::StandardLibrary standard = mib::Standard();
  std::shared_ptr<mib::Library> lib = standard.library;
  if (standard.error) {
    log("Built-in MIBs: " + *standard.error);
    lib = mib::NewLibrary();
  }
  // Comes before the files are loaded, so that an imported module with the name of a removed
  // built-in one stays.
  for (const auto& name : removed()) lib->Remove(name);
  std::vector<std::string> files;
  std::error_code ec;
  // A folder that does not exist yet sets ec and counts as one without files.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec)) continue;
    const std::string name = it->path().filename().string();
    if (name == kRemovedFile) continue;
    files.push_back(name);
  }
  // Directory order is unspecified; sorting loads the files in the same order each time.
  std::sort(files.begin(), files.end());
  for (const auto& name : files) {
    try {
      std::optional<std::string> data =
          store::fileio::ReadIfExists((fs::path(dir_) / name).string(), 64 << 20);
      if (data) lib->Load(name, *data, false);
    } catch (const std::exception& e) {
      log(fmt::format("MIB file {}: {}", name, e.what()));
    }
  }
  return lib;
}

std::shared_ptr<mib::Library> Library::Lib() {
  std::lock_guard lock(mu_);
  // Compiling under the lock makes concurrent first callers wait for one load instead of each
  // starting their own.
  if (!loaded_) loaded_ = load();
  return loaded_;
}

std::vector<ModuleRow> Library::Modules() { return Lib()->Modules(); }

std::vector<std::string> Library::Import(std::string_view file_name, std::string_view data) {
  if (data.size() > kMaxMIBFile) throw apperr::ValueError("The MIB file is larger than 5 MB");
  const std::string name = CleanMIBName(file_name);
  size_t files = 0;
  uintmax_t bytes = 0;
  std::error_code ec;
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string kept = it->path().filename().string();
    // A file of the same name is about to be replaced, so neither its place nor its size counts.
    if (kept == kRemovedFile || kept == name || it->is_directory(ec)) continue;
    ++files;
    const uintmax_t size = it->file_size(ec);
    if (!ec) bytes += size;
  }
  if (files + 1 > kMaxMIBFiles || bytes + data.size() > kMaxMIBFolderBytes) {
    throw apperr::ValueError(fmt::format(
        "The MIB folder holds {} imported files of {} MB; at most {} files of {} MB are kept "
        "(remove modules you no longer need first)",
        files, base::Megabytes(static_cast<int64_t>(bytes)), kMaxMIBFiles,
        kMaxMIBFolderBytes / base::kMegabyte));
  }
  std::vector<std::string> modules;
  try {
    // Compiling comes before writing, so a file that does not compile leaves nothing in the
    // folder.
    modules = Lib()->Load(name, data, false);
  } catch (const mib::LoadError& e) {
    throw apperr::ValueError(e.what());
  }
  fs::create_directories(dir_);
  const std::string path = (fs::path(dir_) / name).string();
  try {
    store::fileio::ReplaceSynced(path, path + ".tmp", data);
  } catch (const std::exception& e) {
    throw std::runtime_error(fmt::format("the MIB file could not be saved: {}", e.what()));
  }
  // A module that was imported no longer counts as removed. If the import is deleted later, a
  // built-in module of that name shows again.
  std::set<std::string> gone = removed();
  for (const auto& m : modules) gone.erase(m);
  saveRemoved(gone);
  return modules;
}

void Library::Remove(const std::string& name) {
  std::optional<mib::ModuleInfo> found;
  // Lib() takes mu_ itself, so the search has to end before the lock below.
  for (const auto& m : Lib()->Modules()) {
    if (m.name == name) found = m;
  }
  if (!found) throw apperr::ValueError("There is no MIB module " + name);
  if (found->builtin) {
    std::set<std::string> gone = removed();
    gone.insert(name);
    saveRemoved(gone);
  } else if (!found->file.empty() && found->file.find_first_of("/\\") == std::string::npos) {
    // Takes every module the file defined with it. Names with a separator are passed over, which
    // keeps the deletion inside the MIB folder.
    store::fileio::Remove((fs::path(dir_) / found->file).string());
  }
  std::lock_guard lock(mu_);
  // Rebuilds from the folder, because one file may define several modules and may have hidden a
  // built-in one that must come back.
  loaded_ = load();
}

void Library::Restore() {
  saveRemoved({});
  std::lock_guard lock(mu_);
  loaded_ = load();
}

std::string Library::Name(std::string_view oid) {
  if (oid.empty()) return "";
  return Lib()->Name(oid);
}

pyjson::ListPtr Library::Decorate(const pyjson::List& values) {
  std::shared_ptr<mib::Library> lib = Lib();
  auto out = pyjson::NewList();
  out->reserve(values.size());
  for (const pyjson::Value& v : values) {
    pyjson::Object* o = v.GetObject();
    if (o == nullptr) continue;
    const std::string oid = TextOf(*o, "oid"), type = TextOf(*o, "type"),
                      value = TextOf(*o, "value");
    // Names and meanings come from MIB files, whose labels may be of any length: each value
    // adds at most kMaxDecoration bytes of either to the answers that show it.
    o->Set("name", mib::Shortened(lib->Name(oid), kMaxDecoration));
    mib::LookupResult found = lib->Lookup(oid);
    std::string meaning;
    if (type == "integer" && found.node) {
      int64_t n = 0;
      std::string_view digits = value;
      // from_chars reads a minus but no plus, so "+5" loses its sign; "+-5" is left as it is and
      // fails to parse.
      if (digits.size() > 1 && digits[0] == '+' && digits[1] != '-') digits.remove_prefix(1);
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The whole text must be a number: "2x" gets no label.
      if (ec == std::errc() && end == digits.data() + digits.size()) {
        auto e = found.node->enums.find(n);
        if (e != found.node->enums.end()) meaning = e->second;
      }
    } else if (type == "timeticks") {
      uint64_t n = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
      if (ec == std::errc() && end == value.data() + value.size() && !value.empty()) {
        meaning = Duration(n);
      }
    }
    // Units fill in when neither a label nor a duration was found.
    if (meaning.empty() && found.node) meaning = found.node->units;
    o->Set("meaning", mib::Shortened(std::move(meaning), kMaxDecoration));
    if (!o->Has("writable")) {
      const bool writable =
          found.node && (found.node->access == "read-write" || found.node->access == "read-create");
      o->Set("writable", writable);
    }
    out->push_back(v);
  }
  return out;
}

}  // namespace snmp::service
