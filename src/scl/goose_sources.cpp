// The GOOSE declarations of all SCL texts of a project: every GOOSE control block with the
// reason it is or is not sent, the subscriptions and problems of every IED, and the inputs that
// take data from IEDs none of the texts holds.
#include <fmt/format.h>

#include <algorithm>
#include <map>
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

// One parsed text together with the names of the IEDs marked as loaded for it. Its document owns
// the elements that GooseOwner and the publishers' fcdas point to, so the parts must outlive both.
struct GoosePart {
  Document doc;
  std::unordered_set<std::string> loaded;
};

// Where the chosen declaration of an IED stands: index is the position in the parts vector, needed
// to get back to the root that belongs to the element.
struct GooseOwner {
  size_t index;
  const Element* ied;
};

// Namespace URI -> {local name -> value} of the namespace-qualified attributes.
pyjson::ObjectPtr VendorAttributes(const Element& e) {
  auto out = pyjson::NewObject();
  for (const xmldoc::Attr& a : e.attrs()) {
    if (a.space().empty()) continue;
    pyjson::Value* ns = out->Find(a.space());
    if (ns == nullptr) {
      // The namespace object is created at its first attribute and then looked up again, because
      // the value to fill in is the one stored in out. Label="A" and Function="B" in namespace
      // urn:x give {"urn:x": {"Label": "A", "Function": "B"}}.
      out->Set(a.space(), pyjson::NewObject());
      ns = out->Find(a.space());
    }
    ns->AsObject()->Set(a.local(), a.value());
  }
  return out;
}

// Every attribute under its key ("local" or "{namespace}local").
pyjson::ObjectPtr Attrib(const Element& e) {
  auto out = pyjson::NewObjectSize(e.attrs().size());
  for (const xmldoc::Attr& a : e.attrs()) out->Set(a.Key(), a.value());
  return out;
}

using DatasetsByName = std::unordered_map<std::string_view, const Element*>;

// Gives the first reason that applies, testing type, vendor switch, data set and address in the
// same order as GooseControls. The last value, not_sendable, is what is left for a block that
// passes those four tests and is still absent from the publisher catalogue.
std::string BlockStatus(const Element& gc, const DatasetsByName& datasets,
                        const pyjson::Object* address, bool sendable) {
  if (sendable) return "sendable";
  if (const auto type = gc.Get("type"); type && *type != "GOOSE") return "not_goose";
  if (VendorFunction(gc) == "disabled") return "disabled_in_file";
  if (datasets.count(Attr(gc, "datSet")) == 0) return "no_dataset";
  return address ? "not_sendable" : "no_address";
}

// Describes a block whether or not it can be sent. Where GooseControls would refuse one, this
// keeps it and shows the gap in the values: null for an unreadable confRev, null or empty text for
// a missing address, and no FCDAs for an unknown data set.
Publisher InventoryBlock(const Element& gc, std::string_view ld_name,
                         const DatasetsByName& datasets, const pyjson::Object* address,
                         bool sendable, std::string_view ied_name, std::string_view ld_inst,
                         std::string_view name) {
  const std::string gocb_ref = fmt::format("{}/LLN0$GO${}", ld_name, name);
  const std::string_view app_id = Attr(gc, "appID");
  const std::string_view dat_set = Attr(gc, "datSet");
  Publisher p;
  p.key = {std::string(ied_name), std::string(ld_inst), std::string(name)};
  if (auto ds = datasets.find(dat_set); ds != datasets.end()) {
    detail::EachChild(*ds->second, "FCDA", [&](const Element& f) { p.fcdas.push_back(&f); });
  }
  auto fcdas = pyjson::NewList();
  for (const Element* f : p.fcdas) fcdas->emplace_back(Attrib(*f));
  const std::optional<pyjson::Value> conf_rev =
      detail::ReadInteger(gc.Get("confRev").value_or("0"), 10);
  // The fallback applies only when the block has no address object at all. An address that is
  // present must hold the requested key, since the result of Find is dereferenced directly.
  auto from_address = [&](std::string_view key, pyjson::Value none) {
    return address ? *address->Find(key) : none;
  };
  // go_id falls back to the block reference as in GooseControls. dataset_ref stays empty without a
  // datSet, so that no reference ending in a bare "$" is produced.
  auto o = pyjson::NewObjectSize(15);
  o->Set("publisher", ied_name)
      .Set("ld_inst", ld_inst)
      .Set("name", name)
      .Set("gocb_ref", gocb_ref)
      .Set("go_id", app_id.empty() ? std::string_view(gocb_ref) : app_id)
      .Set("dataset", dat_set)
      .Set("dataset_ref",
           dat_set.empty() ? std::string() : fmt::format("{}/LLN0${}", ld_name, dat_set))
      .Set("conf_rev", conf_rev ? *conf_rev : pyjson::Value())
      .Set("app_id", from_address("app_id", nullptr))
      .Set("mac", from_address("mac", ""))
      .Set("vlan_id", from_address("vlan_id", nullptr))
      .Set("status", BlockStatus(gc, datasets, address, sendable))
      .Set("label", gc.GetOr("{" + std::string(kVendorNamespace) + "}Label", ""))
      .Set("vendor", VendorAttributes(gc))
      .Set("fcdas", std::move(fcdas));
  p.control = std::move(o);
  return p;
}

// Every GSEControl of the document, sendable or not, with inventory objects as controls.
Catalogue BlockInventory(const Element& root) {
  // The catalogue is built once for the whole document. Each block below is then looked up in it
  // by IED name, device instance and block name to learn whether it is sendable.
  const Catalogue sendable = PublisherCatalogue(root);
  Catalogue inventory;
  for (const auto& ied : root.children()) {
    if (ied->tag() != "IED") continue;
    const std::string_view n = Attr(*ied, "name");
    // The map below points into comm.goose, so comm has to stay in scope for as long as the blocks
    // of this IED are handled.
    const Communication comm = ReadCommunication(root, n);
    std::unordered_map<std::string, const pyjson::Object*> addresses;
    for (const pyjson::ObjectPtr& a : comm.goose) {
      addresses[BlockKey(a->Find("ld_inst")->AsString(), a->Find("cb_name")->AsString())] = a.get();
    }
    for (const Element* ld : StationDevices(root, *ied)) {
      const Element* ln0 = ld->Find("LN0");
      // Control blocks are looked for only in LN0, so a device without one adds nothing to the
      // inventory.
      if (ln0 == nullptr) continue;
      const std::string_view inst = Attr(*ld, "inst");
      const std::string ld_name = LDName(*ld, n);
      DatasetsByName datasets;
      detail::EachChild(*ln0, "DataSet",
                        [&](const Element& ds) { datasets[Attr(ds, "name")] = &ds; });
      detail::EachChild(*ln0, "GSEControl", [&](const Element& gc) {
        const std::string_view c = Attr(gc, "name");
        auto a = addresses.find(BlockKey(inst, c));
        // A block without a matching address is passed on with a null pointer, which
        // InventoryBlock and BlockStatus both accept.
        inventory.Add(InventoryBlock(gc, ld_name, datasets,
                                     a == addresses.end() ? nullptr : a->second,
                                     sendable.Find(n, inst, c) != nullptr, n, inst, c));
      });
    }
  }
  return inventory;
}

// Picks one declaration for each IED name when several texts contain it. The first pass considers
// only texts that list the IED as loaded, the second takes any, and emplace never replaces an
// entry. If P1 stands in texts 0 and 1 but is loaded only in 1, text 1 owns it; if loaded in
// neither, text 0 does.
std::unordered_map<std::string, GooseOwner> GooseOwners(const std::vector<GoosePart>& parts) {
  std::unordered_map<std::string, GooseOwner> owners;
  for (const bool loaded_only : {true, false}) {
    for (size_t i = 0; i < parts.size(); ++i) {
      detail::EachChild(*parts[i].doc.root, "IED", [&](const Element& ied) {
        const std::string name(Attr(ied, "name"));
        if (loaded_only && parts[i].loaded.count(name) == 0) return;
        owners.emplace(name, GooseOwner{i, &ied});
      });
    }
  }
  return owners;
}

// Lists the GOOSE inputs of an IED whose publisher is not in known. Each comes with what the
// ExtRef tells about its source, so a caller can still show or match it without the publisher's
// declaration.
std::vector<pyjson::ObjectPtr> RemoteInputs(const Element& root, const Element& ied,
                                            const std::unordered_set<std::string>& known) {
  const StationAccess access = StationOf(root, ied);
  std::vector<pyjson::ObjectPtr> out;
  // The search covers the station server if the IED has one, and otherwise the whole IED element.
  IterTag(access.server ? *access.server : ied, "ExtRef", [&](const Element& ext) {
    const std::string_view p = Attr(ext, "iedName");
    const std::optional<std::string_view> service = ext.Get("serviceType");
    // An absent serviceType passes this test and is judged further down; one that names another
    // service than GOOSE ends it here.
    if (p.empty() || known.count(std::string(p)) != 0 || (service && *service != "GOOSE")) {
      return;
    }
    pyjson::ObjectPtr hint = PackedInputHint(Attr(ext, "intAddr"));
    // A hint that names another publisher than iedName contradicts the input, so it is thrown away
    // rather than reported.
    if (hint && hint->Find("publisher")->AsString() != p) hint = nullptr;
    const std::string_view cb_name = Attr(ext, "srcCBName");
    // Without a serviceType something else must point to GOOSE: a control block name or a usable
    // hint. An input with none of the three is left out.
    if (!service && cb_name.empty() && !hint) return;
    std::string_view ld_inst = Attr(ext, "srcLDInst");
    // The source device is taken from srcLDInst and, if that is empty, from ldInst.
    if (ld_inst.empty()) ld_inst = Attr(ext, "ldInst");
    auto o = pyjson::NewObjectSize(7);
    o->Set("publisher", p)
        .Set("ld_inst", ld_inst)
        .Set("cb_name", cb_name)
        .Set("int_addr", Attr(ext, "intAddr"))
        .Set("desc", Attr(ext, "desc"))
        .Set("source", RemoteSource(ext, p))
        .Set("hint", hint ? pyjson::Value(std::move(hint)) : pyjson::Value());
    out.push_back(std::move(o));
  });
  return out;
}

// The diagnostics without those about IEDs that the remote inputs already report.
std::vector<std::string> WithoutOutside(const std::vector<std::string>& diagnostics,
                                        const std::vector<pyjson::ObjectPtr>& remote) {
  // Problems are matched by their wording, so the two phrases below must stay in step with the
  // texts of the diagnostics; after a rewording the same IED would show up both as a problem and
  // as a remote input. The closing slash keeps names apart: "Input from P1/" does not occur in a
  // message about P10.
  std::unordered_set<std::string> out;
  for (const pyjson::ObjectPtr& r : remote) out.insert(r->Find("publisher")->AsString());
  std::vector<std::string> kept;
  for (const std::string& d : diagnostics) {
    bool outside = false;
    for (const std::string& o : out) {
      if (d.find("GOOSE block " + o + "/") != std::string::npos ||
          d.find("Input from " + o + "/") != std::string::npos) {
        outside = true;
        break;
      }
    }
    if (!outside) kept.push_back(d);
  }
  return kept;
}

using detail::IsAsciiDigit;
using detail::IsAsciiLetter;

bool IsHexDigit(char c) {
  return IsAsciiDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// A letter and then at most 63 letters, digits or underscores.
bool IsHintName(std::string_view s) {
  if (s.empty() || s.size() > 64 || !IsAsciiLetter(s[0])) return false;
  for (char c : s) {
    if (!IsAsciiLetter(c) && !IsAsciiDigit(c) && c != '_') return false;
  }
  return true;
}

// Six pairs of hexadecimal digits separated by ":" or "-".
bool IsHintMac(std::string_view s) {
  // Twelve digits and five separators make 17 characters, with the separators at indexes 2, 5, 8,
  // 11 and 14. Each one is tested on its own, so ":" and "-" may be mixed.
  if (s.size() != 17) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool ok = i % 3 == 2 ? (s[i] == ':' || s[i] == '-') : IsHexDigit(s[i]);
    if (!ok) return false;
  }
  return true;
}

// The pattern test, where one trailing line feed may stand after the match.
bool MatchesLine(std::string_view s, bool (*rule)(std::string_view)) {
  // Both rules used with this reject a line feed themselves, so the second try removes exactly
  // one; a text that ends in two still fails.
  if (rule(s)) return true;
  return s.ends_with('\n') && rule(s.substr(0, s.size() - 1));
}

}  // namespace

// Reads an intAddr made of fields separated by "|". "LD0|P1|3|01:0c:cd:01:00:01|BOOL" gives
// ld_inst LD0, publisher P1, index 3, mac 01-0C-CD-01-00-01 and value_type BOOL. Fields after the
// fifth are ignored, and a text that does not fit gives null.
pyjson::ObjectPtr PackedInputHint(std::string_view int_addr) {
  std::vector<std::string_view> f;
  // Empty fields are kept so that the later ones stay at their positions. Even an empty text
  // yields one field, and the last field runs to the end of the text.
  for (size_t start = 0;;) {
    const size_t bar = int_addr.find('|', start);
    f.push_back(int_addr.substr(start, bar == std::string_view::npos ? bar : bar - start));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  // The count is tested first because the name and address tests index into the fields.
  if (f.size() < 5 || !MatchesLine(f[1], IsHintName) || !MatchesLine(f[3], IsHintMac)) {
    return nullptr;
  }
  std::string mac = detail::AsciiUpper(f[3]);
  std::replace(mac.begin(), mac.end(), ':', '-');
  auto o = pyjson::NewObjectSize(6);
  o->Set("ld_inst", f[0])
      .Set("publisher", f[1])
      .Set("index", f[2])
      .Set("mac", mac)
      .Set("value_type", f[4])
      .Set("vendor", "packed intAddr");
  return o;
}

// Parses all texts, settles which text speaks for each IED, and merges the blocks into one
// catalogue. Only then are the IEDs resolved, since a subscriber in one text may use a publisher
// declared in another.
pyjson::ObjectPtr ReadGooseSources(const std::vector<GooseDocument>& documents) {
  std::vector<GoosePart> parts;
  std::unordered_set<std::string> all_loaded;
  for (const GooseDocument& d : documents) {
    GoosePart part{ParseDocument(d.text), {d.loaded.begin(), d.loaded.end()}};
    all_loaded.insert(d.loaded.begin(), d.loaded.end());
    parts.push_back(std::move(part));
  }
  // Owners are determined after the last text is parsed, because the loaded pass has to see every
  // text before the fallback pass may choose.
  const auto owners = GooseOwners(parts);

  Catalogue combined;
  for (size_t i = 0; i < parts.size(); ++i) {
    Catalogue inventory = BlockInventory(*parts[i].doc.root);
    for (const Publisher& p : inventory.entries()) {
      // An IED found in several texts contributes only the blocks of its owning text, so a copy
      // elsewhere adds none. The lookup cannot miss, as GooseOwners has walked the same IED
      // elements.
      if (owners.at(p.key[0]).index == i) combined.Add(p);
    }
  }

  std::unordered_set<std::string> known;
  // Sorting by name makes the result independent of hash order. The keys are views of the strings
  // in owners, which must not change from here on.
  std::map<std::string_view, const GooseOwner*> sorted;
  for (const auto& [name, owner] : owners) {
    known.insert(name);
    sorted.emplace(name, &owner);
  }
  auto ieds = pyjson::NewObject();
  auto subscriptions = pyjson::NewObject();
  auto problems = pyjson::NewObject();
  auto remote = pyjson::NewObject();
  for (const auto& [name, owner] : sorted) {
    const Element& root = *parts[owner->index].doc.root;
    const Element& e = *owner->ied;
    auto info = pyjson::NewObjectSize(4);
    info->Set("desc", Attr(e, "desc"))
        .Set("manufacturer", Attr(e, "manufacturer"))
        .Set("type", Attr(e, "type"))
        .Set("loaded", all_loaded.count(std::string(name)) != 0);
    ieds->Set(name, std::move(info));
    // The IED is read against its own root but with the catalogue of all texts, which is how a
    // subscription reaches a block in another text.
    const Subscriptions subs = GooseSubscriptions(root, e, combined);
    const std::vector<pyjson::ObjectPtr> inputs = RemoteInputs(root, e, known);
    auto list = pyjson::NewList();
    for (const pyjson::ObjectPtr& s : subs.subscribes) list->emplace_back(s);
    subscriptions->Set(name, std::move(list));
    // The remote inputs are collected before this point because they decide which diagnostics are
    // left out. Every IED gets an entry in each of the result objects, even if its list is empty.
    problems->Set(name, detail::TextList(WithoutOutside(subs.diagnostics, inputs)));
    auto remote_list = pyjson::NewList();
    for (const pyjson::ObjectPtr& r : inputs) remote_list->emplace_back(r);
    remote->Set(name, std::move(remote_list));
  }
  auto blocks = pyjson::NewList();
  for (const Publisher& p : combined.entries()) {
    // Each block becomes a pair of its three-part key and its object: [["P1", "LD0", "gcb1"],
    // {...}].
    blocks->emplace_back(pyjson::NewList(
        {pyjson::NewList({p.key[0], p.key[1], p.key[2]}), pyjson::Value(p.control)}));
  }
  auto out = pyjson::NewObjectSize(5);
  out->Set("ieds", std::move(ieds))
      .Set("blocks", std::move(blocks))
      .Set("subscriptions", std::move(subscriptions))
      .Set("problems", std::move(problems))
      .Set("remote", std::move(remote));
  return out;
}

}  // namespace scl
