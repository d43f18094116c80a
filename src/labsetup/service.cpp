// The lab page's status, the elevated lab helper, the own addresses of other features, the
// release and the user operations of the lab set-up service.
#include "labsetup/service.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "apperr/error.h"
#include "labnet/rules.h"
#include "labsetup/detail.h"
#include "netcfg/service.h"

namespace labsetup {
namespace {

namespace fs = std::filesystem;

constexpr char kCreateFirst[] = "Create the lab network card first.";
constexpr char kServiceOff[] = "the lab network service is off";
constexpr char kServiceSilent[] = "the lab network service does not answer";
constexpr char kRealServiceOff[] = "the Trevalinor network service is off";
constexpr char kLabGone[] =
    "Not on the card (this PC restarted, the card was repaired or another program took it "
    "off); nothing to take off.";
constexpr char kRealGone[] =
    "Not on the card (never added, this PC restarted or the card was reset); nothing to take "
    "off.";

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string Join(const std::vector<std::string>& list, const char* separator) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) out += (i ? separator : "") + list[i];
  return out;
}

void Refuse(const std::string& text) {
  if (!text.empty()) throw apperr::New(text);
}

HelperOutcome ParseOutcome(const std::string& text) {
  pyjson::Value value = pyjson::Decode(text);
  const pyjson::Object* o = value.GetObject();
  if (!o) throw std::runtime_error("not an object");
  HelperOutcome out;
  if (const pyjson::Value* ok = o->Find("ok")) {
    if (!ok->IsBool()) throw std::runtime_error("ok");
    out.ok = ok->AsBool();
  }
  if (const pyjson::Value* m = o->Find("message"); m && !m->IsNull()) {
    if (!m->IsString()) throw std::runtime_error("message");
    out.message = m->AsString();
  }
  if (const pyjson::Value* i = o->Find("installed"); i && !i->IsNull()) {
    const pyjson::Object* installed = i->GetObject();
    if (!installed) throw std::runtime_error("installed");
    out.has_installed = true;
    if (const pyjson::Value* c = installed->Find("card"); c && !c->IsNull()) {
      if (!c->IsString()) throw std::runtime_error("card");
      out.installed_card = c->AsString();
    }
    if (const pyjson::Value* c = installed->Find("created"); c && !c->IsNull()) {
      if (!c->IsBool()) throw std::runtime_error("created");
      out.created = c->AsBool();
    }
  }
  return out;
}

}  // namespace

// ---- The elevated lab helper ----

HelperOutcome Service::Elevate(const std::string& command) {
  std::error_code ec;
  if (program.empty() || !fs::is_regular_file(program, ec)) {
    throw apperr::New("The lab network program (" + fs::path(program).filename().string() +
                      ") is missing from this installation.");
  }
  // The helper runs as root and writes its result here for the user alone.
  const std::string folder = netcfg::RequestsFolder(directory);
  netcfg::MakePrivateFolder(folder);
  const std::string path =
      (fs::path(folder) /
       ("lab-" + command + "-" + (new_id ? new_id() : netcfg::RandomHex()) + ".result.json"))
          .string();
  try {
    if (!elevator) throw platform::ErrNotPermitted();  // no way to ask for the rights
    elevator->Elevate(program, {command, "--result", path});
  } catch (const std::exception& e) {
    if (platform::IsNotPermitted(e)) {
      throw apperr::New("Permission was not given, so nothing was changed.");
    }
    throw;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    throw apperr::New(
        "The lab network program finished without a result; nothing was recorded as changed.");
  }
  std::stringstream text;
  text << in.rdbuf();
  in.close();
  fs::remove(path, ec);
  try {
    return ParseOutcome(text.str());
  } catch (const std::exception&) {
    throw apperr::New("The lab network program's result could not be read.");
  }
}

Status Service::Install() {
  std::lock_guard lock(change_);
  const HelperOutcome outcome = Elevate("install");
  if (outcome.has_installed && !outcome.installed_card.empty()) {
    Journal(outcome.created ? "applied" : "skipped", "lab_card", "", "", outcome.installed_card,
            outcome.message);
  }
  if (!outcome.ok) throw apperr::New(outcome.message);
  try {
    Call(labnet::StatusRequest());  // learns the new service's version
  } catch (const std::exception&) {
    // The status below tells the user whether the service answers.
  }
  return GetStatus();
}

Status Service::Remove(const std::function<void()>& leave) {
  std::lock_guard lock(change_);
  if (!runtime->Running().empty()) {
    throw apperr::New("Stop the simulation before removing the lab network card.");
  }
  const std::string card = windows.card();
  const auto [mode, adapter] = projects->Network();
  if (mode == "lab" && !card.empty() && detail::SameGUID(adapter, card) && leave) leave();
  const HelperOutcome outcome = Elevate("uninstall");
  Journal(outcome.ok ? "removed" : "failed", "lab_card", "", "", card, outcome.message);
  if (!outcome.ok) throw apperr::New(outcome.message);
  return GetStatus();
}

void Service::TurnOnForRun() {
  const auto [installed, running] = windows.state();
  if (!installed || running || !elevator) return;
  const HelperOutcome outcome = Elevate("start");
  Journal(outcome.ok ? "applied" : "failed", "lab_service", "", "", "", outcome.message);
  if (!outcome.ok) throw apperr::New(outcome.message);
}

bool Service::NeedsService(const std::string& card) {
  if (card.empty()) return false;
  const std::string lab = windows.card();
  if (!lab.empty() && detail::SameGUID(lab, card)) return true;
  if (!windows.approved) return false;
  const Approved approved = windows.approved();
  auto it = approved.find(labnet::Upper(card));
  return it != approved.end() && !it->second.empty();
}

// ---- Status ----

Status Service::GetStatus(const std::optional<std::map<std::string, std::string>>& typed) {
  Status s;
  std::tie(s.installed, s.running) = windows.state();
  s.card = windows.card();
  const std::vector<netcfg::Adapter> adapters = windows.adapters();
  if (!s.card.empty()) {
    for (const netcfg::Adapter& a : adapters) {
      if (!detail::SameGUID(a.guid, s.card)) continue;
      s.card = a.guid;
      s.card_present = true;
      for (const netcfg::Address& address : a.addresses) {
        try {
          labnet::ParseAddress(address.ip);
          s.card_ips.push_back(address.ip);
        } catch (const std::exception&) {
          // Not a lab address (the card's own link-local one, say): not listed.
        }
      }
    }
  }
  s.ready = s.running && s.card_present;
  const auto version = VersionNumber();
  s.service_update = s.ready && !ServiceVersion().empty() && (!version || *version < 3);
  const auto [mode, adapter] = projects->Network();
  s.active = mode == "lab" && !s.card.empty() && detail::SameGUID(adapter, s.card);
  s.ieds_running = !runtime->Running().empty();
  if (s.installed) {
    if (!s.card_present) {
      s.problem = "The Trevalinor Lab card is missing (removed from the system?). Press Repair.";
    } else if (!s.running) {
      s.problem =
          "The lab network service is off. Run turns it back on (this PC asks once), or press "
          "Repair.";
      const std::vector<std::string> left = LeftOn(s.card, s.card_ips);
      if (!left.empty() && !s.ieds_running) {
        s.problem = "The lab network service is off, so Trevalinor cannot take " +
                    Join(left, ", ") +
                    " off the card. Run turns the service back on (this PC asks once), or press "
                    "Repair.";
      }
    }
  }
  const std::vector<IED> ieds = projects->SimulatedIEDs();
  const std::string rows_card = s.card_present ? s.card : "";
  s.reals = RealCards(adapters, rows_card);
  s.rows = Rows(ieds, typed, adapters, rows_card, *asker);
  if (windows.ours) MarkOurs(s.rows, adapters, windows.ours());
  asker->Start(Questions(s.rows, s.reals, *asker));
  const std::map<std::string, std::string> reserved = projects->Reserved();
  for (Row& row : s.rows) {
    auto it = reserved.find(row.ip);
    if (it == reserved.end()) continue;
    row.status = "duplicate";
    row.hint = it->second + " uses " + row.ip + ". Each IED needs its own address.";
  }
  s.kept = KeptRows(rows_card, s.rows);
  s.checking = std::any_of(s.rows.begin(), s.rows.end(),
                           [](const Row& r) { return r.status == "checking"; });
  return s;
}

Status Service::Settled(const std::optional<std::map<std::string, std::string>>& typed) {
  Status s = GetStatus(typed);
  for (int built = 1; built < 4 && s.checking; ++built) {
    asker->Wait(Questions(s.rows, s.reals, *asker));
    s = GetStatus(typed);
  }
  return s;
}

void Service::MarkOurs(std::vector<Row>& rows, const std::vector<netcfg::Adapter>& adapters,
                       const std::map<std::string, std::vector<std::string>>& ours) {
  for (Row& row : rows) {
    if (row.status != "other_card") continue;
    auto it = ours.find(row.ip);
    if (it == ours.end()) continue;
    for (const netcfg::Adapter& a : adapters) {
      const bool listed =
          std::any_of(it->second.begin(), it->second.end(),
                      [&](const std::string& g) { return detail::SameGUID(g, a.guid); });
      if (!listed || !a.IPs().count(row.ip)) continue;
      row.status = "ours_elsewhere";
      row.hint = "Trevalinor put " + row.ip + " on \u201c" + a.name +
                 "\u201d earlier. Use takes it off " + a.name +
                 " (one permission prompt) and puts it on the lab card.";
    }
  }
}

void Service::FreeOurs(const std::vector<Row>& rows) {
  std::set<std::string> ours;
  for (const Row& row : rows) {
    if (row.status == "ours_elsewhere") ours.insert(row.ip);
  }
  if (!ours.empty() && windows.free_ours) windows.free_ours(ours);
}

std::vector<std::string> Service::KeptRows(const std::string& card, const std::vector<Row>& rows) {
  std::vector<std::string> kept;
  if (card.empty()) return kept;
  const std::vector<std::string> running = runtime->Running();
  for (const Row& row : rows) {
    if (row.on_card && !Contains(running, row.ied_id) && session_.Has(card, row.ip)) {
      kept.push_back(row.ip);
    }
  }
  std::sort(kept.begin(), kept.end());
  return kept;
}

std::vector<std::string> Service::LeftOn(const std::string& card,
                                         const std::vector<std::string>& addresses) {
  const std::map<std::string, std::string> in_use = projects->InUse();
  const std::set<std::string> out = OutstandingKeys("lab_address", false);
  std::vector<std::string> left;
  for (const std::string& a : addresses) {
    if (!in_use.count(a) && out.count(detail::Key(card, a))) left.push_back(a);
  }
  return left;
}

Pinged Service::Ping(const std::string& address) {
  std::string canonical;
  try {
    canonical = labnet::ParseAddress(address);
  } catch (const std::exception& e) {
    throw apperr::New(e.what());
  }
  return windows.ping(canonical, 1000);
}

// ---- Own addresses of other features ----

bool Service::Ready() {
  const auto [installed, running] = windows.state();
  return installed && running && !windows.card().empty();
}

std::string Service::CheckOwn(const std::string& address, const std::string& owner) {
  std::lock_guard lock(change_);
  std::string canonical;
  try {
    canonical = labnet::ParseAddress(address);
  } catch (const std::exception& e) {
    throw apperr::New(std::string("Not an address Trevalinor can use: ") + e.what() + ".");
  }
  const Status status = GetStatus();
  if (!status.ready) throw apperr::New(status.problem.empty() ? kCreateFirst : status.problem);
  OwnClash(canonical, owner, status);
  return canonical;
}

void Service::OwnClash(const std::string& address, const std::string& owner, const Status& status) {
  for (const Row& row : status.rows) {
    if (row.ip == address) {
      throw apperr::New("IED " + row.name + " uses " + address + ". Type another address.");
    }
  }
  const std::map<std::string, std::string> reserved = projects->Reserved();
  if (auto it = reserved.find(address); it != reserved.end() && it->second != owner) {
    throw apperr::New(it->second + " uses " + address + ". Type another address.");
  }
  for (const netcfg::Adapter& a : windows.adapters()) {
    if (!detail::SameGUID(a.guid, status.card) && a.IPs().count(address)) {
      throw apperr::New(address + " is the address of \u201c" + a.name +
                        "\u201d on this PC. Choose it in the list instead.");
    }
  }
  for (const Real& real : status.reals) {
    if (!real.connected || real.source.empty()) continue;
    if (Within(address, real.networks).empty()) continue;
    asker->Wait({{address, real.source}});
    if (asker->Answer(address, real.source).used) {
      throw apperr::New("A real device on " + real.name + " uses " + address +
                        ". Type another address.");
    }
  }
}

void Service::EnsureOwn(const std::string& address, const std::string& owner) {
  std::lock_guard lock(card_);
  const std::string card = windows.card();
  if (card.empty()) {
    throw apperr::New("The Trevalinor Lab card is missing, so " + address +
                      " cannot be used. Create it on the lab network page, or choose another "
                      "network.");
  }
  TurnOnForRun();
  Reply reply;
  try {
    reply = Call(labnet::StatusRequest());
  } catch (const std::exception&) {
    throw apperr::New("The lab network service does not answer, so " + address +
                      " cannot be used. Press Repair on the lab network page, or choose another "
                      "network.");
  }
  if (reply.ok && Contains(reply.addresses, address)) return;
  Add(address, owner, card);
}

void Service::RemoveOwn(const std::string& address, const std::string& owner) {
  std::lock_guard lock(card_);
  const std::string card = windows.card();
  if (card.empty()) return;
  // Only what this program put on comes off: an address added by hand stays.
  if (!OutstandingKeys("lab_address", false).count(detail::Key(card, address))) return;
  RemoveOne(address, owner, card);
}

bool Service::RealCardsReady(const std::string& card) {
  if (card.empty() || !windows.approved) return false;
  if (detail::SameGUID(card, windows.card())) return false;
  if (!windows.state().second) return false;
  auto new_enough = [this] {
    const auto v = VersionNumber();
    return v && *v >= 3;
  };
  if (!new_enough()) {
    try {
      Call(labnet::StatusRequest());
    } catch (const std::exception&) {
      // No answer: the version stays unknown.
    }
  }
  return new_enough();
}

void Service::EnsureReal(const std::string& card, const std::vector<std::string>& ids) {
  if (!windows.approved) return;
  const Approved approved = windows.approved();
  auto it = approved.find(labnet::Upper(card));
  if (it == approved.end() || it->second.empty() || !RealCardsReady(card)) return;
  std::vector<IED> ieds;
  try {
    ieds = projects->SimulatedIEDs();
  } catch (const std::exception&) {
    return;
  }
  const std::set<std::string> on = AddressesOn(card);
  std::vector<std::string> addresses;
  std::map<std::string, std::string> names;
  for (const IED& ied : ieds) {
    if (!Contains(ids, ied.id) || ied.lab_ip.empty() || on.count(ied.lab_ip)) continue;
    auto prefix = it->second.find(ied.lab_ip);
    if (prefix == it->second.end() || prefix->second <= 0) continue;
    addresses.push_back(ied.lab_ip);
    names[ied.lab_ip] = ied.name;
  }
  if (addresses.empty()) return;
  Refuse(RunRefused(ChangeReal("add", card, addresses, names)));
}

void Service::EnsureRealOwn(const std::string& card, const std::string& address,
                            const std::string& owner) {
  std::lock_guard lock(card_);
  if (AddressesOn(card).count(address)) return;
  bool approved = false;
  if (windows.approved) {
    const Approved all = windows.approved();
    if (auto it = all.find(labnet::Upper(card)); it != all.end()) {
      auto prefix = it->second.find(address);
      approved = prefix != it->second.end() && prefix->second > 0;
    }
  }
  if (!approved) {
    throw apperr::New(owner + ": " + address +
                      " is not approved for this card. Open Network setup and apply the address "
                      "plan.");
  }
  TurnOnForRun();
  if (!RealCardsReady(card)) {
    throw apperr::New("The Trevalinor network helper is not running, so " + address +
                      " cannot be used. Open Network \u203a This PC lab network and press "
                      "Repair.");
  }
  Refuse(RunRefused(ChangeReal("add", card, {address}, {{address, owner}})));
}

// ---- Release ----

void Service::ReleaseAll(bool forget) {
  std::lock_guard lock(card_);
  if (forget) session_.Clear();
  std::vector<Failure> failures = ReleaseLab();
  std::vector<Failure> real = ReleaseReal();
  failures.insert(failures.end(), real.begin(), real.end());
  Refuse(ReleaseLeft(failures));
}

std::vector<Failure> Service::ReleaseLab() {
  JournalBatch batch(*this);
  const std::string card = windows.card();
  if (card.empty()) return {};

  // What stays: what other features use now, and the addresses of the project's running IEDs
  // (and of the session) while the project is on this card.
  std::set<std::string> kept;
  std::map<std::string, std::string> names;
  for (const auto& [address, owner] : projects->InUse()) kept.insert(address);
  const auto [mode, adapter] = projects->Network();
  if (mode == "lab" && detail::SameGUID(adapter, card)) {
    std::vector<IED> ieds;
    try {
      ieds = projects->SimulatedIEDs();
    } catch (const std::exception&) {
      return {};
    }
    const std::vector<std::string> running = runtime->Running();
    for (const IED& ied : ieds) {
      names[ied.lab_ip] = ied.name;
      if (!ied.lab_ip.empty() && (Contains(running, ied.id) || session_.Has(card, ied.lab_ip))) {
        kept.insert(ied.lab_ip);
      }
    }
  }

  std::vector<std::string> now;
  std::string problem;
  if (windows.state().second) {
    try {
      Reply reply = Call(labnet::StatusRequest());
      if (reply.ok) {
        now = reply.addresses;
      } else {
        problem = kServiceSilent;
      }
    } catch (const std::exception&) {
      problem = kServiceSilent;
    }
  } else {
    problem = kServiceOff;
  }
  if (!problem.empty()) {
    const std::set<std::string> shown = AddressesOn(card);
    now.assign(shown.begin(), shown.end());
  }

  std::set<std::string> out = OutstandingKeys("lab_address", true);
  // The card's contents came from the system when the service is silent, so nothing vanished
  // is settled then.
  if (problem.empty()) {
    const std::set<std::string> on(now.begin(), now.end());
    const std::string prefix = labnet::Upper(card) + " ";
    std::vector<std::string> gone;
    for (const std::string& key : out) {
      if (key.rfind(prefix, 0) != 0) continue;
      const std::string address = key.substr(prefix.size());
      if (!on.count(address)) gone.push_back(address);
    }
    std::sort(gone.begin(), gone.end());
    for (const std::string& address : gone) {
      out.erase(detail::Key(card, address));
      session_.Forget(card, address);
      Journal("skipped", "lab_address", address, "", card, kLabGone);
    }
  }

  std::vector<std::string> list;
  for (const std::string& address : now) {
    if (out.count(detail::Key(card, address)) && !kept.count(address)) list.push_back(address);
  }
  if (list.empty()) return {};
  if (!problem.empty()) {
    std::vector<Failure> failures;
    for (const std::string& address : list) {
      auto name = names.find(address);
      const std::string ied = name == names.end() ? "" : name->second;
      Journal("failed", "lab_address", address, ied, card, problem);
      failures.push_back({address, ied, kCardName, problem});
    }
    return failures;
  }
  std::vector<Failure> failures = RemoveAll(list, card);
  session_.ForgetAll(card, list, failures);
  return failures;
}

std::vector<Failure> Service::ReleaseReal() {
  JournalBatch batch(*this);
  if (!windows.approved) return {};
  const Approved approved = windows.approved();
  const bool any = std::any_of(approved.begin(), approved.end(),
                               [](const auto& card) { return !card.second.empty(); });
  if (!any) return {};
  std::vector<netcfg::Adapter> adapters;
  try {
    adapters = windows.adapters();
  } catch (const std::exception&) {
    return {};
  }

  std::set<std::string> kept;
  const auto [mode, run_card] = projects->Network();
  if (mode == "lab") {
    for (const auto& [address, owner] : projects->InUse()) {
      kept.insert(detail::Key(run_card, address));
    }
    std::vector<IED> ieds;
    try {
      ieds = projects->SimulatedIEDs();
    } catch (const std::exception&) {
      // Counts as none: only the addresses in use stay.
    }
    const std::vector<std::string> running = runtime->Running();
    for (const IED& ied : ieds) {
      if (Contains(running, ied.id) || session_.Has(run_card, ied.lab_ip)) {
        kept.insert(detail::Key(run_card, ied.lab_ip));
      }
    }
  }

  std::set<std::string> out = OutstandingKeys("real_address", true);
  std::vector<Failure> failures;
  for (const netcfg::Adapter& a : adapters) {
    const std::string upper = labnet::Upper(a.guid);
    const std::set<std::string> holds = a.IPs();
    std::vector<std::string> gone;
    for (const std::string& key : out) {
      if (key.rfind(upper + " ", 0) != 0) continue;
      const std::string address = key.substr(upper.size() + 1);
      if (!holds.count(address)) gone.push_back(address);
    }
    std::sort(gone.begin(), gone.end());
    for (const std::string& address : gone) {
      out.erase(upper + " " + address);
      Journal("skipped", "real_address", address, "", a.guid, kRealGone);
    }

    auto card_approved = approved.find(upper);
    std::vector<std::string> list;
    for (const netcfg::Address& address : a.addresses) {
      if (card_approved == approved.end()) break;
      auto prefix = card_approved->second.find(address.ip);
      if (prefix == card_approved->second.end() || prefix->second <= 0) continue;
      const std::string key = upper + " " + address.ip;
      // Only what the service put on (it marks its real-card addresses as no source).
      if (!out.count(key) || !address.skip_as_source || kept.count(key)) continue;
      list.push_back(address.ip);
    }
    if (list.empty()) continue;
    std::vector<Failure> here;
    if (RealCardsReady(a.guid)) {
      here = ChangeReal("remove", a.guid, list, {});
      session_.ForgetAll(a.guid, list, here);
    } else {
      for (const std::string& address : list) here.push_back({address, "", "", kRealServiceOff});
    }
    for (Failure& f : here) {
      f.card = a.name;
      failures.push_back(std::move(f));
    }
  }
  return failures;
}

// ---- User operations ----

Status Service::Use(const std::map<std::string, std::string>& typed) {
  std::lock_guard lock(change_);
  if (!runtime->Running().empty()) {
    throw apperr::New("Stop the simulation before switching the network.");
  }
  const Status status = Settled(typed);
  if (!status.ready) throw apperr::New(status.problem.empty() ? kCreateFirst : status.problem);
  if (status.rows.empty()) {
    throw apperr::New(
        "No IED is set to 'Simulate', so there is nothing to put on the lab network.");
  }
  std::map<std::string, std::string> addresses;
  for (const Row& row : status.rows) {
    if (row.Blocking()) throw apperr::New(row.name + ": " + row.hint);
    addresses[row.ied_id] = row.ip;
  }
  FreeOurs(status.rows);
  projects->UseCard(addresses, status.card, kCardName);
  try {
    ReleaseAll(false);
  } catch (const std::exception&) {
    // The project is on the card now; what stayed is tried again at the next release.
  }
  return GetStatus();
}

Status Service::SetAddress(const std::string& id, const std::string& address) {
  std::lock_guard lock(change_);
  size_t a = 0, b = address.size();
  while (a < b && std::isspace(static_cast<unsigned char>(address[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(address[b - 1]))) --b;
  const Status status = Settled(std::map<std::string, std::string>{{id, address.substr(a, b - a)}});
  if (!status.ready) throw apperr::New(status.problem.empty() ? kCreateFirst : status.problem);
  if (!status.active) {
    throw apperr::New("Put the IEDs on the lab network first (Use the lab network).");
  }
  auto row = std::find_if(status.rows.begin(), status.rows.end(),
                          [&](const Row& r) { return r.ied_id == id; });
  if (row == status.rows.end()) throw apperr::Coded("not_found", "Unknown IED");
  if (row->Blocking()) throw apperr::New(row->hint);
  for (const IED& ied : projects->SimulatedIEDs()) {
    if (ied.id == id && ied.lab_ip == row->ip) return GetStatus();
  }
  const bool running = Contains(runtime->Running(), id);
  // The stop releases the old address and the start puts the new one on, through the same
  // hooks as at Stop and Run.
  if (running) runtime->Stop({id});
  try {
    projects->SetLabIP(id, row->ip);
  } catch (const std::exception&) {
    if (running) {
      try {
        runtime->Start({id});
      } catch (const std::exception&) {
        // The project's refusal is what the user needs to read.
      }
    }
    throw;
  }
  if (running) {
    try {
      runtime->Start({id});
    } catch (const std::exception& e) {
      throw apperr::New(row->name + " moved to " + row->ip +
                        " but did not start again: " + e.what());
    }
  }
  try {
    ReleaseAll(false);
  } catch (const std::exception&) {
    // Tried again at the next release.
  }
  return GetStatus();
}

void Service::EnsureForRun(const std::string& card, const std::vector<std::string>& ids) {
  std::lock_guard lock(card_);
  const std::string lab = windows.card();
  if (NeedsService(card)) TurnOnForRun();
  if (lab.empty() || !detail::SameGUID(card, lab)) {
    EnsureReal(card, ids);
    return;
  }
  std::vector<Wanted> wanted;
  for (const IED& ied : projects->SimulatedIEDs()) {
    if (!ied.lab_ip.empty() && Contains(ids, ied.id)) wanted.push_back({ied.lab_ip, ied.name});
  }
  if (wanted.empty()) return;
  if (!windows.state().second) {
    Refuse(ServiceDownForRun(NotOn(lab, wanted), "is off"));
    return;
  }
  Reply reply;
  bool answered = false;
  try {
    reply = Call(labnet::StatusRequest());
    answered = reply.ok;
  } catch (const std::exception&) {
  }
  if (!answered) {
    Refuse(ServiceDownForRun(NotOn(lab, wanted), "does not answer"));
    return;
  }
  std::vector<Wanted> missing;
  for (const Wanted& w : wanted) {
    if (!Contains(reply.addresses, w.address)) missing.push_back(w);
  }
  Refuse(RunRefused(AddAll(missing, lab)));
}

Status Service::CleanUp() {
  std::lock_guard lock(change_);
  if (!runtime->Running().empty()) {
    throw apperr::New("Stop the simulation first. The addresses of running IEDs stay on the card.");
  }
  runtime->Stopped([this] { EndSession(); });
  return GetStatus();
}

}  // namespace labsetup
