// The SNMP service's MIB store: the built-in modules minus those the user removed, plus the
// imported MIB files, compiled into one MIB library that is loaded on first use and rebuilt
// after a removal or a restore. It names OIDs and decorates value objects with names, meanings
// and writability. Every member may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pyjson/value.h"
#include "snmp/mib/mib.h"

namespace snmp::service {

using Logf = std::function<void(const std::string& line)>;

// One row of Modules: the compiled module's summary (its lists are empty, never absent).
using ModuleRow = mib::ModuleInfo;

inline constexpr size_t kMaxMIBFile = 5 * 1024 * 1024;
// What the MIB folder keeps of imported files in all: an import that would pass either is
// refused (a file imported again under its own name counts once).
inline constexpr size_t kMaxMIBFiles = 1000;
inline constexpr uintmax_t kMaxMIBFolderBytes = uintmax_t{200} << 20;
// The most bytes of a decorated value's name and of its meaning.
inline constexpr size_t kMaxDecoration = 300;

class Library {
 public:
  // dir: the MIB folder (data folder/snmp/mibs); logf may be empty.
  Library(std::string dir, Logf logf);

  // The compiled library, loaded on first use.
  std::shared_ptr<mib::Library> Lib();
  std::vector<ModuleRow> Modules();
  // Compiles and keeps an imported file; returns the module names it defined. Throws a kind-1
  // apperr::Error for a file above 5 MiB, one the folder has no room for (kMaxMIBFiles,
  // kMaxMIBFolderBytes) or one that does not compile; the underlying failure
  // (std::filesystem::filesystem_error, or a std::runtime_error "the MIB file could not be saved:
  // ...") when it cannot be written.
  std::vector<std::string> Import(std::string_view file_name, std::string_view data);
  // Throws a kind-1 apperr::Error "There is no MIB module %s", or the file system's failure.
  void Remove(const std::string& name);
  // Brings every removed built-in module back.
  void Restore();
  // The MIB name of an OID text ("" for "").
  std::string Name(std::string_view oid);
  // The value objects of `values` (non-objects dropped), each changed in place with `name`,
  // `meaning` (each at most kMaxDecoration bytes) and, when absent, `writable`.
  pyjson::ListPtr Decorate(const pyjson::List& values);

  const std::string& dir() const { return dir_; }

 private:
  std::shared_ptr<mib::Library> load();
  std::set<std::string> removed() const;
  void saveRemoved(const std::set<std::string>& names) const;
  std::string removedPath() const;

  const std::string dir_;
  const Logf logf_;
  std::mutex mu_;
  std::shared_ptr<mib::Library> loaded_;
};

// The name under which an imported file is kept: the last element of a Windows or POSIX path,
// runs of characters other than A-Z, a-z, 0-9, ".", "_" and "-" replaced by one "_"; an empty
// name, ".", ".." and "removed.json" become "imported.mib".
std::string CleanMIBName(std::string_view file_name);

// A TimeTicks count as "[N day(s), ]H:MM:SS.hh".
std::string Duration(uint64_t ticks);

// A key's value as text: a text as it is, anything else in its quoted display form ("None"
// when absent).
std::string TextOf(const pyjson::Object& object, std::string_view key);

}  // namespace snmp::service
