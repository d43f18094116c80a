/*
 * Tests how NetworkService plans the addresses of simulated devices on a chosen card, from the
 * adapter cache through probing and firewall rules to the described change items. The fixture
 * wires one service to fakes for the adapters, the projects, the prober and the clock. A test sets
 * the fakes or the service's hooks, runs a preview and reads the JSON answer, the progress or the
 * stored preview. Cache, progress and hooks carry over between previews within a test, but not
 * between tests. The last test covers free helper functions without the fixture.
 */
#include "netcfg/service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "netcfg/changeplan.h"
#include "netcfg/items.h"
#include "netcfg/test_fakes.h"
#include "netcfg/values.h"
#include "platform/paths.h"

namespace netcfg {
namespace {

using namespace std::chrono_literals;
using netcfg::testing::FakeProber;
using netcfg::testing::FakeProjects;
using netcfg::testing::FakeSource;
using netcfg::testing::IED;
using netcfg::testing::MakeAdapter;
using pyjson::Value;

class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source_->adapters = {MakeAdapter("{CARD}", "Lab", {"192.168.1.5/24"}),
                         MakeAdapter("{OTHER}", "Wi-Fi", {"10.0.0.9/8"})};
    s_.projects = &projects_;
    s_.source = source_;
    s_.probe = prober_;
    s_.clock = &clock_;
    s_.program = "/opt/trevalinor/native/tavrin_ied";
  }

  // The rows' "proposed status" pairs.
  static std::vector<std::string> Rows(const pyjson::Object& answer) {
    std::vector<std::string> out;
    for (const Value& r : *answer.Find("rows")->AsList()) {
      out.push_back(Field(*r.AsObject(), "proposed") + " " + Field(*r.AsObject(), "status"));
    }
    return out;
  }

  pyjson::ObjectPtr Preview(const std::string& strategy, Value manual = nullptr) {
    // The GUID goes in as {card} although the source lists {CARD}, so each preview here also
    // relies on a lookup that ignores letter case.
    return s_.Preview(Value("{card}"), strategy, manual);
  }

  // s_ holds plain pointers to clock_ and projects_, so both are declared before it and destroyed
  // after it.
  base::FakeClock clock_;
  std::shared_ptr<FakeSource> source_ = std::make_shared<FakeSource>();
  std::shared_ptr<FakeProber> prober_ = std::make_shared<FakeProber>();
  FakeProjects projects_;
  NetworkService s_;
};

using Texts = std::vector<std::string>;

TEST_F(PreviewTest, AdapterCacheAndLookup) {
  s_.Adapters(false);
  clock_.Advance(5s);
  s_.Adapters(false);
  EXPECT_EQ(source_->reads, 1);
  s_.Adapters(true);
  EXPECT_EQ(source_->reads, 2);
  source_->fail = true;
  EXPECT_THROW(s_.Adapters(true), std::runtime_error);
  EXPECT_EQ(s_.Adapters(false).size(), 2u);  // the last good list stays
  // Eleven seconds on, the cached list is too old to use, so the failure of the source comes
  // through instead of stale adapters.
  clock_.Advance(11s);
  EXPECT_THROW(s_.Adapters(false), std::runtime_error);
  source_->fail = false;
  EXPECT_EQ(s_.AdapterByGUID(Value("{other}")).name, "Wi-Fi");
  try {
    s_.AdapterByGUID(Value(5));
    FAIL();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.code(), "validation");
    EXPECT_STREQ(e.what(),
                 "That network adapter is no longer available. Refresh the adapter list.");
  }
}

TEST_F(PreviewTest, SecondPassAvoidsAnAddressThatAnswers) {
  projects_.ieds = {IED("a")};
  prober_->answering = {"192.168.1.21"};
  const pyjson::ObjectPtr answer = Preview("adapter");
  EXPECT_EQ(Rows(*answer), (Texts{"192.168.1.22 ok"}));
  EXPECT_EQ(prober_->asked.size(), 2u);
  const pyjson::ObjectPtr progress = s_.Progress();
  EXPECT_EQ(pyjson::Compact(*progress->Find("rows")),
            R"([{"id":"a","name":"IED a","address":"192.168.1.22","state":"free"}])");
  EXPECT_EQ(progress->Find("asked")->AsInt(), 2);
  EXPECT_EQ(progress->Find("answered")->AsInt(), 2);
  EXPECT_FALSE(progress->Find("running")->AsBool());
  EXPECT_EQ(Field(*(*answer->Find("rows")->AsList())[0].AsObject(), "hint"),
            "No other device answered on this address.");
  EXPECT_TRUE(answer->Find("ready")->AsBool());
  EXPECT_TRUE(answer->Find("needs_admin")->AsBool());
  // Described items: the address and the IED rule.
  const pyjson::List& items = *answer->Find("items")->AsList();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(Field(*items[0].AsObject(), "description"),
            "Add address 192.168.1.22/24 to 'Lab' for IED a");
  EXPECT_TRUE(s_.Stored(answer->Find("fingerprint")->AsString()));
}

TEST_F(PreviewTest, FivePassesAtMostAndTypedAddressesNeverReplan) {
  projects_.ieds = {IED("a")};
  struct All : Prober {
    int calls = 0;
    std::set<std::string> InUse(const std::vector<std::string>& a) override {
      ++calls;
      return {a.begin(), a.end()};
    }
  };
  auto all = std::make_shared<All>();
  s_.probe = all;
  EXPECT_EQ(Rows(*Preview("adapter")), (Texts{"192.168.1.25 in_use_on_network"}));
  EXPECT_EQ(all->calls, 5);

  all->calls = 0;
  auto manual = pyjson::NewObject();
  manual->Set("a", pyjson::Decode(R"({"ip": "192.168.1.40", "prefix": 24})"));
  EXPECT_EQ(Rows(*Preview("adapter", Value(manual))), (Texts{"192.168.1.40 in_use_on_network"}));
  EXPECT_EQ(all->calls, 1);
}

TEST_F(PreviewTest, ScdAlternativesAndAddressesOutsideTheCard) {
  projects_.ieds = {IED("a", "192.168.1.30"), IED("b", "192.168.1.31"), IED("c", "172.16.0.4")};
  prober_->answering = {"192.168.1.31"};
  const pyjson::ObjectPtr answer = Preview("scd");
  EXPECT_EQ(Rows(*answer),
            (Texts{"192.168.1.30 ok", "192.168.1.31 in_use_on_network", "172.16.0.4 ok"}));
  const pyjson::List& rows = *answer->Find("rows")->AsList();
  EXPECT_FALSE(rows[0].AsObject()->Has("alternative"));
  EXPECT_EQ(pyjson::Compact(*rows[1].AsObject()->Find("alternative")),
            R"({"ip":"192.168.1.22","prefix":24})");
  EXPECT_EQ(Field(*rows[2].AsObject(), "hint"),
            "Not used on this PC. Devices in this new network can only be checked after the "
            "address is added; this PC reports a clash then.");
  EXPECT_EQ(prober_->asked,
            (std::vector<std::vector<std::string>>{{"192.168.1.30", "192.168.1.31"}}));
  const std::string progress = pyjson::Compact(*s_.Progress()->Find("rows"));
  EXPECT_NE(progress.find(R"("address":"172.16.0.4","state":"not_checked")"), std::string::npos);
  EXPECT_FALSE(answer->Find("ready")->AsBool());
}

TEST_F(PreviewTest, NothingToAddAndStableFingerprints) {
  projects_.ieds = {IED("a", "192.168.1.5")};
  // The address is the card's own and a rule of this name already exists, so the items all turn
  // into keeps and no admin rights are needed.
  const std::string rule = MMSRuleName({"192.168.1.5"}, {102}, s_.program);
  s_.rules = [&] { return std::vector<std::string>{rule}; };
  const pyjson::ObjectPtr first = Preview("scd");
  EXPECT_FALSE(first->Find("needs_admin")->AsBool());
  for (const Value& item : *first->Find("items")->AsList()) {
    EXPECT_EQ(Field(*item.AsObject(), "action"), "keep");
  }
  EXPECT_EQ(Preview("scd")->Find("fingerprint")->AsString(),
            first->Find("fingerprint")->AsString());
  const std::optional<StoredPreview> stored = s_.Stored(first->Find("fingerprint")->AsString());
  ASSERT_TRUE(stored);
  // The stored form is normalised: the GUID has the source's capitals, and the null manual value
  // has become an empty object.
  EXPECT_EQ(stored->guid, "{CARD}");
  EXPECT_EQ(pyjson::Compact(stored->manual), "{}");
}

TEST_F(PreviewTest, FailuresFinishTheProgressAndStoreNothing) {
  EXPECT_THROW(Preview("scd"), apperr::Error);  // no simulated IED
  try {
    Preview("scd");
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.code(), "validation");
    EXPECT_EQ(std::string(e.what()).substr(0, 27), "No IED is set to 'Simulate'");
  }
  projects_.ieds = {IED("a", "192.168.1.30")};
  s_.rules = [&]() -> std::vector<std::string> {
    // Moves the clock inside the firewall step, so its 30 ms can be told from the 0 ms of the
    // others.
    clock_.Advance(30ms);
    throw apperr::RuntimeError("The firewall could not be read: denied");
  };
  EXPECT_THROW(Preview("scd"), apperr::Error);
  const pyjson::ObjectPtr progress = s_.Progress();
  // The two previews without an IED were runs 1 and 2: a run is counted even when it fails.
  EXPECT_EQ(progress->Find("run")->AsInt(), 3);
  EXPECT_FALSE(progress->Find("running")->AsBool());
  // The throw comes in the firewall step, yet the plan step listed after it also reads done: a
  // failed run closes all its steps and none is left open.
  EXPECT_EQ(
      pyjson::Compact(*progress->Find("steps")),
      R"([{"key":"cards","label":"Read the network card","state":"done","ms":0},)"
      R"({"key":"addresses","label":"Check each address on the network","state":"done","ms":0},)"
      R"({"key":"firewall","label":"Read the firewall rules","state":"done","ms":30},)"
      R"({"key":"plan","label":"Prepare the exact changes","state":"done","ms":0}])");
  EXPECT_THROW(Preview("sideways"), apperr::Error);
}

TEST_F(PreviewTest, DHCPAndRealCards) {
  projects_.ieds = {IED("a", "192.168.1.30")};
  s_.dhcp = [](const std::string& guid) { return guid == "{CARD}"; };
  EXPECT_EQ(Rows(*Preview("scd")), (Texts{"192.168.1.30 adapter_uses_dhcp"}));
  s_.dhcp = nullptr;

  // The lab service cannot serve the card and nothing can install it.
  s_.real_cards = [](const std::string&) { return false; };
  EXPECT_EQ(Rows(*Preview("scd")), (Texts{"192.168.1.30 helper_off"}));

  // With the installer beside the IED worker, the service repair comes first.
  const std::string dir = platform::MakeTempDir("netcfg-test-");
  // The installer is looked for in the directory of program, so program moves to the temporary
  // directory; an empty file of the right name is enough there.
  s_.program = dir + "/tavrin_ied";
  std::ofstream(dir + "/" + platform::ProgramFile("trevalinor_labnet")) << "";
  const pyjson::ObjectPtr repaired = Preview("scd");
  const pyjson::List& items = *repaired->Find("items")->AsList();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(Field(*items[0].AsObject(), "kind"), "service_repair");
  EXPECT_EQ(Field(*items[1].AsObject(), "kind"), "approval");

  // A served card with the address approved: the approval is kept.
  s_.real_cards = [](const std::string&) { return true; };
  s_.approved = [] { return Approved{{"{CARD}", {{"192.168.1.30", 24}}}}; };
  const pyjson::ObjectPtr served = Preview("scd");
  const pyjson::List& kept = *served->Find("items")->AsList();
  EXPECT_EQ(Field(*kept[0].AsObject(), "action"), "keep");
  EXPECT_EQ(Field(*kept[0].AsObject(), "description"),
            "Trevalinor already puts 192.168.1.30 on 'Lab' while IED a runs");
  std::filesystem::remove_all(dir);
}

TEST_F(PreviewTest, SNMPDevicesGetRowsAfterTheIEDs) {
  struct Devices : SNMPProjects {
    std::vector<SNMPDevice> devices;
    std::vector<SNMPDevice> SNMPDevices() override { return devices; }
    void SetSNMPLabIPs(const std::map<std::string, std::string>&) override {}
  } devices;
  devices.devices = {{"d1", "Switch", "192.168.1.50", 161}, {"d2", "Router", "", 1161}};
  s_.snmp = &devices;
  // No IED at all still previews.
  const pyjson::ObjectPtr only = Preview("scd");
  // The saved address is typed over a row first planned like the others.
  EXPECT_EQ(Rows(*only), (Texts{"192.168.1.50 ok", "192.168.1.22 ok"}));
  const pyjson::List& rows = *only->Find("rows")->AsList();
  EXPECT_EQ(Field(*rows[0].AsObject(), "hint"), "Saved address of this device.");
  EXPECT_EQ(pyjson::Compact(*rows[0].AsObject()->Find("saved")), "true");
  EXPECT_EQ(Field(*rows[1].AsObject(), "name"), "SNMP \xC2\xB7 Router");
  const pyjson::List& items = *only->Find("items")->AsList();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(Field(*items[2].AsObject(), "kind"), "snmp_firewall");
  EXPECT_EQ(pyjson::Compact(*items[2].AsObject()->Find("ports")), "[161,1161]");

  // A saved address that now answers is dropped once; an IED's address is taken.
  projects_.ieds = {IED("a", "192.168.1.21")};
  prober_->answering = {"192.168.1.50"};
  EXPECT_EQ(Rows(*Preview("scd")),
            (Texts{"192.168.1.21 ok", "192.168.1.22 ok", "192.168.1.23 ok"}));
}

TEST(ServiceHelpersTest, DescriptionsOwnedAddsConflictAndIds) {
  pyjson::List items = {
      pyjson::Decode(
          R"({"kind": "gateway_firewall", "description": "old", "action": "add", "owned": 1})"),
      pyjson::Decode(R"({"kind": "x", "action": "add", "owned": false})"),
      pyjson::Decode(R"({"kind": "y", "action": "keep", "owned": true})")};
  const pyjson::ListPtr described =
      WithDescriptions(items, [](const pyjson::Object& o) { return Field(o, "kind") + "!"; });
  // Only the description changes, in its old place among the members; the check on items[0] below
  // shows that the input object is left as it was.
  EXPECT_EQ(
      pyjson::Compact((*described)[0]),
      R"({"kind":"gateway_firewall","description":"gateway_firewall!","action":"add","owned":1})");
  EXPECT_EQ(Field(*items[0].AsObject(), "description"), "old");
  // Only the first item counts: its action is add and owned 1 is truthy. The second is not owned
  // and the third is a keep.
  EXPECT_EQ(OwnedAdds(items)->size(), 1u);
  const apperr::Error e = Conflict("changed", Value("abc"));
  EXPECT_EQ(e.code(), "conflict");
  EXPECT_EQ(pyjson::Compact(*e.details()), R"({"fingerprint":"abc"})");
  EXPECT_FALSE(Conflict("changed").details());
  // Digit 12 is the version and digit 16 the variant of a random UUID. Plain random digits would
  // pass one round with a chance of 1/16 x 1/4 = 1/64, so the check is repeated.
  for (int k = 0; k < 20; ++k) {
    const std::string id = RandomHex();
    ASSERT_EQ(id.size(), 32u);
    EXPECT_EQ(id[12], '4');
    EXPECT_NE(std::string("89ab").find(id[16]), std::string::npos);
  }
}

}  // namespace
}  // namespace netcfg
