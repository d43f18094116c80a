#include "gateway/service/master_net.h"

#include <gtest/gtest.h>

#include "gateway/service/master_fixture.h"
#include "gateway/service/test_fakes.h"

namespace gateway::service {
namespace {

using testing::Card;
using testing::Failure;
using testing::Obj;
using testing::RecordingLab;
using Calls = std::vector<std::string>;

class MasterNetworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    net_.Neighbours().SetAdapters([this] { return adapters_; });
    net_.Neighbours().SetSource([this](const std::string& host) {
      hosts_.push_back(host);
      return route_;
    });
  }
  void Local(const std::string& local) { section_->Set("local", local); }
  std::string View() {
    auto v = net_.Network();
    v->Delete("choices");
    return pyjson::Compact(v);
  }
  ObjectPtr section_ = Obj(R"({"protocol":"iec104","host":"device.lab","local":"",
      "own_addresses":["10.10.0.200","10.10.0.201",3]})");
  int saves_ = 0;
  bool busy_ = false;
  ListPtr ieds_ = pyjson::Decode(R"([{"id":"i1","ip":"10.1.1.7"}])").AsList();
  std::vector<netcfg::Adapter> adapters_ = {
      Card("Ethernet", "Up", {"10.1.1.5", "10.1.1.7"}),
      Card("Trevalinor Lab", "Up", {"10.10.0.200"}, "virtual_lab"),
      Card("Wi-Fi", "Up", {"192.168.5.2"}, "wifi"),
  };
  std::string route_;
  std::vector<std::string> hosts_;
  std::shared_ptr<RecordingLab> lab_ = std::make_shared<RecordingLab>();
  MasterNetwork net_{{[this] { return section_; },
                      [this](const ObjectPtr& s) {
                        section_ = s;
                        ++saves_;
                      },
                      [this] { return busy_; }, [this] { return ieds_; }}};
};

TEST_F(MasterNetworkTest, ViewAndNoteOfEachChoice) {
  struct Case {
    const char* local;
    const char* route;
    bool lab;
    const char* want;  // source, source_adapter, note, own and lab_ready
  };
  const Case cases[] = {
      {"", "10.1.1.5", false, R"("source":"10.1.1.5","source_adapter":"Ethernet","note":"")"},
      {"", "", false, R"("source":"","source_adapter":"","note":"")"},
      {"10.1.1.5", "10.1.1.5", false,
       R"("source":"10.1.1.5","source_adapter":"Ethernet","note":"")"},
      {"10.1.1.5", "192.168.5.2", false,
       R"("source":"10.1.1.5","source_adapter":"Ethernet","note":"This PC reaches this device )"
       R"(through Wi-Fi (192.168.5.2). From 10.1.1.5 the connection may fail.")"},
      {"10.1.1.5", "10.9.9.9", false,
       R"("source":"10.1.1.5","source_adapter":"Ethernet","note":"This PC reaches this device )"
       R"(through 10.9.9.9. From 10.1.1.5 the connection may fail.")"},
      {"10.0.0.9", "10.1.1.5", false,
       R"("source":"10.0.0.9","source_adapter":"","note":"This PC has no address 10.0.0.9 now. )"
       R"(Choose another network, or All networks.")"},
      {"10.10.0.200", "10.1.1.5", false,
       R"("source":"10.10.0.200","source_adapter":"","note":"The Trevalinor Lab card is missing, )"
       R"(so 10.10.0.200 cannot be used. Create it on the lab network page.")"},
      {"10.10.0.200", "10.1.1.5", true,
       R"("source":"10.10.0.200","source_adapter":"Trevalinor Lab","note":"This device is on )"
       R"(Ethernet (10.1.1.5). From the own address 10.10.0.200 only devices on this PC can be )"
       R"(reached. Choose All networks.")"},
      {"10.10.0.200", "127.0.0.1", true,
       R"("source":"10.10.0.200","source_adapter":"Trevalinor Lab","note":"")"},
  };
  for (const auto& c : cases) {
    Local(c.local);
    route_ = c.route;
    net_.Neighbours().SetLab(c.lab ? lab_ : nullptr);
    bool own = std::string(c.local).starts_with("10.10.");
    std::string want = std::string(R"({"local":")") + c.local + "\"," + c.want +
                       R"(,"own_addresses":["10.10.0.200","10.10.0.201"],"own":)" +
                       (own ? "true" : "false") + R"(,"lab_ready":)" + (c.lab ? "true" : "false") +
                       "}";
    EXPECT_EQ(View(), want) << c.local << " via " << c.route;
  }
  for (const auto& h : hosts_) EXPECT_EQ(h, "device.lab");
  EXPECT_EQ(hosts_.size(), 7u) << "no route question while the own address has no card, or for "
                                  "an address gone from this PC";
  EXPECT_EQ(pyjson::Compact(*net_.Network()->Find("choices")),
            R"([{"address":"10.1.1.5","adapter":"Ethernet"},)"
            R"({"address":"192.168.5.2","adapter":"Wi-Fi"}])");
}

TEST_F(MasterNetworkTest, SavesAndOwnAddresses) {
  EXPECT_EQ(Failure([&] { net_.SaveNetwork("10.0.0.9"); }),
            "1 This PC has no address 10.0.0.9. Choose one from the list.");
  EXPECT_EQ(Failure([&] { net_.SaveNetwork("10.1.1.7"); }),
            "1 This PC has no address 10.1.1.7. Choose one from the list.")
      << "an IED's address is never a source";
  EXPECT_EQ(saves_, 0);
  net_.SaveNetwork("10.1.1.5");
  EXPECT_EQ(Text(section_, "local"), "10.1.1.5");
  net_.SaveNetwork("10.10.0.201");
  net_.SaveNetwork("");
  EXPECT_EQ(Text(section_, "local"), "");
  EXPECT_EQ(saves_, 3);

  EXPECT_EQ(Failure([&] { net_.AddOwnAddress("10.10.0.202"); }),
            "1 Create the lab network card first (Network > This PC lab network). An own "
            "address lives on that card.");
  net_.Neighbours().SetLab(lab_);
  net_.AddOwnAddress(" 10.10.0.202 ");
  EXPECT_EQ(lab_->Calls(), Calls{"check  10.10.0.202  SCADA master"});
  EXPECT_EQ(pyjson::Compact(*section_->Find("own_addresses")),
            R"(["10.10.0.200","10.10.0.201","10.10.0.202"])");
  EXPECT_EQ(Text(section_, "local"), "10.10.0.202");
  net_.AddOwnAddress("10.10.0.200");
  EXPECT_EQ(section_->Find("own_addresses")->AsList()->size(), 3u);
  EXPECT_EQ(Text(section_, "local"), "10.10.0.200");
  EXPECT_EQ(net_.OwnAddresses(),
            (std::map<std::string, std::string>{{"10.10.0.200", "SCADA master"}}));

  busy_ = true;
  int saves = saves_;
  for (auto f : std::vector<std::function<void()>>{[&] { net_.SaveNetwork(""); },
                                                   [&] { net_.AddOwnAddress("10.10.0.203"); }})
    EXPECT_EQ(Failure(f), "1 Disconnect before changing the network");
  EXPECT_EQ(saves_, saves);
  Local("10.1.1.5");
  EXPECT_TRUE(net_.OwnAddresses().empty());
}

TEST_F(MasterNetworkTest, ClaimAroundConnections) {
  Local("10.10.0.200");
  EXPECT_EQ(Failure([&] { net_.EnsureOwn(*section_); }),
            "1 The lab network is not available, so 10.10.0.200 cannot be used. Choose another "
            "network.");
  net_.Neighbours().SetLab(lab_);
  net_.EnsureOwn(*section_);
  net_.EnsureOwn(*section_);  // a reconnect
  EXPECT_EQ(net_.CardAddresses(),
            (std::map<std::string, std::string>{{"10.10.0.200", "SCADA master"}}));
  Local("10.10.0.201");
  net_.EnsureOwn(*section_);
  net_.GiveBack();
  net_.GiveBack();
  EXPECT_EQ(lab_->Calls(),
            (Calls{"ensure 10.10.0.200 SCADA master", "ensure 10.10.0.200 SCADA master",
                   "remove 10.10.0.200 SCADA master", "ensure 10.10.0.201 SCADA master",
                   "remove 10.10.0.201 SCADA master"}));
  EXPECT_TRUE(net_.CardAddresses().empty());

  lab_->fail_ensure = "10.10.0.201";
  EXPECT_EQ(Failure([&] { net_.EnsureOwn(*section_); }),
            "0 The lab network service does not answer");
  EXPECT_TRUE(net_.CardAddresses().empty());
  lab_->Calls();
  for (const char* local : {"", "10.1.1.5", "10.0.0.9"}) {
    Local(local);
    net_.EnsureOwn(*section_);
  }
  EXPECT_EQ(lab_->Calls(), Calls{}) << "only an own address is claimed";
}

TEST_F(MasterNetworkTest, NetworkNoteOnAFailedConnection) {
  Local("10.1.1.5");
  route_ = "192.168.5.2";
  auto noted = [&](std::exception_ptr e) {
    try {
      std::rethrow_exception(net_.WithNetworkNote(e));
    } catch (const apperr::Error& err) {
      return std::to_string(static_cast<int>(err.kind())) + " " + err.code() + " " + err.message();
    } catch (const std::exception& err) {
      return std::string("plain ") + err.what();
    }
  };
  EXPECT_EQ(noted(std::make_exception_ptr(
                apperr::Error(apperr::Kind::kUnavailable, "Native connect request timed out"))),
            "3  Native connect request timed out This PC reaches this device through Wi-Fi "
            "(192.168.5.2). From 10.1.1.5 the connection may fail.");
  EXPECT_EQ(noted(std::make_exception_ptr(apperr::Coded("refused", "Refused."))),
            "0 refused Refused. This PC reaches this device through Wi-Fi (192.168.5.2). From "
            "10.1.1.5 the connection may fail.");
  EXPECT_EQ(noted(std::make_exception_ptr(apperr::Error(
                apperr::Kind::kUnavailable, "This PC cannot reach 10.2.0.1 from 10.1.1.5"))),
            "3  This PC cannot reach 10.2.0.1 from 10.1.1.5");
  EXPECT_EQ(noted(std::make_exception_ptr(std::runtime_error("boom"))), "plain boom");
  route_ = "10.1.1.5";
  EXPECT_EQ(noted(std::make_exception_ptr(apperr::RuntimeError("Connection refused"))),
            "3  Connection refused");
}

}  // namespace
}  // namespace gateway::service

namespace gateway::service {
namespace {

using testing::Card;
using testing::RecordingLab;
using Calls = std::vector<std::string>;

// The network steps inside the Master's connections: the claim around each connection, the
// local address handed to the worker and the note on a failed connect.
class MasterLinkNetworkTest : public testing::MasterFixture {
 protected:
  void SetUp() override {
    MasterFixture::SetUp();
    master_->SetAdapters([] {
      return std::vector<netcfg::Adapter>{Card("Ethernet", "Up", {"10.1.1.5"}),
                                          Card("Wi-Fi", "Up", {"192.168.5.2"}, "wifi")};
    });
    master_->SetSource([](const std::string&) { return std::string("192.168.5.2"); });
    SetMaster("own_addresses", pyjson::Decode(R"(["10.10.0.200"])"));
  }
  std::string SentLocal() {
    for (const auto& r : last_->requests)
      if (const Value* s = r->Find("settings"); s && s->IsObject())
        return Text(s->AsObject(), "local");
    return "<no connect>";
  }
  std::shared_ptr<RecordingLab> lab_ = std::make_shared<RecordingLab>();
};

TEST_F(MasterLinkNetworkTest, OwnAddressHeldWhileConnected) {
  SetMaster("local", "10.10.0.200");
  master_->SetLab(lab_);
  Connected();
  EXPECT_EQ(SentLocal(), "10.10.0.200");
  EXPECT_EQ(lab_->Calls(), Calls{"ensure 10.10.0.200 SCADA master"});
  EXPECT_EQ(master_->CardAddresses(),
            (std::map<std::string, std::string>{{"10.10.0.200", "SCADA master"}}));
  EXPECT_EQ(Failure([&] { master_->Network().SaveNetwork(""); }),
            "1 Disconnect before changing the network");
  master_->Disconnect(true);
  EXPECT_EQ(lab_->Calls(), Calls{"remove 10.10.0.200 SCADA master"});
  EXPECT_TRUE(master_->CardAddresses().empty());

  // A refused connect gives the claim back at once.
  script_ = [](const std::string& op, const Object* a) -> Value {
    if (op == "connect") throw apperr::RuntimeError("Connection refused");
    return testing::GoodMaster(op, a);
  };
  EXPECT_EQ(Failure([&] { master_->Connect(); }),
            "3 Connection refused This device is on Wi-Fi (192.168.5.2). From the own address "
            "10.10.0.200 only devices on this PC can be reached. Choose All networks.");
  EXPECT_EQ(lab_->Calls(),
            (Calls{"ensure 10.10.0.200 SCADA master", "remove 10.10.0.200 SCADA master"}));
  EXPECT_FALSE(master_->Busy());
}

TEST_F(MasterLinkNetworkTest, AFailedConnectExplainsTheRoute) {
  SetMaster("local", "10.1.1.5");
  script_ = [](const std::string& op, const Object* a) -> Value {
    if (op == "connect") throw apperr::RuntimeError("Connection refused");
    return testing::GoodMaster(op, a);
  };
  EXPECT_EQ(Failure([&] { master_->Connect(); }),
            "3 Connection refused This PC reaches this device through Wi-Fi (192.168.5.2). From "
            "10.1.1.5 the connection may fail.");
  EXPECT_EQ(SentLocal(), "10.1.1.5");
}

}  // namespace
}  // namespace gateway::service
