// Address changes through the lab-network service, one at a time or as one batch, the lab
// journal's records of them, and the reconciling of requests whose answer was lost.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include "apperr/error.h"
#include "labnet/rules.h"
#include "labsetup/detail.h"
#include "labsetup/service.h"

namespace labsetup {
namespace {

constexpr char kCheckAgain[] = "; the next release checks the card again";

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

std::string FailedFor(const Reply& reply, const std::string& address) {
  auto it = reply.failed.find(address);
  return it == reply.failed.end() ? "" : it->second;
}

std::string NameIn(const std::map<std::string, std::string>& names, const std::string& address) {
  auto it = names.find(address);
  return it == names.end() ? "" : it->second;
}

}  // namespace

namespace detail {

Request One(const std::string& op, const std::string& address) {
  Request r;
  r.op = op;
  r.ip = address;
  return r;
}

Request Several(const std::string& op, const std::vector<std::string>& addresses,
                const std::string& card) {
  Request r;
  r.op = op;
  r.ips = addresses;
  r.ips_present = true;
  r.card = card;
  return r;
}

}  // namespace detail

// ---- Session ----

void Session::Keep(const std::string& card, const std::string& address) {
  std::lock_guard lock(mu_);
  keys_.insert(detail::Key(card, address));
}

bool Session::Has(const std::string& card, const std::string& address) const {
  std::lock_guard lock(mu_);
  return keys_.count(detail::Key(card, address)) > 0;
}

void Session::Forget(const std::string& card, const std::string& address) {
  std::lock_guard lock(mu_);
  keys_.erase(detail::Key(card, address));
}

void Session::ForgetAll(const std::string& card, const std::vector<std::string>& addresses,
                        const std::vector<Failure>& failures) {
  std::lock_guard lock(mu_);
  for (const std::string& address : addresses) {
    const bool failed = std::any_of(failures.begin(), failures.end(),
                                    [&](const Failure& f) { return f.address == address; });
    if (!failed) keys_.erase(detail::Key(card, address));
  }
}

void Session::Clear() {
  std::lock_guard lock(mu_);
  keys_.clear();
}

// ---- Requests ----

std::string Service::ServiceVersion() const {
  std::lock_guard lock(version_mu_);
  return version_;
}

std::optional<int64_t> Service::VersionNumber() const {
  const std::string v = ServiceVersion();
  int64_t n = 0;
  const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

Reply Service::Call(const Request& request) {
  Reply reply = windows.call(request);
  if (!reply.version.empty()) {
    std::lock_guard lock(version_mu_);
    version_ = reply.version;
  }
  return reply;
}

namespace {

// The records of the step a thread is in, written together when it ends.
thread_local Service::JournalBatch* current_batch = nullptr;

}  // namespace

Service::JournalBatch::JournalBatch(Service& s) : s_(s), outer_(current_batch) {
  if (!outer_) current_batch = this;
}

Service::JournalBatch::~JournalBatch() {
  if (outer_) return;
  current_batch = nullptr;
  Flush();
}

void Service::JournalBatch::Flush() {
  // The records of an inner batch are held by the outermost one.
  JournalBatch& top = current_batch ? *current_batch : *this;
  if (top.entries_.empty() || !s_.journal) return;
  try {
    s_.journal->AppendAll(top.entries_);
  } catch (const std::exception&) {
    // A journal that cannot be written does not undo or stop the change it tells of.
  }
  top.entries_.clear();
}

void Service::Journal(const std::string& event, const std::string& kind, const std::string& ip,
                      const std::string& for_, const std::string& card, const std::string& result) {
  if (!journal) return;
  auto item = pyjson::NewObjectSize(4);
  item->Set("kind", kind);
  item->Set("card", card);
  if (!ip.empty()) item->Set("ip", ip);
  if (!for_.empty()) item->Set("for", for_);
  if (current_batch && &current_batch->s_ == this) {
    current_batch->entries_.push_back({event, item, "", pyjson::Value(result)});
    return;
  }
  try {
    journal->Append(event, item, "", pyjson::Value(result));
  } catch (const std::exception&) {
    // A journal that cannot be written does not undo or stop the change it tells of.
  }
}

std::optional<Failure> Service::AddOne(const std::string& address, const std::string& name,
                                       const std::string& card) {
  Reply reply;
  try {
    reply = Call(detail::One("add", address));
  } catch (const std::exception& e) {
    std::vector<Failure> lost = LostLabAdds({{address, name}}, card, e.what());
    if (lost.empty()) return std::nullopt;
    return lost.front();
  }
  if (reply.ok && Contains(reply.addresses, address)) {
    Journal("applied", "lab_address", address, name, card, "");
    return std::nullopt;
  }
  Journal("failed", "lab_address", address, name, card, reply.message);
  return Failure{address, name, kCardName, reply.message};
}

void Service::Add(const std::string& address, const std::string& name, const std::string& card) {
  if (auto failure = AddOne(address, name, card)) throw apperr::New(failure->reason);
}

std::optional<Failure> Service::RemoveOne(const std::string& address, const std::string& name,
                                          const std::string& card) {
  Reply reply;
  try {
    reply = Call(detail::One("remove", address));
  } catch (const std::exception& e) {
    std::vector<Failure> lost = LostLabRemoves({address}, card, e.what());
    if (lost.empty()) return std::nullopt;
    return lost.front();
  }
  Journal(reply.ok ? "removed" : "failed", "lab_address", address, name, card, reply.message);
  if (reply.ok) return std::nullopt;
  return Failure{address, name, kCardName, reply.message};
}

std::vector<Failure> Service::AddAll(const std::vector<Wanted>& wanted, const std::string& card) {
  JournalBatch batch(*this);
  std::vector<Failure> failures;
  const auto version = VersionNumber();
  if (wanted.size() <= 1 || !version || *version < 2) {
    for (const Wanted& w : wanted) {
      if (auto f = AddOne(w.address, w.name, card)) failures.push_back(*f);
    }
    return failures;
  }
  std::vector<std::string> addresses;
  for (const Wanted& w : wanted) addresses.push_back(w.address);
  Reply reply;
  try {
    reply = Call(detail::Several("add", addresses, ""));
  } catch (const std::exception& e) {
    return LostLabAdds(wanted, card, e.what());
  }
  for (const Wanted& w : wanted) {
    std::string reason = FailedFor(reply, w.address);
    if (reason.empty() && Contains(reply.addresses, w.address)) {
      Journal("applied", "lab_address", w.address, w.name, card, "");
      continue;
    }
    if (reason.empty()) reason = reply.message;
    Journal("failed", "lab_address", w.address, w.name, card, reason);
    failures.push_back({w.address, w.name, kCardName, reason});
  }
  return failures;
}

std::vector<Failure> Service::RemoveAll(const std::vector<std::string>& addresses,
                                        const std::string& card) {
  JournalBatch batch(*this);
  std::vector<Failure> failures;
  const auto version = VersionNumber();
  if (addresses.size() <= 1 || !version || *version < 2) {
    for (const std::string& a : addresses) {
      if (auto f = RemoveOne(a, "", card)) failures.push_back(*f);
    }
    return failures;
  }
  Reply reply;
  try {
    reply = Call(detail::Several("remove", addresses, ""));
  } catch (const std::exception& e) {
    return LostLabRemoves(addresses, card, e.what());
  }
  for (const std::string& a : addresses) {
    std::string reason = FailedFor(reply, a);
    if (reason.empty() && (reply.ok || !reply.failed.empty())) {
      Journal("removed", "lab_address", a, "", card, "");
      continue;
    }
    if (reason.empty()) reason = reply.message;
    Journal("failed", "lab_address", a, "", card, reason);
    failures.push_back({a, "", kCardName, reason});
  }
  return failures;
}

std::pair<std::set<std::string>, bool> Service::LabNow(const std::string& card) {
  try {
    Reply reply = Call(labnet::StatusRequest());
    if (reply.ok) return {{reply.addresses.begin(), reply.addresses.end()}, true};
  } catch (const std::exception&) {
    // What the system shows stands in for the silent service.
  }
  return {AddressesOn(card), false};
}

std::vector<Failure> Service::LostLabAdds(const std::vector<Wanted>& wanted,
                                          const std::string& card, const std::string& error) {
  const auto [now, sure] = LabNow(card);
  std::vector<Failure> failures;
  for (const Wanted& w : wanted) {
    if (now.count(w.address)) {
      Journal("applied", "lab_address", w.address, w.name, card, "");
      continue;
    }
    // Not sure: the address may yet appear, so it stays outstanding for the release to look.
    if (sure) {
      Journal("failed", "lab_address", w.address, w.name, card, error);
    } else {
      Journal("requested", "lab_address", w.address, w.name, card, error + kCheckAgain);
    }
    failures.push_back({w.address, w.name, kCardName, error});
  }
  return failures;
}

std::vector<Failure> Service::LostLabRemoves(const std::vector<std::string>& addresses,
                                             const std::string& card, const std::string& error) {
  const auto [now, sure] = LabNow(card);
  std::vector<Failure> failures;
  for (const std::string& a : addresses) {
    if (now.count(a)) {
      Journal("failed", "lab_address", a, "", card, error);
      failures.push_back({a, "", kCardName, error});
    } else if (sure) {
      Journal("removed", "lab_address", a, "", card, "");
    } else {
      // Stays outstanding from its earlier record, so the next release looks again.
      Journal("failed", "lab_address", a, "", card, error + kCheckAgain);
    }
  }
  return failures;
}

std::vector<Failure> Service::LostReal(const std::string& op, const std::string& card,
                                       const std::vector<std::string>& addresses,
                                       const std::map<std::string, std::string>& names,
                                       const std::string& error) {
  const std::set<std::string> shown = AddressesOn(card);
  std::vector<Failure> failures;
  for (const std::string& a : addresses) {
    const bool on = shown.count(a) > 0;
    const std::string name = NameIn(names, a);
    if (op == "add" ? on : !on) {
      Journal(op == "add" ? "applied" : "removed", "real_address", a, name, card, "");
      continue;
    }
    Journal("failed", "real_address", a, name, card, error);
    failures.push_back({a, name, "", error});
  }
  return failures;
}

std::vector<Failure> Service::ChangeReal(const std::string& op, const std::string& card,
                                         const std::vector<std::string>& addresses,
                                         const std::map<std::string, std::string>& names) {
  JournalBatch batch(*this);
  // Journaled before the request: a crash or a lost answer leaves them outstanding.
  if (op == "add") {
    for (const std::string& a : addresses) {
      Journal("requested", "real_address", a, NameIn(names, a), card, "");
    }
    batch.Flush();
  }
  Reply reply;
  try {
    reply = Call(detail::Several(op, addresses, card));
  } catch (const std::exception& e) {
    return LostReal(op, card, addresses, names, e.what());
  }
  const std::string done = op == "add" ? "applied" : "removed";
  std::vector<Failure> failures;
  for (const std::string& a : addresses) {
    std::string text = FailedFor(reply, a);
    if (text.empty() && (reply.ok || !reply.failed.empty())) {
      Journal(done, "real_address", a, NameIn(names, a), card, "");
      continue;
    }
    if (text.empty()) text = reply.message;
    Journal("failed", "real_address", a, NameIn(names, a), card, text);
    failures.push_back({a, NameIn(names, a), "", text});
  }
  return failures;
}

// ---- Lookups ----

std::set<std::string> Service::OutstandingKeys(const std::string& kind, bool strict) {
  if (!journal) return {};
  std::lock_guard lock(fold_mu_);
  // The file only grows: what was folded stays valid while the same file holds the same bytes
  // before the offset; anything else (replaced, cut, rewritten) is read again from the start.
  struct stat st {};
  const bool exists = stat(journal->Path().c_str(), &st) == 0;
  std::string seen;
  if (exists && fold_.offset > 0 && st.st_size >= fold_.offset) {
    const int fd = open(journal->Path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      seen.resize(fold_.check.size());
      const int64_t at = fold_.offset - static_cast<int64_t>(seen.size());
      if (pread(fd, seen.data(), seen.size(), at) != static_cast<ssize_t>(seen.size())) {
        seen.clear();
      }
      close(fd);
    }
  }
  if (!exists || st.st_dev != fold_.dev || st.st_ino != fold_.ino || st.st_size < fold_.offset ||
      seen != fold_.check) {
    fold_ = Fold{};
    fold_.dev = exists ? st.st_dev : 0;
    fold_.ino = exists ? st.st_ino : 0;
  }
  if (exists && fold_.error.empty()) {
    try {
      // What a record does to the fold is worked out where it is decoded, so that only a key
      // per record reaches this thread and the records are let go side by side.
      struct Step {
        bool item = false;  // the record has an item object
        std::string kind, key;
        int change = 0;  // 1: in force, -1: off again
      };
      auto text = [](const pyjson::Object& o, const char* key) {
        const pyjson::Value* v = o.Find(key);
        return v && v->IsString() ? v->AsString() : std::string();
      };
      const std::function<Step(pyjson::ObjectPtr)> pick = [&text](pyjson::ObjectPtr record) {
        Step step;
        const pyjson::Value* item = record->Find("item");
        const pyjson::Object* o = item ? item->GetObject() : nullptr;
        if (!o) return step;
        step.item = true;
        step.kind = text(*o, "kind");
        step.key = detail::Key(text(*o, "card"), text(*o, "ip"));
        const std::string event = text(*record, "event");
        if (event == "applied" || event == "requested") {
          step.change = 1;
        } else if (event == "removed" || event == "skipped") {
          step.change = -1;
        }
        return step;
      };
      for (Step& step : journal->PickedFrom(fold_.offset, pick)) {
        if (!step.item) continue;
        std::set<std::string>& keys = fold_.keys[step.kind];
        if (step.change > 0) {
          keys.insert(std::move(step.key));
        } else if (step.change < 0) {
          keys.erase(step.key);
        }
      }
      const int64_t keep = std::min<int64_t>(fold_.offset, 64);
      fold_.check.resize(static_cast<size_t>(keep));
      const int fd = open(journal->Path().c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 ||
          pread(fd, fold_.check.data(), fold_.check.size(), fold_.offset - keep) != keep) {
        fold_.check.clear();
        fold_.offset = 0;  // read it whole next time
      }
      if (fd >= 0) close(fd);
    } catch (const std::exception& e) {
      fold_.error = e.what();
    }
  }
  if (!fold_.error.empty()) {
    if (!strict) return {};
    // Reading it as empty would report a release that took nothing off as a success.
    throw apperr::New(
        "Trevalinor could not read its lab journal, so it did not take lab addresses off: " +
        fold_.error);
  }
  auto it = fold_.keys.find(kind);
  return it == fold_.keys.end() ? std::set<std::string>{} : it->second;
}

std::set<std::string> Service::AddressesOn(const std::string& card) {
  try {
    for (const netcfg::Adapter& a : windows.adapters()) {
      if (detail::SameGUID(a.guid, card)) return a.IPs();
    }
  } catch (const std::exception&) {
    // An unreadable list shows nothing on any card.
  }
  return {};
}

std::vector<Wanted> Service::NotOn(const std::string& card, const std::vector<Wanted>& wanted) {
  const std::set<std::string> shown = AddressesOn(card);
  std::vector<Wanted> out;
  for (const Wanted& w : wanted) {
    if (!shown.count(w.address)) out.push_back(w);
  }
  return out;
}

}  // namespace labsetup
