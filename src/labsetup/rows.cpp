// The judgement of the lab page's rows, the real cards, the ARP questions the rows need, and the
// sentences of refused runs and releases.
#include <algorithm>
#include <cctype>

#include "labnet/rules.h"
#include "labsetup/detail.h"
#include "labsetup/service.h"

namespace labsetup {
namespace {

bool LinkLocal(const std::string& address) {
  const auto a = labnet::Wire(address);
  return a && (*a >> 16) == 0xA9FEu;
}

// The free address of the same /24 that ARP found unused, "" when none is known.
std::string Free(const std::string& address,
                 const std::map<std::string, std::vector<size_t>>& by_address,
                 const std::map<std::string, std::string>& other, const std::string& source,
                 Answers& answers) {
  for (const std::string& candidate : labnet::SameSlash24(address)) {
    if (by_address.count(candidate) || other.count(candidate)) continue;
    const auto [used, known] = answers.Answer(candidate, source);
    if (known && !used) return candidate;
  }
  return "";
}

struct Judged {
  Row row;
  std::string check;  // the address check's refusal, "" when it passed
};

void Judge(Judged& j, const std::vector<Judged>& all,
           const std::map<std::string, std::vector<size_t>>& by_address,
           const std::map<std::string, std::string>& other, const std::vector<Real>& reals,
           Answers& answers) {
  Row& row = j.row;
  if (row.ip.empty()) {
    row.status = "missing";
    row.hint = "This IED has no address in its file. Type the address it should answer at.";
    return;
  }
  if (!j.check.empty()) {
    row.status = "invalid";
    row.hint = "Not an address Trevalinor can use: " + j.check + ".";
    return;
  }
  if (auto it = by_address.find(row.ip); it != by_address.end() && it->second.size() > 1) {
    for (size_t at : it->second) {
      const Row& other_row = all[at].row;
      if (other_row.ied_id == row.ied_id) continue;
      row.status = "duplicate";
      row.hint = other_row.name + " also uses " + row.ip + ". Each IED needs its own address.";
      return;
    }
  }
  if (auto it = other.find(row.ip); it != other.end()) {
    row.status = "other_card";
    row.hint = row.ip + " is the address of \u201c" + it->second +
               "\u201d on this PC. Pick another "
               "address.";
    return;
  }
  row.status = "ok";
  row.hint = "Only on this PC. Ping, MMS and GOOSE work here like on a real network.";
  for (const Real& real : reals) {
    const std::string network = Within(row.ip, real.networks);
    if (network.empty()) continue;
    row.card = real.name;
    if (!real.connected || real.source.empty()) {
      row.status = "same_range";
      row.hint = "In the same range as " + real.name + " (" + network +
                 "). That's fine: it stays on this PC.";
      continue;
    }
    const auto [used, known] = answers.Answer(row.ip, real.source);
    if (!known) {
      row.status = "checking";
      row.hint = "Asking " + real.name + " whether a real device uses " + row.ip + "\u2026";
    } else if (used) {
      row.status = "real_device";
      row.hint = "A real device on " + real.name + " uses " + row.ip +
                 ". While Trevalinor uses it, this PC reaches the simulator, not that device.";
      row.alternative = Free(row.ip, by_address, other, real.source, answers);
    } else {
      row.status = "same_range";
      row.hint = "In the same range as " + real.name + " (" + network +
                 "); no real device answered there. It stays on this PC.";
    }
    break;
  }
}

}  // namespace

namespace detail {

bool SameGUID(const std::string& a, const std::string& b) {
  return a.size() == b.size() && labnet::Upper(a) == labnet::Upper(b);
}

std::string Key(const std::string& card, const std::string& address) {
  return labnet::Upper(card) + " " + address;
}

}  // namespace detail

bool Row::Blocking() const {
  return status == "invalid" || status == "missing" || status == "duplicate" ||
         status == "other_card";
}

std::vector<Real> RealCards(const std::vector<netcfg::Adapter>& adapters,
                            const std::string& lab_card) {
  std::vector<Real> out;
  for (const netcfg::Adapter& a : adapters) {
    if (a.guid == lab_card) continue;
    if (a.kind != "ethernet" && a.kind != "wifi") continue;
    Real real;
    real.name = a.name;
    real.kind = a.kind;
    real.connected = a.status == "Up";
    for (const netcfg::Address& address : a.addresses) {
      if (LinkLocal(address.ip)) continue;
      real.networks.push_back(address.ip + "/" + std::to_string(address.prefix));
      if (real.source.empty()) real.source = address.ip;
    }
    out.push_back(std::move(real));
  }
  return out;
}

std::string Within(const std::string& address, const std::vector<std::string>& networks) {
  for (const std::string& network : networks) {
    const auto [ip, prefix] = Split(network);
    if (labnet::InNetwork(address, ip, prefix)) return network;
  }
  return "";
}

std::vector<Row> Rows(const std::vector<IED>& ieds,
                      const std::optional<std::map<std::string, std::string>>& typed,
                      const std::vector<netcfg::Adapter>& adapters, const std::string& lab_card,
                      Answers& answers) {
  std::set<std::string> on_lab;
  std::map<std::string, std::string> other;
  for (const netcfg::Adapter& a : adapters) {
    for (const netcfg::Address& address : a.addresses) {
      if (a.guid == lab_card) {
        on_lab.insert(address.ip);
      } else {
        other[address.ip] = a.name;
      }
    }
  }
  const std::vector<Real> reals = RealCards(adapters, lab_card);

  std::vector<Judged> judged;
  judged.reserve(ieds.size());
  std::map<std::string, std::vector<size_t>> by_address;
  for (const IED& ied : ieds) {
    std::string candidate = ied.scl_ip;
    if (!ied.lab_ip.empty()) candidate = ied.lab_ip;
    if (typed) {
      if (auto it = typed->find(ied.id); it != typed->end()) candidate = it->second;
    }
    Judged j;
    j.row.ied_id = ied.id;
    j.row.name = ied.name;
    j.row.scl_ip = ied.scl_ip;
    j.row.yours = candidate != ied.scl_ip;
    try {
      j.row.ip = labnet::ParseAddress(candidate);
      by_address[j.row.ip].push_back(judged.size());
    } catch (const std::exception& e) {
      j.row.ip = candidate;
      j.check = e.what();
    }
    judged.push_back(std::move(j));
  }
  std::vector<Row> rows;
  rows.reserve(judged.size());
  for (Judged& j : judged) {
    Judge(j, judged, by_address, other, reals, answers);
    j.row.on_card = on_lab.count(j.row.ip) > 0;
  }
  for (Judged& j : judged) rows.push_back(std::move(j.row));
  return rows;
}

std::vector<Question> Questions(const std::vector<Row>& rows, const std::vector<Real>& reals,
                                Answers& answers) {
  std::map<std::string, Question> sorted;  // by address followed directly by source
  auto add = [&](const std::string& address, const std::string& source) {
    sorted.emplace(address + source, Question{address, source});
  };
  for (const Row& row : rows) {
    for (const Real& real : reals) {
      if (!real.connected || real.source.empty()) continue;
      if (Within(row.ip, real.networks).empty()) continue;
      add(row.ip, real.source);
      const auto [used, known] = answers.Answer(row.ip, real.source);
      if (!known || !used) continue;
      const std::vector<std::string> candidates = labnet::SameSlash24(row.ip);
      for (size_t i = 0; i < candidates.size() && i < 4; ++i) add(candidates[i], real.source);
    }
  }
  std::vector<Question> out;
  out.reserve(sorted.size());
  for (auto& [key, q] : sorted) out.push_back(std::move(q));
  return out;
}

// ---- Texts ----

std::string Sentence(const std::string& text) {
  size_t a = 0, b = text.size();
  while (a < b && std::isspace(static_cast<unsigned char>(text[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(text[b - 1]))) --b;
  while (b > a && text[b - 1] == '.') --b;
  return text.substr(a, b - a);
}

std::string Listed(const std::vector<Wanted>& wanted) {
  auto item = [](const Wanted& w) {
    return w.name.empty() ? w.address : w.address + " (" + w.name + ")";
  };
  std::string out;
  for (size_t i = 0; i < wanted.size(); ++i) {
    if (i > 0) out += i + 1 == wanted.size() ? " and " : ", ";
    out += item(wanted[i]);
  }
  return out;
}

std::string RunRefused(const std::vector<Failure>& failures) {
  if (failures.empty()) return "";
  std::string message;
  bool already = false, all_again = true;
  for (size_t i = 0; i < failures.size(); ++i) {
    const Failure& f = failures[i];
    if (i > 0) message += ". ";
    message += f.name + " cannot start on " + f.address;
    if (const std::string reason = Sentence(f.reason); !reason.empty()) message += ": " + reason;
    already = already || f.reason.find("already") != std::string::npos;
    all_again = all_again && f.reason.find("Start again") != std::string::npos;
  }
  message += ".";
  if (already) {
    message += failures.size() == 1
                   ? " Stop the other device that uses this address, or give " + failures[0].name +
                         " another address in Network > Set up lab network."
                   : std::string(
                         " Stop the other device that uses an address, or give that IED "
                         "another address in Network > Set up lab network.");
  } else if (!all_again) {
    message +=
        " Press Start again. If it keeps failing, press Repair on Network > This PC lab "
        "network.";
  }
  return message;
}

std::string ServiceDownForRun(const std::vector<Wanted>& wanted, const std::string& state) {
  if (wanted.empty()) return "";
  return "The lab network service " + state + ", so Trevalinor could not put " + Listed(wanted) +
         " on the Trevalinor Lab card. Press Repair on Network > This PC lab network (this PC "
         "asks once), then press Start again.";
}

std::string ReleaseLeft(const std::vector<Failure>& failures) {
  if (failures.empty()) return "";
  std::string items;
  for (size_t i = 0; i < failures.size(); ++i) {
    const Failure& f = failures[i];
    if (i > 0) items += "; ";
    items += f.address + " on " + f.card;
    if (const std::string reason = Sentence(f.reason); !reason.empty()) {
      items += " (" + reason + ")";
    }
  }
  return "Trevalinor could not take these addresses off their network card: " + items +
         ". It tries again at the next Stop and when Trevalinor closes; a restart of this PC "
         "also removes them. If this keeps happening, press Repair on Network > This PC lab "
         "network.";
}

// ---- Answers ----

pyjson::ObjectPtr ToObject(const Pinged& p) {
  auto o = pyjson::NewObjectSize(3);
  o->Set("ok", p.ok);
  o->Set("ms", static_cast<int64_t>(p.ms));
  o->Set("ttl", static_cast<int64_t>(p.ttl));
  return o;
}

pyjson::ObjectPtr ToObject(const Status& s) {
  auto texts = [](const std::vector<std::string>& list) {
    auto out = pyjson::NewList();
    out->reserve(list.size());
    for (const std::string& t : list) out->push_back(t);
    return out;
  };
  auto reals = pyjson::NewList();
  for (const Real& r : s.reals) {
    auto o = pyjson::NewObjectSize(4);
    o->Set("name", r.name);
    o->Set("kind", r.kind);
    o->Set("connected", r.connected);
    o->Set("networks", texts(r.networks));
    reals->push_back(o);
  }
  auto rows = pyjson::NewList();
  rows->reserve(s.rows.size());
  for (const Row& r : s.rows) {
    auto o = pyjson::NewObjectSize(10);
    o->Set("ied_id", r.ied_id);
    o->Set("name", r.name);
    o->Set("scl_ip", r.scl_ip);
    o->Set("ip", r.ip);
    o->Set("yours", r.yours);
    o->Set("on_card", r.on_card);
    o->Set("status", r.status);
    o->Set("hint", r.hint);
    if (!r.card.empty()) o->Set("card", r.card);
    if (!r.alternative.empty()) o->Set("alternative", r.alternative);
    rows->push_back(o);
  }
  auto o = pyjson::NewObjectSize(15);
  o->Set("installed", s.installed);
  o->Set("running", s.running);
  o->Set("card", s.card);
  o->Set("card_present", s.card_present);
  o->Set("card_name", kCardName);
  o->Set("ready", s.ready);
  o->Set("active", s.active);
  o->Set("ieds_running", s.ieds_running);
  o->Set("real_cards", reals);
  o->Set("rows", rows);
  o->Set("checking", s.checking);
  if (!s.problem.empty()) o->Set("problem", s.problem);
  o->Set("card_addresses", texts(s.card_ips));
  o->Set("service_update", s.service_update);
  o->Set("kept", texts(s.kept));
  return o;
}

}  // namespace labsetup
