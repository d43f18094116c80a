#include "labnet/handler.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <stdexcept>

#include "labnet/linux_ops.h"
#include "labnet/protocol.h"
#include "labnet/rules.h"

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
                                            const std::vector<std::string>& ips) override {
    for (const auto& ip : ips) log.push_back("settle " + ip);
    auto now = [this] { return clock; };
    auto sleep = [this](std::chrono::milliseconds d) { clock += d; };
    return SettleAddresses(*this, ips, kSettleWait, now, sleep, card);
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
  const auto left = SettleAddresses(
      probe, {"10.0.0.1", "10.0.0.2", "10.0.0.3"}, 6s, [&] { return now; },
      [&](std::chrono::milliseconds d) {
        now += d;
        ++sleeps;
      },
      ops.cards.cards[kEth]);
  EXPECT_EQ(sleeps, 60);  // 10.0.0.3 never settles: 60 pauses of 100 ms make the 6 s
  ASSERT_EQ(left.size(), 1u);
  EXPECT_NE(left.at("10.0.0.3").find("after 6 seconds"), std::string::npos);
  EXPECT_EQ(probe.removed, std::vector<std::string>{"10.0.0.3"});
  EXPECT_TRUE(SettleAddresses(probe, {}, 6s, nullptr, nullptr, ops.cards.cards[kEth]).empty());
}

}  // namespace
}  // namespace labnet
