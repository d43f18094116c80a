#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "goosemsg/goosemsg.h"

namespace goosemsg {

namespace {

const std::string kEmpty;

const pyjson::Value* At(const pyjson::Object& o, std::string_view key) { return o.Find(key); }

const std::string& TextOf(const pyjson::Value* v) {
  const std::string* s = v ? v->GetString() : nullptr;
  return s ? *s : kEmpty;
}

const std::string& TextAt(const pyjson::Object& o, std::string_view key) {
  return TextOf(At(o, key));
}

const pyjson::List* ListAt(const pyjson::Object* o, std::string_view key) {
  const pyjson::Value* v = o ? At(*o, key) : nullptr;
  return v ? v->GetList() : nullptr;
}

using LeavesByFC = std::unordered_map<std::string, std::vector<Leaf>>;

// The IED's signals as leaves, grouped by FC and sorted by reference within each group.
LeavesByFC IndexSignals(const pyjson::Object& ied) {
  LeavesByFC by_fc;
  // An imported IED's signals are read one at a time from their table, which stays compact.
  if (const pyjson::Value* signals = At(ied, "signals")) {
    pyjson::ForEachItem(*signals, [&](const pyjson::Value& v) {
      const pyjson::Object* s = v.GetObject();
      if (s == nullptr) return true;
      const pyjson::Value* writable = At(*s, "writable");
      Leaf leaf{TextAt(*s, "ref"), TextAt(*s, "kind"), TextAt(*s, "fc"), TextAt(*s, "description"),
                writable != nullptr && writable->IsBool() && writable->AsBool()};
      by_fc[leaf.fc].push_back(std::move(leaf));
      return true;
    });
  }
  for (auto& [fc, leaves] : by_fc) {
    std::sort(leaves.begin(), leaves.end(),
              [](const Leaf& a, const Leaf& b) { return a.ref < b.ref; });
  }
  return by_fc;
}

// The FC of a dataset member as the publish entry writes it ("LD/LN$FC$DO..."): the second
// "$"-separated part after the logical device.
std::string MemberFC(std::string_view text) {
  size_t slash = text.find('/');
  if (slash != std::string_view::npos && slash < text.find('$')) text.remove_prefix(slash + 1);
  size_t first = text.find('$');
  if (first == std::string_view::npos) return {};
  std::string_view rest = text.substr(first + 1);
  return std::string(rest.substr(0, rest.find('$')));
}

std::string MemberText(std::string_view ref, std::string_view ld, std::string_view fc) {
  size_t slash = ref.find('/');
  if (slash != std::string_view::npos && ref.substr(0, slash) == ld) ref.remove_prefix(slash + 1);
  std::string text(ref);
  if (!fc.empty()) text.append(" [").append(fc).append("]");
  return text;
}

// The leaves a member reference covers: the leaf of that reference and those continuing it
// with "." or "(" (a data object whose name adds a digit is another object).
std::vector<Leaf> Expand(std::string_view member_ref, std::string_view fc,
                         const LeavesByFC& by_fc) {
  std::vector<Leaf> out;
  if (member_ref.empty() || fc.empty()) return out;
  auto group = by_fc.find(std::string(fc));
  if (group == by_fc.end()) return out;
  const std::vector<Leaf>& sorted = group->second;
  auto it = std::lower_bound(sorted.begin(), sorted.end(), member_ref,
                             [](const Leaf& l, std::string_view r) { return l.ref < r; });
  for (; it != sorted.end() && std::string_view(it->ref).starts_with(member_ref); ++it) {
    std::string_view ref = it->ref;
    if (ref.size() == member_ref.size() || ref[member_ref.size()] == '.' ||
        ref[member_ref.size()] == '(') {
      out.push_back(*it);
    }
  }
  return out;
}

struct Cached {
  std::weak_ptr<pyjson::Object> ied;  // weakly: an IED the project let go is not kept here
  std::shared_ptr<const Catalog> catalog;
};

}  // namespace

class CatalogBuilder {
 public:
  static std::shared_ptr<const Catalog> Build(const pyjson::Object& ied) {
    auto catalog = std::make_shared<Catalog>();
    catalog->ied_id = TextAt(ied, "id");
    catalog->name = TextAt(ied, "name");
    LeavesByFC leaves = IndexSignals(ied);

    std::unordered_map<std::string, const pyjson::Object*> datasets;
    if (const pyjson::List* list = ListAt(&ied, "datasets")) {
      for (const pyjson::Value& v : *list) {
        if (const pyjson::Object* d = v.GetObject()) datasets[TextAt(*d, "ref")] = d;
      }
    }

    const pyjson::Value* goose = At(ied, "goose");
    const pyjson::List* publishes = ListAt(goose ? goose->GetObject() : nullptr, "publishes");
    if (publishes == nullptr) return catalog;
    for (const pyjson::Value& v : *publishes) {
      const pyjson::Object* p = v.GetObject();
      if (p == nullptr || TextAt(*p, "gocb_ref").empty()) continue;
      auto block = std::make_shared<Block>();
      block->gocb_ref = TextAt(*p, "gocb_ref");
      block->name = TextAt(*p, "name");
      block->dataset = TextAt(*p, "dataset");
      block->go_id = TextAt(*p, "go_id");
      if (const pyjson::Value* a = At(*p, "app_id")) block->app_id = *a;
      if (const pyjson::Value* c = At(*p, "conf_rev")) block->conf_rev = *c;

      const std::string& dataset_ref = TextAt(*p, "dataset_ref");
      std::string_view ld = std::string_view(dataset_ref).substr(0, dataset_ref.find('/'));
      auto d = datasets.find(dataset_ref);
      const pyjson::List* fcdas = ListAt(d == datasets.end() ? nullptr : d->second, "fcda_refs");
      const pyjson::List* members = ListAt(p, "members");
      size_t count = members ? members->size() : 0;
      if (fcdas != nullptr && !fcdas->empty() && fcdas->size() == count) {
        for (size_t j = 0; j < count; ++j) {
          const std::string& ref = TextOf(&(*fcdas)[j]);
          std::string fc = MemberFC(TextOf(&(*members)[j]));
          Member m{static_cast<int64_t>(j + 1), MemberText(ref, ld, fc), fc, {}};
          m.leaves = Expand(ref, fc, leaves);
          block->members.push_back(std::move(m));
        }
      }
      for (const Member& m : block->members) {
        for (const Leaf& leaf : m.leaves) {
          if (block->leaves_.emplace(leaf.ref, leaf).second) {
            catalog->by_leaf_[leaf.ref].push_back(block->gocb_ref);
          }
        }
      }
      catalog->by_ref_[block->gocb_ref] = block.get();
      catalog->blocks.push_back(std::move(block));
    }
    return catalog;
  }
};

bool IsNumberKind(std::string_view kind) {
  return std::find(std::begin(kNumberKinds), std::end(kNumberKinds), kind) !=
         std::end(kNumberKinds);
}

std::string_view ValueClass(std::string_view kind) {
  if (kind == "BOOLEAN") return "onoff";
  if (kind == "Dbpos") return "position";
  if (IsNumberKind(kind)) return "number";
  return {};
}

bool Leaf::Sendable() const { return writable && fc != "CF" && !ValueClass(kind).empty(); }

const Leaf* Block::FindLeaf(std::string_view ref) const {
  auto it = leaves_.find(std::string(ref));
  return it == leaves_.end() ? nullptr : &it->second;
}

const Block* Catalog::FindBlock(std::string_view gocb_ref) const {
  auto it = by_ref_.find(std::string(gocb_ref));
  return it == by_ref_.end() ? nullptr : it->second;
}

const std::vector<std::string>& Catalog::BlocksOf(std::string_view leaf_ref) const {
  static const std::vector<std::string> kNone;
  auto it = by_leaf_.find(std::string(leaf_ref));
  return it == by_leaf_.end() ? kNone : it->second;
}

std::shared_ptr<const Catalog> Build(const pyjson::Object& ied) {
  return CatalogBuilder::Build(ied);
}

std::shared_ptr<const Catalog> For(const pyjson::ObjectPtr& ied) {
  static std::mutex mu;
  static std::unordered_map<std::string, Cached> cache;
  const std::string& id = TextAt(*ied, "id");
  {
    std::lock_guard lock(mu);
    auto it = cache.find(id);
    if (it != cache.end() && it->second.ied.lock() == ied) return it->second.catalog;
  }
  // Built outside the lock: two callers may build at once; the later store wins and both
  // results are valid.
  std::shared_ptr<const Catalog> catalog = Build(*ied);
  std::lock_guard lock(mu);
  // Every import gives its IEDs new ids: the entries of IEDs that have gone go with them.
  std::erase_if(cache, [](const auto& e) { return e.second.ied.expired(); });
  cache[id] = Cached{ied, catalog};
  return catalog;
}

}  // namespace goosemsg
