// Resolving parsed modules into one index: OIDs across imports, ranking of competing
// definitions, base types through textual conventions, and the tree of nodes.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <unordered_set>

#include "snmp/mib/detail.h"

namespace snmp::mib::detail {
namespace {

// Parent chains longer than this fail, so a cycle or a runaway chain ends.
constexpr int kMaxDepth = 64;
// Textual conventions are followed at most this many levels below an object's own type.
constexpr int kMaxTypeDepth = 16;

// A name that can serve as a parent even when no loaded module defines it.
struct WellKnown {
  std::string_view name;
  std::string_view oid;
};
constexpr std::array<WellKnown, 19> kWellKnown{{
    {"ccitt", "0"},
    {"iso", "1"},
    {"joint-iso-ccitt", "2"},
    {"zeroDotZero", "0.0"},
    {"org", "1.3"},
    {"dod", "1.3.6"},
    {"internet", "1.3.6.1"},
    {"directory", "1.3.6.1.1"},
    {"mgmt", "1.3.6.1.2"},
    {"mib-2", "1.3.6.1.2.1"},
    {"transmission", "1.3.6.1.2.1.10"},
    {"experimental", "1.3.6.1.3"},
    {"private", "1.3.6.1.4"},
    {"enterprises", "1.3.6.1.4.1"},
    {"security", "1.3.6.1.5"},
    {"snmpV2", "1.3.6.1.6"},
    {"snmpDomains", "1.3.6.1.6.1"},
    {"snmpProxys", "1.3.6.1.6.2"},
    {"snmpModules", "1.3.6.1.6.3"},
}};

// A type name at which TypeOf stops, with the base word that Node::syntax shows for it.
struct BaseType {
  std::string_view name;
  std::string_view base;
};
// Older names share a base with newer ones, as Counter does with Counter32. TypeOf looks here
// first, so a module's own assignment to one of these names, such as "Counter ::= INTEGER", is not
// followed.
constexpr std::array<BaseType, 15> kBaseTypes{{
    {"INTEGER", "integer"},
    {"Integer32", "integer"},
    {"OCTET STRING", "octets"},
    {"BITS", "octets"},
    {"OBJECT IDENTIFIER", "oid"},
    {"IpAddress", "ipaddress"},
    {"NetworkAddress", "ipaddress"},
    {"Counter", "counter32"},
    {"Counter32", "counter32"},
    {"Gauge", "gauge32"},
    {"Gauge32", "gauge32"},
    {"Unsigned32", "gauge32"},
    {"TimeTicks", "timeticks"},
    {"Counter64", "counter64"},
    {"Opaque", "opaque"},
}};

std::optional<std::string_view> WellKnownOID(std::string_view name) {
  for (const auto& w : kWellKnown) {
    if (w.name == name) return w.oid;
  }
  return std::nullopt;
}

std::optional<std::string_view> BaseTypeOf(std::string_view name) {
  for (const auto& b : kBaseTypes) {
    if (b.name == name) return b.base;
  }
  return std::nullopt;
}

// A hint of digits and one "a" or "t" shows the values as text.
bool IsTextHint(std::string_view hint) {
  // back() needs at least one character. "255a" passes and so does a bare "a", while "1x:" fails
  // on its last character and "1d-1a" on the characters before it.
  if (hint.empty()) return false;
  const char last = hint.back();
  if (last != 'a' && last != 't') return false;
  hint.remove_suffix(1);
  return std::all_of(hint.begin(), hint.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// What following a type name yields. If the chain ends nowhere, base is empty and resolved stays
// false, but enums still holds the labels written at the last step reached.
struct TypeInfo {
  std::string base;
  bool hex = false;
  std::map<int64_t, std::string> enums;
  bool resolved = false;
};

// Ties a stored node to the definition it came from, for Finish. It owns nothing: m and d point
// into the module map and n into the index's storage.
struct Placed {
  const Module* m;
  const Def* d;
  Node* n;
};

// Turns the parsed modules into one Index. It serves a single Run, which gives idx_ away at the
// end. The module map is held by reference and must outlive the resolver.
class Resolver {
 public:
  explicit Resolver(const ModuleMap& modules) : modules_(modules) {}

  std::shared_ptr<const Index> Run() {
    // Both tables must be complete before the first OID is resolved, because a definition may lean
    // on a module that comes later. Modules are added in map order, so front() of a list is the
    // first module by name.
    for (const auto& [name, mod] : modules_) {
      for (const auto& d : mod->defs) defining_[d->name].push_back(mod.get());
      for (const auto& [type, td] : mod->types) typing_[type].push_back(mod.get());
    }
    for (const auto& w : kWellKnown) {
      auto n = std::make_unique<Node>();
      n->oid = std::string(w.oid);
      n->name = std::string(w.name);
      n->kind = "node";
      Node* stored = Store(std::move(n));
      // Rank -1 is below both module ranks, so a loaded definition of the same OID or name takes
      // over.
      Place({}, stored->name, -1, stored);
    }
    std::vector<Placed> placed;
    for (const auto& [name, mod] : modules_) {
      ModuleInfo info;
      info.name = mod->name;
      info.file = mod->file;
      info.builtin = mod->builtin;
      info.problems = mod->problems;
      for (const auto& from : mod->from) {
        // Lists each absent module once, however often it is named.
        if (!modules_.contains(from) &&
            std::find(info.missing.begin(), info.missing.end(), from) == info.missing.end()) {
          info.missing.push_back(from);
        }
      }
      // Starts with the parser's problems; MakeNode appends its own through this reference.
      ModuleInfo& stored = idx_->info[name] = std::move(info);
      const int rank = mod->v1 ? 0 : 1;
      for (const auto& d : mod->defs) {
        if (Node* n = MakeNode(*mod, *d, stored)) {
          Place(name, d->name, rank, n);
          // Counts each definition that got an OID, even if another module's definition is the one
          // shown there.
          ++stored.nodes;
          placed.push_back({mod.get(), d.get(), n});
        }
      }
    }
    // Waits until all modules are placed, since a parent or an augmented row may come from any of
    // them.
    Finish(placed);
    return std::move(idx_);
  }

 private:
  // The index owns its nodes here and the other tables hold plain pointers. Each node is allocated
  // on its own, so those pointers stay good as the storage grows.
  Node* Store(std::unique_ptr<Node> n) {
    idx_->storage.push_back(std::move(n));
    return idx_->storage.back().get();
  }

  // Settles two separate contests, one for the node shown at an OID and one for the OID a bare
  // name leads to. A definition can lose one and win the other.
  void Place(const std::string& module, const std::string& name, int rank, Node* n) {
    auto it = idx_->nodes.find(n->oid);
    if (it == idx_->nodes.end()) {
      idx_->nodes.emplace(n->oid, n);
      idx_->rank[n->oid] = rank;
    } else {
      int& have = idx_->rank[n->oid];
      if (have < rank) {
        it->second = n;
        have = rank;
      } else if (it->second->kind == "node" && n->kind != "node" && have == rank) {
        // At equal rank an object or notification replaces a plain node. In any other tie the one
        // placed first stays, which is the earlier module by name.
        it->second = n;
      }
    }
    // Recorded whatever the outcome above, so a lookup by module and name still finds the OID of a
    // definition that lost.
    if (!module.empty()) idx_->by_module[module][name] = n->oid;
    auto nr = idx_->name_rank.find(name);
    if (nr == idx_->name_rank.end() || nr->second < rank) {
      idx_->by_name[name] = n->oid;
      idx_->name_rank[name] = rank;
    }
  }

  // Lets MakeNode stay silent when a name can't be found because its source module isn't loaded;
  // Run lists absent modules separately.
  bool ImportedFromMissing(const Module& m, const std::string& name) const {
    auto it = m.imports.find(name);
    return it != m.imports.end() && !modules_.contains(it->second);
  }

  const Module* Loaded(const std::string& name) const {
    auto it = modules_.find(name);
    return it == modules_.end() ? nullptr : it->second.get();
  }

  // Looks a name up in a fixed order: the module itself, the module it is imported from, the
  // well-known names, then the first module that defines it. A loaded source that lacks the name
  // doesn't end the search.
  std::optional<std::string> OidOf(const Module& m, const std::string& name, int depth) {
    if (depth > kMaxDepth) return std::nullopt;
    if (auto it = m.by_name.find(name); it != m.by_name.end()) {
      return DefOID(m, *it->second, depth);
    }
    if (auto it = m.imports.find(name); it != m.imports.end()) {
      if (const Module* src = Loaded(it->second)) {
        if (auto d = src->by_name.find(name); d != src->by_name.end()) {
          return DefOID(*src, *d->second, depth);
        }
      }
    }
    // Comes before the search of all modules, so a name like "enterprises" can't be taken from an
    // unrelated module.
    if (auto w = WellKnownOID(name)) return std::string(*w);
    if (auto it = defining_.find(name); it != defining_.end()) {
      const Module* first = it->second.front();
      return DefOID(*first, *first->by_name.at(name), depth);
    }
    return std::nullopt;
  }

  // Fails for a definition whose OID would pass kMaxArcs, or whose parent's did; too_long_
  // tells the caller which of the failures that was.
  std::optional<std::string> DefOID(const Module& m, const Def& d, int depth) {
    if (auto it = memo_.find(&d); it != memo_.end()) {
      // MakeNode reads too_long_ right after a failure, so an answer from the memo has to restore
      // it.
      too_long_ = it->second.too_long;
      if (it->second.oid.empty()) return std::nullopt;
      return it->second.oid;
    }
    too_long_ = false;
    // Meeting a definition that is still being resolved means its parents form a cycle, as when a
    // is below b and b below a.
    if (visiting_.contains(&d)) return std::nullopt;
    visiting_.insert(&d);
    std::string oid;
    size_t arcs = 0;
    if (!d.value.base.empty()) {
      auto base = OidOf(m, d.value.base, depth + 1);
      if (!base) {
        visiting_.erase(&d);
        // too_long_ still holds the parent's reason here, so each definition below an overlong one
        // reports the same cause.
        memo_[&d] = {"", too_long_};
        return std::nullopt;
      }
      oid = std::move(*base);
      // A dotted OID has one arc more than it has dots: "1.3.6" has two dots and three arcs.
      arcs = static_cast<size_t>(std::count(oid.begin(), oid.end(), '.')) + 1;
    }
    visiting_.erase(&d);
    if (arcs + d.value.arcs.size() > kMaxArcs) {
      too_long_ = true;
      memo_[&d] = {"", true};
      return std::nullopt;
    }
    for (const auto& arc : d.value.arcs) {
      // The dot is skipped while the text is empty, so an absolute value gets no leading dot. With
      // base 1.3.6.1.4.1, the arcs 0 and 3 give 1.3.6.1.4.1.0.3.
      if (!oid.empty()) oid += '.';
      oid += arc;
    }
    too_long_ = false;
    memo_[&d] = {oid, false};
    if (oid.empty()) return std::nullopt;
    return oid;
  }

  // The module where the type is assigned: the module itself, the module it is imported from
  // when that assigns it, or the first module in name order that does.
  std::pair<const Module*, const TypeDef*> FindType(const Module& m,
                                                    const std::string& name) const {
    if (auto it = m.types.find(name); it != m.types.end()) return {&m, &it->second};
    if (auto it = m.imports.find(name); it != m.imports.end()) {
      if (const Module* src = Loaded(it->second)) {
        if (auto t = src->types.find(name); t != src->types.end()) return {src, &t->second};
      }
    }
    if (auto it = typing_.find(name); it != typing_.end()) {
      const Module* first = it->second.front();
      return {first, &first->types.at(name)};
    }
    return {nullptr, nullptr};
  }

  // Follows a type name down to a base type, then applies hints and labels on the way back up, so
  // the level nearest the object has the last word.
  TypeInfo TypeOf(const Module& m, const std::string& name,
                  const std::map<int64_t, std::string>& enums, int depth) const {
    if (auto base = BaseTypeOf(name)) {
      TypeInfo t;
      t.base = std::string(*base);
      // The starting value for display; of these, hints can change it just for types based on
      // octets.
      t.hex = name == "OCTET STRING" || name == "BITS" || t.base == "opaque";
      t.enums = enums;
      t.resolved = true;
      return t;
    }
    if (name == "SEQUENCE") {
      TypeInfo t;
      t.base = "SEQUENCE";
      t.resolved = true;
      return t;
    }
    auto [where, td] = FindType(m, name);
    // The depth limit also ends types that refer to each other in a circle.
    if (!td || depth > kMaxTypeDepth) {
      TypeInfo t;
      t.enums = enums;
      return t;
    }
    // The next name is looked up in the module that assigns this type, because its imports decide
    // what the name means there.
    TypeInfo below = TypeOf(*where, td->syntax.name, td->syntax.enums, depth + 1);
    if (below.base == "octets") {
      // A hint works both ways: "255a" turns octets into text, and "1x:" turns them back to hex
      // even over a text type below.
      if (!td->hint.empty()) below.hex = !IsTextHint(td->hint);
      if (name == "DisplayString") below.hex = false;
    }
    // Labels replace the ones below as a whole and are not merged with them.
    if (!enums.empty()) below.enums = enums;
    return below;
  }

  // Builds and stores the node for one definition, or returns null when it has no OID. An
  // unresolved type doesn't stop it: the node is kept with an empty syntax.
  Node* MakeNode(const Module& m, const Def& d, ModuleInfo& info) {
    auto oid = DefOID(m, d, 0);
    if (!oid && too_long_) {
      info.problems.push_back(
          fmt::format("line {}: cannot place {}: its OID would have more than {} arcs", d.line,
                      d.name, kMaxArcs));
      return nullptr;
    }
    if (!oid) {
      std::string parent = d.value.base;
      // Climbs to the parent that is really missing. If c is below b and b below an unknown x,
      // both are reported with x. The step limit ends the climb when the parents form a cycle.
      for (int steps = 0; steps < kMaxDepth; ++steps) {
        auto it = m.by_name.find(parent);
        if (it == m.by_name.end()) break;
        parent = it->second->value.base;
      }
      if (!ImportedFromMissing(m, parent)) {
        info.problems.push_back(
            fmt::format("line {}: cannot place {}: \"{}\" is not defined in any loaded MIB", d.line,
                        d.name, parent));
      }
      return nullptr;
    }
    auto n = std::make_unique<Node>();
    n->oid = std::move(*oid);
    n->name = d.name;
    n->module = m.name;
    n->kind = d.kind;
    n->access = d.access;
    n->units = d.units;
    n->description = d.descr;
    n->indexes = d.indexes;
    n->objects = d.objects;
    if (d.kind == "object") {
      if (d.table) {
        n->kind = "table";
      } else if (!d.indexes.empty() || !d.augments.empty()) {
        // An INDEX or AUGMENTS clause is enough to make a row, so its syntax isn't resolved and
        // can't raise a type problem.
        n->kind = "row";
      } else if (d.has_syntax) {
        TypeInfo t = TypeOf(m, d.syntax.name, d.syntax.enums, 0);
        if (t.base == "SEQUENCE") {
          // Catches a row that has neither clause but whose type is a SEQUENCE.
          n->kind = "row";
        } else {
          n->syntax = std::move(t.base);
          n->hex = t.hex;
          n->enums = std::move(t.enums);
          if (!t.resolved && !ImportedFromMissing(m, d.syntax.name)) {
            info.problems.push_back(
                fmt::format("line {}: type {} of {} is not defined in any loaded MIB", d.line,
                            d.syntax.name, d.name));
          }
        }
      }
    }
    return Store(std::move(n));
  }

  // Completes what depends on other nodes: borrowed indexes, columns, then the child lists.
  void Finish(const std::vector<Placed>& placed) {
    for (const auto& p : placed) {
      if (p.d->augments.empty()) continue;
      auto oid = OidOf(*p.m, p.d->augments, 0);
      if (!oid) continue;
      // The indexes come from the node that won the augmented row's OID.
      if (auto it = idx_->nodes.find(*oid); it != idx_->nodes.end())
        p.n->indexes = it->second->indexes;
    }
    for (auto& [oid, n] : idx_->nodes) {
      const size_t dot = oid.rfind('.');
      if (n->kind == "object" && dot != std::string::npos) {
        auto parent = idx_->nodes.find(oid.substr(0, dot));
        // Just "object" nodes change, and never into rows, so the order of the loop doesn't affect
        // the result.
        if (parent != idx_->nodes.end() && parent->second->kind == "row") n->kind = "column";
      }
    }
    // Hangs each node under its nearest indexed ancestor, which may be several arcs up: with
    // nothing at 1.3.6.1.4.1.5, the node 1.3.6.1.4.1.5.1 goes below enterprises. A node with no
    // ancestor joins no list.
    for (auto& [oid, n] : idx_->nodes) {
      std::string_view up = oid;
      while (true) {
        const size_t dot = up.rfind('.');
        if (dot == std::string_view::npos) break;
        up = up.substr(0, dot);
        if (auto it = idx_->nodes.find(std::string(up)); it != idx_->nodes.end()) {
          idx_->children[it->first].push_back(n);
          break;
        }
      }
    }
    for (auto& [oid, list] : idx_->children) {
      // Siblings follow CompareOID; plain text order would put 1.10 before 1.2.
      std::sort(list.begin(), list.end(),
                [](const Node* a, const Node* b) { return CompareOID(a->oid, b->oid) < 0; });
    }
  }

  const ModuleMap& modules_;
  std::unordered_map<std::string, std::vector<const Module*>> defining_, typing_;
  struct Memo {
    std::string oid;  // empty when the definition cannot be placed
    bool too_long = false;
  };
  // Keyed by the definition's address, so two modules that use the same name don't share an entry.
  // Failures are kept too and not tried again.
  std::unordered_map<const Def*, Memo> memo_;
  bool too_long_ = false;  // whether the last failed DefOID passed kMaxArcs
  // The definitions on the chain now being resolved; DefOID removes each one again before it
  // returns.
  std::unordered_set<const Def*> visiting_;
  std::shared_ptr<Index> idx_ = std::make_shared<Index>();
};

}  // namespace

// Each call uses a fresh Resolver, so nothing carries over from one build to the next.
std::shared_ptr<const Index> Build(const ModuleMap& modules) { return Resolver(modules).Run(); }

}  // namespace snmp::mib::detail
