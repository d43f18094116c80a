// The MIB library: a set of modules and the index compiled from them, swapped whole on change.
#include <fmt/format.h>

#include <mutex>

#include "pycompat/pycompat.h"
#include "snmp/mib/detail.h"

namespace snmp::mib {
namespace {

using detail::DropDot;

// Keeps a set of modules with the index compiled from them and answers name and OID queries from
// that index. Load and Remove change the map and rebuild the index under the exclusive lock. Most
// queries take the current index as a shared snapshot and search it without the lock, so a rebuild
// cannot pull it from under them. Lookup goes from numbers to the nearest node, while Resolve goes
// from labels to numbers.
std::pair<std::string_view, std::string_view> SplitName(std::string_view text) {
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return {text, {}};
  return {text.substr(0, dot), text.substr(dot + 1)};
}

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

}  // namespace

// Building from an empty map gives a real index, so queries need no null check.
Library::Library() : idx_(detail::Build({})) {}

Library::Library(ModuleMap modules, std::shared_ptr<const detail::Index> index)
    : modules_(std::move(modules)), idx_(std::move(index)) {}

std::shared_ptr<Library> NewLibrary() { return std::make_shared<Library>(); }

// The lock covers only the copy of the pointer; the caller's copy keeps that index alive after a
// Load replaces it.
std::shared_ptr<const detail::Index> Library::current() const {
  std::shared_lock lock(mu_);
  return idx_;
}

// Parsing runs before the lock is taken, and the limit checks come before the first change to
// modules_, so a refused file leaves the library as it was. A module whose name is already present
// replaces the old one.
std::vector<std::string> Library::Load(std::string_view file, std::string_view data, bool builtin) {
  if (data.substr(0, 3) == "\xEF\xBB\xBF") data.remove_prefix(3);
  std::vector<detail::Module> parsed =
      detail::ParseModules(file, data, builtin, builtin ? SIZE_MAX : kMaxFileModules);
  if (parsed.empty()) {
    throw LoadError(fmt::format("{} holds no MIB module (expected \"NAME DEFINITIONS ::= BEGIN\")",
                                pycompat::GoQuote(file)));
  }
  // The parser stops one module past the cap, so the true count is unknown here and the message
  // can only say "more than".
  if (!builtin && parsed.size() > kMaxFileModules) {
    throw LoadError(
        fmt::format("{} holds more than {} MIB modules; a file may define at most {} "
                    "(split it into several files)",
                    pycompat::GoQuote(file), kMaxFileModules, kMaxFileModules));
  }
  std::vector<std::string> names;
  names.reserve(parsed.size());
  std::unique_lock lock(mu_);
  if (!builtin) {
    // The imported modules after this load: those kept, and this file's new names.
    size_t imported = 0;
    for (const auto& [name, m] : modules_) imported += !m->builtin;
    for (const auto& m : parsed) {
      auto it = modules_.find(m.name);
      // Counts a name that is new or takes over from a built-in module; replacing an imported one
      // adds nothing. With 10 imported, a file with one of those and one new module gives 11.
      imported += it == modules_.end() || it->second->builtin;
    }
    if (imported > kMaxImportedModules) {
      throw LoadError(
          fmt::format("{} would take the imported MIB modules to {}; at most {} are "
                      "kept (remove modules you no longer need first)",
                      pycompat::GoQuote(file), imported, kMaxImportedModules));
    }
  }
  for (auto& m : parsed) {
    names.push_back(m.name);
    // Copied before the move below empties m.name.
    const std::string name = m.name;
    modules_[name] = std::make_shared<const detail::Module>(std::move(m));
  }
  idx_ = detail::Build(modules_);
  return names;
}

// Cuts on a UTF-8 character boundary by stepping back over continuation bytes. For "aé" (three
// bytes) and a limit of 2, text[2] is a continuation byte, so the cut falls to 1 and the result is
// "a…". The ellipsis comes on top of max_bytes.
std::string Shortened(std::string text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
  text += "\u2026";
  return text;
}

bool Library::Remove(const std::string& name) {
  std::unique_lock lock(mu_);
  if (modules_.erase(name) == 0) return false;
  idx_ = detail::Build(modules_);
  return true;
}

std::vector<ModuleInfo> Library::Modules() const {
  std::shared_lock lock(mu_);
  std::vector<ModuleInfo> out;
  out.reserve(idx_->info.size());
  for (const auto& [name, info] : idx_->info) out.push_back(info);
  return out;
}

LookupResult Library::Lookup(std::string_view oid) const {
  oid = DropDot(oid);
  if (!detail::NumericOID(oid)) return {};
  const auto idx = current();
  // No node has more than kMaxArcs arcs, so the search starts there: a device's OID of
  // thousands of arcs then costs one scan instead of one copy of a prefix per arc.
  std::string_view prefix = oid;
  size_t arcs = 1;
  for (size_t i = 0; i < oid.size(); ++i) {
    // The 128th dot would begin arc 129, so cutting there leaves exactly 128 arcs.
    if (oid[i] == '.' && ++arcs > detail::kMaxArcs) {
      prefix = oid.substr(0, i);
      break;
    }
  }
  while (true) {
    if (auto it = idx->nodes.find(std::string(prefix)); it != idx->nodes.end()) {
      // The full match is handled apart, because substr throws when it starts beyond the end.
      const std::string_view rest =
          prefix.size() == oid.size() ? std::string_view{} : oid.substr(prefix.size() + 1);
      // The pointer leads to the node but shares ownership of the whole index, so the node
      // outlives a later rebuild.
      return {std::shared_ptr<const Node>(idx, it->second), std::string(rest)};
    }
    const size_t dot = prefix.rfind('.');
    if (dot == std::string_view::npos) return {};
    prefix = prefix.substr(0, dot);
  }
}

std::string Library::Name(std::string_view oid) const {
  LookupResult r = Lookup(oid);
  if (!r.node) return std::string(DropDot(oid));
  std::string out = r.node->module.empty() ? r.node->name : r.node->module + "::" + r.node->name;
  if (!r.rest.empty()) out += "." + r.rest;
  return out;
}

// A module with placed names is searched alone, with no fallback to other modules. A module name
// the index does not know is ignored, and the label is looked up among all names.
std::optional<std::string> Library::resolveLabel(std::string_view module,
                                                 std::string_view label) const {
  const auto idx = current();
  const std::string key(label);
  if (!module.empty()) {
    const std::string mod(module);
    if (auto bm = idx->by_module.find(mod); bm != idx->by_module.end()) {
      auto it = bm->second.find(key);
      if (it == bm->second.end()) return std::nullopt;
      return it->second;
    }
    if (idx->info.contains(mod)) return std::nullopt;  // loaded, but placed nothing
  }
  auto it = idx->by_name.find(key);
  if (it == idx->by_name.end()) return std::nullopt;
  return it->second;
}

// Tries the label after each dot from left to right and returns the first that resolves and whose
// remainder reads as instance arcs. For ".org.sysDescr.0", org is passed over because "sysDescr.0"
// is no instance suffix; then sysDescr resolves and ".0" is appended.
std::optional<std::string> Library::resolvePath(std::string_view module,
                                                std::string_view text) const {
  char quote = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Dots inside quotes belong to instance text and do not separate labels.
    if (quote) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    if (c != '.' || i + 1 >= text.size() || !IsLetter(text[i + 1])) continue;
    auto [label, suffix] = SplitName(text.substr(i + 1));
    std::string arcs;
    if (!suffix.empty() && !detail::InstanceArcs(suffix, &arcs)) continue;
    auto oid = resolveLabel(module, label);
    if (!oid) continue;
    if (!arcs.empty()) *oid += "." + arcs;
    return oid;
  }
  return std::nullopt;
}

std::optional<std::string> Library::Resolve(std::string_view text) const {
  text = DropDot(pycompat::TrimSpace(text));
  if (text.empty()) return std::nullopt;
  // A numeric OID is returned without asking the index, so it need not belong to a known node.
  if (detail::NumericOID(text)) return std::string(text);
  std::string_view module, rest = text;
  if (const size_t cut = text.find("::"); cut != std::string_view::npos) {
    module = text.substr(0, cut);
    rest = text.substr(cut + 2);
  }
  auto [label, suffix] = SplitName(rest);
  auto oid = resolveLabel(module, label);
  if (!oid) return std::nullopt;
  if (suffix.empty()) return oid;
  std::string arcs;
  if (detail::InstanceArcs(suffix, &arcs)) {
    if (!arcs.empty()) *oid += "." + arcs;
    return oid;
  }
  // A dotted path: the search starts at the dot after the first label, so "system.sysDescr.0"
  // resolves through sysDescr as "iso.org.dod....sysDescr.0" does.
  return resolvePath(module, rest.substr(label.size()));
}

// Returns copies, which stay valid after the index is replaced. An unknown OID and a node without
// children both give an empty list.
std::vector<Node> Library::Children(std::string_view oid) const {
  const auto idx = current();
  auto it = idx->children.find(std::string(DropDot(oid)));
  std::vector<Node> out;
  if (it == idx->children.end()) return out;
  out.reserve(it->second.size());
  for (const Node* n : it->second) out.push_back(*n);
  return out;
}

std::vector<Node> Library::Roots() const {
  const auto idx = current();
  std::vector<Node> out;
  for (const char* root : {"0", "1", "2"}) {
    if (auto it = idx->nodes.find(root); it != idx->nodes.end()) out.push_back(*it->second);
  }
  return out;
}

// Lookup accepts trailing instance arcs, so the OID of a value read from a device finds the enums
// of its object. No node and no such number both give an empty string.
std::string Library::EnumText(std::string_view oid, int64_t number) const {
  LookupResult r = Lookup(oid);
  if (!r.node) return {};
  auto it = r.node->enums.find(number);
  return it == r.node->enums.end() ? std::string() : it->second;
}

}  // namespace snmp::mib
