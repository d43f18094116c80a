// The MIB compiler and library: SMIv1/SMIv2 modules compiled into one index of named OIDs with
// their types, enumerations and table structure, plus the standard modules built into the
// program.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace snmp::mib {

namespace detail {
struct Module;
struct Index;
}  // namespace detail

// One MIB node. Kind is "node", "object" (a scalar), "table", "row", "column" or
// "notification". Syntax is the base type of a scalar or column ("integer", "octets", "oid",
// "ipaddress", "counter32", "gauge32", "timeticks", "counter64", "opaque"), empty otherwise or
// when the type did not resolve. Hex marks octet strings whose values are binary.
struct Node {
  std::string oid;
  std::string name;
  std::string module;  // empty for the well-known roots
  std::string kind;
  std::string syntax;
  bool hex = false;
  std::map<int64_t, std::string> enums;
  std::string access;
  std::string units;
  std::string description;  // collapsed, at most 300 characters
  std::vector<std::string> indexes;
  std::vector<std::string> objects;
};

// One loaded module: Nodes counts its definitions that received an OID; Missing lists the
// modules of its FROM clauses that are not loaded (each once); Problems are "line <n>: ..."
// texts, the reader's first, then the resolver's.
struct ModuleInfo {
  std::string name;
  std::string file;
  bool builtin = false;
  int nodes = 0;
  std::vector<std::string> missing;
  std::vector<std::string> problems;
};

// What one imported file may add to a library, and how many modules a library takes from
// imported files in all (the built-in ones not counted).
inline constexpr size_t kMaxFileModules = 100;
inline constexpr size_t kMaxImportedModules = 1000;

// Thrown by Library::Load when a text holds no module; what() is the message for the user.
class LoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The node owning the longest known prefix of an OID and the arcs after it (no leading ".").
// The node stays valid as long as the result is held, whatever the library does meanwhile.
struct LookupResult {
  std::shared_ptr<const Node> node;  // null when no prefix is known
  std::string rest;
};

// A set of modules and the index compiled from them. Safe to use from several threads: Load
// and Remove rebuild the index whole and swap it in; every lookup answers from one index.
class Library {
 public:
  // A library of no modules: it knows the well-known roots only.
  Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Reads every module of the text (a leading UTF-8 byte-order mark is dropped), stores each
  // under its name, replacing a loaded module of that name, and rebuilds the index. Returns the
  // names read, in the order of the text. Problems inside a module never fail the load; they are
  // listed by Modules. Throws LoadError, changing nothing, when the text holds no module, or
  // (for a file that is not built in) more than kMaxFileModules, or when its new modules would
  // take the imported ones past kMaxImportedModules; reading stops at the module past the cap.
  std::vector<std::string> Load(std::string_view file, std::string_view data, bool builtin);
  // Drops the module of that name; false when none was loaded.
  bool Remove(const std::string& name);
  // Every loaded module, sorted by name.
  std::vector<ModuleInfo> Modules() const;

  LookupResult Lookup(std::string_view oid) const;
  // "MODULE::name" and the instance arcs, or the OID itself (one leading "." dropped).
  std::string Name(std::string_view oid) const;
  // A name, "MODULE::name", either with instance arcs (numbers, "text" or 'text'), a dotted
  // path ending in a known label, or a numeric OID, to a numeric OID; nullopt when unknown.
  std::optional<std::string> Resolve(std::string_view text) const;
  // The nodes directly below an OID in the tree, sorted by OID.
  std::vector<Node> Children(std::string_view oid) const;
  // The nodes of 0, 1 and 2 that exist, in that order.
  std::vector<Node> Roots() const;
  // The label of a number of the node that Lookup finds, or "".
  std::string EnumText(std::string_view oid, int64_t number) const;

 private:
  friend struct StandardAccess;
  using ModuleMap = std::map<std::string, std::shared_ptr<const detail::Module>>;
  Library(ModuleMap modules, std::shared_ptr<const detail::Index> index);

  std::shared_ptr<const detail::Index> current() const;
  std::optional<std::string> resolveLabel(std::string_view module, std::string_view label) const;
  std::optional<std::string> resolvePath(std::string_view module, std::string_view text) const;

  mutable std::shared_mutex mu_;
  ModuleMap modules_;
  std::shared_ptr<const detail::Index> idx_;
};

std::shared_ptr<Library> NewLibrary();

// A library of the built-in modules and the error of loading them (the same on every call; the
// library is complete only without one). The built-in set is read once per process; each call
// gets a library of its own that shares the compiled set until its first change.
struct StandardLibrary {
  std::shared_ptr<Library> library;
  std::optional<std::string> error;
};
StandardLibrary Standard();

// The names of the built-in module texts (file names without ".txt"), in byte order.
std::vector<std::string> BuiltinNames();

// The text when it has at most max_bytes bytes, else its first bytes up to a character
// boundary within max_bytes and "\u2026": how a listed problem keeps a long name or value short.
std::string Shortened(std::string text, size_t max_bytes);

// -1, 0 or 1: OIDs compared arc by arc, numerically where both arcs are numbers; a leading "."
// on either side is ignored; a prefix sorts first.
int CompareOID(std::string_view a, std::string_view b);
// At least two arcs, each a decimal number up to 4294967295; one leading "." allowed.
bool ValidOID(std::string_view text);

}  // namespace snmp::mib
