// GOOSE publishers of a document and the subscriptions of one IED to them.
#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "apperr/error.h"
#include "scl/blocks.h"
#include "scl/detail.h"
#include "scl/document.h"

namespace scl {
namespace {

using detail::Attr;

std::string KeyText(std::string_view ied, std::string_view ld_inst, std::string_view name) {
  return detail::PairKey(detail::PairKey(ied, ld_inst), name);
}

// The setSrcRef value of an LGOS node: the Val of the first DAI "setSrcRef" with a Val, below
// its DOI children named "GoCBRef".
std::optional<std::string_view> SetSrcRef(const Element& ln) {
  for (const auto& doi : ln.children()) {
    if (doi->tag() != "DOI" || Attr(*doi, "name") != "GoCBRef") continue;
    for (const auto& dai : doi->children()) {
      if (dai->tag() != "DAI" || Attr(*dai, "name") != "setSrcRef") continue;
      if (const Element* val = dai->Find("Val")) return val->text();
    }
  }
  return std::nullopt;
}

std::string InputName(const Element& ext_ref) {
  if (const std::string_view addr = Attr(ext_ref, "intAddr"); !addr.empty()) {
    return std::string(addr);
  }
  if (const std::optional<std::string_view> d = ext_ref.Get("doName")) return std::string(*d);
  return "None";
}

}  // namespace

void Catalogue::Add(Publisher p) {
  std::string key = KeyText(p.key[0], p.key[1], p.key[2]);
  if (auto it = index_.find(key); it != index_.end()) {
    entries_[it->second] = std::move(p);
    return;
  }
  index_.emplace(std::move(key), entries_.size());
  by_ied_[p.key[0]].push_back(entries_.size());
  entries_.push_back(std::move(p));
}

const Publisher* Catalogue::Find(std::string_view ied, std::string_view ld_inst,
                                 std::string_view name) const {
  auto it = index_.find(KeyText(ied, ld_inst, name));
  return it == index_.end() ? nullptr : &entries_[it->second];
}

const std::vector<size_t>& Catalogue::Of(std::string_view ied) const {
  static const std::vector<size_t> kNone;
  auto it = by_ied_.find(std::string(ied));
  return it == by_ied_.end() ? kNone : it->second;
}

Catalogue PublisherCatalogue(const Element& root) {
  Catalogue cat;
  for (const auto& ied : root.children()) {
    if (ied->tag() != "IED") continue;
    const std::string_view ied_name = Attr(*ied, "name");
    const Communication comm = ReadCommunication(root, ied_name);
    for (const Element* ld : StationDevices(root, *ied)) {
      const Element* ln0 = ld->Find("LN0");
      if (ln0 == nullptr) continue;
      const std::string_view inst = Attr(*ld, "inst");
      const std::string ld_name = LDName(*ld, ied_name);
      std::vector<pyjson::ObjectPtr> datasets;
      // The members of a dataset name are those of its later DataSet, the one that the
      // compiled datasets and the simulator's model use as well.
      std::unordered_map<std::string, std::vector<const Element*>> fcdas;
      detail::EachChild(*ln0, "DataSet", [&](const Element& ds) {
        if (MissingDoName(ds)) return;
        const std::string name(Attr(ds, "name"));
        auto obj = pyjson::NewObjectSize(2);
        obj->Set("name", name).Set("members", pyjson::NewList());
        datasets.push_back(std::move(obj));
        std::vector<const Element*>& list = fcdas[name];
        list.clear();
        detail::EachChild(ds, "FCDA", [&](const Element& f) { list.push_back(&f); });
      });
      const GooseScope scope{*ln0, ld_name, inst, ied_name, comm.goose, datasets};
      for (const pyjson::ObjectPtr& block : GooseControls(scope)) {
        Publisher p;
        p.control = pyjson::NewObjectSize(block->Len());
        for (const auto& entry : block->entries()) {
          if (entry.key != "members") p.control->Set(entry.key, entry.value);
        }
        p.control->Set("publisher", ied_name);
        const std::string& name = block->Find("name")->AsString();
        p.key = {std::string(ied_name), std::string(inst), name};
        p.fcdas = fcdas[block->Find("dataset")->AsString()];
        cat.Add(std::move(p));
      }
    }
  }
  return cat;
}

bool Matches(const Element& ext_ref, const Element& fcda) {
  for (std::string_view key : {"ldInst", "prefix", "lnClass", "lnInst", "doName"}) {
    if (Attr(ext_ref, key) != Attr(fcda, key)) return false;
  }
  const std::string_view x = Attr(ext_ref, "daName");
  const std::string_view f = Attr(fcda, "daName");
  return x.empty() || f.empty() || x == f || (x.starts_with(f) && x.substr(f.size(), 1) == ".");
}

std::pair<std::optional<size_t>, std::string> Member(const Element& ext_ref,
                                                     const std::vector<const Element*>& fcdas) {
  for (size_t i = 0; i < fcdas.size(); ++i) {
    if (!Matches(ext_ref, *fcdas[i])) continue;
    std::string_view x = Attr(ext_ref, "daName");
    const std::string_view f = Attr(*fcdas[i], "daName");
    if (!x.starts_with(f)) return {i, std::string()};
    x.remove_prefix(f.size());
    while (!x.empty() && x.front() == '.') x.remove_prefix(1);
    return {i, std::string(x)};
  }
  return {std::nullopt, std::string()};
}

std::string GocbMMSRef(std::string_view ref) {
  const size_t slash = ref.find('/');
  if (slash == std::string_view::npos || slash == 0) return {};
  if (ref.find('$') != std::string_view::npos) return {};
  const std::string_view b = ref.substr(slash + 1);
  if (!b.starts_with("LLN0.") || std::count(b.begin(), b.end(), '.') != 1) return {};
  const std::string_view rest = b.substr(5);
  if (rest.empty()) return {};
  return fmt::format("{}/LLN0$GO${}", ref.substr(0, slash), rest);
}

std::unordered_map<std::string, std::string> LgosTargets(const Element& root, const Element& ied) {
  std::unordered_map<std::string, std::string> map;
  const std::string_view ied_name = Attr(ied, "name");
  for (const Element* ld : StationDevices(root, ied)) {
    const std::string ld_name = LDName(*ld, ied_name);
    detail::EachChild(*ld, "LN", [&](const Element& ln) {
      if (Attr(ln, "lnClass") != "LGOS") return;
      const std::optional<std::string_view> src = SetSrcRef(ln);
      if (!src) return;
      const std::string target(detail::Trim(*src));
      if (target.empty()) return;
      const std::string path = ld_name + "/" + LNName(ln);
      map[target] = path;
      if (std::string mms = GocbMMSRef(target); !mms.empty() && map.count(mms) == 0) {
        map.emplace(std::move(mms), path);
      }
    });
  }
  return map;
}

std::string RemoteSource(const Element& ext_ref, std::string_view publisher) {
  std::string source =
      fmt::format("{}/{}/{}{}{}.{}", publisher, Attr(ext_ref, "ldInst"), Attr(ext_ref, "prefix"),
                  Attr(ext_ref, "lnClass"), Attr(ext_ref, "lnInst"), Attr(ext_ref, "doName"));
  if (const std::string_view da = Attr(ext_ref, "daName"); !da.empty()) {
    source += '.';
    source += da;
  }
  return source;
}

void IterTag(const Element& e, std::string_view tag, const std::function<void(const Element&)>& f) {
  // Pre-order without recursion: the tree may be far deeper than the stack.
  std::vector<const Element*> pending{&e};
  while (!pending.empty()) {
    const Element* next = pending.back();
    pending.pop_back();
    if (next->tag() == tag) f(*next);
    for (auto it = next->children().rbegin(); it != next->children().rend(); ++it) {
      pending.push_back(*it);
    }
  }
}

Subscriptions GooseSubscriptions(const Element& root, const Element& ied, const Catalogue& cat) {
  const std::unordered_map<std::string, std::string> lgos = LgosTargets(root, ied);
  const std::string_view ied_name = Attr(ied, "name");
  Subscriptions out;
  std::unordered_map<std::string, pyjson::Object*> by_ref;
  std::unordered_set<std::string> seen_diagnostics;
  auto diagnose = [&](std::string text) {
    if (seen_diagnostics.insert(text).second) out.diagnostics.push_back(std::move(text));
  };
  for (const Element* ld : StationDevices(root, ied)) {
    const std::string ld_name = LDName(*ld, ied_name);
    for (const auto& node : ld->children()) {
      for (const auto& inputs : node->children()) {
        if (inputs->tag() != "Inputs") continue;
        for (const auto& ext : inputs->children()) {
          if (ext->tag() != "ExtRef") continue;
          const std::string_view publisher = Attr(*ext, "iedName");
          const std::optional<std::string_view> service = ext->Get("serviceType");
          if (publisher.empty() || (service && *service != "GOOSE")) continue;
          const std::string_view ld_inst = Attr(*ext, "ldInst");
          const std::string_view cb_name = Attr(*ext, "srcCBName");
          const Publisher* source = nullptr;
          if (!cb_name.empty()) {
            std::string_view src_ld = Attr(*ext, "srcLDInst");
            if (src_ld.empty()) src_ld = ld_inst;
            source = cat.Find(publisher, src_ld, cb_name);
            if (source == nullptr) {
              diagnose(fmt::format(
                  "Input {} expects GOOSE block {}/{}/{}, which is not a publishable GOOSE block "
                  "in this SCD",
                  InputName(*ext), publisher, src_ld, cb_name));
              continue;
            }
          } else {
            size_t candidates = 0;
            for (size_t pos : cat.Of(publisher)) {
              const Publisher& p = cat.entries()[pos];
              for (const Element* f : p.fcdas) {
                if (!Matches(*ext, *f)) continue;
                ++candidates;
                source = &p;
                break;
              }
            }
            if (candidates != 1) {
              if (service) {
                diagnose(fmt::format(
                    "Input from {}/{} matches {} GOOSE block; add srcCBName to the ExtRef",
                    publisher, ld_inst, candidates == 0 ? "no" : "more than one"));
              }
              continue;
            }
          }
          const std::string& gocb_ref = source->control->Find("gocb_ref")->AsString();
          pyjson::Object*& sub = by_ref[gocb_ref];
          if (sub == nullptr) {
            auto made = pyjson::NewObjectSize(source->control->Len() + 3);
            for (const auto& entry : source->control->entries()) {
              if (entry.key != "fcdas") made->Set(entry.key, entry.value);
            }
            auto lg = lgos.find(gocb_ref);
            made->Set("lgos", lg == lgos.end() ? pyjson::Value() : pyjson::Value(lg->second))
                .Set("member_count", static_cast<int64_t>(source->fcdas.size()))
                .Set("inputs", pyjson::NewList());
            sub = made.get();
            out.subscribes.push_back(std::move(made));
          }
          const auto [position, path] = Member(*ext, source->fcdas);
          auto input = pyjson::NewObjectSize(7);
          input->Set("int_addr", Attr(*ext, "intAddr"))
              .Set("desc", Attr(*ext, "desc"))
              .Set("match", cb_name.empty() ? "data" : "named")
              .Set("ld", ld_name)
              .Set("member", position ? pyjson::Value(*position) : pyjson::Value())
              .Set("member_path", path)
              .Set("source", RemoteSource(*ext, publisher));
          sub->Find("inputs")->AsList()->emplace_back(std::move(input));
        }
      }
    }
  }
  return out;
}

bool Complete(const pyjson::Object& sub) {
  if (const pyjson::Value* inputs = sub.Find("inputs")) {
    if (const pyjson::List* list = inputs->GetList()) {
      for (const pyjson::Value& entry : *list) {
        const pyjson::Object* o = entry.GetObject();
        if (o == nullptr || !o->Has("member")) return false;
      }
    }
  }
  return sub.Has("member_count");
}

pyjson::ObjectPtr SubscriptionMembers(const pyjson::Object& ied, const pyjson::ObjectPtr& sub) {
  if (Complete(*sub)) return sub;
  const pyjson::Value* source = ied.Find("source");
  if (source == nullptr || !source->IsString()) throw apperr::New("'source'");
  const Document doc = ParseDocument(source->AsString());
  const pyjson::Value* name = ied.Find("name");
  if (name == nullptr) throw apperr::New("'name'");
  const Element* element = nullptr;
  if (const std::string* n = name->GetString()) {
    for (const auto& child : doc.root->children()) {
      if (child->tag() == "IED" && child->Get("name") == std::string_view(*n)) {
        element = child;
        break;
      }
    }
  }
  if (element == nullptr) return sub;
  const std::vector<pyjson::ObjectPtr> list =
      GooseSubscriptions(*doc.root, *element, PublisherCatalogue(*doc.root)).subscribes;
  if (list.empty()) return sub;
  const pyjson::Value* wanted = sub->Find("gocb_ref");
  if (wanted == nullptr) throw apperr::New("'gocb_ref'");
  const std::string* wanted_text = wanted->GetString();
  if (wanted_text == nullptr) return sub;
  for (const pyjson::ObjectPtr& s : list) {
    if (s->Find("gocb_ref")->AsString() == *wanted_text) return s;
  }
  return sub;
}

}  // namespace scl
