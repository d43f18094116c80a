/*
 * Folds the reports about each IED's clients into one table and turns it into sorted rows,
 * published for one IED after an update or returned for all on request. Reported read and write
 * counts add up over a client's time in the table, while the read total and the report control
 * blocks are replaced. A command is marked before its control event arrives; the event then uses
 * up the mark, which tells the program's own controls from outside ones. The clock is read before
 * the mutex is taken and events go out after it is released, so neither function runs under the
 * lock.
 */
#include "runtime/record/mms_access.h"

#include <algorithm>
#include <cmath>

#include "runtime/pyval/pyval.h"

namespace runtime {
namespace {

// The count of a report entry: added only when it converts to a 64-bit integer.
int64_t Count(const pyjson::Value& v) {
  try {
    const pyjson::Value i = pyval::ToInt(v);
    return i.IsInt() ? i.AsInt() : 0;
  } catch (const pyval::ConvError&) {
    // The entry itself is still recorded: "B":"x" in the reads gives a node B with count 0.
    return 0;
  }
}

pyjson::ObjectPtr Event(const std::string& ied_id, pyjson::ListPtr rows) {
  auto e = pyjson::NewObjectSize(2);
  e->Set("ied_id", ied_id).Set("clients", std::move(rows));
  return e;
}

}  // namespace

// Open own marks go too, so a command marked before the reset does not cover a control that
// arrives after it. Nothing is published.
void MmsAccess::Reset() {
  std::lock_guard lock(mu_);
  ieds_.clear();
  owned_.clear();
}

void MmsAccess::Forget(const std::vector<std::string>& ied_ids) {
  {
    std::lock_guard lock(mu_);
    for (const auto& id : ied_ids) {
      ieds_.erase(id);
      // Marks are keyed by IED and reference, so every mark of this IED is dropped whatever its
      // reference.
      std::erase_if(owned_, [&](const auto& mark) { return mark.first.first == id; });
    }
  }
  for (const auto& id : ied_ids) publish_("mms_access", Event(id, pyjson::NewList()));
}

void MmsAccess::MarkOwn(const std::string& ied_id, const std::string& ref) {
  const double now = now_();
  std::lock_guard lock(mu_);
  // Marking the same pair again only moves the expiry: set at 100, the mark runs until 120, and
  // one control uses it up.
  owned_[{ied_id, ref}] = now + kOwnMarkSeconds;
}

// Returns the peer's entry, creating it when new; the caller must hold mu_. The arguments own and
// now matter only at creation, so a known client keeps its flag and its first_seen.
MmsAccess::Client& MmsAccess::Entry(Ied& ied, const std::string& peer, bool own, double now) {
  auto it = ied.clients.find(peer);
  if (it != ied.clients.end()) return it->second;
  Client c;
  c.peer = peer;
  const size_t colon = peer.rfind(':');
  c.ip = colon == std::string::npos ? peer : peer.substr(0, colon);
  c.first_seen = now;
  c.own = own;
  // order and clients must hold the same peers, because Rows looks up each name of order without
  // checking that it was found.
  ied.order.push_back(peer);
  return ied.clients.emplace(peer, std::move(c)).first->second;
}

bool MmsAccess::Control(const std::string& ied_id, const pyjson::Object& event) {
  const std::string& peer = pyval::Str(&event, "peer");
  const std::string& ref = pyval::Str(&event, "ref");
  const double now = now_();
  std::lock_guard lock(mu_);
  bool own = false;
  if (auto it = owned_.find({ied_id, ref}); it != owned_.end()) {
    // The comparison is strict: a control exactly 20 s after the mark is no longer own.
    own = now < it->second;
    owned_.erase(it);
  }
  // The assignment is for a peer already in the table, whose flag Entry leaves alone. Later
  // reports do not clear it; it goes when the client is removed.
  if (own && !peer.empty()) Entry(ieds_[ied_id], peer, true, now).own = true;
  return !peer.empty() && !own;
}

void MmsAccess::Update(const std::string& ied_id, const pyjson::Object& event) {
  const double now = now_();
  pyjson::ListPtr rows;
  {
    std::lock_guard lock(mu_);
    // This creates an unknown IED, so a report with no clients still makes it appear in the view
    // with an empty list.
    Ied& ied = ieds_[ied_id];
    for (const auto& item : pyval::ListOf(&event, "clients")) {
      const pyjson::Object* c = item.GetObject();
      if (!c) continue;
      const std::string& peer = pyval::Str(c, "peer");
      if (peer.empty()) continue;
      // Only a "connected" that is present and false in the Python sense (false, 0) means a
      // disconnect; without the key the client counts as connected.
      if (const pyjson::Value* connected = c->Find("connected");
          connected && !pyval::Truthy(*connected)) {
        ied.clients.erase(peer);
        std::erase(ied.order, peer);
        continue;
      }
      Client& client = Entry(ied, peer, false, now);
      const pyjson::ObjectPtr reads = pyval::Map(c, "reads");
      if (reads) {
        for (const auto& e : reads->entries()) {
          // A node enters read_order only when it is new in the map, so both hold the same nodes,
          // each once.
          auto [it, fresh] = client.reads.try_emplace(e.key, 0);
          if (fresh) client.read_order.push_back(e.key);
          it->second += Count(e.value);
        }
        if (reads->Len() > 0) client.last_read = now;
      }
      if (const pyjson::ObjectPtr writes = pyval::Map(c, "writes")) {
        for (const auto& e : writes->entries()) client.writes[e.key] += Count(e.value);
      }
      // Replaces the earlier total; a report without the key leaves it as it was.
      if (const pyjson::Value* total = c->Find("total_reads")) client.total_reads = Count(*total);
      // Unlike the total, a missing "rcbs" key empties the list.
      auto rcbs = pyjson::NewList(pyval::ListOf(c, "rcbs"));
      std::vector<std::pair<std::string, pyjson::Value>> keyed;
      // Sorting by text form gives entries of different types one common order, so the rows do not
      // depend on the order in the report.
      for (auto& v : *rcbs) keyed.emplace_back(pyval::Repr(v), v);
      std::stable_sort(keyed.begin(), keyed.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      rcbs->clear();
      for (auto& [text, v] : keyed) rcbs->push_back(std::move(v));
      client.rcbs = std::move(rcbs);
    }
    rows = Rows(ied, now);
  }
  publish_("mms_access", Event(ied_id, std::move(rows)));
}

// Builds the rows from the current state; the caller must hold mu_.
pyjson::ListPtr MmsAccess::Rows(const Ied& ied, double now) const {
  struct Row {
    bool own;
    int64_t total;
    std::string peer;
    pyjson::ObjectPtr json;
  };
  std::vector<Row> rows;
  for (const auto& peer : ied.order) {
    const Client& c = ied.clients.find(peer)->second;
    std::vector<std::string> order = c.read_order;
    // Highest count first, equal counts by name, so the cut at kTopReads picks the same nodes each
    // time.
    std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
      const int64_t ca = c.reads.find(a)->second, cb = c.reads.find(b)->second;
      return ca != cb ? ca > cb : a < b;
    });
    auto reads = pyjson::NewList();
    for (size_t i = 0; i < order.size() && i < kTopReads; i++) {
      auto r = pyjson::NewObjectSize(2);
      r->Set("node", order[i]).Set("count", c.reads.find(order[i])->second);
      reads->push_back(r);
    }
    int64_t writes = 0;
    for (const auto& [ref, n] : c.writes) writes += n;
    auto row = pyjson::NewObjectSize(11);
    // The connected time is rounded to the nearest second, halves to the even one: 2.5 gives 2 and
    // 3.5 gives 4.
    row->Set("peer", c.peer)
        .Set("ip", c.ip)
        .Set("own", c.own)
        .Set("this_pc", c.ip.rfind("127.", 0) == 0)
        .Set("reading", c.last_read && now - *c.last_read <= kReadingSeconds)
        .Set("reads", reads)
        .Set("more_nodes",
             static_cast<int64_t>(order.size() > kTopReads ? order.size() - kTopReads : 0))
        .Set("total_reads", c.total_reads)
        .Set("writes", writes)
        .Set("rcbs", c.rcbs)
        .Set("connected_s", static_cast<int64_t>(std::nearbyint(now - c.first_seen)));
    rows.push_back({c.own, c.total_reads, c.peer, std::move(row)});
  }
  // Outside clients come before the program's own, then the larger total, then the peer text.
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    if (a.own != b.own) return !a.own;
    if (a.total != b.total) return a.total > b.total;
    return a.peer < b.peer;
  });
  auto out = pyjson::NewList();
  for (auto& r : rows) out->push_back(std::move(r.json));
  return out;
}

// One clock value and one lock span serve all IEDs, so their times and states belong to the same
// moment.
pyjson::ObjectPtr MmsAccess::View() {
  const double now = now_();
  std::lock_guard lock(mu_);
  auto view = pyjson::NewObjectSize(ieds_.size());
  for (const auto& [id, ied] : ieds_) view->Set(id, Rows(ied, now));
  return view;
}

}  // namespace runtime
