#include "netaddr/service.h"

#include <gtest/gtest.h>

#include "apperr/error.h"
#include "netcfg/texts.h"

namespace netaddr {
namespace {

using pyjson::Value;

constexpr char kLab[] = "{11111111-2222-3333-4444-555555555555}";
constexpr char kReal[] = "{AAAAAAAA-2222-3333-4444-555555555555}";

netcfg::Adapter Card(const std::string& guid, const std::string& name,
                     std::vector<std::pair<std::string, int64_t>> addresses) {
  netcfg::Adapter a;
  a.guid = guid;
  a.name = name;
  for (auto& [ip, prefix] : addresses) a.addresses.push_back({ip, prefix, false, "Manual"});
  return a;
}

// A project of two simulated IEDs and two SNMP devices over recording functions.
struct World {
  std::string mode = "lab", card = kLab, lab_card = kLab;
  std::vector<std::string> running;
  std::vector<Device> ieds = {{"a", "Bay1", "10.1.0.10"}, {"b", "Bay2", ""}};
  std::vector<Device> snmp = {{"s1", "Switch", "10.1.0.20"}, {"s2", "UPS", "10.1.0.21"}};
  std::vector<netcfg::Adapter> adapters = {
      Card(kReal, "Old", {}),
      Card(kReal, "Ethernet 2",
           {{"bad", 24}, {"10.1.0.1", 40}, {"10.1.0.1", 16}, {"10.1.2.1", 24}})};
  std::vector<std::string> log;
  pyjson::ObjectPtr preview = pyjson::Decode(R"({"ready": true, "fingerprint": "fp"})").AsObject();
  pyjson::ObjectPtr applied = pyjson::Decode(R"({"applied": true, "message": "m"})").AsObject();

  Service Make() {
    Deps d;
    d.network = [this] { return std::make_pair(mode, card); };
    d.lab_card = [this] { return lab_card; };
    d.running = [this] { return running; };
    d.ieds = [this] { return ieds; };
    d.snmp = [this] { return snmp; };
    d.lab_set_ied = [this](const std::string& id, const std::string& a) {
      log.push_back("lab_set_ied " + id + " " + a);
    };
    d.lab_check_own = [this](const std::string& a, const std::string& owner) {
      log.push_back("check_own " + a + " " + owner);
      return a == "10.1.0.020" ? std::string("10.1.0.20") : a;
    };
    d.set_snmp_lab = [this](const std::string& id, const std::string& a) {
      log.push_back("set_snmp " + id + " " + a);
    };
    d.preview = [this](const Value& card_guid, const std::string& strategy, const Value& manual) {
      log.push_back("preview " + pyjson::Compact(card_guid) + " " + strategy + " " +
                    pyjson::Compact(manual));
      return preview;
    };
    d.apply = [this](const Value& f, const Value& c) {
      log.push_back("apply " + pyjson::Compact(f) + " " + pyjson::Compact(c));
      return applied;
    };
    d.adapters = [this] { return adapters; };
    return Service(std::move(d));
  }
};

std::string Outcome(const std::function<pyjson::ObjectPtr()>& fn) {
  try {
    return fn()->Find("message")->AsString();
  } catch (const apperr::Error& e) {
    return e.code() + ": " + e.message();
  }
}

const std::string kLoopback =
    " runs on this PC only, at an address Trevalinor picks. To give it an address of your own, "
    "put the project on a network first (Settings \xe2\x80\xba Network).";

TEST(AddressServiceTest, IEDChanges) {
  struct Case {
    const char* name;
    std::function<void(World&)> setup;
    std::string id, address, want;
  };
  const Case cases[] = {
      {"lab card, trimmed", [](World&) {}, "a", " 10.9.0.5 ",
       "Bay1 now answers at 10.9.0.5 on Trevalinor Lab."},
      {"lab card while running", [](World& w) { w.running = {"a"}; }, "a", "10.9.0.5",
       "Bay1 now answers at 10.9.0.5 on Trevalinor Lab."},
      {"lab card, other letter case",
       [](World& w) {
         for (char& c : w.lab_card) c = static_cast<char>(std::tolower(c));
       },
       "b", "10.9.0.6", "Bay2 now answers at 10.9.0.6 on Trevalinor Lab."},
      {"unknown IED", [](World&) {}, "zz", "10.9.0.5",
       "not_found: That IED is not simulated in this project."},
      {"loopback", [](World& w) { w.mode = "loopback"; }, "a", "10.9.0.5",
       "validation: Bay1" + kLoopback},
      {"lab mode without card", [](World& w) { w.card = ""; }, "a", "10.9.0.5",
       "validation: Bay1" + kLoopback},
      {"real card while running",
       [](World& w) {
         w.card = kReal;
         w.running = {"b"};
       },
       "a", "10.1.2.3", std::string("validation: ") + netcfg::texts::kStopFirstIED},
      {"real card", [](World& w) { w.card = kReal; }, "b", "10.1.2.3",
       "Bay2 will answer at 10.1.2.3 on Ethernet 2 from the next Start."},
      {"real card gone",
       [](World& w) {
         w.card = kReal;
         w.adapters.clear();
       },
       "a", "10.1.2.3",
       "validation: The project's network card is not on this PC now. Open Settings \xe2\x80\xba "
       "Network and choose a card."},
      {"apply did not apply",
       [](World& w) {
         w.card = kReal;
         w.applied->Set("applied", false).Set("message", "Some changes failed");
       },
       "a", "10.1.2.3", "validation: Some changes failed"},
  };
  for (const auto& c : cases) {
    World w;
    c.setup(w);
    Service s = w.Make();
    EXPECT_EQ(Outcome([&] { return s.SetIED(c.id, c.address); }), c.want) << c.name;
  }
}

TEST(AddressServiceTest, RealCardPlanKeepsOtherDevicesAndTypesPrefixes) {
  World w;
  w.card = kReal;
  Service s = w.Make();
  s.SetIED("a", "10.1.2.3");
  ASSERT_EQ(w.log.size(), 2u);
  // Bay1's old entry is replaced in place; the /16 of the card covers 10.1.2.3 before its /24.
  EXPECT_EQ(w.log[0], std::string("preview \"") + kReal +
                          R"(" scd {"a":{"ip":"10.1.2.3","prefix":16},)"
                          R"("snmp:s1":{"ip":"10.1.0.20","prefix":16},)"
                          R"("snmp:s2":{"ip":"10.1.0.21","prefix":16}})");
  EXPECT_EQ(w.log[1], R"(apply "fp" true)");

  w.log.clear();
  s.SetSNMP("s2", "192.168.7.7");
  EXPECT_EQ(w.log[0], std::string("preview \"") + kReal +
                          R"(" scd {"a":{"ip":"10.1.0.10","prefix":16},)"
                          R"("snmp:s1":{"ip":"10.1.0.20","prefix":16},)"
                          R"("snmp:s2":{"ip":"192.168.7.7","prefix":24}})");
  EXPECT_EQ(Outcome([&] { return s.SetSNMP("s2", "192.168.7.7"); }),
            "UPS will answer at 192.168.7.7 on Ethernet 2 when the SNMP devices start.");
}

TEST(AddressServiceTest, PlanProblems) {
  const std::string rows = R"({"ready": false, "rows": [
      {"ied_id": "a", "name": "Bay1", "status": "ok", "hint": ""},
      "junk",
      {"ied_id": "x", "name": "Other", "status": "in_use", "hint": "Taken."},
      {"ied_id": "b", "name": "Bay2", "status": "already_on_adapter", "hint": ""},
      {"ied_id": "snmp:s1", "name": "Switch", "status": "duplicate", "hint": 5}]})";
  const auto preview = pyjson::Decode(rows).AsObject();
  EXPECT_EQ(Problem(*preview, "snmp:s1"), "Switch: ");
  EXPECT_EQ(Problem(*preview, "b"), "Other: Taken.");
  EXPECT_EQ(Problem(*pyjson::Decode(R"({"rows": 1})").AsObject(), "a"),
            "The address plan is not ready. Open Settings \xe2\x80\xba Network to see why.");

  World w;
  w.card = kReal;
  w.preview = preview;
  Service s = w.Make();
  EXPECT_EQ(Outcome([&] { return s.SetSNMP("s1", "10.1.0.30"); }), "validation: Switch: ");
  EXPECT_EQ(w.log.size(), 1u);  // no apply
}

TEST(AddressServiceTest, SNMPOnTheLabCard) {
  World w;
  Service s = w.Make();
  // Another device's address is refused with its name; the device's own passes.
  EXPECT_EQ(Outcome([&] { return s.SetSNMP("s2", " 10.1.0.020 "); }),
            "validation: SNMP device Switch uses 10.1.0.20. Type another address.");
  EXPECT_EQ(w.log.at(0), "check_own 10.1.0.020 SNMP \xc2\xb7 UPS");
  EXPECT_EQ(Outcome([&] { return s.SetSNMP("s1", "10.1.0.20"); }),
            "Switch now answers at 10.1.0.20 on Trevalinor Lab.");
  EXPECT_EQ(w.log.back(), "set_snmp s1 10.1.0.20");
  EXPECT_EQ(Outcome([&] { return s.SetSNMP("nope", "10.1.0.20"); }),
            "not_found: That SNMP device is not in this project.");
  w.card = kReal;
  w.running = {"a"};  // IEDs of the run count, SNMP devices do not
  EXPECT_EQ(Outcome([&] { return s.SetSNMP("s1", "10.1.0.30"); }),
            std::string("validation: ") + netcfg::texts::kStopFirstSNMP);
  w.mode = "loopback";
  EXPECT_EQ(Outcome([&] { return s.SetSNMP("s1", "10.1.0.30"); }),
            "validation: Switch" + kLoopback);
}

TEST(AddressServiceTest, TypedPrefix) {
  const auto card = Card(kReal, "c", {{"10.1.0.1", 16}, {"10.1.2.1", 24}, {"300.1.1.1", 8}});
  struct Case {
    std::string address;
    int64_t prefix;
  };
  const Case cases[] = {{"10.1.2.3", 16}, {"10.2.0.1", 24}, {"not an ip", 24}, {"10.1.2", 24}};
  for (const auto& c : cases) {
    EXPECT_EQ(Typed(c.address, card)->Find("prefix")->AsInt(), c.prefix) << c.address;
  }
  EXPECT_EQ(Typed("1.2.3.4", Card(kReal, "c", {{"9.9.9.9", 0}}))->Find("prefix")->AsInt(), 0);
}

}  // namespace
}  // namespace netaddr
