#include "labnet/handler.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstring>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "labnet/client.h"
#include "labnet/linux_ops.h"
#include "labnet/protocol.h"
#include "labnet/rules.h"
#include "labnet/server.h"
#include "labnet/test_fakes.h"
#include "platform/test_util.h"

namespace labnet {
namespace {

using namespace std::chrono_literals;

const std::string kLab = "{00000000-0000-0000-0000-00000000000A}";
const std::string kEth = "{00000000-0000-0000-0000-00000000000E}";
const std::string kWifi = "{00000000-0000-0000-0000-00000000000F}";
const std::string kOther = "{00000000-0000-0000-0000-000000000001}";

// The system as the handler sees it, with a record of every change.
class FakeOps final : public Ops, public RealOps, public SettleProbe {
 public:
  FakeOps() {
    view.card = kLab;
    view.addresses = {{kLab, {"10.9.0.1"}}, {kOther, {"10.9.0.7"}}, {kWifi, {"10.9.0.7"}}};
    view.names = {{kLab, "Trevalinor Lab"}, {kOther, ""}, {kWifi, "Wi-Fi"}};
    RealCard eth{kEth, "Ethernet", 2, "eth0", true, false, {"192.168.1.10/24", "169.254.3.4/16"}};
    cards.cards = {{kEth, eth}};
    cards.addresses = {{kEth, {"192.168.1.10", "169.254.3.4"}}, {kWifi, {"192.168.1.99"}}};
    approved = {{kEth,
                 {{"192.168.1.20", 24},
                  {"192.168.1.21", 24},
                  {"192.168.1.10", 24},
                  {"10.5.0.2", 16},
                  {"169.254.3.9", 16}}}};
  }

  // Ops
  View Read() override {
    if (no_card) throw Error(kErrNoCard);
    return view;
  }
  void Add(const View&, const std::string& ip) override {
    if (fail == ip) throw std::runtime_error("Access is denied.");
    log.push_back("add " + ip);
  }
  void Remove(const View&, const std::string& ip) override { log.push_back("remove " + ip); }

  // RealOps
  void AddReal(const RealCard&, const std::string& ip, int prefix, bool asked) override {
    log.push_back("add-real " + ip + "/" + std::to_string(prefix) + (asked ? " asked" : ""));
  }
  Approvals Approved() override { return approved; }
  std::map<std::string, bool> Ask(const RealCard& card,
                                  const std::map<std::string, int>& candidates) override {
    std::map<std::string, bool> out;
    if (!card.up) return out;
    for (const auto& [ip, prefix] : candidates) {
      log.push_back("ask " + ip);
      if (!SourceOn(card, ip).empty()) out[ip] = answering.count(ip) > 0;
    }
    return out;
  }
  Cards ListCards() override { return cards; }
  void RemoveReal(const RealCard&, const std::string& ip) override {
    log.push_back("remove-real " + ip);
  }
  std::map<std::string, std::string> Settle(const RealCard& card,
                                            const std::vector<std::string>& ips,
                                            Turn& turn) override {
    for (const auto& ip : ips) log.push_back("settle " + ip);
    auto now = [this] { return clock; };
    auto sleep = [this](std::chrono::milliseconds d) { clock += d; };
    return SettleAddresses(*this, ips, kSettleWait, now, sleep, card, turn);
  }

  // SettleProbe
  bool Duplicate(const RealCard&, const std::string& ip) override { return duplicate.count(ip); }
  bool Usable(const std::string& ip) override { return !tentative.count(ip); }

  View view;
  Cards cards;
  Approvals approved;
  bool no_card = false;
  std::string fail;
  std::set<std::string> answering, duplicate, tentative;
  std::vector<std::string> log;
  std::chrono::steady_clock::time_point clock{};
};

std::string LowerCase(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

Request Make(const std::string& op, const std::string& ip, std::vector<std::string> ips = {},
             const std::string& card = "") {
  Request r;
  r.op = op;
  r.ip = ip;
  r.ips_present = !ips.empty();
  r.ips = std::move(ips);
  r.card = card;
  return r;
}

TEST(LabnetHandler, LabCard) {
  const std::string address_text = kErrAddress;
  const struct {
    Request request;
    std::string reply;
    std::vector<std::string> log;
  } cases[] = {
      {Make("status", ""),
       "{\"ok\":true,\"card\":\"" + kLab + "\",\"addresses\":[\"10.9.0.1\"],\"version\":\"3\"}",
       {}},
      // Spaces around the address: the canonical one is added, the failure keys as written.
      {Make("add", " 10.9.0.10 "),
       "{\"ok\":true,\"card\":\"" + kLab +
           "\",\"addresses\":[\"10.9.0.1\",\"10.9.0.10\"],\"version\":\"3\"}",
       {"add 10.9.0.10"}},
      // Present already, or absent already: no system call.
      {Make("add", "10.9.0.1"), "", {}},
      {Make("remove", "10.9.0.99"), "", {}},
      // Another adapter holds it: the first by GUID (its name is empty, so its GUID is shown).
      {Make("add", "10.9.0.7"),
       "{\"ok\":false,\"message\":\"10.9.0.7 already belongs to \u201c" + kOther +
           "\u201d on this PC; nothing was changed\",\"card\":\"" + kLab +
           "\",\"addresses\":[\"10.9.0.1\"],\"version\":\"3\"}",
       {}},
      // With ip only the failure is in message alone; with ips also in failed.
      {Make("add", "127.0.0.5"),
       "{\"ok\":false,\"message\":\"" + address_text + "\",\"card\":\"" + kLab +
           "\",\"addresses\":[\"10.9.0.1\"],\"version\":\"3\"}",
       {}},
      // A NUL inside the text ends no address early.
      {DecodeRequest(R"({"op":"add","ip":"192.168.216.8\u0000x"})"),
       "{\"ok\":false,\"message\":\"" + address_text + "\",\"card\":\"" + kLab +
           "\",\"addresses\":[\"10.9.0.1\"],\"version\":\"3\"}",
       {}},
      {Make("add", "", {"10.9.0.11", "x", "10.9.0.66"}),
       "{\"ok\":false,\"message\":\"" + address_text + "\",\"card\":\"" + kLab +
           "\",\"addresses\":[\"10.9.0.1\",\"10.9.0.11\"],\"failed\":{\"10.9.0.66\":"
           "\"The system did not add 10.9.0.66: Access is denied.\",\"x\":\"" +
           address_text + "\"},\"version\":\"3\"}",
       {"add 10.9.0.11"}},
      {Make("add", ""),  // neither ip nor ips: the empty address fails here
       "{\"ok\":false,\"message\":\"" + address_text + "\",\"card\":\"" + kLab +
           "\",\"addresses\":[\"10.9.0.1\"],\"version\":\"3\"}",
       {}},
      {Make("remove", "", {"10.9.0.1"}),
       "{\"ok\":true,\"card\":\"" + kLab + "\",\"addresses\":[],\"version\":\"3\"}",
       {"remove 10.9.0.1"}},
  };
  for (const auto& c : cases) {
    FakeOps ops;
    ops.fail = "10.9.0.66";
    const std::string got = EncodeReply(Handle(ops, "3", c.request));
    if (!c.reply.empty()) {
      EXPECT_EQ(got, c.reply) << EncodeRequest(c.request);
    }
    EXPECT_EQ(ops.log, c.log) << EncodeRequest(c.request);
  }

  FakeOps missing;
  missing.no_card = true;
  EXPECT_EQ(EncodeReply(Handle(missing, "3", Make("status", ""))),
            "{\"ok\":false,\"message\":\"" + std::string(kErrNoCard) +
                "\",\"addresses\":[],\"version\":\"3\"}");
}

TEST(LabnetHandler, RealCard) {
  const std::string eth = "\u201cEthernet\u201d";
  const struct {
    std::function<void(FakeOps&)> setup;
    Request request;
    std::map<std::string, std::string> failed;
    std::vector<std::string> addresses;
    std::vector<std::string> log;
  } cases[] = {
      // Asked, nobody answered: added at once, no settling wait.
      {nullptr,
       Make("add", "192.168.1.20", {}, LowerCase(kEth)),
       {},
       {"169.254.3.4", "192.168.1.10", "192.168.1.20"},
       {"ask 192.168.1.20", "add-real 192.168.1.20/24 asked"}},
      {[](FakeOps& o) { o.answering = {"192.168.1.20"}; },
       Make("add", "192.168.1.20", {}, kEth),
       {{"192.168.1.20", "A device on " + eth +
                             " already answers at 192.168.1.20; nothing was "
                             "changed"}},
       {"169.254.3.4", "192.168.1.10"},
       {"ask 192.168.1.20"}},
      // No own address in its network (the 169.254 one does not count): not asked, settled.
      {nullptr,
       Make("add", "10.5.0.2", {}, kEth),
       {},
       {"10.5.0.2", "169.254.3.4", "192.168.1.10"},
       {"ask 10.5.0.2", "add-real 10.5.0.2/16", "settle 10.5.0.2"}},
      // Already on the card: no change, still settled.
      {nullptr,
       Make("add", "192.168.1.10", {}, kEth),
       {},
       {"169.254.3.4", "192.168.1.10"},
       {"settle 192.168.1.10"}},
      {[](FakeOps& o) { o.duplicate = {"10.5.0.2"}; },
       Make("add", "10.5.0.2", {}, kEth),
       {{"10.5.0.2", "Another device on " + eth +
                         " already uses 10.5.0.2; Trevalinor took it "
                         "off again"}},
       {"169.254.3.4", "192.168.1.10"},
       {"ask 10.5.0.2", "add-real 10.5.0.2/16", "settle 10.5.0.2", "remove-real 10.5.0.2"}},
      {[](FakeOps& o) { o.tentative = {"10.5.0.2"}; },
       Make("add", "10.5.0.2", {}, kEth),
       {{"10.5.0.2", "The system was still checking 10.5.0.2 on " + eth +
                         " after 6 seconds, so Trevalinor took it off again. Check the cable "
                         "and the network switch, then press Start again"}},
       {"169.254.3.4", "192.168.1.10"},
       {"ask 10.5.0.2", "add-real 10.5.0.2/16", "settle 10.5.0.2", "remove-real 10.5.0.2"}},
      {nullptr,
       Make("add", "192.168.1.30", {}, kEth),
       {{"192.168.1.30",
         "192.168.1.30 is not approved for " + eth + "; apply the network plan again"}},
       {"169.254.3.4", "192.168.1.10"},
       {}},
      // On the card but not approved: refused as not approved, also for a remove.
      {[](FakeOps& o) { o.approved[kEth].erase("192.168.1.10"); },
       Make("remove", "192.168.1.10", {}, kEth),
       {{"192.168.1.10",
         "192.168.1.10 is not approved for " + eth + "; apply the network plan again"}},
       {"169.254.3.4", "192.168.1.10"},
       {}},
      {[](FakeOps& o) { o.cards.cards[kEth].up = false; },
       Make("add", "192.168.1.21", {}, kEth),
       {{"192.168.1.21", eth + " is disconnected (no cable, or its network is switched off), so "
                               "Trevalinor did not add 192.168.1.21. Plug the cable in, then "
                               "press Start again"}},
       {"169.254.3.4", "192.168.1.10"},
       {}},  // nothing asked on a card that is down
      {[](FakeOps& o) { o.cards.cards[kEth].dhcp = true; },
       Make("add", "", {"192.168.1.21", "192.168.1.10"}, kEth),
       {{"192.168.1.21", eth + " gets its address automatically (DHCP); nothing was changed"}},
       {"169.254.3.4", "192.168.1.10"},
       {"ask 192.168.1.21", "settle 192.168.1.10"}},
      {[](FakeOps& o) { o.cards.cards[kEth].dhcp = true; },
       Make("remove", "192.168.1.10", {}, kEth),
       {{"192.168.1.10", eth + " gets its address automatically (DHCP); nothing was removed"}},
       {"169.254.3.4", "192.168.1.10"},
       {}},
      {[](FakeOps& o) { o.cards.addresses[kWifi] = {"192.168.1.21"}; },
       Make("add", "192.168.1.21", {}, kEth),
       {{"192.168.1.21",
         "192.168.1.21 already belongs to another card of this PC; nothing was "
         "changed"}},
       {"169.254.3.4", "192.168.1.10"},
       {"ask 192.168.1.21"}},
      {nullptr,
       Make("remove", "192.168.1.10", {}, kEth),
       {},
       {"169.254.3.4"},
       {"remove-real 192.168.1.10"}},
  };
  for (const auto& c : cases) {
    FakeOps ops;
    if (c.setup) c.setup(ops);
    const Reply r = Handle(ops, "3", c.request);
    const std::string what = EncodeRequest(c.request);
    EXPECT_EQ(r.ok, c.failed.empty()) << what;
    EXPECT_EQ(r.failed, c.failed) << what;  // present with ip alone too
    EXPECT_EQ(r.message, c.failed.empty() ? "" : c.failed.begin()->second) << what;
    EXPECT_EQ(r.addresses, c.addresses) << what;
    EXPECT_EQ(ops.log, c.log) << what;
    EXPECT_EQ(r.card, c.request.card) << what;
    EXPECT_EQ(r.version, "3");
  }
}

TEST(LabnetHandler, RealCardRefusals) {
  FakeOps ops;
  EXPECT_EQ(Handle(ops, "3", Make("status", "", {}, kOther)).message,
            "That network card is not on this PC.");
  const Reply status = Handle(ops, "3", Make("status", "", {}, kEth));
  EXPECT_TRUE(status.ok);
  EXPECT_EQ(status.addresses, (std::vector<std::string>{"169.254.3.4", "192.168.1.10"}));

  struct LabOnly final : Ops {
    View Read() override { return {}; }
    void Add(const View&, const std::string&) override {}
    void Remove(const View&, const std::string&) override {}
  } lab_only;
  EXPECT_EQ(Handle(lab_only, "3", Make("status", "", {}, kEth)).message,
            "This service does not change real network cards.");
}

// "rules" lists the firewall table and changes nothing; a service without the listing, or a
// listing that fails, says so in the reply.
TEST(LabnetHandler, FirewallRules) {
  struct Listing final : Ops, FirewallOps {
    View Read() override { throw std::logic_error("a listing reads no card"); }
    void Add(const View&, const std::string&) override { throw std::logic_error("no change"); }
    void Remove(const View&, const std::string&) override { throw std::logic_error("no change"); }
    std::vector<std::string> FirewallRules() override {
      if (!error.empty()) throw Error(error);
      return names;
    }
    std::vector<std::string> names;
    std::string error;
  } listing;
  listing.names = {"Quorvelandhaugen-MMS-0123456789ab", "other"};
  Reply r = Handle(listing, "3", RulesRequest());
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(r.rules, listing.names);
  EXPECT_EQ(r.version, "3");
  EXPECT_TRUE(r.addresses.empty());
  listing.error = std::string(kFirewallUnreadable) + "Operation not permitted";
  r = Handle(listing, "3", RulesRequest());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, listing.error);
  EXPECT_TRUE(r.rules.empty());

  FakeOps cards_only;
  r = Handle(cards_only, "3", RulesRequest());
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.message, kNoFirewall);
  EXPECT_TRUE(cards_only.log.empty());
}

// The listing as the root service reads it: no table or no nft program is no rule; any other
// failure is the firewall's read failure with nft's first line.
TEST(LabnetHandler, FirewallListing) {
  struct FakeNft final : platform::Executor {
    platform::Output Run(const platform::Command& c) override {
      argv = c.argv;
      if (missing) throw platform::RunError("No such file or directory", {});
      if (late) throw platform::RunError("Command 'nft' timed out after 20 seconds", {-1, "", ""});
      return out;
    }
    platform::Output out;
    bool missing = false, late = false;
    std::vector<std::string> argv;
  } nft;
  nft.out.stdout_text = R"({"nftables": [{"metainfo": {}}, {"table": {"name": "trevalinor"}},
    {"rule": {"comment": "Quorvelandhaugen-MMS-0123456789ab"}}, {"rule": {"handle": 4}},
    {"rule": {"comment": "Trevalinor-SNMP-00000000000a"}}]})";
  EXPECT_EQ(ListFirewallRules(nft), (std::vector<std::string>{"Quorvelandhaugen-MMS-0123456789ab",
                                                              "Trevalinor-SNMP-00000000000a"}));
  EXPECT_EQ(nft.argv,
            (std::vector<std::string>{"nft", "-j", "list", "table", "inet", "trevalinor"}));

  auto failure = [&nft]() -> std::string {
    try {
      const std::vector<std::string> names = ListFirewallRules(nft);
      return names.empty() ? "none" : names.front();
    } catch (const Error& e) {
      return e.what();
    }
  };
  nft.out = {1, "", "Error: No such file or directory\nlist table inet trevalinor\n"};
  EXPECT_EQ(failure(), "none");
  nft.out = {1, "", "\nError: Operation not permitted (you must be root)\nlist table\n"};
  EXPECT_EQ(failure(),
            "The firewall could not be read: Error: Operation not permitted (you must be root)");
  nft.out = {0, "[]", ""};
  EXPECT_EQ(failure(), "The firewall could not be read: the listing is not an nftables object");
  nft.late = true;
  EXPECT_EQ(failure(), "The firewall could not be read: Command 'nft' timed out after 20 seconds");
  nft.late = false;
  nft.missing = true;
  EXPECT_EQ(failure(), "none");
}

// A turn that writes into the log when it is given up and taken again, and whose client stops
// waiting after `waits` looks.
class ScriptedTurn final : public Turn {
 public:
  ScriptedTurn(std::vector<std::string>& log, int waits) : log_(log), waits_(waits) {}
  void Away(const std::function<void()>& work) override {
    log_.push_back("away");
    work();
    log_.push_back("back");
  }
  bool Awaited() override { return waits_ < 0 || waits_-- > 0; }

 private:
  std::vector<std::string>& log_;
  int waits_;
};

// The questions and probes of a real-card addition wait away from the turn; the changes are
// made with it. A client that stops waiting before every address is on leaves nothing on the
// card; one that stops once they are all on finds them there (its side reads the card then).
TEST(LabnetHandler, RealCardAdditionWaitsAwayFromTheTurnAndItsClient) {
  const std::vector<std::string> asked = {"away", "ask 10.5.0.2", "ask 192.168.1.20", "back"};
  auto then = [&asked](std::vector<std::string> rest) {
    std::vector<std::string> all = asked;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
  };
  const struct {
    const char* name;
    int waits;  // looks at the client that find it waiting (-1: always); one before each
                // addition and one after the last
    std::vector<std::string> log;
    std::vector<std::string> addresses;
  } cases[] = {
      {"waits",
       -1,
       then({"add-real 192.168.1.20/24 asked", "add-real 10.5.0.2/16", "settle 10.5.0.2", "away",
             "back"}),
       {"10.5.0.2", "169.254.3.4", "192.168.1.10", "192.168.1.20"}},
      {"gone while asked", 0, then({}), {}},
      {"gone after the first",
       1,
       then({"add-real 192.168.1.20/24 asked", "remove-real 192.168.1.20"}),
       {}},
      {"gone after the last",
       2,
       then({"add-real 192.168.1.20/24 asked", "add-real 10.5.0.2/16", "remove-real 192.168.1.20",
             "remove-real 10.5.0.2"}),
       {}},
      {"gone once all are on",
       3,
       then({"add-real 192.168.1.20/24 asked", "add-real 10.5.0.2/16", "settle 10.5.0.2", "away",
             "back"}),
       {"10.5.0.2", "169.254.3.4", "192.168.1.10", "192.168.1.20"}},
  };
  for (const auto& c : cases) {
    FakeOps ops;
    ScriptedTurn turn(ops.log, c.waits);
    const Reply r = Handle(ops, "3", Make("add", "", {"192.168.1.20", "10.5.0.2"}, kEth), turn);
    EXPECT_EQ(ops.log, c.log) << c.name;
    EXPECT_EQ(r.ok, !c.addresses.empty()) << c.name;
    EXPECT_EQ(r.addresses, c.addresses) << c.name;
  }
  // Nothing to ask: the turn is kept until the probes.
  FakeOps ops;
  ScriptedTurn turn(ops.log, -1);
  EXPECT_TRUE(Handle(ops, "3", Make("add", "", {"192.168.1.10"}, kEth), turn).ok);
  EXPECT_EQ(ops.log, (std::vector<std::string>{"settle 192.168.1.10", "away", "back"}));
}

// A real card that the service's requests use at once, with no own address in the network of
// the approved addresses, so that every added address is probed; a probe takes the ARP probe's
// 300 ms, and one address is in use by another device.
class SharedCard final : public Ops, public RealOps, public SettleProbe {
 public:
  explicit SharedCard(const std::vector<std::string>& approved) {
    for (const std::string& ip : approved) approvals_[kEth][ip] = 16;
  }
  View Read() override { throw Error(kErrNoCard); }
  void Add(const View&, const std::string&) override {}
  void Remove(const View&, const std::string&) override {}

  void AddReal(const RealCard&, const std::string& ip, int, bool) override {
    std::lock_guard lock(mu_);
    on_.insert(ip);
  }
  Approvals Approved() override { return approvals_; }
  std::map<std::string, bool> Ask(const RealCard&, const std::map<std::string, int>&) override {
    return {};  // none has a source on the card
  }
  Cards ListCards() override {
    std::lock_guard lock(mu_);
    Cards c;
    c.cards[kEth] = {kEth, "Ethernet", 2, "eth0", true, false, {"192.168.1.10/24"}};
    c.addresses[kEth] = {"192.168.1.10"};
    c.addresses[kEth].insert(c.addresses[kEth].end(), on_.begin(), on_.end());
    return c;
  }
  void RemoveReal(const RealCard&, const std::string& ip) override {
    std::lock_guard lock(mu_);
    on_.erase(ip);
  }
  std::map<std::string, std::string> Settle(const RealCard& card,
                                            const std::vector<std::string>& ips,
                                            Turn& turn) override {
    return SettleAddresses(
        *this, ips, kSettleWait, [] { return std::chrono::steady_clock::now(); },
        [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }, card, turn);
  }
  bool Duplicate(const RealCard&, const std::string& ip) override {
    ++probes;
    std::this_thread::sleep_for(300ms);
    return ip == used;
  }
  bool Usable(const std::string& ip) override {
    std::lock_guard lock(mu_);
    return on_.count(ip) > 0;
  }

  // The card's addresses, sorted, its own among them.
  std::vector<std::string> Listed() {
    std::vector<std::string> all = ListCards().addresses[kEth];
    std::sort(all.begin(), all.end());
    return all;
  }

  std::string used;
  std::atomic<int> probes{0};

 private:
  std::mutex mu_;
  Approvals approvals_;
  std::set<std::string> on_;
};

// The real server over a SharedCard, counting the requests being handled.
struct Served {
  explicit Served(SharedCard& card) {
    Server::Options o;
    o.socket = dir / "labnet.sock";
    o.handle = [this, &card](const Request& r, Turn& turn) {
      ++handling;
      Reply reply = Handle(card, "3", r, turn);
      --handling;
      return reply;
    };
    server = std::make_unique<Server>(std::move(o));
    server->Listen();
    thread = std::jthread([this](std::stop_token stop) { server->Serve(stop); });
  }
  ~Served() {
    thread.request_stop();
    thread.join();
  }
  Client MakeClient(std::chrono::milliseconds reply_wait = 10s) {
    Client::Options o;
    o.socket = dir / "labnet.sock";
    o.manager = &manager;
    o.server_uid = geteuid();
    o.reply_wait = reply_wait;
    return Client(o);
  }
  // Sends a request and closes at once, as a client that gives up does.
  void SendAndLeave(const Request& r) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string path = dir / "labnet.sock";
    std::strncpy(a.sun_path, path.c_str(), sizeof(a.sun_path) - 1);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0) {
      const std::string text = EncodeRequest(r) + "\n";
      (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    }
    close(fd);
  }
  // Whether every request has been handled within 20 s.
  bool Idle() {
    for (int k = 0; k < 2000 && handling > 0; ++k) std::this_thread::sleep_for(10ms);
    return handling == 0;
  }

  platform::testing::TempFolder dir;
  testing::SelfManager manager;
  std::atomic<int> handling{0};
  std::unique_ptr<Server> server;
  std::jthread thread;
};

std::vector<std::string> Addresses(int count) {
  std::vector<std::string> out;
  for (int k = 0; k < count; ++k) {
    out.push_back("10.60." + std::to_string(k / 200) + "." + std::to_string(1 + k % 200));
  }
  return out;
}

using Clock = std::chrono::steady_clock;
using Millis = std::chrono::duration<double, std::milli>;

// The calls of this process (root's in CI) to the card's status until `done` is ready: the
// slowest one's time.
Clock::duration SlowestStatusWhile(Client& client, const std::future<Reply>& done, int& calls) {
  Clock::duration slowest{};
  do {
    const auto start = Clock::now();
    const Reply r = client.Call(Make("status", "", {}, kEth));
    slowest = std::max(slowest, Clock::now() - start);
    EXPECT_TRUE(r.ok) << r.message;
    ++calls;
  } while (done.wait_for(0s) != std::future_status::ready);
  return slowest;
}

// One request adds 256 addresses, each probed for 300 ms: other calls are answered meanwhile,
// the addition within the settle wait, and every address is on the card and in the reply or
// reported (one by one, the sum of the probes would take 77 s and hold everybody up as long).
TEST(LabnetHandler, ALargeRealCardAdditionKeepsTheTurnShort) {
  const std::vector<std::string> ips = Addresses(256);
  SharedCard card(ips);
  card.used = ips[7];
  Served s(card);
  Client client = s.MakeClient();
  const auto start = Clock::now();
  Clock::duration took{};
  std::future<Reply> adding = std::async(std::launch::async, [&] {
    Reply r = client.Call(Make("add", "", ips, kEth));
    took = Clock::now() - start;
    return r;
  });
  for (int k = 0; k < 1000 && card.probes == 0; ++k) std::this_thread::sleep_for(10ms);
  ASSERT_GT(card.probes.load(), 0);
  int calls = 0;
  const Clock::duration slowest = SlowestStatusWhile(client, adding, calls);
  const Reply r = adding.get();
  std::cerr << "256 probed addresses: answered after " << Millis(took).count() << " ms; " << calls
            << " status calls meanwhile, the slowest " << Millis(slowest).count() << " ms\n";
  EXPECT_LT(slowest, 2s);
  EXPECT_LT(took, kSettleWait);
  EXPECT_EQ(card.probes.load(), 256);
  ASSERT_EQ(r.failed.size(), 1u);
  EXPECT_EQ(r.failed.begin()->first, ips[7]);
  EXPECT_NE(r.message.find("already uses " + ips[7]), std::string::npos) << r.message;
  std::vector<std::string> on = {"192.168.1.10"};
  for (const std::string& ip : ips) {
    if (ip != ips[7]) on.push_back(ip);
  }
  std::sort(on.begin(), on.end());
  EXPECT_EQ(r.addresses, on);
  EXPECT_EQ(card.Listed(), on);  // nothing on the card that the reply does not name
}

// Additions and removals of the same addresses in a loop, from clients that wait and from
// clients that give up at once, while this process keeps asking for the status: every call is
// answered in time, and once all is done and the addresses are removed, nothing comes back.
TEST(LabnetHandler, AdditionsAndRemovalsInALoopLeaveNothingBehind) {
  const std::vector<std::string> ips = Addresses(64);
  SharedCard card(ips);
  card.used = ips[3];
  Served s(card);
  const auto until = Clock::now() + 3s;
  std::atomic<int> late{0}, lost{0};
  auto loop = [&](const std::string& op, bool leaves) {
    Client client = s.MakeClient();
    int rounds = 0;
    for (; Clock::now() < until; ++rounds) {
      if (leaves) {
        s.SendAndLeave(Make(op, "", ips, kEth));
        std::this_thread::sleep_for(50ms);
        continue;
      }
      // Removals now and then, so that some additions settle and others lose their addresses
      // while they are probed.
      if (op == "remove") std::this_thread::sleep_for(1s);
      const auto start = Clock::now();
      try {
        client.Call(Make(op, "", ips, kEth));
      } catch (const std::exception&) {
        ++lost;
      }
      // An addition whose addresses another request took off waits out its settle wait.
      if (Clock::now() - start > kSettleWait + 2s) ++late;
    }
    return rounds;
  };
  std::future<int> adds = std::async(std::launch::async, loop, "add", false);
  std::future<int> removes = std::async(std::launch::async, loop, "remove", false);
  std::future<int> leaving = std::async(std::launch::async, loop, "add", true);
  std::future<Reply> done = std::async(std::launch::async, [&] {
    adds.wait();
    removes.wait();
    leaving.wait();
    return Reply();
  });
  Client client = s.MakeClient();
  int calls = 0;
  const Clock::duration slowest = SlowestStatusWhile(client, done, calls);
  std::cerr << adds.get() << " additions, " << removes.get() << " removals, " << leaving.get()
            << " additions given up; " << calls << " status calls, the slowest "
            << Millis(slowest).count() << " ms\n";
  EXPECT_LT(slowest, 2s);
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(late.load(), 0);
  ASSERT_TRUE(s.Idle());

  // What is on now is what the requests left; a removal takes it all off, and nothing that a
  // request still held comes back after it.
  const Reply removed = client.Call(Make("remove", "", ips, kEth));
  EXPECT_TRUE(removed.ok) << removed.message;
  EXPECT_EQ(removed.addresses, std::vector<std::string>{"192.168.1.10"});
  ASSERT_TRUE(s.Idle());
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(card.Listed(), std::vector<std::string>{"192.168.1.10"});
}

TEST(LabnetSettle, PollsEvery100msUntilTheDeadline) {
  FakeOps ops;
  int usable_after = 3;  // the second address becomes usable on the fourth pass
  struct Probe final : SettleProbe {
    int* after;
    std::vector<std::string> removed;
    int passes = 0;
    bool Duplicate(const RealCard&, const std::string&) override { return false; }
    void RemoveReal(const RealCard&, const std::string& ip) override {
      removed.push_back(ip);
      throw std::runtime_error("ignored");
    }
    bool Usable(const std::string& ip) override {
      if (ip == "10.0.0.2") return (*after)-- <= 0;
      return ip == "10.0.0.1";
    }
  } probe;
  probe.after = &usable_after;
  std::chrono::steady_clock::time_point now{};
  int sleeps = 0;
  OwnTurn turn;
  const auto left = SettleAddresses(
      probe, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 6s, [&] { return now; },
      [&](std::chrono::milliseconds d) {
        now += d;
        ++sleeps;
      },
      ops.cards.cards[kEth], turn);
  EXPECT_EQ(sleeps, 60);  // 10.0.0.3 never settles: 60 pauses of 100 ms make the 6 s
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left.at("10.0.0.3").find("after 6 seconds"), std::string::npos);
  EXPECT_EQ(probe.removed, std::vector<std::string>{"10.0.0.3"});
  EXPECT_TRUE(
      SettleAddresses(probe, {}, 6s, nullptr, nullptr, ops.cards.cards[kEth], turn).empty());
}

}  // namespace
}  // namespace labnet
