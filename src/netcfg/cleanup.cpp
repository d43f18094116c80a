// Taking back what the network set-up changed: the changes in force that are still present,
// their review and removal, and the addresses the lab set-up asks about.
#include <optional>
#include <set>

#include "netcfg/changeplan.h"
#include "netcfg/helper.h"
#include "netcfg/items.h"
#include "netcfg/journal.h"
#include "netcfg/service.h"
#include "netcfg/values.h"

namespace netcfg {
namespace {

constexpr char kSomeNotRemoved[] =
    "Some of Trevalinor's network changes could not be removed; see each line for the reason.";

// Which outstanding changes are still in force; every source is read once, when first needed.
class Presence {
 public:
  // The service is held by reference and asked later, so it must outlive this object; programs is
  // kept as it is for the firewall query.
  Presence(NetworkService& service, std::vector<std::string> programs)
      : service_(service), programs_(std::move(programs)) {}
  // Takes a list the caller has already read, so a failed adapter read surfaces in the caller and
  // not inside a check of one item.
  void UseAdapters(std::vector<Adapter> adapters) { adapters_ = std::move(adapters); }

  // Throws the missing-key error of a field the kind needs, and the errors of the reads.
  bool Present(const pyjson::Object& item) {
    const std::string kind = Field(item, "kind");
    // An address counts only on the adapter it was added to: the same ip on another GUID is not
    // this change.
    if (kind == "alias") {
      const std::string guid = Required(item, "adapter_guid");
      const std::string ip = Required(item, "ip");
      for (const Adapter& a : Adapters()) {
        if (a.guid == guid && a.IPs().count(ip)) return true;
      }
      return false;
    }
    // A repair never counts as present, so it never appears in a list of changes to remove.
    if (kind == "service_repair") return false;
    if (kind == "approval") {
      const std::string guid = AsciiUpper(Required(item, "adapter_guid"));
      const std::string ip = Required(item, "ip");
      // An unset query leaves an empty table, so no approval is found. The lookup uses the
      // upper-case GUID, and a count of zero means the same as no entry.
      if (!approved_) approved_ = service_.approved ? service_.approved() : Approved{};
      auto card = approved_->find(guid);
      if (card == approved_->end()) return false;
      auto entry = card->second.find(ip);
      return entry != card->second.end() && entry->second > 0;
    }
    // Alias and approval items must be settled before this line, which throws for an item without
    // a name. From here on a change is found by its name alone.
    const std::string name = Required(item, "name");
    if (kind == "unblock" || kind == "gateway_firewall") {
      // One query serves both kinds: an unblock is in force while its rule is still switched off,
      // a gateway rule while it exists.
      if (!gateway_) {
        gateway_ = service_.firewall ? service_.firewall(programs_) : GatewayRules{};
      }
      return (kind == "unblock" ? gateway_->disabled : gateway_->gateway).count(name) > 0;
    }
    if (kind == "snmp_firewall") {
      if (!snmp_) snmp_ = Set(service_.snmp_rules);
      return snmp_->count(name) > 0;
    }
    // A kind with no branch of its own, "firewall" among them, ends here and is looked up in the
    // list from rules.
    if (!mms_) mms_ = Set(service_.rules);
    return mms_->count(name) > 0;
  }

 private:
  // An absent field must throw: compared as plain text it could pass for a change that is simply
  // gone.
  static std::string Required(const pyjson::Object& item, const char* field) {
    if (!item.Has(field)) throw apperr::KeyError(field);
    return Field(item, field);
  }
  // An unset list function gives an empty set, which makes each rule of that kind count as gone.
  static std::set<std::string> Set(const std::function<std::vector<std::string>()>& list) {
    std::set<std::string> out;
    if (list) {
      for (std::string& n : list()) out.insert(std::move(n));
    }
    return out;
  }
  const std::vector<Adapter>& Adapters() {
    if (!adapters_) adapters_ = service_.Adapters(true);
    return *adapters_;
  }

  NetworkService& service_;
  std::vector<std::string> programs_;
  // An engaged optional means the source was read, even when the answer was empty, so nothing is
  // read twice. If a read throws, the optional stays empty and the next item that needs it tries
  // again.
  std::optional<std::vector<Adapter>> adapters_;
  std::optional<GatewayRules> gateway_;
  std::optional<std::set<std::string>> mms_;
  std::optional<std::set<std::string>> snmp_;
  std::optional<Approved> approved_;
};

// The firewall query looks for switched-off rules only among the names it is given, so Presence
// needs these at construction; without them no unblock would be found in force.
std::vector<std::string> UnblockNames(const std::vector<pyjson::ObjectPtr>& items) {
  std::vector<std::string> names;
  for (const pyjson::ObjectPtr& item : items) {
    if (Field(*item, "kind") == "unblock") names.push_back(Field(*item, "name"));
  }
  return names;
}

// Shallow copies with "action" "remove" (in its place) and the removal description last.
pyjson::ListPtr ReviewItems(const std::vector<pyjson::ObjectPtr>& items) {
  auto out = std::make_shared<pyjson::List>();
  for (const pyjson::ObjectPtr& item : items) {
    pyjson::ObjectPtr copy = CopyObject(*item);
    copy->Set("action", "remove");
    // The text is built after the action is set, and on the copy, so the journal's own item keeps
    // the action it was recorded with.
    copy->Set("description", DescribeRemoval(*copy));
    out->push_back(copy);
  }
  return out;
}

// Only the JSON value true confirms; a number 1 or the text "true" does not.
bool Confirmed(const pyjson::Value& confirm) { return confirm.IsBool() && confirm.AsBool(); }

// An entry that is no object or has no "ok" counts as failed, while an empty list counts as
// success because nothing was left to do.
bool AllOk(const pyjson::List& results) {
  for (const pyjson::Value& r : results) {
    const pyjson::Value* ok = r.IsObject() ? r.AsObject()->Find("ok") : nullptr;
    if (!ok || !Truthy(*ok)) return false;
  }
  return true;
}

}  // namespace

// Walks the journal's outstanding items in their order and keeps those that Presence still finds
// on the system. One item with a missing field, or one failed read, ends the whole call with that
// error instead of giving a shorter list.
std::vector<pyjson::ObjectPtr> NetworkService::Leftovers() {
  Journal& journal_file = ChangeJournal();
  CatchUp(journal_file, RequestsFolder());
  const std::vector<pyjson::ObjectPtr> outstanding = journal_file.Outstanding();
  Presence presence(*this, UnblockNames(outstanding));
  std::vector<pyjson::ObjectPtr> out;
  for (const pyjson::ObjectPtr& item : outstanding) {
    if (presence.Present(*item)) out.push_back(item);
  }
  return out;
}

// Reads the journal and the system anew on each call, which lets RemoveReviewed call it again to
// see whether the list still matches.
pyjson::ObjectPtr NetworkService::CleanupPreview() {
  const pyjson::ListPtr items = ReviewItems(Leftovers());
  pyjson::ObjectPtr out = pyjson::NewObjectSize(3);
  out->Set("items", items);
  out->Set("fingerprint", SortedFingerprint(items));
  out->Set("needs_admin", !items->empty());
  return out;
}

// Works through RemoveReviewed on the list of CleanupPreview. With nothing left over the results
// are empty, AllOk holds, and the call still leaves the lab mode and reports success.
pyjson::ObjectPtr NetworkService::Cleanup(const pyjson::Value& fingerprint,
                                          const pyjson::Value& confirm) {
  const pyjson::ListPtr results =
      RemoveReviewed(fingerprint, confirm, "Confirm the clean-up list first",
                     "The list of Trevalinor changes is different now. Review it again.",
                     [this] { return CleanupPreview(); });
  // This comes after the removal, so a missing confirmation, a changed list or a failed helper run
  // throws first and leaves the mode alone. Single failed items do not stop it.
  projects->LeaveLabMode();
  ClearCache();
  pyjson::ObjectPtr out = pyjson::NewObjectSize(2);
  out->Set("results", results);
  // A partial clean-up must not read as a complete one.
  out->Set("message", AllOk(*results) ? "Trevalinor's network changes were removed. IEDs are "
                                        "back on 'This PC only' mode."
                                      : kSomeNotRemoved);
  return out;
}

// Narrows the leftovers to alias items before the fingerprint is made, so it stands for the
// addresses alone and not for the whole clean-up list.
pyjson::ObjectPtr NetworkService::LeftoverAddresses() {
  std::vector<pyjson::ObjectPtr> aliases;
  for (pyjson::ObjectPtr& item : Leftovers()) {
    if (Field(*item, "kind") == "alias") aliases.push_back(std::move(item));
  }
  const pyjson::ListPtr items = ReviewItems(aliases);
  pyjson::ObjectPtr out = pyjson::NewObjectSize(3);
  out->Set("items", items);
  out->Set("count", static_cast<int64_t>(items->size()));
  out->Set("fingerprint", SortedFingerprint(items));
  return out;
}

// Takes the same path as Cleanup for alias items only, and the lab mode stays as it is. The
// fingerprint has to come from LeftoverAddresses, because that list is the one rebuilt for the
// comparison.
pyjson::ObjectPtr NetworkService::RemoveLeftoverAddresses(const pyjson::Value& fingerprint,
                                                          const pyjson::Value& confirm) {
  const pyjson::ListPtr results =
      RemoveReviewed(fingerprint, confirm, "Confirm the list of leftover addresses first",
                     "The leftover addresses are different now. Look at the list again.",
                     [this] { return LeftoverAddresses(); });
  ClearCache();
  pyjson::ObjectPtr out = pyjson::NewObjectSize(2);
  out->Set("results", results);
  out->Set("message", "Trevalinor removed the addresses it had left on your network.");
  return out;
}

// Runs in a fixed order: confirmation, a new reading of the list, comparison of fingerprints, then
// the helper. The caller supplies the reading and both error texts, so one sequence serves the
// full clean-up and the address clean-up.
pyjson::ListPtr NetworkService::RemoveReviewed(
    const pyjson::Value& fingerprint, const pyjson::Value& confirm, const char* unconfirmed,
    const char* changed, const std::function<pyjson::ObjectPtr()>& review_again) {
  if (!Confirmed(confirm)) throw apperr::New(unconfirmed);
  const pyjson::ObjectPtr review = review_again();
  // What is removed is the new list, so its fingerprint must equal the one the user saw; otherwise
  // a change they never looked at could be removed.
  if (!(fingerprint.IsString() && fingerprint.AsString() == Field(*review, "fingerprint"))) {
    throw apperr::Coded("conflict", changed);
  }
  // This reference points into the list that review owns, so review has to stay alive until the
  // helper run is over.
  const pyjson::List& items = *review->Find("items")->AsList();
  // The helper refuses a request without changes, so an empty list ends here with empty results.
  if (items.empty()) return std::make_shared<pyjson::List>();
  return RunHelper("remove", items, fingerprint.AsString());
}

// Goes by the journal alone and does not ask whether an address is still present. One ip can map
// to several adapter GUIDs, listed in the order of the outstanding items.
std::map<std::string, std::vector<std::string>> NetworkService::OurAddresses() {
  Journal& journal_file = ChangeJournal();
  CatchUp(journal_file, RequestsFolder());
  std::map<std::string, std::vector<std::string>> out;
  for (const pyjson::ObjectPtr& item : journal_file.Outstanding()) {
    if (Field(*item, "kind") == "alias") {
      out[Field(*item, "ip")].push_back(Field(*item, "adapter_guid"));
    }
  }
  return out;
}

// Removes those of the given addresses that the journal lists as ours, with no confirmation step:
// the fingerprint is made here from the list itself. Throws one error naming each address that
// stayed.
void NetworkService::RemoveOurAddresses(const std::set<std::string>& addresses) {
  const std::vector<pyjson::ObjectPtr> outstanding = ChangeJournal().Outstanding();
  Presence presence(*this, {});
  // The adapters are read outside the try below. A failed read inside it would be swallowed for
  // each item, and all the addresses would count as gone.
  presence.UseAdapters(Adapters(true));
  std::vector<pyjson::ObjectPtr> kept;
  for (const pyjson::ObjectPtr& item : outstanding) {
    if (Field(*item, "kind") != "alias" || !addresses.count(Field(*item, "ip"))) continue;
    try {
      if (presence.Present(*item)) kept.push_back(item);
    } catch (const std::exception&) {
      // An item that cannot be checked counts as gone.
    }
  }
  if (kept.empty()) return;
  const pyjson::ListPtr items = ReviewItems(kept);
  pyjson::ListPtr results;
  // The cache is cleared on both ways out, since a helper run that ends in an error may already
  // have changed some adapters.
  try {
    results = RunHelper("remove", *items, SortedFingerprint(items));
  } catch (...) {
    ClearCache();
    throw;
  }
  ClearCache();
  std::vector<std::string> failures;
  for (const pyjson::Value& r : *results) {
    if (!r.IsObject()) continue;
    const pyjson::Object& result = *r.AsObject();
    const pyjson::Value* ok = result.Find("ok");
    // A result without "ok" goes on to the failures, just like one whose "ok" is false.
    if (ok && Truthy(*ok)) continue;
    const pyjson::Value* message = result.Find("message");
    failures.push_back(Field(result, "description") + ": " +
                       (message ? (message->IsString() ? message->AsString() : PyRepr(*message))
                                : std::string("None")));
  }
  if (!failures.empty()) {
    // Failures are joined with semicolons: two of them read as "first: reason; second: reason"
    // after the opening text.
    std::string text = "The system did not remove every old address: ";
    for (size_t i = 0; i < failures.size(); ++i) text += (i ? "; " : "") + failures[i];
    throw apperr::New(text);
  }
}

}  // namespace netcfg

namespace netcfg {

// Undoes the firewall changes through the given backend in this process, with no helper run and no
// confirmation. It reports how many were undone and the first reason why one was not.
FirewallUndo NetworkService::FirewallCleanup(ChangeBackend& backend) {
  Journal& journal_file = ChangeJournal();
  CatchUp(journal_file, RequestsFolder());
  const std::vector<pyjson::ObjectPtr> outstanding = journal_file.Outstanding();
  Presence presence(*this, UnblockNames(outstanding));
  FirewallUndo out;
  std::vector<pyjson::ObjectPtr> undo;
  for (const pyjson::ObjectPtr& item : outstanding) {
    const std::string kind = Field(*item, "kind");
    // Other kinds are dropped before Present is asked, so neither the adapters nor the approvals
    // are read here.
    if (kind != "firewall" && kind != "gateway_firewall" && kind != "snmp_firewall" &&
        kind != "unblock") {
      continue;
    }
    // Presence comes before the form check, so a change that is already gone leaves no message
    // behind.
    if (!presence.Present(*item)) continue;
    try {
      // ExecuteBatch does not check item forms itself, so each item passes here first. A refused
      // item is left out while the others go on.
      ValidateItem(*item, program);
    } catch (const HelperRefused& e) {
      if (out.message.empty()) out.message = e.Reason() + "; that change was left as it is";
      continue;
    }
    undo.push_back(item);
  }
  if (undo.empty()) return out;

  auto items = std::make_shared<pyjson::List>(undo.begin(), undo.end());
  const std::string fingerprint = SortedFingerprint(items);
  pyjson::ObjectPtr request = pyjson::NewObjectSize(3);
  request->Set("action", "remove");
  request->Set("fingerprint", fingerprint);
  request->Set("items", items);
  const pyjson::ListPtr results = ExecuteBatch(*request, backend);
  std::map<std::string, pyjson::ObjectPtr> by_key;
  for (const pyjson::Value& r : *results) {
    const pyjson::ObjectPtr& result = r.AsObject();
    by_key[Field(*result, "key")] = result;
    // ExecuteBatch puts "ok" in each entry it returns, so the pointer from Find is not null here.
    if (Truthy(*result->Find("ok"))) {
      ++out.count;
    } else if (out.message.empty()) {
      out.message = Field(*result, "message");
      if (out.message.empty()) out.message = "One of the changes could not be undone";
    }
  }
  // The journal gets the items that were sent together with their results by key; items skipped
  // above are not in undo and so are not reported to it.
  JournalResults(journal_file, "remove", undo, fingerprint, by_key);
  return out;
}

}  // namespace netcfg
