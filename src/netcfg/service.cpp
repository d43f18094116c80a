#include "netcfg/service.h"

#include <filesystem>

#include "base/random.h"
#include "labnet/params.h"
#include "netcfg/backend.h"
#include "netcfg/changeplan.h"
#include "netcfg/items.h"
#include "netcfg/texts.h"
#include "netcfg/values.h"
#include "platform/paths.h"

namespace netcfg {

namespace {

using Clock = base::Clock;

struct StepName {
  const char* key;
  const char* label;
};
constexpr StepName kSteps[] = {{"cards", texts::kStepCards},
                               {"addresses", texts::kStepAddresses},
                               {"firewall", texts::kStepFirewall},
                               {"plan", texts::kStepPlan}};

constexpr auto kCacheAge = std::chrono::seconds(10);
constexpr int kMaxPasses = 5;
constexpr char kLabService[] = "TrevalinorLabNet";

std::string Beside(const std::string& program, const char* name) {
  return (std::filesystem::path(program).parent_path() / platform::ProgramFile(name)).string();
}

}  // namespace

// ---- progress ---------------------------------------------------------------------------------

void PreviewProgress::Begin() {
  std::lock_guard lock(mu_);
  ++run_;
  running_ = true;
  planned_.clear();
  asked_ = answered_ = 0;
  addresses_.clear();
  steps_.clear();
  for (const StepName& s : kSteps) steps_[s.key] = Timing{};
}

void PreviewProgress::StepLocked(const std::string& key) {
  if (steps_.empty()) return;
  const Clock::MonoTime now = clock_->Monotonic();
  for (const StepName& s : kSteps) {
    Timing& t = steps_[s.key];
    if (s.key == key) {
      if (t.state == "waiting") {
        t.state = "running";
        t.started = now;
      }
      return;
    }
    if (t.state == "running") {
      t.state = "done";
      t.took = now - t.started;
    } else if (t.state == "waiting") {
      t.state = "done";
      t.took = {};
    }
  }
}

void PreviewProgress::Step(const std::string& key) {
  std::lock_guard lock(mu_);
  StepLocked(key);
}

void PreviewProgress::Finish() {
  std::lock_guard lock(mu_);
  StepLocked("");
  running_ = false;
}

void PreviewProgress::Plan(const std::vector<Row>& rows) {
  std::lock_guard lock(mu_);
  for (const Row& r : rows) {
    bool replaced = false;
    for (Planned& p : planned_) {
      if (p.id == r.ied_id) {
        p = {r.ied_id, r.name, r.proposed};
        replaced = true;
      }
    }
    if (!replaced) planned_.push_back({r.ied_id, r.name, r.proposed});
  }
}

void PreviewProgress::Asking(const std::vector<std::string>& addresses) {
  std::lock_guard lock(mu_);
  for (const std::string& a : addresses) {
    auto [at, fresh] = addresses_.try_emplace(a, "checking");
    if (fresh) {
      ++asked_;
    } else {
      at->second = "checking";  // asked again in a later pass: counted once
    }
  }
}

void PreviewProgress::Answer(const std::string& address, bool in_use) {
  std::lock_guard lock(mu_);
  auto at = addresses_.find(address);
  if (at == addresses_.end() || at->second != "checking") return;
  ++answered_;
  at->second = in_use ? "in_use" : "free";
}

pyjson::ObjectPtr PreviewProgress::Object() const {
  std::lock_guard lock(mu_);
  const Clock::MonoTime now = clock_->Monotonic();
  auto steps = pyjson::NewList();
  for (const StepName& s : kSteps) {
    auto at = steps_.find(s.key);
    const Timing t = at == steps_.end() ? Timing{} : at->second;
    const std::chrono::nanoseconds took = t.state == "running" ? now - t.started
                                          : t.state == "done"  ? t.took
                                                               : std::chrono::nanoseconds(0);
    auto o = pyjson::NewObject();
    o->Set("key", s.key)
        .Set("label", s.label)
        .Set("state", t.state)
        .Set("ms", std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
    steps->push_back(o);
  }
  auto rows = pyjson::NewList();
  for (const Planned& p : planned_) {
    auto state = addresses_.find(p.address);
    auto o = pyjson::NewObject();
    o->Set("id", p.id)
        .Set("name", p.name)
        .Set("address", p.address)
        .Set("state", state == addresses_.end() ? "not_checked" : state->second);
    rows->push_back(o);
  }
  auto o = pyjson::NewObject();
  o->Set("run", run_)
      .Set("running", running_)
      .Set("steps", steps)
      .Set("asked", asked_)
      .Set("answered", answered_)
      .Set("rows", rows);
  return o;
}

// ---- adapters ---------------------------------------------------------------------------------

std::vector<Adapter> NetworkService::Adapters(bool refresh) {
  {
    std::lock_guard lock(mu_);
    if (!refresh && cached_ && clock->Monotonic() - stamp_ <= kCacheAge) return *cached_;
  }
  std::vector<Adapter> fresh = source->List();
  std::lock_guard lock(mu_);
  cached_ = fresh;
  stamp_ = clock->Monotonic();
  return fresh;
}

Adapter NetworkService::AdapterByGUID(const pyjson::Value& guid) {
  const std::string wanted = AsciiUpper(TextOf(guid));
  for (Adapter& a : Adapters(false)) {
    if (a.guid == wanted) return a;
  }
  throw apperr::New(texts::kAdapterGone);
}

void NetworkService::ClearCache() {
  std::lock_guard lock(mu_);
  cached_.reset();
}

std::optional<StoredPreview> NetworkService::Stored(const std::string& fingerprint) const {
  std::lock_guard lock(mu_);
  auto at = previews_.find(fingerprint);
  if (at == previews_.end()) return std::nullopt;
  return at->second;
}

// ---- the plan ---------------------------------------------------------------------------------

std::vector<Row> NetworkService::Rows(const std::vector<PlanIED>& ieds, const std::string& strategy,
                                      const pyjson::Value& manual,
                                      const std::set<std::string>& avoid, const Adapter& adapter) {
  return PlanWithTyped(ieds, Adapters(false), strategy, manual, avoid, adapter);
}

std::set<std::string> NetworkService::InUse(const std::vector<std::string>& addresses) {
  progress_->Asking(addresses);
  if (auto* arp = dynamic_cast<ARPProber*>(probe.get())) {
    ARPProber reporting;
    reporting.answers = arp->answers;
    PreviewProgress* progress = progress_.get();
    reporting.report = [progress, outer = arp->report](const std::string& a, bool answered) {
      progress->Answer(a, answered);
      if (outer) outer(a, answered);
    };
    return reporting.InUse(addresses);
  }
  std::set<std::string> in_use = probe->InUse(addresses);
  for (const std::string& a : addresses) progress_->Answer(a, in_use.count(a) > 0);
  return in_use;
}

NetworkService::Picked NetworkService::PickAvoiding(const std::vector<PlanIED>& ieds,
                                                    const std::string& strategy,
                                                    const pyjson::Value& manual,
                                                    std::set<std::string>& avoid,
                                                    const Adapter& adapter) {
  const std::set<std::string> on_adapter = adapter.IPs();
  Picked picked;
  for (int pass = 1; pass <= kMaxPasses; ++pass) {
    picked = {};
    picked.rows = Rows(ieds, strategy, manual, avoid, adapter);
    std::vector<std::string> ask;
    for (const Row& r : picked.rows) {
      if (r.status == "ok" && !r.proposed.empty() && !on_adapter.count(r.proposed) &&
          OnLink(r.proposed, adapter)) {
        ask.push_back(r.proposed);
      }
    }
    picked.asked.insert(ask.begin(), ask.end());
    progress_->Plan(picked.rows);
    picked.in_use = InUse(ask);
    bool replan = false;
    for (const Row& r : picked.rows) {
      if (!ManualOverride(manual, r.ied_id) && !r.proposed.empty() &&
          picked.in_use.count(r.proposed)) {
        replan = true;
      }
    }
    if (strategy != "adapter" || !replan) break;
    avoid.insert(picked.in_use.begin(), picked.in_use.end());
  }
  return picked;
}

void NetworkService::AddAlternatives(std::vector<Row>& rows, const std::vector<PlanIED>& ieds,
                                     const std::string& strategy, const Adapter& adapter,
                                     const std::set<std::string>& in_use) {
  std::set<std::string> avoid = in_use;
  bool all_usable = true;
  for (const Row& r : rows) {
    if (r.Usable()) {
      avoid.insert(r.proposed);
    } else {
      all_usable = false;
    }
  }
  if (strategy != "scd" || all_usable) return;
  const std::vector<Row> second = PlanAddresses(ieds, Adapters(false), "adapter", avoid, adapter);
  std::map<std::string, const Row*> by_id;
  for (const Row& r : second) by_id.emplace(r.ied_id, &r);
  for (Row& r : rows) {
    if (r.Usable()) continue;
    auto at = by_id.find(r.ied_id);
    if (at == by_id.end() || at->second->status != "ok" || at->second->proposed == r.proposed) {
      continue;
    }
    r.alternative = Alternative{at->second->proposed, at->second->prefix};
  }
}

std::vector<Row> NetworkService::SNMPRows(const std::vector<SNMPDevice>& devices,
                                          const pyjson::Value& manual,
                                          const std::vector<Row>& ied_rows,
                                          const Adapter& adapter) {
  std::vector<PlanIED> planned;
  for (const SNMPDevice& d : devices) {
    PlanIED p;
    p.id = "snmp:" + d.id;
    p.name = "SNMP \xC2\xB7 " + d.name;
    p.port = d.port;
    planned.push_back(std::move(p));
  }
  // A device's saved address enters as a typed one while it lies in one of the card's networks.
  const std::vector<IPv4Iface> networks = AdapterNetworks(adapter);
  auto typed = pyjson::NewObject();
  std::set<std::string> saved;
  for (size_t k = 0; k < devices.size(); ++k) {
    const std::string& id = planned[k].id;
    if (pyjson::ObjectPtr entry = ManualOverride(manual, id)) {
      typed->Set(id, entry);
      continue;
    }
    const std::optional<uint32_t> lab = ParseIPv4(devices[k].lab_ip);
    if (!lab) continue;
    for (const IPv4Iface& n : networks) {
      if (n.Contains(*lab)) {
        auto entry = pyjson::NewObject();
        entry->Set("ip", devices[k].lab_ip).Set("prefix", n.prefix);
        typed->Set(id, entry);
        saved.insert(id);
        break;
      }
    }
  }
  std::set<std::string> ied_addresses;
  for (const Row& r : ied_rows) {
    if (!r.proposed.empty()) ied_addresses.insert(r.proposed);
  }
  Picked picked;
  for (int pass = 0; pass < 2; ++pass) {
    std::set<std::string> avoid = ied_addresses;
    picked = PickAvoiding(planned, "adapter", pyjson::Value(typed), avoid, adapter);
    NetworkHints(picked.rows, picked.asked, picked.in_use);
    bool dropped = false;
    for (const Row& r : picked.rows) {
      if (saved.count(r.ied_id) && !r.Usable()) {
        typed->Delete(r.ied_id);
        saved.erase(r.ied_id);
        dropped = true;
      }
    }
    if (!dropped) break;
  }
  std::map<std::string, std::string> owners;
  for (const Row& r : ied_rows) {
    if (!r.proposed.empty()) owners[r.proposed] = r.name;
  }
  for (Row& r : picked.rows) {
    r.kind = "snmp";
    r.saved = saved.count(r.ied_id) > 0;
    if (r.saved && r.status == "ok") r.hint = texts::kSaved;
    auto owner = owners.find(r.proposed);
    if (owner != owners.end() && r.Usable()) {
      r.status = "duplicate";
      r.hint =
          owner->second + " already uses " + r.proposed + ". Each device needs its own address.";
    } else if (!r.proposed.empty()) {
      owners[r.proposed] = r.name;
    }
  }
  // Alternatives for the rows that cannot be used, by position.
  std::set<std::string> avoid = ied_addresses;
  avoid.insert(picked.in_use.begin(), picked.in_use.end());
  bool all_usable = true;
  for (const Row& r : picked.rows) {
    if (r.Usable()) {
      avoid.insert(r.proposed);
    } else {
      all_usable = false;
    }
  }
  if (!all_usable) {
    const std::vector<Row> second =
        PlanAddresses(planned, Adapters(false), "adapter", avoid, adapter);
    for (size_t k = 0; k < picked.rows.size() && k < second.size(); ++k) {
      Row& r = picked.rows[k];
      if (!r.Usable() && second[k].status == "ok" && second[k].proposed != r.proposed) {
        r.alternative = Alternative{second[k].proposed, second[k].prefix};
      }
    }
  }
  return picked.rows;
}

// ---- the preview ------------------------------------------------------------------------------

pyjson::ObjectPtr NetworkService::Preview(const pyjson::Value& guid, const std::string& strategy,
                                          const pyjson::Value& manual) {
  return PreviewPlanned(guid, strategy, manual).first;
}

std::pair<pyjson::ObjectPtr, PreviewPlan> NetworkService::PreviewPlanned(
    const pyjson::Value& guid, const std::string& strategy, const pyjson::Value& manual) {
  progress_->Begin();
  struct Finish {
    PreviewProgress* p;
    ~Finish() { p->Finish(); }
  } finish{progress_.get()};

  progress_->Step("cards");
  const Adapter adapter = AdapterByGUID(guid);
  const std::vector<PlanIED> ieds = projects->SimulatedIEDs();
  const std::vector<SNMPDevice> devices = snmp ? snmp->SNMPDevices() : std::vector<SNMPDevice>{};
  if (ieds.empty() && devices.empty()) throw apperr::New(texts::kNoIED);

  progress_->Step("addresses");
  std::set<std::string> avoid;
  Picked picked = PickAvoiding(ieds, strategy, manual, avoid, adapter);
  std::vector<Row> rows = std::move(picked.rows);
  NetworkHints(rows, picked.asked, picked.in_use);
  AddAlternatives(rows, ieds, strategy, adapter, picked.in_use);

  std::vector<int64_t> snmp_ports;
  if (!devices.empty()) {
    std::vector<Row> snmp_rows = SNMPRows(devices, manual, rows, adapter);
    rows.insert(rows.end(), snmp_rows.begin(), snmp_rows.end());
    for (const SNMPDevice& d : devices) snmp_ports.push_back(d.port);
  }
  GuardDHCP(rows, adapter, dhcp);

  const bool card_ready = real_cards && real_cards(adapter.guid);
  const std::string installer = Beside(program, "trevalinor_labnet");
  std::error_code ec;
  const bool repair_due = real_cards && adapter.kind != "virtual_lab" && !card_ready &&
                          std::filesystem::exists(installer, ec);
  if (!repair_due && real_cards && adapter.kind != "virtual_lab" && !card_ready) {
    for (Row& r : rows) {
      if (r.status != "ok") continue;
      r.status = "helper_off";
      r.hint = texts::kHelperOff;
    }
  }

  progress_->Step("firewall");
  const std::vector<std::string> existing_snmp =
      !devices.empty() && snmp_rules ? snmp_rules() : std::vector<std::string>{};
  const std::vector<std::string> existing_mms = rules ? rules() : std::vector<std::string>{};

  progress_->Step("plan");
  std::vector<int64_t> ied_ports;
  for (const PlanIED& i : ieds) ied_ports.push_back(i.port);
  ChangePlan plan = BuildPlanWithSNMP(rows, ied_ports, program, adapter, existing_mms, snmp_ports,
                                      Beside(program, "tavrin_snmp"), existing_snmp);
  if (card_ready || repair_due) {
    const Approved known = approved ? approved() : Approved{};
    UseApprovals(*plan.items, known);
    if (repair_due) {
      bool any_approval = false;
      for (const pyjson::Value& v : *plan.items) {
        any_approval = any_approval || Field(*v.AsObject(), "kind") == "approval";
      }
      if (any_approval) {
        auto repair = pyjson::NewObject();
        repair->Set("kind", "service_repair")
            .Set("name", kLabService)
            .Set("program", installer)
            .Set("action", "add")
            .Set("owned", true);
        plan.items->insert(plan.items->begin(), repair);
      }
    }
    RunningHints(rows, known, adapter);
    auto whole = pyjson::NewObject();
    whole->Set("adapter", adapter.guid).Set("items", plan.items);
    plan.fingerprint = SortedFingerprint(whole);
  }
  const pyjson::ListPtr described = WithDescriptions(*plan.items, Describe);
  bool ready = true;
  for (const Row& r : rows) ready = ready && r.Usable();
  bool needs_admin = false;
  for (const pyjson::Value& v : *plan.items) {
    needs_admin = needs_admin || Field(*v.AsObject(), "action") == "add";
  }
  {
    std::lock_guard lock(mu_);
    previews_[plan.fingerprint] = StoredPreview{
        adapter.guid, strategy, Truthy(manual) ? manual : pyjson::Value(pyjson::NewObject())};
  }
  auto answer = pyjson::NewObject();
  answer->Set("adapter", adapter.Object())
      .Set("rows", RowsObject(rows))
      .Set("items", described)
      .Set("fingerprint", plan.fingerprint)
      .Set("ready", ready)
      .Set("needs_admin", needs_admin);
  return {answer, PreviewPlan{adapter, std::move(rows), described, plan.fingerprint, ready}};
}

// ---- shared helpers ---------------------------------------------------------------------------

pyjson::ObjectPtr CopyObject(const pyjson::Object& o) {
  auto out = pyjson::NewObjectSize(o.Len());
  for (const auto& e : o.entries()) out->Set(e.key, e.value);
  return out;
}

pyjson::ListPtr WithDescriptions(
    const pyjson::List& items, const std::function<std::string(const pyjson::Object&)>& describe) {
  auto out = pyjson::NewList();
  for (const pyjson::Value& v : items) {
    const pyjson::Object& item = *v.AsObject();
    std::string text = describe(item);
    pyjson::ObjectPtr copy = CopyObject(item);
    copy->Set("description", std::move(text));
    out->push_back(copy);
  }
  return out;
}

apperr::Error Conflict(const std::string& message,
                       const std::optional<pyjson::Value>& fingerprint) {
  apperr::Error e = apperr::Coded("conflict", message);
  if (fingerprint) {
    auto details = pyjson::NewObject();
    details->Set("fingerprint", *fingerprint);
    e.WithDetails(details);
  }
  return e;
}

pyjson::ListPtr OwnedAdds(const pyjson::List& items) {
  auto out = pyjson::NewList();
  for (const pyjson::Value& v : items) {
    const pyjson::Object* item = v.GetObject();
    if (!item) continue;
    const pyjson::Value* action = item->Find("action");
    const pyjson::Value* owned = item->Find("owned");
    if (action && action->IsString() && action->AsString() == "add" && owned && Truthy(*owned)) {
      out->push_back(v);
    }
  }
  return out;
}

std::string RandomHex() { return base::NewUUID(); }

std::unique_ptr<NetworkService> NewNetworkService(Projects* projects, std::string directory,
                                                  std::string program, std::string executable) {
  auto s = std::make_unique<NetworkService>();
  s->projects = projects;
  s->directory = std::move(directory);
  s->program = std::move(program);
  s->executable = std::move(executable);
  s->source = std::make_shared<SystemAdapters>();
  platform::Executor& executor = platform::DefaultExecutor();
  // The service owns these hooks, so they may hold it by its address.
  NetworkService* self = s.get();
  s->rules = [self, &executor] {
    return RulesInForce(kMMSRulePrefix, self->ChangeJournal(), executor, self->table_rules);
  };
  s->snmp_rules = [self, &executor] {
    return RulesInForce(kSNMPRulePrefix, self->ChangeJournal(), executor, self->table_rules);
  };
  s->firewall = [self, &executor](const std::vector<std::string>&) {
    GatewayRules out;
    for (std::string& name :
         RulesInForce(kGatewayRulePrefix, self->ChangeJournal(), executor, self->table_rules)) {
      out.gateway.insert(std::move(name));
    }
    return out;
  };
  s->probe = std::make_shared<ARPProber>();
  s->new_id = RandomHex;
  s->dhcp = [](const std::string& guid) { return DHCPEnabled(guid); };
  s->elevator = platform::SystemElevator();
  s->approved = [] { return StoredApprovals(labnet::kParamDir); };
  return s;
}

}  // namespace netcfg
