#include "gateway/service/network.h"

#include <gtest/gtest.h>

#include "gateway/service/manager_fixture.h"

namespace gateway::service {
namespace {

using testing::Card;
using testing::Obj;
using testing::RecordingLab;

using Calls = std::vector<std::string>;

TEST(NetworkChoicesTest, OnlyUsableAddressesOfCardsThatAreUp) {
  std::vector<netcfg::Adapter> adapters = {
      Card("Ethernet", "Up", {"10.1.1.5", "10.1.1.7", "169.254.3.3", "", "-10.1.1.8", "10.1.1.6"}),
      Card("Trevalinor Lab", "Up", {"10.10.0.200"}, "virtual_lab"),
      Card("trevalinor-lab", "Up", {"10.10.0.201"}, "virtual_lab"),  // by its kind
      Card("Wi-Fi", "up", {"192.168.5.2"}, "wifi"),
      Card("USB", "Disconnected", {"192.168.9.2"}),
      Card("Old", "Down", {"192.168.8.2"}),
      Card("Odd", "Upward", {"192.168.7.2"}),
  };
  auto ieds = pyjson::Decode(R"([{"ip":"10.1.1.7"},{"lab_ip":"10.1.1.6","ip":""},
      {"scl_address":{"ip":"192.168.5.3"}},"not an IED"])")
                  .AsList();
  EXPECT_EQ(IEDAddresses(*ieds), (std::set<std::string>{"10.1.1.6", "10.1.1.7", "192.168.5.3"}));
  EXPECT_EQ(NetworkChoices(adapters, IEDAddresses(*ieds)),
            (std::vector<NetworkChoice>{{"10.1.1.5", "Ethernet"}, {"192.168.5.2", "Wi-Fi"}}));

  AdaptersFn failing = []() -> std::vector<netcfg::Adapter> {
    throw std::runtime_error("no table");
  };
  EXPECT_TRUE(PCChoices(&failing, ieds).empty());
  EXPECT_TRUE(PCChoices(nullptr, ieds).empty());
}

TEST(NetworkChoicesTest, AdmittedSCADAForms) {
  struct Case {
    const char* text;
    bool admitted;
    const char* dotted;
  };
  const Case cases[] = {
      {"192.168.1.50", true, "192.168.1.50"},    {"::ffff:192.168.1.50", true, "192.168.1.50"},
      {"::ffff:c0a8:132", true, "192.168.1.50"}, {"fe80::1", false, "fe80::1"},
      {"192.168.1", false, "192.168.1"},         {"192.168.01.50", false, "192.168.01.50"},
      {"scada.local", false, "scada.local"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AdmittedForm(c.text), c.admitted) << c.text;
    EXPECT_EQ(AdmittedDotted(c.text), c.dotted) << c.text;
  }
  EXPECT_EQ(AdmittedDotted(" 10.0.0.1 "), "10.0.0.1");
}

TEST(OwnClaimTest, TakeAndGiveSequences) {
  RecordingLab lab;
  OwnClaim claim;
  claim.Give(&lab, "Station gateway");
  EXPECT_EQ(lab.Calls(), Calls{}) << "nothing held, nothing removed";

  claim.Take(lab, "10.10.0.200", "Station gateway");
  claim.Take(lab, "10.10.0.200", "Station gateway");
  EXPECT_EQ(lab.Calls(),
            (Calls{"ensure 10.10.0.200 Station gateway", "ensure 10.10.0.200 Station gateway"}))
      << "the same address is ensured again, never removed";
  claim.Take(lab, "10.10.0.201", "Station gateway");
  EXPECT_EQ(lab.Calls(),
            (Calls{"remove 10.10.0.200 Station gateway", "ensure 10.10.0.201 Station gateway"}));
  EXPECT_EQ(claim.Held(), "10.10.0.201");

  lab.fail_ensure = "10.10.0.202";
  EXPECT_THROW(claim.Take(lab, "10.10.0.202", "Station gateway"), apperr::Error);
  EXPECT_EQ(lab.Calls(),
            (Calls{"remove 10.10.0.201 Station gateway", "ensure 10.10.0.202 Station gateway",
                   "remove 10.10.0.202 Station gateway"}));
  EXPECT_EQ(claim.Held(), "");

  claim.Take(lab, "10.10.0.200", "SCADA master");
  claim.Give(nullptr, "SCADA master");
  EXPECT_EQ(claim.Held(), "");
}

class GatewayNetworkTest : public testing::ManagerFixture {
 protected:
  void SetUp() override {
    ManagerFixture::SetUp();
    projects_.ieds->at(0).AsObject()->Set("ip", "10.1.1.7");
    manager_->SetAdapters([this] { return adapters_; });
    manager_->SetSource([this](const std::string& host) {
      hosts_.push_back(host);
      return route_;
    });
    lab_ = std::make_shared<RecordingLab>();
  }
  void Listen(const char* listen, const char* address, const char* protocol = "iec104") {
    auto s = gateway::CopyObject(*projects_.section);
    s->Set("listen", listen)
        .Set("listen_address", address)
        .Set("protocol", protocol)
        .Set("own_addresses", pyjson::Decode(R"(["10.10.0.200",7,""])"))
        .Set("settings", Obj(R"({"iec104":{"port":2405},"dnp3":{"port":20000}})"));
    projects_.section = s;
  }
  std::string View() {
    auto v = manager_->Network();
    v->Delete("choices");
    return pyjson::Compact(v);
  }
  // The settings of the last start request.
  std::string Sent() { return pyjson::Compact(*last_->requests.at(1)->Find("settings")); }

  std::vector<netcfg::Adapter> adapters_ = {
      Card("Ethernet", "Up", {"10.1.1.5", "10.1.1.7"}),
      Card("Trevalinor Lab", "Up", {"10.10.0.200"}, "virtual_lab"),
      Card("Wi-Fi", "Up", {"192.168.5.2"}, "wifi"),
  };
  std::string route_ = "192.168.5.2";
  std::vector<std::string> hosts_;
  std::shared_ptr<RecordingLab> lab_;
};

TEST_F(GatewayNetworkTest, ViewOfEachListenChoice) {
  struct Case {
    const char* listen;
    const char* address;
    std::string route;
    bool lab;
    const char* want;
  };
  const Case cases[] = {
      {"this_pc", "", "", false,
       R"({"choice":"this_pc","connect_to":"127.0.0.1","connect_adapter":"","others":0,)"
       R"("port":2405,"allowed":"","allowed_works":true,"note":"",)"
       R"("own_addresses":["10.10.0.200"],"own":false,"lab_ready":false})"},
      {"network", "", "192.168.5.2", true,
       R"({"choice":"network","connect_to":"192.168.5.2","connect_adapter":"Wi-Fi","others":1,)"
       R"("port":2405,"allowed":"","allowed_works":true,"note":"",)"
       R"("own_addresses":["10.10.0.200"],"own":false,"lab_ready":true})"},
      // The route's address is not offered (no route at all, here): the first choice stands in.
      {"network", "", "", false,
       R"({"choice":"network","connect_to":"10.1.1.5","connect_adapter":"Ethernet","others":1,)"
       R"("port":2405,"allowed":"","allowed_works":true,"note":"",)"
       R"("own_addresses":["10.10.0.200"],"own":false,"lab_ready":false})"},
      {"network", "10.1.1.5", "", false,
       R"({"choice":"10.1.1.5","connect_to":"10.1.1.5","connect_adapter":"Ethernet","others":0,)"
       R"("port":2405,"allowed":"","allowed_works":true,"note":"",)"
       R"("own_addresses":["10.10.0.200"],"own":false,"lab_ready":false})"},
      {"network", "10.0.0.5", "", false,
       R"({"choice":"10.0.0.5","connect_to":"10.0.0.5","connect_adapter":"","others":0,)"
       R"("port":2405,"allowed":"","allowed_works":true,)"
       R"("note":"This PC has no address 10.0.0.5 now. Choose another network.",)"
       R"("own_addresses":["10.10.0.200"],"own":false,"lab_ready":false})"},
      {"network", "10.10.0.200", "", false,
       R"({"choice":"10.10.0.200","connect_to":"10.10.0.200","connect_adapter":"Trevalinor Lab",)"
       R"("others":0,"port":2405,"allowed":"","allowed_works":true,)"
       R"("note":"The Trevalinor Lab card is missing, so 10.10.0.200 cannot be used. Create it )"
       R"(on the lab network page.","own_addresses":["10.10.0.200"],"own":true,"lab_ready":false})"},
      {"network", "10.10.0.200", "", true,
       R"({"choice":"10.10.0.200","connect_to":"10.10.0.200","connect_adapter":"Trevalinor Lab",)"
       R"("others":0,"port":2405,"allowed":"","allowed_works":true,"note":"",)"
       R"("own_addresses":["10.10.0.200"],"own":true,"lab_ready":true})"},
  };
  for (const auto& c : cases) {
    Listen(c.listen, c.address);
    route_ = c.route;
    manager_->SetLab(c.lab ? lab_ : nullptr);
    EXPECT_EQ(View(), c.want) << c.listen << " " << c.address;
  }
  EXPECT_EQ(hosts_, (std::vector<std::string>{"192.0.2.1", "192.0.2.1"}))
      << "the route is asked only when listening on all networks";
  EXPECT_EQ(pyjson::Compact(*manager_->Network()->Find("choices")),
            R"([{"address":"10.1.1.5","adapter":"Ethernet"},)"
            R"({"address":"192.168.5.2","adapter":"Wi-Fi"}])");

  // DNP3 admits the one address as well.
  Listen("this_pc", "", "dnp3");
  EXPECT_TRUE(manager_->Network()->Find("allowed_works")->AsBool());
  EXPECT_EQ(manager_->Network()->Find("port")->AsInt(), 20000);
}

TEST_F(GatewayNetworkTest, SaveNetworkChecksChoiceAndAdmittedAddress) {
  struct Case {
    const char* choice;
    const char* allowed;
    const char* want;  // "ok listen listen_address allowed" or the refusal
  };
  const Case cases[] = {
      {"this_pc", "", "ok this_pc  "},
      {"network", "", "ok network  "},
      {"10.1.1.5", "192.168.1.50", "ok network 10.1.1.5 192.168.1.50"},
      {"10.10.0.200", "::ffff:192.168.1.50", "ok network 10.10.0.200 ::ffff:192.168.1.50"},
      {"10.1.1.7", "", "1 This PC has no address 10.1.1.7. Choose one from the list."},
      {"10.0.0.5", "", "1 This PC has no address 10.0.0.5. Choose one from the list."},
      {"network", "fe80::1",
       "1 Type the SCADA address as IPv4, for example 192.168.1.50, or leave it empty"},
  };
  for (const auto& c : cases) {
    Listen("network", "10.1.1.5");
    int saves = projects_.saves;
    topics_.clear();
    std::string got = Failure([&] { manager_->SaveNetwork(c.choice, c.allowed); });
    if (got == "ok") {
      got += " " + Text(projects_.section, "listen") + " " +
             Text(projects_.section, "listen_address") + " " +
             Text(projects_.section, "allowed_scada");
      EXPECT_EQ(projects_.saves, saves + 1);
      EXPECT_EQ(topics_, (std::vector<std::string>{"gateway.status"}));
    } else {
      EXPECT_EQ(projects_.saves, saves) << "a refusal saves nothing";
    }
    EXPECT_EQ(got, c.want) << c.choice << " " << c.allowed;
  }

  Listen("this_pc", "");
  manager_->Start();
  int saves = projects_.saves;
  EXPECT_EQ(Failure([&] { manager_->SaveNetwork("network", ""); }),
            "1 Stop the gateway before changing its network");
  EXPECT_EQ(Failure([&] { manager_->AddOwnAddress("10.10.0.201"); }),
            "1 Stop the gateway before changing its network");
  EXPECT_EQ(projects_.saves, saves);
}

TEST_F(GatewayNetworkTest, AddOwnAddressRecordsOnceAndChoosesIt) {
  Listen("this_pc", "");
  projects_.section->Set("allowed_scada", "192.168.1.50");
  const char* no_card =
      "1 Create the lab network card first (Network > This PC lab network). An own address "
      "lives on that card.";
  EXPECT_EQ(Failure([&] { manager_->AddOwnAddress("10.10.0.201"); }), no_card);
  manager_->SetLab(lab_);
  lab_->ready = false;
  EXPECT_EQ(Failure([&] { manager_->AddOwnAddress("10.10.0.201"); }), no_card);
  lab_->ready = true;

  manager_->AddOwnAddress(" 10.10.0.201 ");
  EXPECT_EQ(lab_->Calls(), Calls{"check  10.10.0.201  Station gateway"});
  EXPECT_EQ(pyjson::Compact(*projects_.section->Find("own_addresses")),
            R"(["10.10.0.200","10.10.0.201"])")
      << "texts only, the checked form appended";
  EXPECT_EQ(Text(projects_.section, "listen_address"), "10.10.0.201");
  EXPECT_EQ(Text(projects_.section, "allowed_scada"), "192.168.1.50");

  Listen("this_pc", "");
  manager_->AddOwnAddress("10.10.0.200");
  EXPECT_EQ(pyjson::Compact(*projects_.section->Find("own_addresses")), R"(["10.10.0.200",7,""])")
      << "an address already own is not added twice";
  EXPECT_EQ(Text(projects_.section, "listen_address"), "10.10.0.200");
  EXPECT_EQ(manager_->OwnAddresses(),
            (std::map<std::string, std::string>{{"10.10.0.200", "Station gateway"}}));
  EXPECT_TRUE(manager_->CardAddresses().empty()) << "chosen, not yet on the card";

  lab_->refuse = "10.1.1.5 is an address of this PC.";
  EXPECT_EQ(Failure([&] { manager_->AddOwnAddress("10.1.1.5"); }),
            "0 10.1.1.5 is an address of this PC.");
}

TEST_F(GatewayNetworkTest, StartBindsAndAdmitsAndHoldsTheOwnAddress) {
  // An own address: claimed for the run, bound, given back at the stop.
  Listen("network", "10.10.0.200");
  projects_.section->Set("allowed_scada", "::ffff:127.0.0.1");
  EXPECT_EQ(Failure([&] { manager_->Start(); }),
            "1 The lab network is not available, so 10.10.0.200 cannot be used. Choose another "
            "network.");
  manager_->SetLab(lab_);
  manager_->Start();
  EXPECT_EQ(lab_->Calls(), Calls{"ensure 10.10.0.200 Station gateway"});
  EXPECT_EQ(Sent(), R"({"port":2405,"common_address":1,"t1":15,"t2":10,"t3":20,"k":12,"w":8,)"
                    R"("bind":"10.10.0.200","allowed":"127.0.0.1"})");
  EXPECT_EQ(manager_->CardAddresses(),
            (std::map<std::string, std::string>{{"10.10.0.200", "Station gateway"}}));
  manager_->Stop(true);
  EXPECT_EQ(lab_->Calls(), Calls{"remove 10.10.0.200 Station gateway"});
  EXPECT_TRUE(manager_->CardAddresses().empty());

  // A start that fails after the claim gives it back.
  script_ = [](const std::string& op, const Object* a) -> Value {
    if (op == "start") throw apperr::Error(apperr::Kind::kUnavailable, "port in use");
    return testing::GoodWorker(op, a);
  };
  EXPECT_EQ(Failure([&] { manager_->Start(); }), "3 port in use");
  EXPECT_EQ(lab_->Calls(),
            (Calls{"ensure 10.10.0.200 Station gateway", "remove 10.10.0.200 Station gateway"}));
  EXPECT_TRUE(manager_->CardAddresses().empty());
  script_ = testing::GoodWorker;

  // DNP3 gets the admitted address too; an address of the PC is bound as it is.
  Listen("network", "10.1.1.5", "dnp3");
  projects_.section->Set("allowed_scada", "192.168.1.50");
  manager_->Start();
  EXPECT_NE(Sent().find(R"("bind":"10.1.1.5","allowed":"192.168.1.50")"), std::string::npos)
      << Sent();
  manager_->Stop(true);
  EXPECT_EQ(lab_->Calls(), Calls{}) << "no own address, nothing on the card";

  // All networks, and an address the PC no longer has.
  Listen("network", "");
  projects_.section->Set("allowed_scada", "");
  manager_->Start();
  EXPECT_EQ(Sent().find("allowed"), std::string::npos);
  EXPECT_NE(Sent().find(R"("bind":"0.0.0.0")"), std::string::npos);
  manager_->Stop(true);
  Listen("network", "10.0.0.5");
  EXPECT_EQ(Failure([&] { manager_->Start(); }),
            "1 This PC has no address 10.0.0.5 now. Choose another network in Network.");

  // OwnAddresses follows the choice, not the list.
  Listen("this_pc", "10.10.0.200");
  EXPECT_TRUE(manager_->OwnAddresses().empty());
}

}  // namespace
}  // namespace gateway::service
