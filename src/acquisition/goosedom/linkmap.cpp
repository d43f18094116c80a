/*
 * Builds a map of which devices subscribe to which GOOSE blocks, then overlays live receive state
 * on it. BuildLinkMap turns subscriptions and remote inputs into link objects, widens the device
 * set to both ends of each link, selects the blocks of those devices and adds diagnostics.
 * WithLive takes such a map with a list of watches, attaches a live value to each link and hands
 * the results to Summary, which counts them per device. The link status ties the steps together:
 * "sendable" becomes "declared" in links, and the live and summary code test for that word.
 */
#include "acquisition/goosedom/linkmap.h"

#include <openssl/evp.h>

#include <algorithm>
#include <map>
#include <unordered_map>

#include "acquisition/pyv/pyv.h"

namespace acquisition::goosedom {

namespace pyv = acquisition::pyv;

namespace {

Value Get(const Object* o, std::string_view key) { return pyv::GetOr(o, key); }
Value Get(const ObjectPtr& o, std::string_view key) { return pyv::GetOr(o.get(), key); }

// A missing key gives an empty string, while a key that is present goes through TextOf whatever
// its value.
std::string Str(const Object& o, std::string_view key) {
  const Value* v = o.Find(key);
  return v ? TextOf(*v) : std::string();
}

std::string OrEmpty(const Value& v) { return IsSet(v) ? TextOf(v) : std::string(); }

// False for any value that is not a string, so callers can test a null status or state without
// checking it first.
bool Is(const Value& v, std::string_view text) {
  const std::string* s = v.GetString();
  return s && *s == text;
}

ListPtr NewList() { return std::make_shared<List>(); }

ObjectPtr LinkInput(const Object& input) {
  return pyv::O({"int_addr", Get(&input, "int_addr"), "desc", Get(&input, "desc"), "source",
                 Get(&input, "source")});
}

// Makes one link per subscription entry, walking subscribers in sorted key order so that the
// result does not depend on the order of the input.
std::vector<ObjectPtr> GooseLinks(const Object& subscriptions, const StringSet& scope) {
  std::vector<ObjectPtr> links;
  for (const std::string& subscriber : SortedKeys(&subscriptions)) {
    for (const ObjectPtr& sub : Objects(&subscriptions, subscriber)) {
      Value publisher = Get(sub, "publisher");
      // One end inside the project is enough to keep the link. RemoteLinks is stricter and needs
      // the subscriber itself in scope.
      if (!scope.count(subscriber) && !scope.count(TextOf(publisher))) continue;
      std::set<std::string> match_keys;
      auto inputs = NewList();
      for (const ObjectPtr& input : Objects(sub.get(), "inputs")) {
        match_keys.insert(DictKey(Get(input, "match")));
        inputs->push_back(LinkInput(*input));
      }
      // The set holds distinct match kinds, so two inputs that are both "named" leave one key and
      // the link is "named". A mix of kinds, or no inputs at all, gives "data".
      bool named = match_keys.size() == 1 && *match_keys.begin() == DictKey(Value("named"));
      Value gocb_ref = Get(sub, "gocb_ref");
      Value status = Get(sub, "status");
      // Only links are renamed; block views keep "sendable", which AddressDiagnostics filters on.
      // Other statuses pass through unchanged, and LinkDiagnostics looks them up as reasons why a
      // block is not sent.
      if (Is(status, "sendable")) status = Value("declared");
      auto link = pyjson::NewObjectSize(9);
      link->Set("id", LinkID({Value("goose"), gocb_ref, Value(subscriber)}))
          .Set("gocb_ref", gocb_ref)
          .Set("publisher", publisher)
          .Set("subscriber", subscriber)
          .Set("block", Get(sub, "name"))
          .Set("status", status)
          .Set("remote", false)
          .Set("match", named ? "named" : "data")
          .Set("inputs", inputs);
      links.push_back(std::move(link));
    }
  }
  return links;
}

// Sets every key up front, with an empty inputs list, because RemoteLinks dereferences Find("mac")
// and Find("inputs") without a null check.
ObjectPtr NewRemoteLink(const std::string& subscriber, const Value& publisher, const Value& ld_inst,
                        const Value& cb_name, const Value& hint, const Value& mac) {
  Value gocb_ref;
  // The reference is composed only when both parts are known and stays null otherwise. For
  // example, publisher "IED1", ld_inst "LD0" and cb_name "gcb1" give "IED1LD0/LLN0$GO$gcb1".
  if (IsSet(cb_name) && IsSet(ld_inst)) {
    gocb_ref = TextOf(publisher) + TextOf(ld_inst) + "/LLN0$GO$" + TextOf(cb_name);
  }
  const char* match = IsSet(cb_name) ? "named" : IsSet(hint) ? "vendor_hint" : "data";
  auto link = pyjson::NewObjectSize(10);
  link->Set("id", LinkID({Value("remote"), Value(subscriber), publisher, ld_inst, cb_name}))
      .Set("publisher", publisher)
      .Set("subscriber", subscriber)
      .Set("block", cb_name)
      .Set("status", "remote")
      .Set("remote", true)
      .Set("mac", mac)
      .Set("gocb_ref", gocb_ref)
      .Set("match", match)
      .Set("inputs", NewList());
  return link;
}

// Folds the inputs of each subscriber into one link per publisher, ld_inst and cb_name. The groups
// map is new for each subscriber, so two subscribers to the same block get separate links.
std::vector<ObjectPtr> RemoteLinks(const Object& remote, const StringSet& scope) {
  std::vector<ObjectPtr> links;
  for (const std::string& subscriber : SortedKeys(&remote)) {
    if (!scope.count(subscriber)) continue;
    std::map<std::vector<std::string>, ObjectPtr> groups;
    for (const ObjectPtr& input : Objects(&remote, subscriber)) {
      Value hint = Get(input, "hint");
      // Without a hint the mac is an empty string; with a hint that is not an object or has no
      // "mac" key it is null.
      Value mac("");
      if (IsSet(hint)) {
        const Object* h = hint.GetObject();
        mac = h && h->Has("mac") ? *h->Find("mac") : Value();
      }
      Value publisher = Get(input, "publisher"), ld_inst = Get(input, "ld_inst"),
            cb_name = Get(input, "cb_name");
      // The reference points at the map slot, so assigning to it below registers the group. The
      // same pointer goes into links, and later inputs of the group therefore extend the link
      // already listed there, whose match was settled by the first input.
      ObjectPtr& link = groups[{DictKey(publisher), DictKey(ld_inst), DictKey(cb_name)}];
      if (!link) {
        link = NewRemoteLink(subscriber, publisher, ld_inst, cb_name, hint, mac);
        links.push_back(link);
      }
      // The first set mac in a group wins; later inputs can fill a gap but do not replace it.
      if (!IsSet(*link->Find("mac"))) link->Set("mac", mac);
      link->Find("inputs")->GetList()->push_back(LinkInput(*input));
    }
  }
  return links;
}

// Orders by publisher, block and subscriber text. A remote link without a control block name sorts
// as an empty block, ahead of the named ones from that publisher.
bool LinkLess(const ObjectPtr& a, const ObjectPtr& b) {
  auto key = [](const ObjectPtr& l) {
    return std::make_tuple(TextOf(Get(l, "publisher")), OrEmpty(Get(l, "block")),
                           TextOf(Get(l, "subscriber")));
  };
  return key(a) < key(b);
}

// Splits a dataset member into its node name and its dotted data path, leaving out unset path
// parts. With lnClass "XCBR", lnInst "1", doName "Pos" and daName "stVal" it returns "XCBR1" and
// "Pos.stVal"; without daName the path is just "Pos".
std::pair<std::string, std::string> FcdaNode(const Object& fcda) {
  std::string node = Str(fcda, "prefix") + Str(fcda, "lnClass") + Str(fcda, "lnInst");
  std::string path;
  for (const char* key : {"doName", "daName"}) {
    Value v = Get(&fcda, key);
    if (!IsSet(v)) continue;
    if (!path.empty()) path += ".";
    path += TextOf(v);
  }
  return {node, path};
}

ObjectPtr Diagnostic(const char* level, std::string_view code, Value ied, Value gocb_ref,
                     std::string message, const char* hint) {
  return pyv::O({"level", level, "code", code, "ied", std::move(ied), "gocb_ref",
                 std::move(gocb_ref), "message", std::move(message), "hint", hint});
}

// Blocks that have the same value for one key, with that value as first met.
struct BlockGroup {
  Value value;
  std::vector<ObjectPtr> members;
};

// Collects blocks by their value for the key. Groups are sorted by text, not by number, and
// members keep their input order.
std::vector<BlockGroup> GroupBlocks(const std::vector<ObjectPtr>& blocks, std::string_view key) {
  std::vector<BlockGroup> groups;
  std::unordered_map<std::string, size_t> at;
  for (const ObjectPtr& b : blocks) {
    Value v = Get(b, key);
    // Null, empty and zero values count as no address, so blocks that merely lack one are not
    // reported as sharing it. AddressDiagnostics reports a zero app_id separately.
    if (pyv::Equal(v, Value()) || pyv::Equal(v, Value("")) || pyv::Equal(v, Value(int64_t{0}))) {
      continue;
    }
    // The map stores an index rather than a pointer because groups can reallocate as it grows. On
    // a new key the index equals the size before the push, which is where the new group lands.
    auto [it, fresh] = at.emplace(DictKey(v), groups.size());
    if (fresh) groups.push_back({v, {}});
    groups[it->second].members.push_back(b);
  }
  std::stable_sort(groups.begin(), groups.end(), [](const BlockGroup& a, const BlockGroup& b) {
    return TextOf(a.value) < TextOf(b.value);
  });
  return groups;
}

// Finds or creates the counter row of a device. Callers update it through the returned pointer, so
// it must be the same object that the summary holds. A device that is both publisher and
// subscriber gets one row.
ObjectPtr Row(Object& summary, const std::string& name) {
  if (const Value* v = summary.Find(name)) return v->AsObject();
  auto row = pyv::O({"sends_to", int64_t{0}, "gets_from", NewList(), "not_sent", int64_t{0},
                     "remote", int64_t{0}, "not_heard", int64_t{0}, "problems", int64_t{0}});
  summary.Set(name, row);
  return row;
}

void Increment(Object& row, std::string_view key) {
  row.Set(key, pyv::Int64(Get(&row, key)).value_or(0) + 1);
}

}  // namespace

// Joins the parts with "|" and returns the first 8 bytes of their SHA-256 as 16 hex digits. The id
// is thus stable across rebuilds for the same parts in the same order, and changing a part, the
// order or the separator changes the ids. The leading "goose" or "remote" part keeps the two link
// kinds apart.
std::string LinkID(const List& parts) {
  std::string joined;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) joined += "|";
    joined += TextOf(parts[i]);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(joined.data(), joined.size(), digest, &size, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < 8 && i < size; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::string MemberText(const Object& fcda) {
  auto [node, path] = FcdaNode(fcda);
  return Str(fcda, "ldInst") + "/" + node + "." + path + " [" + Str(fcda, "fc") + "]";
}

// Builds the full reference of a member, taking the logical device from the block's dataset_ref
// where possible.
std::string MemberRef(const Object& block, const Object& fcda) {
  std::string ld;
  Value dataset_ref = Get(&block, "dataset_ref");
  if (IsSet(dataset_ref)) {
    ld = TextOf(dataset_ref);
    // Keeps the text before the first slash, so "IED1LD0/LLN0$ds1" gives "IED1LD0". Without a
    // slash find returns npos and the whole text stays.
    ld = ld.substr(0, ld.find('/'));
  }
  const Value* ld_inst = fcda.Find("ldInst");
  // A member may live in another logical device than its block. With publisher "IED1", block
  // ld_inst "LD0" and member ldInst "LD1", the result starts with "IED1LD1" instead of the
  // dataset's device. A member with no ldInst keeps the dataset's device.
  if (ld.empty() || (ld_inst && !pyv::Equal(*ld_inst, Get(&block, "ld_inst")))) {
    ld = TextOf(Get(&block, "publisher")) + Str(fcda, "ldInst");
  }
  auto [node, path] = FcdaNode(fcda);
  return ld + "/" + node + "." + path;
}

// Flattens a block for output. Members and member_refs are filled in the same loop, so equal
// indexes describe the same dataset entry; a null block leaves both empty.
ObjectPtr BlockView(const Object* block) {
  auto view = pyjson::NewObjectSize(14);
  for (const char* key : {"publisher", "ld_inst", "name", "gocb_ref", "go_id", "dataset",
                          "dataset_ref", "conf_rev", "app_id", "mac", "status", "label"}) {
    view->Set(key, Get(block, key));
  }
  auto members = NewList(), refs = NewList();
  if (block) {
    for (const ObjectPtr& fcda : Objects(block, "fcdas")) {
      members->push_back(MemberText(*fcda));
      refs->push_back(MemberRef(*block, *fcda));
    }
  }
  view->Set("members", members).Set("member_refs", refs);
  return view;
}

// Lists at most six blocks as publisher/name, so a message stays short: eight blocks print six
// names and " and 2 more".
std::string Names(const std::vector<ObjectPtr>& blocks) {
  std::string out;
  size_t shown = std::min<size_t>(blocks.size(), 6);
  for (size_t i = 0; i < shown; ++i) {
    if (i) out += ", ";
    out += TextOf(Get(blocks[i], "publisher")) + "/" + TextOf(Get(blocks[i], "name"));
  }
  if (blocks.size() > 6) out += " and " + std::to_string(blocks.size() - 6) + " more";
  return out;
}

ObjectPtr BuildLinkMap(const Object& ieds, const std::vector<BlockEntry>& blocks,
                       const Object& subscriptions, const Object& problems, const Object& remote,
                       const List& project_ieds) {
  std::unordered_map<std::string, ObjectPtr> by_name;
  StringSet scope;
  for (const Value& item : project_ieds) {
    if (!item.IsObject()) continue;
    std::string name = TextOf(Get(item.AsObject(), "name"));
    // If two project entries share a name, the later one replaces the earlier.
    by_name[name] = item.AsObject();
    scope.insert(name);
  }

  std::vector<ObjectPtr> links = GooseLinks(subscriptions, scope);
  for (ObjectPtr& l : RemoteLinks(remote, scope)) links.push_back(std::move(l));
  // The stable sort keeps subscription links ahead of remote ones when all three sort keys are
  // equal.
  std::stable_sort(links.begin(), links.end(), LinkLess);

  // Starts from the project devices and adds both ends of each link, so a publisher outside the
  // project still gets a row and its blocks are included.
  StringSet involved = scope;
  for (const ObjectPtr& l : links) {
    involved.insert(TextOf(Get(l, "publisher")));
    involved.insert(TextOf(Get(l, "subscriber")));
  }

  std::vector<ObjectPtr> views;
  for (const BlockEntry& e : SortedBlocks(blocks)) {
    // The first key part is matched against device names; the empty check must come first because
    // it guards the index.
    if (!e.Key.empty() && involved.count(e.Key[0])) views.push_back(BlockView(e.Block.get()));
  }

  auto rows = NewList();
  for (const std::string& name : involved) {
    auto found = by_name.find(name);
    const Object* ied = found == by_name.end() ? nullptr : found->second.get();
    Value role;
    // The role stays null for a device outside the project or with an empty entry. A project
    // device that does not state a role is "simulated".
    if (ied && ied->Len() > 0) role = ied->Has("role") ? Get(ied, "role") : Value("simulated");
    const Value* decl = ieds.Find(name);
    const Object* entry = decl ? decl->GetObject() : nullptr;
    auto text_of = [&](const char* key) {
      return entry && entry->Has(key) ? Get(entry, key) : Value("");
    };
    // in_project and remote are independent: the first asks whether the project lists the device,
    // the second whether ieds lacks a non-null entry for it. A device can be in the project and
    // still be remote.
    rows->push_back(pyv::O({"name", name, "ied_id", ied ? Get(ied, "id") : Value(), "role", role,
                            "in_project", scope.count(name) > 0, "remote",
                            !decl || decl->IsNull(), "desc", text_of("desc"), "manufacturer",
                            text_of("manufacturer")}));
  }

  auto diagnostics = NewList();
  // Both diagnostic passes must run before the loops below, which move the pointers out of links
  // and views and can leave them null.
  for (ObjectPtr& d : LinkDiagnostics(links, scope, problems)) diagnostics->push_back(d);
  for (ObjectPtr& d : AddressDiagnostics(views)) diagnostics->push_back(d);

  auto link_list = NewList(), block_list = NewList();
  for (ObjectPtr& l : links) link_list->push_back(std::move(l));
  for (ObjectPtr& v : views) block_list->push_back(std::move(v));
  return pyv::O({"ieds", rows, "blocks", block_list, "links", link_list, "diagnostics",
                 diagnostics});
}

// Reports unresolved inputs of the project devices first, then goes through the links. A status
// found in kReasons gives a warning with the status as its code, "remote" gives an info entry, and
// others, including "declared", give nothing.
std::vector<ObjectPtr> LinkDiagnostics(const std::vector<ObjectPtr>& links, const StringSet& scope,
                                       const Object& problems) {
  static const std::map<std::string, const char*, std::less<>> kReasons = {
      {"disabled_in_file", "the file switches that block off"},
      {"no_dataset", "that block has no dataset"},
      {"no_address", "that block has no network address (GSE) in the file"},
      {"not_goose", "that block is not a GOOSE block"},
      {"not_sendable", "that block cannot be sent as written"},
  };
  std::vector<ObjectPtr> out;
  for (const std::string& name : scope) {
    for (const Value& item : pyv::GetList(&problems, name)) {
      out.push_back(Diagnostic("problem", "unresolved_input", Value(name), Value(), TextOf(item),
                               "Check iedName, ldInst and srcCBName of this input in the "
                               "configuration tool. Trevalinor never guesses a publisher."));
    }
  }
  for (const ObjectPtr& link : links) {
    std::string base = TextOf(Get(link, "subscriber")) + " expects GOOSE";
    Value block = Get(link, "block");
    if (IsSet(block)) base += " " + TextOf(block);
    base += " from " + TextOf(Get(link, "publisher"));
    Value status_v = Get(link, "status");
    std::string status = status_v.GetString() ? *status_v.GetString() : std::string();
    if (auto reason = kReasons.find(status); reason != kReasons.end()) {
      out.push_back(Diagnostic(
          "warning", status, Get(link, "subscriber"), Get(link, "gocb_ref"),
          base + ", but " + reason->second + ", so it is never sent.",
          "Normal for spare inputs. To use it, fix the block in the publisher's configuration "
          "tool and export the file again."));
    } else if (status == "remote") {
      Value mac = Get(link, "mac");
      if (IsSet(mac)) base += " (MAC " + TextOf(mac) + " from the vendor input address)";
      out.push_back(Diagnostic("info", "remote_publisher", Get(link, "subscriber"),
                               Get(link, "gocb_ref"),
                               base + ", which is in none of this project's files.",
                               "Import that IED's file, or add it as a real device, to supervise "
                               "it. It is shown at the edge of the diagram."));
    }
  }
  return out;
}

// Looks only at blocks whose status is "sendable", since the others are not sent and cannot clash
// on the network. It expects block views, not links, where that status has been renamed.
std::vector<ObjectPtr> AddressDiagnostics(const std::vector<ObjectPtr>& block_views) {
  std::vector<ObjectPtr> sendable, zero, out;
  for (const ObjectPtr& b : block_views) {
    if (Is(Get(b, "status"), "sendable")) sendable.push_back(b);
  }
  for (const ObjectPtr& b : sendable) {
    if (pyv::Equal(Get(b, "app_id"), Value(int64_t{0}))) zero.push_back(b);
  }
  // All zero-APPID blocks share one hint, even when there is just one such block.
  if (!zero.empty()) {
    out.push_back(Diagnostic(
        "hint", "app_id_zero", Value(), Value(),
        std::to_string(zero.size()) + " GOOSE block(s) use APPID 0000: " + Names(zero) +
            ". Trevalinor tells them apart by their control block reference.",
        "Give each block its own APPID in the configuration tool if a switch or receiver "
        "filters GOOSE by APPID."));
  }
  struct AddressRow {
    const char *key, *code, *level, *label;
  };
  static const AddressRow kRows[] = {{"app_id", "duplicate_app_id", "warning", "APPID"},
                                     {"mac", "shared_mac", "hint", "multicast MAC"}};
  for (const AddressRow& row : kRows) {
    for (const BlockGroup& g : GroupBlocks(sendable, row.key)) {
      if (g.members.size() < 2) continue;
      // The key is a C string, so it is wrapped in a string_view to compare text instead of
      // pointers.
      std::string value =
          std::string_view(row.key) == "app_id" ? pyv::Format04X(g.value) : TextOf(g.value);
      std::string label = row.label;
      out.push_back(pyv::O(
          {"level", row.level, "code", row.code, "ied", Value(), "gocb_ref", Value(), "message",
           Names(g.members) + " share " + label + " " + value + ".", "hint",
           "Receivers still separate them by control block reference, but a filter on the " +
               label + " lets both through. Give each its own " + label + "."}));
    }
  }
  return out;
}

// Returns a new map with live state laid over the links; the links and top level are rebuilt as
// new objects so that the new keys are not set on the input map.
ObjectPtr WithLive(const Object& link_map, const List& watches, bool running) {
  std::unordered_map<std::string, ObjectPtr> by_ref;
  for (const Value& w : watches) {
    // Watches are indexed by control block reference, and the last one wins if a reference
    // repeats.
    if (w.IsObject()) by_ref[DictKey(Get(w.AsObject(), "gocb_ref"))] = w.AsObject();
  }
  std::vector<ObjectPtr> overlaid;
  auto links = NewList();
  for (const Value& item : pyv::GetList(&link_map, "links")) {
    if (!item.IsObject()) continue;
    auto link = Object::FromEntries(item.AsObject()->entries());
    // Live stays null for links that are not declared, and also, while running, when no watch
    // matches or the watch has a null or "stopped" state. With running false, each declared link
    // gets the state "stopped" whatever the watches say.
    Value live;
    if (Is(Get(link, "status"), "declared")) {
      if (!running) {
        live = pyv::O({"state", "stopped"});
      } else if (auto w = by_ref.find(DictKey(Get(link, "gocb_ref"))); w != by_ref.end()) {
        Value state = Get(w->second, "state");
        if (!state.IsNull() && !Is(state, "stopped")) {
          auto o = pyjson::NewObject();
          for (const char* key : {"state", "problem", "st_num", "sq_num", "observed_at", "frames"}) {
            const Value* v = w->second->Find(key);
            if (v && !v->IsNull()) o->Set(key, *v);
          }
          live = o;
        }
      }
    }
    link->Set("live", live);
    overlaid.push_back(link);
    links->push_back(link);
  }
  // Names of devices that are not in the project. Summary uses them to tell a silent outside
  // publisher from a silent project one.
  StringSet outside;
  for (const Value& ied : pyv::GetList(&link_map, "ieds")) {
    if (ied.IsObject() && pyv::Equal(Get(ied.AsObject(), "in_project"), Value(false))) {
      outside.insert(TextOf(Get(ied.AsObject(), "name")));
    }
  }
  auto copy = Object::FromEntries(link_map.entries());
  // Summary reads the live value of each link, so it has to run after the loop above has set them.
  copy->Set("links", links).Set("running", running).Set("summary", Summary(overlaid, outside));
  return copy;
}

// Counts links per device. Status decides sends_to, remote and not_sent; the live state then adds
// to the subscriber's counters. Without a live value only the status counts.
ObjectPtr Summary(const std::vector<ObjectPtr>& links, const StringSet& outside) {
  auto summary = pyjson::NewObject();
  for (const ObjectPtr& link : links) {
    Value publisher = Get(link, "publisher");
    ObjectPtr pub = Row(*summary, TextOf(publisher));
    ObjectPtr sub = Row(*summary, TextOf(Get(link, "subscriber")));
    Value status = Get(link, "status");
    bool declared = Is(status, "declared");
    if (declared) Increment(*pub, "sends_to");
    List& gets = *sub->Find("gets_from")->GetList();
    // gets_from lists each publisher once, in link order, while sends_to counts links. Two
    // declared blocks from one publisher to the same subscriber add one name here and two to
    // sends_to.
    if (std::none_of(gets.begin(), gets.end(),
                     [&](const Value& v) { return pyv::Equal(v, publisher); })) {
      gets.push_back(publisher);
    }
    if (Is(status, "remote")) {
      Increment(*sub, "remote");
    } else if (!declared) {
      Increment(*sub, "not_sent");
    }
    Value live = Get(link, "live");
    Value state = live.IsObject() ? Get(live.AsObject(), "state") : Value();
    if (Is(state, "waiting") || Is(state, "timeout")) {
      // Silence from a declared publisher outside the project is counted as remote, not as
      // not_heard. For instance, one such link in state "timeout" leaves the subscriber with
      // remote 1 and not_heard 0.
      if (outside.count(TextOf(publisher)) && declared) {
        Increment(*sub, "remote");
      } else {
        Increment(*sub, "not_heard");
      }
    }
    if (Is(state, "problem")) Increment(*sub, "problems");
  }
  return summary;
}

}  // namespace acquisition::goosedom
