// The standard modules built into the program, read once per process.
#include <algorithm>
#include <mutex>

#include "snmp/mib/builtin_texts.h"
#include "snmp/mib/detail.h"

namespace snmp::mib {

// Turns the module texts embedded in the program into one module map and one index, and hands them
// out as a library. LoadBuiltins fetches and parses the texts by name, collecting an error for a
// text without a module instead of stopping, and builds the index after the last one. Standard
// runs it once and wraps the stored result in a new library on every call.
struct StandardAccess {
  static std::shared_ptr<Library> Make(detail::ModuleMap modules,
                                       std::shared_ptr<const detail::Index> index) {
    return std::shared_ptr<Library>(new Library(std::move(modules), std::move(index)));
  }
};

namespace {

struct BuiltinSet {
  detail::ModuleMap modules;
  std::shared_ptr<const detail::Index> index;
  std::optional<std::string> error;
};

std::string_view TextOf(std::string_view name) {
  for (const auto& t : detail::BuiltinTexts()) {
    if (t.file.substr(0, t.file.size() - 4) == name) return t.text;
  }
  return {};
}

BuiltinSet LoadBuiltins() {
  BuiltinSet set;
  std::vector<std::string> errors;
  for (const auto& name : BuiltinNames()) {
    auto parsed = detail::ParseModules(name + ".txt", TextOf(name), true);
    if (parsed.empty()) {
      errors.push_back("built-in " + name + ".txt holds no MIB module");
      continue;
    }
    for (auto& m : parsed) {
      // Copied first, because the right side of the assignment below runs before the subscript and
      // moves m.name away.
      const std::string key = m.name;
      set.modules[key] = std::make_shared<const detail::Module>(std::move(m));
    }
  }
  set.index = detail::Build(set.modules);
  if (!errors.empty()) {
    std::string joined;
    for (const auto& e : errors) joined += (joined.empty() ? "" : "\n") + e;
    set.error = std::move(joined);
  }
  return set;
}

}  // namespace

std::vector<std::string> BuiltinNames() {
  std::vector<std::string> names;
  for (const auto& t : detail::BuiltinTexts()) {
    if (t.file.size() > 4 && t.file.substr(t.file.size() - 4) == ".txt") {
      names.emplace_back(t.file.substr(0, t.file.size() - 4));
    }
  }
  // Dropping the suffix can change the order: "A-B.txt" sorts before "A.txt", but "A" before
  // "A-B".
  std::sort(names.begin(), names.end());
  return names;
}

StandardLibrary Standard() {
  static const BuiltinSet set = LoadBuiltins();  // once per process, later callers wait
  // The map is copied, so a Load or Remove on one library leaves the others as they were.
  return {StandardAccess::Make(set.modules, set.index), set.error};
}

}  // namespace snmp::mib
