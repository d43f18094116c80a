#include <algorithm>
#include <set>
#include <tuple>

#include "goosemsg/goosemsg.h"

namespace goosemsg {

namespace {

using pyjson::Value;

// The view holds one object per leaf, thousands for a large IED: the keys here are distinct
// literals, so the entries are taken as they are instead of looking each key up first.
pyjson::ObjectPtr Obj(std::initializer_list<std::pair<std::string_view, Value>> items) {
  std::vector<pyjson::Object::Entry> entries;
  entries.reserve(items.size());
  for (const auto& [k, v] : items) entries.push_back({std::string(k), v});
  return pyjson::Object::FromEntries(std::move(entries));
}

Value ClassValue(std::string_view kind) {
  const std::string_view c = ValueClass(kind);
  return c.empty() ? Value() : Value(c);
}

}  // namespace

pyjson::ObjectPtr Messages(const Catalog& catalog, std::string_view role,
                           const std::vector<Partner>& partners, const ValueReader* reader,
                           bool running, std::string_view refusal) {
  auto messages = pyjson::NewList();
  for (const auto& block : catalog.blocks) {
    auto subscribers = pyjson::NewList();
    std::set<std::string> seen;
    for (const Partner& p : partners) {
      if (p.gocb_ref == block->gocb_ref && p.publisher == catalog.name &&
          seen.insert(p.subscriber).second) {
        subscribers->push_back(p.subscriber);
      }
    }
    auto members = pyjson::NewList();
    for (const Member& m : block->members) {
      auto refs = pyjson::NewList();
      for (const Leaf& leaf : m.leaves) {
        Value value;
        if (running && reader != nullptr && *reader) {
          if (auto v = (*reader)(leaf.ref)) value = *v;
        }
        // Built in place: an initializer list would copy each text twice.
        std::vector<pyjson::Object::Entry> entries;
        entries.reserve(8);
        entries.push_back({"ref", Value(leaf.ref)});
        entries.push_back({"kind", Value(leaf.kind)});
        entries.push_back({"fc", Value(leaf.fc)});
        entries.push_back({"value_type", ClassValue(leaf.kind)});
        entries.push_back({"writable", Value(leaf.writable)});
        entries.push_back({"sendable", Value(leaf.Sendable())});
        entries.push_back({"description", Value(leaf.description)});
        entries.push_back({"value", std::move(value)});
        refs->push_back(pyjson::Object::FromEntries(std::move(entries)));
      }
      members->push_back(
          Obj({{"position", m.position}, {"text", m.text}, {"fc", m.fc}, {"refs", refs}}));
    }
    messages->push_back(Obj({{"gocb_ref", block->gocb_ref},
                             {"name", block->name},
                             {"dataset", block->dataset},
                             {"go_id", block->go_id},
                             {"app_id", block->app_id},
                             {"conf_rev", block->conf_rev},
                             {"subscribers", subscribers},
                             {"complete", !block->members.empty()},
                             {"members", members}}));
  }
  std::vector<const Partner*> received;
  std::set<std::tuple<std::string, std::string, std::string>> taken;
  for (const Partner& p : partners) {
    if (p.subscriber == catalog.name && taken.emplace(p.publisher, p.gocb_ref, p.block).second) {
      received.push_back(&p);
    }
  }
  std::stable_sort(received.begin(), received.end(),
                   [](const Partner* a, const Partner* b) { return a->publisher < b->publisher; });
  auto receives = pyjson::NewList();
  for (const Partner* p : received) {
    receives->push_back(Obj({{"gocb_ref", p->gocb_ref.empty() ? Value() : Value(p->gocb_ref)},
                             {"publisher", p->publisher},
                             {"block", p->block},
                             {"status", p->status}}));
  }
  return Obj({{"ied_id", catalog.ied_id},
              {"name", catalog.name},
              {"role", role},
              {"running", running},
              {"can_send", refusal.empty()},
              {"why_not", refusal},
              {"messages", messages},
              {"receives", receives}});
}

pyjson::ObjectPtr LeafRefs(const std::vector<pyjson::ObjectPtr>& ieds) {
  auto by_ied = pyjson::NewObject();
  for (const auto& ied : ieds) {
    if (!ied) continue;
    const auto catalog = For(ied);
    if (catalog->blocks.empty()) continue;
    auto blocks = pyjson::NewObject();
    for (const auto& block : catalog->blocks) {
      auto refs = pyjson::NewList();
      for (const Member& m : block->members) {
        for (const Leaf& leaf : m.leaves) refs->push_back(leaf.ref);
      }
      blocks->Set(block->gocb_ref, refs);
    }
    by_ied->Set(catalog->ied_id, blocks);
  }
  return Obj({{"ieds", by_ied}});
}

}  // namespace goosemsg
