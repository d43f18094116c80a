#include "labnet/handler.h"

#include <algorithm>
#include <set>
#include <system_error>

#include "base/parallel.h"
#include "labnet/rules.h"

namespace labnet {
namespace {

using namespace std::chrono_literals;

std::string Quoted(const std::string& name) { return "\u201c" + name + "\u201d"; }

// The reply to an addition whose client stopped waiting, which nobody reads.
constexpr char kGaveUp[] = "the client stopped waiting, so nothing was added";

bool Has(const std::vector<std::string>& list, const std::string& ip) {
  return std::find(list.begin(), list.end(), ip) != list.end();
}

void Drop(std::vector<std::string>& list, const std::string& ip) {
  list.erase(std::remove(list.begin(), list.end(), ip), list.end());
}

std::vector<std::string> Sorted(std::vector<std::string> list) {
  std::sort(list.begin(), list.end());
  return list;
}

// The adapter other than `card` that holds ip (GUIDs in ascending byte order); "" when none.
std::string Owner(const std::map<std::string, std::vector<std::string>>& by_guid,
                  const std::string& card, const std::string& ip) {
  for (const auto& [guid, list] : by_guid) {
    if (guid != card && Has(list, ip)) return guid;
  }
  return "";
}

// One lab card step: the failure text, "" on success.
std::string Change(Ops& ops, const View& view, const std::string& op, const std::string& wanted,
                   std::vector<std::string>& own) {
  std::string ip;
  try {
    ip = ParseAddress(wanted);
  } catch (const Error& e) {
    return e.what();
  }
  if (op == "add" && !Has(own, ip)) {
    if (const std::string other = Owner(view.addresses, view.card, ip); !other.empty()) {
      auto name = view.names.find(other);
      const std::string shown =
          name != view.names.end() && !name->second.empty() ? name->second : other;
      return ip + " already belongs to " + Quoted(shown) + " on this PC; nothing was changed";
    }
    try {
      ops.Add(view, ip);
    } catch (const std::exception& e) {
      return "The system did not add " + ip + ": " + e.what();
    }
    own.push_back(ip);
  } else if (op == "remove" && Has(own, ip)) {
    try {
      ops.Remove(view, ip);
    } catch (const std::exception& e) {
      return "The system did not remove " + ip + ": " + e.what();
    }
    Drop(own, ip);
  }
  return "";
}

// One real card step: the failure text, "" on success.
std::string ChangeReal(RealOps& ops, const std::string& op, const std::string& ip,
                       const std::map<std::string, int>& approved,
                       const std::map<std::string, std::vector<std::string>>& by_guid,
                       const std::map<std::string, bool>& answers, const RealCard& card,
                       std::vector<std::string>& own) {
  auto approval = approved.find(ip);
  if (approval == approved.end()) {
    return ip + " is not approved for " + Quoted(card.name) + "; apply the network plan again";
  }
  if (op == "add" && !Has(own, ip)) {
    if (card.dhcp) {
      return Quoted(card.name) + " gets its address automatically (DHCP); nothing was changed";
    }
    if (!Owner(by_guid, card.guid, ip).empty()) {
      return ip + " already belongs to another card of this PC; nothing was changed";
    }
    auto answer = answers.find(ip);
    if (answer != answers.end() && answer->second) {
      return "A device on " + Quoted(card.name) + " already answers at " + ip +
             "; nothing was changed";
    }
    if (!card.up) {
      return Quoted(card.name) +
             " is disconnected (no cable, or its network is switched off), so Trevalinor did "
             "not add " +
             ip + ". Plug the cable in, then press Start again";
    }
    try {
      ops.AddReal(card, ip, approval->second, answer != answers.end());
    } catch (const std::exception& e) {
      return "The system did not add " + ip + ": " + e.what();
    }
    own.push_back(ip);
  } else if (op == "remove" && Has(own, ip)) {
    if (card.dhcp) {
      return Quoted(card.name) + " gets its address automatically (DHCP); nothing was removed";
    }
    try {
      ops.RemoveReal(card, ip);
    } catch (const std::exception& e) {
      return "The system did not remove " + ip + ": " + e.what();
    }
    Drop(own, ip);
  }
  return "";
}

Reply HandleReal(RealOps* ops, const std::string& version, const Request& request, Turn& turn) {
  Reply reply;
  reply.version = version;
  reply.card = request.card;
  if (!ops) {
    reply.message = "This service does not change real network cards.";
    return reply;
  }
  const std::string guid = Upper(request.card);
  Cards cards;
  RealCard card;
  std::vector<std::string> own;
  // The card as the system shows it now: the failure text, "" once read.
  auto read = [&]() -> std::string {
    try {
      cards = ops->ListCards();
    } catch (const std::exception& e) {
      return e.what();
    }
    auto found = cards.cards.find(guid);
    if (found == cards.cards.end()) return "That network card is not on this PC.";
    card = found->second;
    own = cards.addresses[guid];
    return "";
  };
  if (std::string failure = read(); !failure.empty()) {
    reply.message = std::move(failure);
    return reply;
  }
  if (request.op == "status") {
    reply.ok = true;
    reply.addresses = Sorted(own);
    return reply;
  }

  const Approvals all = ops->Approved();
  const std::map<std::string, int> approved =
      all.count(guid) ? all.at(guid) : std::map<std::string, int>{};
  const std::vector<std::string> wanted = Wanted(request);
  const bool add = request.op == "add";
  std::map<std::string, bool> answers;
  if (add) {
    std::map<std::string, int> candidates;
    for (const std::string& w : wanted) {
      auto a = approved.find(w);
      if (a != approved.end() && a->second > 0 && !Has(own, w)) candidates[w] = a->second;
    }
    if (!candidates.empty()) {
      // The questions only wait for answers; other requests may change the card meanwhile.
      turn.Away([&] { answers = ops->Ask(card, candidates); });
      if (std::string failure = read(); !failure.empty()) {
        reply.message = std::move(failure);
        return reply;
      }
    }
  }
  std::map<std::string, std::string> failures;
  std::vector<std::string> settle, added;
  bool given_up = false;
  for (const std::string& w : wanted) {
    std::string ip;
    try {
      ip = ParseAddress(w);
    } catch (const Error& e) {
      failures[w] = e.what();
      continue;
    }
    if (add && !turn.Awaited()) {
      given_up = true;
      break;
    }
    const bool had = Has(own, ip);
    const std::string failure =
        ChangeReal(*ops, request.op, ip, approved, cards.addresses, answers, card, own);
    if (!failure.empty()) {
      failures[w] = failure;
    } else if (add) {
      if (!had) added.push_back(ip);
      if (!answers.count(ip)) settle.push_back(ip);
    }
  }
  if (add && (given_up || !turn.Awaited())) {
    // Nobody reads this reply, and the client has read (or will read) the card itself.
    for (const std::string& ip : added) {
      try {
        ops->RemoveReal(card, ip);
      } catch (const std::exception&) {
        // The system keeps it; the client's side finds it on the card.
      }
    }
    reply.message = kGaveUp;
    return reply;
  }
  for (const auto& [ip, text] : ops->Settle(card, settle, turn)) {
    Drop(own, ip);
    failures[ip] = text;
  }
  reply.ok = failures.empty();
  for (const std::string& w : wanted) {
    if (auto f = failures.find(w); f != failures.end()) {
      reply.message = f->second;
      break;
    }
  }
  reply.failed = failures;
  reply.addresses = Sorted(own);
  return reply;
}

Reply HandleRules(FirewallOps* ops, const std::string& version) {
  Reply reply;
  reply.version = version;
  if (!ops) {
    reply.message = kNoFirewall;
    return reply;
  }
  try {
    reply.rules = ops->FirewallRules();
    reply.ok = true;
  } catch (const std::exception& e) {
    reply.message = e.what();
  }
  return reply;
}

}  // namespace

Reply Handle(Ops& ops, const std::string& version, const Request& request) {
  OwnTurn alone;
  return Handle(ops, version, request, alone);
}

Reply Handle(Ops& ops, const std::string& version, const Request& request, Turn& turn) {
  if (request.op == "rules") return HandleRules(dynamic_cast<FirewallOps*>(&ops), version);
  if (!request.card.empty()) {
    return HandleReal(dynamic_cast<RealOps*>(&ops), version, request, turn);
  }
  Reply reply;
  reply.version = version;
  View view;
  try {
    view = ops.Read();
  } catch (const std::exception& e) {
    reply.message = e.what();
    return reply;
  }
  reply.card = view.card;
  std::vector<std::string> own = view.addresses[view.card];
  if (request.op == "status") {
    reply.ok = true;
  } else {
    bool failed = false;
    for (const std::string& wanted : Wanted(request)) {
      const std::string failure = Change(ops, view, request.op, wanted, own);
      if (failure.empty()) continue;
      failed = true;
      if (reply.message.empty()) reply.message = failure;
      if (request.ips_present || !request.ips.empty()) reply.failed[wanted] = failure;
    }
    reply.ok = !failed;
  }
  reply.addresses = Sorted(own);
  return reply;
}

std::map<std::string, std::string> SettleAddresses(
    SettleProbe& probe, const std::vector<std::string>& ips, std::chrono::milliseconds wait,
    const std::function<std::chrono::steady_clock::time_point()>& now,
    const std::function<void(std::chrono::milliseconds)>& sleep, const RealCard& card, Turn& turn) {
  std::map<std::string, std::string> out;
  if (ips.empty()) return out;
  enum class Found { kWaiting, kUsable, kInUse };
  std::vector<std::string> waiting = ips, in_use;
  turn.Away([&] {
    const auto deadline = now() + wait;
    for (;;) {
      std::vector<Found> found(waiting.size(), Found::kWaiting);
      try {
        base::EachInParallel(
            waiting.size(),
            [&](size_t i) {
              if (now() > deadline) return;
              try {
                if (probe.Duplicate(card, waiting[i])) {
                  found[i] = Found::kInUse;
                } else if (probe.Usable(waiting[i])) {
                  found[i] = Found::kUsable;
                }
              } catch (const std::exception&) {
                // Asked again in the next pass.
              }
            },
            waiting.size());
      } catch (const std::system_error&) {
        // The system gave fewer threads than addresses; those not probed wait for the next pass.
      }
      std::vector<std::string> staying;
      for (size_t i = 0; i < waiting.size(); ++i) {
        if (found[i] == Found::kInUse) in_use.push_back(waiting[i]);
        if (found[i] == Found::kWaiting) staying.push_back(waiting[i]);
      }
      waiting = std::move(staying);
      if (waiting.empty() || now() >= deadline) break;
      sleep(100ms);
    }
  });
  for (const std::string& ip : in_use) {
    try {
      probe.RemoveReal(card, ip);
    } catch (const std::exception&) {
      // Reported as taken off in any case.
    }
    out[ip] = "Another device on " + Quoted(card.name) + " already uses " + ip +
              "; Trevalinor took it off again";
  }
  const std::string seconds =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count());
  for (const std::string& ip : waiting) {
    // Another request may have put it on again meanwhile (or it settled just now): then it
    // stays, as that request was told.
    if (probe.Usable(ip)) continue;
    try {
      probe.RemoveReal(card, ip);
    } catch (const std::exception&) {
    }
    out[ip] = "The system was still checking " + ip + " on " + Quoted(card.name) + " after " +
              seconds +
              " seconds, so Trevalinor took it off again. Check the cable and the network "
              "switch, then press Start again";
  }
  return out;
}

std::string SourceOn(const RealCard& card, const std::string& ip) {
  for (const std::string& own : card.own) {
    const size_t slash = own.find('/');
    if (slash == std::string::npos) continue;
    const std::string address = own.substr(0, slash), rest = own.substr(slash + 1);
    if (rest.empty() || rest.size() > 3 ||
        !std::all_of(rest.begin(), rest.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    if (address.rfind("169.254.", 0) == 0) continue;
    if (InNetwork(ip, address, std::stoi(rest))) return address;
  }
  return "";
}

}  // namespace labnet
