// The signal flow of one SCL file: its IEDs, their GOOSE blocks with members, the subscriptions
// between them, the inputs from IEDs outside the file, and the report blocks with their clients.
#include <fmt/format.h>

#include <unordered_map>
#include <unordered_set>

#include "scl/blocks.h"
#include "scl/comm.h"
#include "scl/detail.h"
#include "scl/document.h"
#include "scl/readers.h"

namespace scl {
namespace {

using detail::Attr;

// The texts keep the order of the pointers passed in, so a member's index in the list is its
// position in the vector.
pyjson::ListPtr Members(const std::vector<const Element*>& fcdas) {
  auto list = pyjson::NewList();
  for (const Element* f : fcdas) list->emplace_back(MemberText(*f));
  return list;
}

// One text per IED outside the file that inputs take data from without naming a block.
std::vector<std::string> OutsideSources(const Element& root, const Element& ied,
                                        const std::unordered_set<std::string_view>& names) {
  // What is gathered per outside IED: the text of the first matching input, and how many inputs
  // matched in total.
  struct Outside {
    std::string first;
    size_t count = 0;
  };
  // An unordered_map has no defined iteration order, so this vector records the names as they
  // first turn up and the messages come out in file order.
  std::vector<std::string_view> order;
  std::unordered_map<std::string_view, Outside> seen;
  for (const Element* ld : StationDevices(root, ied)) {
    for (const auto& child : ld->children()) {
      for (const Element* ext : child->FindAll("Inputs/ExtRef")) {
        const std::string_view p = Attr(*ext, "iedName");
        // An input is passed over if it has a serviceType attribute, has no iedName, names an IED
        // of this file, or names its control block. What remains is an input that tells which IED
        // it wants but not which block.
        if (ext->Get("serviceType") || p.empty() || names.count(p) != 0 ||
            !Attr(*ext, "srcCBName").empty()) {
          continue;
        }
        // try_emplace inserts only for a new name, so RemoteSource runs once per IED while the
        // count rises for every input. Three inputs from P1 give one message with count 3 and the
        // text of the first.
        auto [it, fresh] = seen.try_emplace(p);
        if (fresh) {
          order.push_back(p);
          it->second.first = RemoteSource(*ext, p);
        }
        ++it->second.count;
      }
    }
  }
  std::vector<std::string> out;
  for (std::string_view p : order) {
    const Outside& o = seen.at(p);
    out.push_back(fmt::format(
        "{} input(s) take data from IED {}, which is not in this file, so their source cannot be "
        "resolved (first: {})",
        o.count, p, o.first));
  }
  return out;
}

// Builds one report object from the control block and the data sets of its own logical node,
// passed in as sets. A datSet that is not among them does not drop the block: it is still
// returned, with dataset_found false and an empty member list.
pyjson::ObjectPtr ReportBlock(const Element& rc, std::string_view ied_name,
                              std::string_view ld_name, const Element& ln,
                              const std::unordered_map<std::string_view, const Element*>& sets) {
  // Only the exact text "true" counts as buffered; any other value gives an unbuffered block with
  // RP in its reference.
  const bool buffered = Attr(rc, "buffered") == "true";
  const std::string_view dat_set = Attr(rc, "datSet");
  auto ds = sets.find(dat_set);
  auto members = pyjson::NewList();
  if (ds != sets.end()) {
    detail::EachChild(*ds->second, "FCDA",
                      [&](const Element& f) { members->emplace_back(MemberText(f)); });
  }
  auto clients = pyjson::NewList();
  // RptEnabled is optional, and without it the client list stays empty. Each ClientLN keeps its
  // five attributes under their SCL names.
  if (const Element* enabled = rc.Find("RptEnabled")) {
    detail::EachChild(*enabled, "ClientLN", [&](const Element& c) {
      auto o = pyjson::NewObjectSize(5);
      for (std::string_view key : {"iedName", "ldInst", "prefix", "lnClass", "lnInst"}) {
        o->Set(key, Attr(c, key));
      }
      clients->emplace_back(std::move(o));
    });
  }
  // The reference joins device, node, kind and name: device IED1LD0, node LLN0 and a buffered
  // block rcb01 give "IED1LD0/LLN0.BR.rcb01".
  auto o = pyjson::NewObjectSize(8);
  o->Set("publisher", ied_name)
      .Set("name", Attr(rc, "name"))
      .Set("ref", fmt::format("{}/{}.{}.{}", ld_name, LNName(ln), buffered ? "BR" : "RP",
                              Attr(rc, "name")))
      .Set("buffered", buffered)
      .Set("dataset", dat_set)
      .Set("dataset_found", ds != sets.end())
      .Set("members", std::move(members))
      .Set("clients", std::move(clients));
  return o;
}

std::vector<pyjson::ObjectPtr> ReportBlocks(const Element& root) {
  std::vector<pyjson::ObjectPtr> out;
  detail::EachChild(root, "IED", [&](const Element& ied) {
    const std::string_view n = Attr(ied, "name");
    for (const Element* ld : StationDevices(root, ied)) {
      const std::string ld_name = LDName(*ld, n);
      for (const auto& ln : ld->children()) {
        if (ln->tag() != "LN" && ln->tag() != "LN0") continue;
        // The map is rebuilt for each logical node because a report's datSet is resolved only
        // among the data sets of the same node. A map shared across nodes would let equal names in
        // different nodes replace each other.
        std::unordered_map<std::string_view, const Element*> sets;
        detail::EachChild(*ln, "DataSet", [&](const Element& ds) {
          // A DataSet without a name attribute is left out, and of two with the same name the
          // later one wins.
          if (const auto name = ds.Get("name")) sets[*name] = &ds;
        });
        for (const Element* rc : UsableReports(*ln)) {
          out.push_back(ReportBlock(*rc, n, ld_name, *ln, sets));
        }
      }
    }
  });
  return out;
}

}  // namespace

// Joins the FCDA attributes into one readable text. LD0, an empty prefix, XCBR, 1, Pos, stVal and
// ST give "LD0/XCBR1.Pos.stVal [ST]"; without daName it is "LD0/XCBR1.Pos [ST]".
std::string MemberText(const Element& fcda) {
  std::string out = fmt::format("{}/{}{}{}.", Attr(fcda, "ldInst"), Attr(fcda, "prefix"),
                                Attr(fcda, "lnClass"), Attr(fcda, "lnInst"));
  const std::string_view d = Attr(fcda, "doName");
  const std::string_view a = Attr(fcda, "daName");
  out += d;
  // The inner dot is added only between two present names, so an FCDA that stops at the data
  // object gets no trailing dot.
  if (!d.empty() && !a.empty()) out += '.';
  out += a;
  return out + " [" + std::string(Attr(fcda, "fc")) + "]";
}

Flow ReadFlow(std::string_view text) {
  // The document owns the elements that root and the catalogue's FCDA pointers refer to, and the
  // text behind the views in names, so it has to live until the last read below.
  const Document doc = ParseDocument(text);
  const Element& root = *doc.root;
  const Catalogue cat = PublisherCatalogue(root);
  std::unordered_set<std::string_view> names;
  // All names are collected before any IED is handled. Otherwise an input from an IED that stands
  // later in the file would be reported as coming from outside.
  detail::EachChild(root, "IED", [&](const Element& ied) { names.insert(Attr(ied, "name")); });
  Flow flow;
  detail::EachChild(root, "IED", [&](const Element& ied) {
    Subscriptions subs = GooseSubscriptions(root, ied, cat);
    // These messages go after the ones from GooseSubscriptions, and both end up in the same
    // diagnostics list of the IED.
    for (std::string& p : OutsideSources(root, ied, names))
      subs.diagnostics.push_back(std::move(p));
    const std::string name(Attr(ied, "name"));
    flow.subscriptions[name] = {std::move(subs.subscribes), std::move(subs.diagnostics)};
    auto o = pyjson::NewObjectSize(3);
    o->Set("name", name)
        .Set("desc", Attr(ied, "desc"))
        .Set("manufacturer", Attr(ied, "manufacturer"));
    flow.ieds.push_back(std::move(o));
  });
  for (const Publisher& p : cat.entries()) {
    // The catalogue entry's control is left as it is: its entries go into a new object, with one
    // extra slot for the member texts.
    auto o = pyjson::NewObjectSize(p.control->Len() + 1);
    for (const auto& entry : p.control->entries()) o->Set(entry.key, entry.value);
    o->Set("members", Members(p.fcdas));
    flow.gocbs.push_back(std::move(o));
  }
  flow.reports = ReportBlocks(root);
  return flow;
}

}  // namespace scl
