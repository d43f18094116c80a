/*
 * Exercises the planning functions through their public interface, with made-up adapters and IEDs,
 * so results depend on the inputs written here. Most plans are compared as short strings built by
 * Brief and Briefs, which show address, prefix and status together; hints and the saved flag are
 * checked separately. The internal state and its judging order are reached through PlanAddresses
 * and PlanWithTyped. Expected addresses depend on row order, because earlier rows claim addresses
 * first.
 */
#include "netcfg/plan.h"

#include <gtest/gtest.h>

#include "apperr/error.h"
#include "netcfg/test_fakes.h"
#include "netcfg/values.h"

namespace netcfg {
namespace {

using netcfg::testing::IED;
using netcfg::testing::MakeAdapter;
using pyjson::Value;

// The shared card owns .5 in a /24, so .5 counts as already on the adapter and the search for a
// free host begins at .21.
const Adapter kCard = MakeAdapter("{A}", "Lab", {"192.168.1.5/24"});

// Missing parts are left out but the space stays: a row with neither address nor prefix reads "
// missing_scd_address", and a full network reads "/28 network_full".
std::string Brief(const Row& r) {
  return r.proposed + (r.prefix ? "/" + std::to_string(*r.prefix) : "") + " " + r.status;
}

std::vector<std::string> Briefs(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const Row& r : rows) out.push_back(Brief(r));
  return out;
}

using Briefed = std::vector<std::string>;

TEST(PlanTest, ScdStrategyKeepsAddressesAndJudgesThem) {
  const Adapter other = MakeAdapter("{B}", "Wi-Fi", {"10.0.0.9/8"});
  // One row per outcome: free, repeated, on the card, on the other adapter, no address, and
  // unparsable text. The row with subnet "8" shows that a prefix length works as well as a mask;
  // rows without a subnet get /24.
  std::vector<PlanIED> ieds = {IED("1", "192.168.1.30"),
                               IED("2", "192.168.1.30"),
                               IED("3", "192.168.1.5"),
                               IED("4", "10.0.0.9", "8"),
                               IED("5"),
                               IED("6", "not an address")};
  const std::vector<Row> rows = PlanAddresses(ieds, {kCard, other}, "scd", {}, kCard);
  EXPECT_EQ(Briefs(rows),
            (Briefed{"192.168.1.30/24 ok", "192.168.1.30/24 duplicate",
                     "192.168.1.5/24 already_on_adapter", "10.0.0.9/8 used_by_other_adapter",
                     " missing_scd_address", " missing_scd_address"}));
  EXPECT_EQ(rows[1].hint, "IED 1 already uses 192.168.1.30. Each IED needs its own address.");
  EXPECT_EQ(
      rows[3].hint,
      "10.0.0.9 already belongs to 'Wi-Fi'. Pick another address or disconnect that adapter.");
  // Text that does not parse is dropped, not echoed back.
  EXPECT_EQ(rows[5].scd_ip, "");
}

TEST(PlanTest, AdapterStrategySkipsTheFirstTwentyHosts) {
  PlanIED saved = IED("4", "192.168.1.50");
  saved.lab_ip = "10.1.1.1";  // no longer in the card's network
  const std::vector<Row> rows = PlanAddresses({IED("1"), IED("2"), IED("3", "192.168.1.7"), saved},
                                              {kCard}, "adapter", {"192.168.1.22"}, kCard);
  // IED 1 takes .21. IED 2 finds .21 used and .22 avoided, so it gets .23. IED 3 keeps .7, since
  // the skipped range applies to the search and not to a candidate. The last row gets .24.
  EXPECT_EQ(Briefs(rows), (Briefed{"192.168.1.21/24 ok", "192.168.1.23/24 ok", "192.168.1.7/24 ok",
                                   "192.168.1.24/24 ok"}));
  EXPECT_FALSE(rows[3].saved);

  PlanIED kept = IED("5");
  kept.lab_ip = "192.168.1.40";
  // The saved address is free and inside the card's network, so it is proposed again and the flag
  // remains.
  EXPECT_TRUE(PlanAddresses({kept}, {kCard}, "adapter", {}, kCard)[0].saved);

  // A /28 has 14 hosts, fewer than the 20 skipped, so the search ends empty even though most are
  // free.
  const Adapter small = MakeAdapter("{S}", "Small", {"10.0.0.1/28"});
  const std::vector<Row> full = PlanAddresses({IED("1")}, {small}, "adapter", {}, small);
  EXPECT_EQ(Briefs(full), (Briefed{"/28 network_full"}));
  const Adapter link_local = MakeAdapter("{L}", "LL", {"169.254.1.1/16"});
  EXPECT_EQ(Briefs(PlanAddresses({IED("1")}, {link_local}, "adapter", {}, link_local)),
            (Briefed{" adapter_has_no_network"}));
}

TEST(PlanTest, RefusesStrategiesAndUnreadableAdapterAddresses) {
  EXPECT_THROW(PlanAddresses({IED("1")}, {kCard}, "other", {}, kCard), apperr::Error);
  // Three octets do not parse. The "scd" strategy is used to show that the adapter's addresses are
  // read there too.
  const Adapter broken = MakeAdapter("{X}", "X", {"1.2.3/24"});
  try {
    PlanAddresses({IED("1")}, {broken}, "scd", {}, broken);
    FAIL();
  } catch (const apperr::Error& e) {
    EXPECT_STREQ(e.what(), "'1.2.3/24' does not appear to be an IPv4 interface");
  }
  EXPECT_TRUE(OnLink("192.168.1.200", kCard));
  EXPECT_FALSE(OnLink("192.168.2.1", kCard));
  EXPECT_THROW(OnLink("x", kCard), apperr::Error);
}

TEST(PlanTest, ValidateManual) {
  const struct {
    Value ip, prefix;
    const char* error;
  } cases[] = {
      {Value("127.0.0.5"), Value(8),
       "Loopback, multicast and 169.254.x.x addresses cannot be used for the lab"},
      {Value("10.0.0.0"), Value(8), "Use a host address inside a /8 to /30 network"},
      {Value("10.255.255.255"), Value(8), "Use a host address inside a /8 to /30 network"},
      {Value("10.0.0.1"), Value(31), "Use a host address inside a /8 to /30 network"},
      {Value("10.0.0.1"), Value(nullptr),
       "Enter an IPv4 address such as 192.168.1.21 and a prefix from 8 to 30"},
      {Value(true), Value(24),
       "Enter an IPv4 address such as 192.168.1.21 and a prefix from 8 to 30"},
  };
  for (const auto& c : cases) {
    try {
      ValidateManual(c.ip, c.prefix);
      // Reached when nothing was thrown; ADD_FAILURE lets the loop continue with the remaining
      // cases.
      ADD_FAILURE() << c.error;
    } catch (const apperr::Error& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
  }
  // A dotted mask is accepted and comes back as a length.
  const ManualAddress m = ValidateManual(Value("192.168.1.40"), Value("255.255.255.0"));
  EXPECT_EQ(m.ip, "192.168.1.40");
  EXPECT_EQ(m.prefix, 24);
}

TEST(PlanTest, TypedAddressesWinAndAreJudgedLast) {
  auto manual = pyjson::NewObject();
  auto typed = pyjson::NewObject();
  // The spaces around the address check that typed strings are trimmed before parsing.
  typed->Set("ip", " 192.168.1.21 ").Set("prefix", 24);
  auto bad = pyjson::NewObject();
  bad->Set("ip", "127.0.0.1").Set("prefix", 8);
  // A false entry counts as nothing typed, so IED 4 is planned as usual.
  manual->Set("2", typed).Set("3", bad).Set("4", false);
  const std::vector<Row> rows = PlanWithTyped({IED("1"), IED("2"), IED("3"), IED("4")}, {kCard},
                                              "adapter", Value(manual), {}, kCard);
  // The typed address was avoided by the plan, so IED 1 moved on; IED 3's check failed.
  EXPECT_EQ(Briefs(rows), (Briefed{"192.168.1.22/24 ok", "192.168.1.21/24 ok",
                                   "192.168.1.24/24 invalid_manual", "192.168.1.25/24 ok"}));
  EXPECT_EQ(rows[1].hint, "Address typed by you.");

  // Typed onto an address another row keeps in the "scd" strategy: the typed row is the
  // duplicate, and the other row stays as it was.
  auto clash = pyjson::NewObject();
  auto entry = pyjson::NewObject();
  // The prefix is a string here and a number above; both are accepted.
  entry->Set("ip", "192.168.1.30").Set("prefix", "24");
  clash->Set("b", entry);
  const std::vector<Row> scd = PlanWithTyped({IED("a", "192.168.1.30"), IED("b", "192.168.1.31")},
                                             {kCard}, "scd", Value(clash), {}, kCard);
  EXPECT_EQ(Briefs(scd), (Briefed{"192.168.1.30/24 ok", "192.168.1.30/24 duplicate"}));

  // A non-empty string is true-valued but no object, so it cannot be skipped as "nothing typed".
  // The number 5 below tests the same rule one level down, for a single entry.
  EXPECT_THROW(PlanWithTyped({IED("1")}, {kCard}, "scd", Value("x"), {}, kCard), PyCrash);
  auto not_object = pyjson::NewObject();
  not_object->Set("1", 5);
  EXPECT_THROW(PlanWithTyped({IED("1")}, {kCard}, "scd", Value(not_object), {}, kCard), PyCrash);
}

TEST(PlanTest, DHCPGuardAndApprovals) {
  std::vector<Row> rows =
      PlanAddresses({IED("1", "192.168.1.30"), IED("2", "192.168.1.5")}, {kCard}, "scd", {}, kCard);
  // Answers yes for the card's GUID alone, so the guard must pass the GUID and not the name.
  GuardDHCP(rows, kCard, [](const std::string& guid) { return guid == "{A}"; });
  EXPECT_EQ(Briefs(rows),
            (Briefed{"192.168.1.30/24 adapter_uses_dhcp", "192.168.1.5/24 already_on_adapter"}));
  EXPECT_EQ(rows[0].hint,
            "\"Lab\" gets its address automatically (DHCP). A fixed address would switch that off "
            "and \"Lab\" would lose its connection. Pick Trevalinor Lab or a card with a fixed "
            "address.");

  // The lower-case GUID checks that the lookup matches the upper-case key of the approvals.
  auto item = [](int64_t prefix) {
    auto o = pyjson::NewObject();
    o->Set("kind", "alias")
        .Set("adapter_guid", "{a}")
        .Set("ip", "192.168.1.21")
        .Set("prefix", prefix)
        .Set("owned", true)
        .Set("action", "add");
    return o;
  };
  // Same address, different prefixes: 24 equals the approved one and is kept as not owned, while
  // 16 differs and remains an owned "add" that has merely changed kind.
  pyjson::List items = {item(24), item(16)};
  UseApprovals(items, Approved{{"{A}", {{"192.168.1.21", 24}}}});
  EXPECT_EQ(
      pyjson::Compact(items[0]),
      R"({"kind":"approval","adapter_guid":"{a}","ip":"192.168.1.21","prefix":24,"owned":false,"action":"keep"})");
  EXPECT_EQ(
      pyjson::Compact(items[1]),
      R"({"kind":"approval","adapter_guid":"{a}","ip":"192.168.1.21","prefix":16,"owned":true,"action":"add"})");
  // Relies on row 2 still being "already_on_adapter" after the guard ran above.
  RunningHints(rows, Approved{{"{A}", {{"192.168.1.5", 24}}}}, kCard);
  EXPECT_EQ(rows[1].hint,
            "Trevalinor put this address on while the IED runs and takes it off at Stop.");
  // The address is listed, but prefix 0 does not count as an approval.
  EXPECT_FALSE(ApprovalPresent(*item(24), Approved{{"{A}", {{"192.168.1.21", 0}}}}));
}

TEST(PlanTest, RowObjects) {
  Row r;
  r.ied_id = "1";
  r.alternative = Alternative{"10.0.0.2", std::nullopt};
  // The whole text is compared, which fixes the key order and shows that a false saved flag is
  // omitted when there is no kind.
  EXPECT_EQ(
      pyjson::Compact(Value(r.Object())),
      R"({"ied_id":"1","name":"","scd_ip":"","proposed":"","prefix":null,"status":"ok","hint":"","alternative":{"ip":"10.0.0.2","prefix":null}})");
  r.alternative.reset();
  r.saved = true;
  // The closing brace in the pattern proves that saved comes last and that no alternative or kind
  // was written.
  EXPECT_NE(pyjson::Compact(Value(r.Object())).find(R"("hint":"","saved":true})"),
            std::string::npos);
  r.kind = "snmp";
  // With a kind set, the flag is written even when false.
  r.saved = false;
  EXPECT_NE(pyjson::Compact(Value(r.Object())).find(R"("kind":"snmp","saved":false})"),
            std::string::npos);
}

}  // namespace
}  // namespace netcfg
