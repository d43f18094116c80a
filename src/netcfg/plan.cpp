/*
 * Computes an address and a verdict for a list of rows, then lets later passes rewrite those
 * verdicts. PlanAddresses walks the IEDs in order with one PlanState, so an address given to an
 * earlier row influences the rows after it. PlanWithTyped runs that plan first, steering it away
 * from the valid typed addresses, then judges the rows again against a fresh PlanState. The status
 * string carries control between steps: "ok" means still open to judgement, and most passes leave
 * a row alone once it says something else. The approval functions share one lookup keyed by
 * adapter GUID and address.
 */
#include "netcfg/plan.h"

#include "apperr/error.h"
#include "netcfg/texts.h"
#include "netcfg/values.h"

namespace netcfg {

bool Row::Usable() const { return status == "ok" || status == "already_on_adapter"; }

namespace {

// An absent prefix becomes JSON null, so the key is still present in the object.
pyjson::Value PrefixValue(const std::optional<int64_t>& p) {
  return p ? pyjson::Value(*p) : pyjson::Value(nullptr);
}

}  // namespace

pyjson::ObjectPtr Row::Object() const {
  auto o = pyjson::NewObject();
  o->Set("ied_id", ied_id)
      .Set("name", name)
      .Set("scd_ip", scd_ip)
      .Set("proposed", proposed)
      .Set("prefix", PrefixValue(prefix))
      .Set("status", status)
      .Set("hint", hint);
  if (alternative) {
    auto alt = pyjson::NewObject();
    alt->Set("ip", alternative->ip).Set("prefix", PrefixValue(alternative->prefix));
    o->Set("alternative", alt);
  }
  if (!kind.empty()) {
    o->Set("kind", kind).Set("saved", saved);
  } else if (saved) {
    o->Set("saved", true);
  }
  return o;
}

pyjson::ListPtr RowsObject(const std::vector<Row>& rows) {
  auto out = pyjson::NewList();
  for (const Row& r : rows) out->push_back(r.Object());
  return out;
}

std::vector<IPv4Iface> AdapterNetworks(const Adapter& adapter) {
  std::vector<IPv4Iface> out;
  for (const Address& a : adapter.addresses) {
    const std::string text = a.ip + "/" + std::to_string(a.prefix);
    const std::optional<IPv4Iface> i = ParseInterface(text);
    if (!i) throw apperr::ValueError(StringRepr(text) + " does not appear to be an IPv4 interface");
    // Filtering comes after parsing, so an unreadable address throws whatever its range. An
    // adapter holding nothing but 169.254.x.x addresses yields an empty list, which AdapterRow
    // reports as "adapter_has_no_network".
    if (!IsLinkLocal(i->ip)) out.push_back(*i);
  }
  return out;
}

bool OnLink(const std::string& address, const Adapter& adapter) {
  const std::vector<IPv4Iface> networks = AdapterNetworks(adapter);
  // Without networks the answer is false before the address is parsed, so a malformed address does
  // not throw in that case.
  if (networks.empty()) return false;
  const std::optional<uint32_t> a = ParseIPv4(address);
  if (!a) throw apperr::ValueError(StringRepr(address) + " does not appear to be an IPv4 address");
  for (const IPv4Iface& n : networks) {
    if (n.Contains(*a)) return true;
  }
  return false;
}

namespace {

// The working state of one plan.
struct PlanState {
  std::set<std::string> on_adapter;
  std::map<std::string, std::string> other;  // address -> the other adapter's name
  // Union of the chosen adapter's addresses, the other adapters' addresses and the avoid set. It
  // is filled once here and read by AdapterRow when it picks an address; Judge and CheckTyped do
  // not look at it, so an avoided address is not a fault in itself.
  std::set<std::string> taken;
  std::map<std::string, std::string> used;  // address -> row name

  PlanState(const std::vector<Adapter>& adapters, const std::set<std::string>& avoid,
            const Adapter& chosen) {
    on_adapter = chosen.IPs();
    for (const Adapter& a : adapters) {
      // The chosen adapter is also in the list. Without this skip its own addresses would land in
      // `other` and be taken for another adapter's.
      if (a.guid == chosen.guid) continue;
      for (const Address& address : a.addresses) other[address.ip] = a.name;
    }
    taken = on_adapter;
    for (const auto& [ip, name] : other) taken.insert(ip);
    taken.insert(avoid.begin(), avoid.end());
  }

  // The judgement of a planned address, first rule that fits.
  void Judge(Row& r) const {
    if (on_adapter.count(r.proposed)) {
      r.status = "already_on_adapter";
      r.hint = texts::kAlreadyOnAdapter;
    } else if (auto o = other.find(r.proposed); o != other.end()) {
      UsedByOther(r, o->second);
    } else if (auto u = used.find(r.proposed); u != used.end()) {
      Duplicate(r, u->second, "IED");
    }
  }

  static void UsedByOther(Row& r, const std::string& adapter) {
    r.status = "used_by_other_adapter";
    r.hint = r.proposed + " already belongs to '" + adapter +
             "'. Pick another address or disconnect that adapter.";
  }

  static void Duplicate(Row& r, const std::string& name, const char* what) {
    r.status = "duplicate";
    r.hint = name + " already uses " + r.proposed + ". Each " + what + " needs its own address.";
  }

  void Record(const Row& r) {
    // emplace keeps the first entry, so with three rows on one address the hints of the second and
    // third both name the first. Call this after judging the row, or it would be found as its own
    // duplicate.
    if (!r.proposed.empty()) used.emplace(r.proposed, r.name);
  }

  // A typed address, judged against the rows first.
  void CheckTyped(Row& r) const {
    if (r.proposed.empty() || r.status != "ok") return;
    if (auto u = used.find(r.proposed); u != used.end()) {
      // rfind with position 0 can match at the start alone, so this is a prefix test.
      Duplicate(r, u->second, r.ied_id.rfind("snmp:", 0) == 0 ? "device" : "IED");
    } else if (on_adapter.count(r.proposed)) {
      r.status = "already_on_adapter";
      r.hint = texts::kAlreadyOnAdapter;
    } else if (auto o = other.find(r.proposed); o != other.end()) {
      UsedByOther(r, o->second);
    }
  }
};

// A missing subnet counts as /24. An empty address and one that does not parse both give nullopt,
// so callers treat them alike.
std::optional<IPv4Iface> InterfaceOf(const std::string& ip, const std::string& subnet) {
  if (ip.empty()) return std::nullopt;
  return ParseInterface(ip + "/" + (subnet.empty() ? "255.255.255.0" : subnet));
}

// The free-address step of the "adapter" strategy.
void AdapterRow(Row& r, const std::optional<IPv4Iface>& candidate,
                const std::vector<IPv4Iface>& networks, const PlanState& state) {
  const IPv4Iface* network = nullptr;
  // The first network containing the candidate wins; otherwise the adapter's first network is
  // used. The pointer refers into `networks`, which must outlive its use here.
  if (candidate) {
    for (const IPv4Iface& n : networks) {
      if (n.Contains(candidate->ip)) {
        network = &n;
        break;
      }
    }
  }
  if (!network && !networks.empty()) network = &networks.front();
  if (!network) {
    r.status = "adapter_has_no_network";
    r.hint = texts::kNoNetwork;
    return;
  }
  // Set before an address is found, so a row that ends as "network_full" still shows the prefix of
  // the network that was searched.
  r.prefix = network->prefix;
  // Contains is asked again because `network` may be the fallback. `used` is not consulted: two
  // rows wanting the same free address both get it, and Judge then marks the later one as a
  // duplicate.
  if (candidate && network->Contains(candidate->ip) &&
      !state.taken.count(FormatIPv4(candidate->ip))) {
    r.proposed = FormatIPv4(candidate->ip);
    return;
  }
  network->EachHost([&](int64_t count, uint32_t host) {
    if (count < 20) return true;
    const std::string text = FormatIPv4(host);
    if (state.taken.count(text) || state.used.count(text)) return true;
    r.proposed = text;
    return false;
  });
  if (r.proposed.empty()) {
    r.status = "network_full";
    r.hint = texts::kNetworkFull;
  }
}

}  // namespace

std::vector<Row> PlanAddresses(const std::vector<PlanIED>& ieds,
                               const std::vector<Adapter>& adapters, const std::string& strategy,
                               const std::set<std::string>& avoid, const Adapter& adapter) {
  if (strategy != "scd" && strategy != "adapter") {
    throw apperr::ValueError("Address strategy must be 'scd' or 'adapter'");
  }
  // Runs for "scd" too, although just the "adapter" strategy uses the networks, so an unreadable
  // adapter address stops both strategies.
  const std::vector<IPv4Iface> networks = AdapterNetworks(adapter);
  PlanState state(adapters, avoid, adapter);
  std::vector<Row> rows;
  rows.reserve(ieds.size());
  for (const PlanIED& ied : ieds) {
    Row r;
    r.ied_id = ied.id;
    r.name = ied.name;
    const std::optional<IPv4Iface> scl = InterfaceOf(ied.scl_ip, ied.scl_subnet);
    if (scl) r.scd_ip = FormatIPv4(scl->ip);
    // The saved address goes with the SCL subnet and takes precedence over the SCL address. If it
    // is empty or unparsable, the SCL address is the candidate instead.
    std::optional<IPv4Iface> candidate = InterfaceOf(ied.lab_ip, ied.scl_subnet);
    if (candidate) {
      r.saved = true;
    } else {
      candidate = scl;
    }
    if (strategy == "adapter") {
      AdapterRow(r, candidate, networks, state);
    } else if (candidate) {
      r.proposed = FormatIPv4(candidate->ip);
      r.prefix = candidate->prefix;
    } else {
      r.status = "missing_scd_address";
      r.hint = texts::kMissingSCDAddress;
    }
    r.saved = r.saved && r.proposed == ied.lab_ip;
    if (!r.proposed.empty() && r.status == "ok") state.Judge(r);
    state.Record(r);
    rows.push_back(std::move(r));
  }
  return rows;
}

ManualAddress ValidateManual(const pyjson::Value& ip, const pyjson::Value& prefix) {
  const std::optional<IPv4Iface> i = ParseInterface(TextOf(ip) + "/" + TextOf(prefix));
  if (!i) throw apperr::ValueError(texts::kManualForm);
  if (i->prefix < 8 || i->prefix > 30 || i->ip == i->Network() || i->ip == i->Broadcast()) {
    throw apperr::ValueError(texts::kManualHost);
  }
  if (IsLoopback(i->ip) || IsMulticast(i->ip) || IsLinkLocal(i->ip)) {
    throw apperr::ValueError(texts::kManualClass);
  }
  return {FormatIPv4(i->ip), i->prefix};
}

pyjson::ObjectPtr ManualOverride(const pyjson::Value& manual, const std::string& row_id) {
  if (!Truthy(manual)) return nullptr;
  const pyjson::Object* o = manual.GetObject();
  if (!o) throw PyCrash("manual addresses are not an object");
  const pyjson::Value* entry = o->Find(row_id);
  if (!entry || !Truthy(*entry)) return nullptr;
  if (!entry->IsObject()) throw PyCrash("a manual address is not an object");
  return entry->AsObject();
}

namespace {

// Outcome of checking one typed entry. When `err` is set, `address` keeps its empty default and
// must not be used.
struct Typed {
  ManualAddress address;
  std::optional<apperr::Error> err;
};

// Strings lose surrounding white space, other types pass unchanged, and a missing key becomes
// null, which ValidateManual then has to reject or accept.
pyjson::Value Trimmed(const pyjson::Object& o, const char* key) {
  const pyjson::Value* v = o.Find(key);
  if (!v) return pyjson::Value(nullptr);
  if (const std::string* s = v->GetString()) return pyjson::Value(PyStrip(*s));
  return *v;
}

std::map<std::string, Typed> TypedAddresses(const std::vector<PlanIED>& ieds,
                                            const pyjson::Value& manual) {
  std::map<std::string, Typed> out;
  for (const PlanIED& ied : ieds) {
    // Outside the try block on purpose of scope: a PyCrash for a wrongly shaped value ends the
    // whole collection, while a failed address check is stored for its own row.
    const pyjson::ObjectPtr entry = ManualOverride(manual, ied.id);
    if (!entry) continue;
    Typed t;
    try {
      t.address = ValidateManual(Trimmed(*entry, "ip"), Trimmed(*entry, "prefix"));
    } catch (const apperr::Error& e) {
      t.err = e;
    }
    out.emplace(ied.id, std::move(t));
  }
  return out;
}

// Works in three passes: write the typed values, judge the untyped rows, then judge the typed
// ones. `state` must arrive with `used` empty, since the rows are recorded anew.
void ApplyTyped(std::vector<Row>& rows, const std::map<std::string, Typed>& typed,
                PlanState& state) {
  if (typed.empty()) return;
  for (Row& r : rows) {
    auto t = typed.find(r.ied_id);
    if (t == typed.end()) continue;
    if (t->second.err) {
      // The row keeps the address the plan gave it, but later passes do not record it, so it
      // cannot make another row a duplicate.
      r.status = "invalid_manual";
      r.hint = t->second.err->message();
    } else {
      r.proposed = t->second.address.ip;
      r.prefix = t->second.address.prefix;
      r.status = "ok";
      r.hint = texts::kTyped;
    }
  }
  for (Row& r : rows) {
    if (typed.count(r.ied_id)) continue;
    // The row it clashed with may have been typed elsewhere. If a and b shared .30 and a is now
    // .40, b returns to "ok". Other statuses do not depend on rows and stay.
    if (r.status == "duplicate") {
      r.status = "ok";
      r.hint.clear();
    }
    if (!r.proposed.empty() && r.status == "ok") state.Judge(r);
    state.Record(r);
  }
  // Untyped rows are recorded by now, so in a clash the typed row is the duplicate. Between two
  // equal typed addresses the later row is.
  for (Row& r : rows) {
    auto t = typed.find(r.ied_id);
    if (t == typed.end() || t->second.err) continue;
    state.CheckTyped(r);
    state.Record(r);
  }
}

}  // namespace

std::vector<Row> PlanWithTyped(const std::vector<PlanIED>& ieds,
                               const std::vector<Adapter>& adapters, const std::string& strategy,
                               const pyjson::Value& manual, const std::set<std::string>& avoid,
                               const Adapter& adapter) {
  std::map<std::string, Typed> typed;
  std::exception_ptr typed_failure;
  try {
    typed = TypedAddresses(ieds, manual);
  } catch (...) {
    // Held back so that an error from PlanAddresses, such as an unknown strategy, is thrown ahead
    // of this one.
    typed_failure = std::current_exception();
  }
  std::set<std::string> plan_avoid = avoid;
  for (const auto& [id, t] : typed) {
    if (!t.err) plan_avoid.insert(t.address.ip);
  }
  std::vector<Row> rows = PlanAddresses(ieds, adapters, strategy, plan_avoid, adapter);
  if (typed_failure) std::rethrow_exception(typed_failure);
  // The avoid set can be empty here because it feeds `taken` alone, which ApplyTyped does not
  // read.
  PlanState state(adapters, {}, adapter);
  ApplyTyped(rows, typed, state);
  return rows;
}

void GuardDHCP(std::vector<Row>& rows, const Adapter& adapter,
               const std::function<bool(const std::string&)>& dhcp) {
  if (!dhcp || !dhcp(adapter.guid)) return;
  const std::string quoted = "\"" + adapter.name + "\"";
  for (Row& r : rows) {
    // Rows that are "already_on_adapter" pass through and stay usable.
    if (r.status != "ok") continue;
    r.status = "adapter_uses_dhcp";
    r.hint = quoted +
             " gets its address automatically (DHCP). A fixed address would switch that "
             "off and " +
             quoted +
             " would lose its connection. Pick Trevalinor Lab or a card with a fixed "
             "address.";
  }
}

namespace {

std::optional<int64_t> ApprovedPrefix(const Approved& approved, const std::string& guid,
                                      const std::string& ip) {
  // The map's keys are upper case, so "{a}" must be raised to find "{A}".
  auto card = approved.find(AsciiUpper(guid));
  if (card == approved.end()) return std::nullopt;
  auto at = card->second.find(ip);
  // A stored prefix of 0 or less counts as no approval.
  if (at == card->second.end() || at->second <= 0) return std::nullopt;
  return at->second;
}

}  // namespace

void UseApprovals(pyjson::List& items, const Approved& approved) {
  for (pyjson::Value& v : items) {
    pyjson::Object* item = v.GetObject();
    if (!item || Field(*item, "kind") != "alias" || Field(*item, "action") != "add") continue;
    // The kind changes even without a matching approval. With 24 approved, an item with prefix 24
    // becomes "keep", while one with 16 stays an "add".
    item->Set("kind", "approval");
    const std::optional<int64_t> prefix =
        ApprovedPrefix(approved, Field(*item, "adapter_guid"), Field(*item, "ip"));
    const pyjson::Value* item_prefix = item->Find("prefix");
    if (prefix && item_prefix && item_prefix->IsInt() && item_prefix->AsInt() == *prefix) {
      item->Set("owned", false).Set("action", "keep");
    }
  }
}

void RunningHints(std::vector<Row>& rows, const Approved& approved, const Adapter& adapter) {
  for (Row& r : rows) {
    // The presence of an approval is enough; its prefix is not compared with the row's.
    if (r.status == "already_on_adapter" && ApprovedPrefix(approved, adapter.guid, r.proposed)) {
      r.hint = texts::kRunning;
    }
  }
}

bool ApprovalPresent(const pyjson::Object& item, const Approved& approved) {
  return ApprovedPrefix(approved, Field(item, "adapter_guid"), Field(item, "ip")).has_value();
}

void NetworkHints(std::vector<Row>& rows, const std::set<std::string>& asked,
                  const std::set<std::string>& in_use) {
  for (Row& r : rows) {
    // An address in use replaces whatever status and hint the row had, so run this after the
    // passes that test for "ok".
    if (!r.proposed.empty() && in_use.count(r.proposed)) {
      r.status = "in_use_on_network";
      r.hint = "Another device already answers on " + r.proposed + ". " +
               "Pick a different address so the two do not clash.";
    } else if (r.status == "ok" && r.hint.empty()) {
      r.hint = asked.count(r.proposed) ? texts::kNoAnswer : texts::kNotChecked;
    }
  }
}

}  // namespace netcfg
