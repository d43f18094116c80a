#include "gateway/service/master.h"

#include <gtest/gtest.h>

#include "gateway/masterpoints/points.h"
#include "gateway/service/master_fixture.h"
#include "gateway/service/test_values.h"
#include "native/frame.h"

namespace gateway::service {
namespace {

using namespace std::chrono_literals;
using testing::GoodMaster;
using testing::Obj;

class MasterTest : public testing::MasterFixture {};

TEST_F(MasterTest, ConnectAsksForAllValuesAndDisconnectEndsTheWorker) {
  auto status = Connected();
  EXPECT_EQ(Text(status, "state"), "connected");
  EXPECT_EQ(Text(status, "message"), "Connected to 127.0.0.1:2404");
  EXPECT_TRUE(status->Find("link_open")->AsBool());
  EXPECT_EQ(spawned_exe_, exe_);
  EXPECT_EQ(last_->Ops(), (std::vector<std::string>{"hello", "connect", "interrogate"}));
  EXPECT_EQ(pyjson::Compact(last_->requests[1]),
            R"({"protocol":"iec104","settings":{"port":2404,"common_address":1,)"
            R"("originator_address":0,"t0":10,"t1":15,"t2":10,"t3":20,"k":12,"w":8,)"
            R"("time_tagged_commands":false,"gi_minutes":15,"host":"127.0.0.1"}})");
  EXPECT_EQ(last_->timeouts["connect"], 20s);
  EXPECT_EQ(last_->timeouts["interrogate"], 60s);
  // Connect remembers to connect again at the next start, once.
  EXPECT_TRUE(MasterKey("auto_connect").AsBool());
  EXPECT_EQ(projects_.saves, 1);
  ASSERT_EQ(emitted_.size(), 1u);
  EXPECT_EQ(emitted_[0].second, R"({"protocol":"iec104","host":"127.0.0.1","port":2404})");
  status = master_->Status();
  EXPECT_TRUE(status->Find("last_interrogation")->IsFloat());
  EXPECT_EQ(TrafficTexts(), (std::vector<std::string>{
                                "IEC 104 master connected to 127.0.0.1:2404",
                                "Asked for all values: confirmed; counters confirmed"}));
  EXPECT_EQ(Failure([&] { master_->Connect(); }), "1 Already connected; press Disconnect first");
  EXPECT_TRUE(master_->Link().asked);

  // Shutdown leaves auto_connect for the next start.
  auto first = last_;
  status = master_->Disconnect(false);
  EXPECT_EQ(Text(status, "state"), "disconnected");
  EXPECT_EQ(Text(status, "message"), "");
  EXPECT_EQ(first->Ops().back(), "stop");
  EXPECT_FALSE(first->killed);
  EXPECT_TRUE(first->closed);
  EXPECT_TRUE(MasterKey("auto_connect").AsBool());
  EXPECT_EQ(EmittedNames().back(), "master_disconnected");
  EXPECT_EQ(TrafficTexts().back(), "Disconnected");
  EXPECT_EQ(topics_.back(), "master.points");

  // auto_connect already set: nothing is saved; a user's Disconnect clears it.
  Connected();
  EXPECT_EQ(projects_.saves, 1);
  master_->Disconnect(true);
  EXPECT_FALSE(MasterKey("auto_connect").AsBool());
  EXPECT_FALSE(master_->Link().connected);

  // Without a worker: the disconnected status, nothing logged or emitted.
  size_t events = EmittedNames().size(), lines = TrafficTexts().size();
  EXPECT_EQ(Text(master_->Disconnect(true), "state"), "disconnected");
  EXPECT_EQ(EmittedNames().size(), events);
  EXPECT_EQ(TrafficTexts().size(), lines);
}

TEST_F(MasterTest, ConnectRefusals) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    const char* want;
  };
  const Case cases[] = {
      {"no program", [&] { std::filesystem::remove(exe_); },
       "3 The master program (tavrin_master) is not built yet; rebuild the native programs"},
      {"no host", [&] { SetMaster("host", ""); },
       "1 Type the address of the gateway, RTU or outstation first"},
      {"unknown protocol", [&] { SetMaster("protocol", "iec61850"); },
       "1 Choose IEC 104 (iec104), DNP3 (dnp3) or Modbus TCP (modbus)"},
      {"no DNP3 in this worker",
       [&] {
         SetMaster("protocol", "dnp3");
         script_ = [](const std::string& op, const Object* a) -> Value {
           if (op == "hello") return pyjson::Decode(R"({"capabilities":["master_modbus"]})");
           return GoodMaster(op, a);
         };
       },
       "3 Trevalinor cannot act as DNP3 master in this build yet"},
      {"device refuses",
       [&] {
         script_ = [](const std::string& op, const Object* a) -> Value {
           if (op == "connect")
             throw apperr::Error(apperr::Kind::kUnavailable,
                                 "Nothing is listening on 127.0.0.1:2404 (the connection was "
                                 "refused). Check the port, and that the device is running.");
           return GoodMaster(op, a);
         };
       },
       "3 Nothing is listening on 127.0.0.1:2404 (the connection was refused). Check the port, "
       "and that the device is running."},
  };
  for (const auto& c : cases) {
    SetUp();
    c.setup();
    EXPECT_EQ(Failure([&] { master_->Connect(); }), c.want) << c.name;
    EXPECT_FALSE(master_->Busy()) << c.name;
    EXPECT_EQ(master_->Status()->Find("state")->AsString(), "disconnected") << c.name;
    if (last_) {
      EXPECT_TRUE(last_->closed) << c.name;
    }
    EXPECT_TRUE(emitted_.empty()) << c.name;
    EXPECT_EQ(projects_.saves, 0) << c.name;
    TearDown();
    last_.reset();
  }
}

TEST(MasterConnectTimeout, FollowsT0) {
  EXPECT_EQ(ConnectTimeout(*Obj(R"({"t0":30})")), 40s);
  EXPECT_EQ(ConnectTimeout(*Obj(R"({"t0":"30"})")), 10s);
  EXPECT_EQ(ConnectTimeout(*Obj(R"({"port":20000})")), 20s);
  EXPECT_EQ(pyjson::Compact(WorkerSettings(*Obj(R"({"port":502})"),
                                           *Obj(R"({"host":"10.0.0.9","local":"10.0.0.2"})"))),
            R"({"port":502,"host":"10.0.0.9","local":"10.0.0.2"})");
  EXPECT_EQ(pyjson::Compact(WorkerSettings(*Obj(R"({"port":502})"), *Obj(R"({"local":""})"))),
            R"({"port":502,"host":null})");
}

TEST_F(MasterTest, IEC104WithT0ThirtyWaitsFortySeconds) {
  SetSetting("iec104", "t0", int64_t{30});
  Connected();
  EXPECT_EQ(last_->timeouts["connect"], 40s);
}

TEST_F(MasterTest, LostLinkIsRetriedEveryTenSeconds) {
  bool refuse = false;
  script_ = [&](const std::string& op, const Object* a) -> Value {
    if (op == "connect" && refuse)
      throw apperr::Error(apperr::Kind::kUnavailable, "No answer from 127.0.0.1:2404 within 10 s");
    return GoodMaster(op, a);
  };
  Connected();
  // The worker's own close on a Disconnect is no loss.
  Event(R"({"event":"master_link","state":"closed","reason":"Disconnected by you"})");
  EXPECT_EQ(Text(master_->Status(), "state"), "connected");

  Event(R"({"event":"master_link","state":"closed","reason":"The connection to 127.0.0.1:2404 closed"})");
  auto status = master_->Status();
  EXPECT_EQ(Text(status, "state"), "lost");
  EXPECT_EQ(Text(status, "message"),
            "The connection to 127.0.0.1:2404 closed. Trying again every 10 s.");
  EXPECT_FALSE(status->Find("link_open")->AsBool());
  EXPECT_EQ(Failure([&] { master_->Interrogate(); }),
            "1 Not connected to the device; press Connect first");

  // A failed attempt after the tick and 10 s keeps "lost" and says why.
  refuse = true;
  Tick(1s);
  Tick(9s);
  EXPECT_EQ(Count("disconnect"), 0u);
  Tick(1s);
  EXPECT_EQ(Count("disconnect"), 1u);
  status = master_->Status();
  EXPECT_EQ(Text(status, "state"), "lost");
  EXPECT_EQ(Text(status, "message"),
            "Still trying to reach the device: No answer from 127.0.0.1:2404 within 10 s");

  // The next one succeeds and asks for all values again.
  refuse = false;
  Tick(1s);
  Tick(10s);
  status = master_->Status();
  EXPECT_EQ(Text(status, "state"), "connected");
  EXPECT_EQ(Text(status, "message"), "Connected again");
  EXPECT_TRUE(status->Find("link_open")->AsBool());
  auto ops = last_->Ops();
  EXPECT_EQ(std::vector<std::string>(ops.end() - 3, ops.end()),
            (std::vector<std::string>{"disconnect", "connect", "interrogate"}));

  // A link that reopens by itself opens without changing the state text.
  Event(R"({"event":"master_link","state":"closed"})");
  EXPECT_EQ(Text(master_->Status(), "message"), "The link closed. Trying again every 10 s.");
  Event(R"({"event":"master_link","state":"open","reason":"Connected to 127.0.0.1:2404"})");
  EXPECT_TRUE(master_->LinkOpen());
  EXPECT_EQ(Text(master_->Status(), "state"), "lost");

  // Closed-link events of a worker being ended never turn "disconnected" into "lost".
  master_->Disconnect(true);
  Event(R"({"event":"master_link","state":"closed","reason":"lost"})");
  EXPECT_EQ(Text(master_->Status(), "state"), "disconnected");
}

TEST_F(MasterTest, KeepTaskAsksOnItsPeriod) {
  // gi_minutes 0: the first read only.
  SetSetting("iec104", "gi_minutes", int64_t{0});
  Connected();
  for (int i = 0; i < 120; ++i) Tick(1s);
  EXPECT_EQ(Count("interrogate"), 1u);
  master_->Disconnect(false);

  // One minute: asked again after 60 ticks.
  SetSetting("iec104", "gi_minutes", int64_t{1});
  Connected();
  for (int i = 0; i < 59; ++i) Tick(1s);
  EXPECT_EQ(Count("interrogate"), 1u);
  Tick(1s);
  EXPECT_EQ(Count("interrogate"), 2u);
  master_->Disconnect(false);

  // Modbus polls every poll_ms while the link is open and no Find registers run is going on.
  SetMaster("protocol", "modbus");
  SetMaster("modbus_ranges", pyjson::Decode(R"([{"table":"holding_registers","start":0,"count":4,"data_type":"uint16","word_order":"big"}])"));
  Connected();
  EXPECT_EQ(Count("poll"), 1u);
  EXPECT_EQ(Count("interrogate"), 0u);
  Tick(499ms);
  EXPECT_EQ(Count("poll"), 1u);
  Tick(1ms);
  EXPECT_EQ(Count("poll"), 2u);
  EXPECT_EQ(last_->timeouts["poll"], 30s);
  EXPECT_EQ(pyjson::Compact(*last_->requests.back()->Find("ranges")),
            R"([{"table":"holding_registers","start":0,"count":4,"data_type":"uint16","word_order":"big"}])");
}

TEST_F(MasterTest, SecondInterrogationWhileTheFirstReadIsInFlight) {
  std::atomic<int> calls{0};
  script_ = [&](const std::string& op, const Object* a) -> Value {
    if (op == "interrogate" && calls++ == 0) gate_.Wait();
    return GoodMaster(op, a);
  };
  master_->Connect();
  for (int i = 0; i < 1000 && calls.load() == 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(calls.load(), 1);
  EXPECT_FALSE(master_->WaitAsked(0ms));
  EXPECT_TRUE(master_->Link().connected);
  EXPECT_FALSE(master_->Link().asked);
  // lastAsked is still null after one tick: the keep task asks again, the worker runs it after.
  Tick(1s);
  EXPECT_EQ(calls.load(), 2);
  EXPECT_FALSE(master_->WaitAsked(0ms));
  gate_.Set();
  EXPECT_TRUE(master_->WaitAsked(1s));
  EXPECT_EQ(Count("interrogate"), 2u);
}

TEST_F(MasterTest, DisconnectDuringTheFirstReadKillsTheWorker) {
  script_ = [&](const std::string& op, const Object* a) -> Value {
    if (op == "interrogate") {
      gate_.Wait();
      throw apperr::Error(apperr::Kind::kUnavailable, "Native worker exited: 1");
    }
    return GoodMaster(op, a);
  };
  master_->Connect();
  auto worker = last_;
  auto status = master_->Disconnect(true);
  EXPECT_TRUE(worker->killed);
  EXPECT_EQ(Count("stop"), 0u);
  EXPECT_TRUE(worker->closed);
  EXPECT_TRUE(master_->WaitAsked(1s));
  // The failed ask of a worker that is gone says nothing.
  status = master_->Status();
  EXPECT_EQ(Text(status, "state"), "disconnected");
  EXPECT_EQ(Text(status, "message"), "");
}

TEST_F(MasterTest, WorkerFailureEndsTheKeepTaskAndConnectStartsAnew) {
  Connected();
  auto failed = last_;
  Event(R"({"event":"worker_failed","error":"pipe closed"})");
  Event(R"({"event":"worker_failed","error":"pipe closed"})");
  auto status = master_->Status();
  EXPECT_EQ(Text(status, "state"), "failed");
  EXPECT_EQ(Text(status, "message"),
            "The master program stopped unexpectedly. Press Connect again.");
  EXPECT_TRUE(master_->Busy());
  // The keep task has ended: no tick asks anything.
  size_t before = failed->Ops().size();
  for (int i = 0; i < 30; ++i) Tick(1s);
  EXPECT_EQ(failed->Ops().size(), before);

  status = Connected();
  EXPECT_EQ(Text(status, "state"), "connected");
  EXPECT_NE(last_, failed);
  EXPECT_TRUE(failed->closed);
  EXPECT_EQ(spawns_, 2);
  // A late failure of the old worker does not touch the new link.
  Event(R"({"event":"worker_failed"})");
  EXPECT_EQ(Text(master_->Status(), "state"), "failed");
}

// A worker ended at its memory ceiling fails the link as any loss does, and says why.
TEST_F(MasterTest, AWorkerStoppedAtItsMemoryCeilingSaysWhy) {
  Connected();
  auto failed = last_;
  EXPECT_EQ(failed->peer, "127.0.0.1");
  Event(
      R"({"event":"worker_failed","memory_ceiling":1073741824,)"
      R"("error":"tavrin_master used more than 1 GB while talking to 127.0.0.1 and was stopped"})");
  auto status = master_->Status();
  EXPECT_EQ(Text(status, "state"), "failed");
  EXPECT_EQ(Text(status, "message"),
            "tavrin_master used more than 1 GB while talking to 127.0.0.1 and was stopped. Press "
            "Connect again.");
  status = Connected();
  EXPECT_EQ(Text(status, "state"), "connected");
  EXPECT_TRUE(failed->closed);
}

TEST_F(MasterTest, Autoconnect) {
  master_->Autoconnect();
  EXPECT_EQ(spawns_, 0);  // auto_connect off

  SetMaster("auto_connect", true);
  std::filesystem::remove(exe_);
  master_->Autoconnect();
  auto status = master_->Status();
  EXPECT_EQ(Text(status, "state"), "failed");
  EXPECT_EQ(Text(status, "message"),
            "Automatic connect failed: The master program (tavrin_master) is not built yet; "
            "rebuild the native programs");
  EXPECT_FALSE(status->Find("available")->AsBool());

  std::ofstream(exe_) << "#!/bin/sh\n";
  master_->Autoconnect();
  EXPECT_EQ(Text(master_->Status(), "state"), "connected");
  EXPECT_EQ(Count("interrogate"), 1u);  // waited for the first read
}

TEST_F(MasterTest, ReceivedValuesFollowTheDevice) {
  int on_values = 0;
  master_->SetOnValues([&] { ++on_values; });
  Connected();
  Event(R"({"event":"master_values","values":[
    {"group":"single","type":"M_SP_NA_1","address":100,"value":1,"quality":0,"time_ms":0,"cause":"interrogated"},
    {"group":"float","type":"M_ME_NC_1","address":200,"value":2.5,"quality":0,"time_ms":0,"cause":"spontaneous"},
    {"group":"nonsense","address":1}]})");
  EXPECT_EQ(on_values, 1);
  EXPECT_EQ(topics_.back(), "master.status");
  ListPtr rows = master_->Points();
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(Text(rows->at(0).AsObject(), "key"), "single:100");
  EXPECT_EQ(Text(rows->at(0).AsObject(), "quality_text"), "good");
  EXPECT_EQ(master_->Status()->Find("points")->AsInt(), 2);

  // Reconnecting to the same device keeps them; a lost link shows them as not current.
  master_->Disconnect(false);
  rows = master_->Points();
  EXPECT_EQ(Text(rows->at(0).AsObject(), "quality_text"), "not current (link lost)");
  Connected();
  EXPECT_EQ(master_->Points()->size(), 2u);

  // Another host in the section shows an empty table, the old one shows them again.
  SetMaster("host", "127.0.0.2");
  EXPECT_EQ(master_->Points()->size(), 0u);
  EXPECT_EQ(master_->Status()->Find("points")->AsInt(), 0);
  SetMaster("host", "127.0.0.1");
  EXPECT_EQ(master_->Points()->size(), 2u);

  // Connecting to another device starts an empty table.
  master_->Disconnect(false);
  SetSetting("iec104", "port", int64_t{2405});
  Connected();
  EXPECT_EQ(master_->Points()->size(), 0u);
  SetSetting("iec104", "port", int64_t{2404});
  EXPECT_EQ(master_->Points()->size(), 0u);
}

// An outstation that names 70,000 addresses: the first 65,536 are kept and answered in pages,
// and a value sent after them shows in the next page at once.
TEST_F(MasterTest, AFullTableIsAnsweredInPagesWithItsNewestValues) {
  Connected();
  auto frame = [&](int64_t first, int64_t n, double value) {
    events_(testing::FloatValuesEvent(first, n, value));
  };
  for (int64_t first = 0; first < 70000; first += 7000) frame(first, 7000, 1.0);
  auto [page, total] = master_->PointsPage(0, 5000);
  EXPECT_EQ(total, 65536u);
  ASSERT_EQ(page->size(), 5000u);
  EXPECT_EQ(Text(page->front().AsObject(), "key"), "float:0");
  EXPECT_LT(pyjson::Compact(Value(page)).size(), size_t{5} << 20);
  auto [last, all] = master_->PointsPage(65000, 5000);
  ASSERT_EQ(last->size(), 536u);
  EXPECT_EQ(Text(last->back().AsObject(), "key"), "float:65535");
  EXPECT_EQ(master_->PointsPage(70000, 5000).first->size(), 0u);

  frame(65535, 1, 7.5);
  frame(65536, 1, 7.5);  // no room: first come, first kept
  auto [updated, now] = master_->PointsPage(65535, 5);
  ASSERT_EQ(updated->size(), 1u);
  EXPECT_EQ(Text(updated->front().AsObject(), "value_text"), "7.5");
  EXPECT_EQ(now, 65536u);
}

TEST_F(MasterTest, EmptyMasterSectionReadsAsTheDefault) {
  projects_.section = Obj(R"({"role":"gateway","master":{}})");
  auto config = master_->Config();
  EXPECT_EQ(Text(config, "protocol"), "iec104");
  EXPECT_TRUE(config->Find("unticked")->IsObject());
  EXPECT_EQ(Failure([&] { master_->Connect(); }),
            "1 Type the address of the gateway, RTU or outstation first");
  projects_.section = nullptr;
  master_->SetCheckIED(true);
  EXPECT_TRUE(master_->CheckIED());
  EXPECT_EQ(Text(projects_.section, "role"), "gateway");
}

// ---- requests -----------------------------------------------------------------------------

TEST_F(MasterTest, ModbusPollsTheRangesAndReportsRefusedOnes) {
  SetMaster("protocol", "modbus");
  Connected();
  // Nothing to read: said so, and nothing is sent.
  auto reply = master_->Interrogate();
  EXPECT_EQ(pyjson::Compact(reply),
            R"j({"confirmed":false,"text":"Add the Modbus ranges to read, or use Find registers (Modbus has no discovery)"})j");
  EXPECT_EQ(Count("poll"), 0u);
  EXPECT_EQ(Text(master_->Status(), "message"),
            "Add the Modbus ranges to read, or use Find registers (Modbus has no discovery)");

  auto ranges = pyjson::NewList();
  for (int i = 0; i < 5; ++i)
    ranges->push_back(pyjson::Decode(R"({"table":"coils","start":)" + std::to_string(i * 100) +
                                     R"(,"count":8,"data_type":"bool","word_order":"big"})"));
  SetMaster("modbus_ranges", ranges);
  bool failing = true;
  script_ = [&](const std::string& op, const Object* a) -> Value {
    if (op == "poll" && failing)
      return pyjson::Decode(R"({"values":24,"failed":[{"range":2,"text":"illegal data address"},{"range":4,"text":"no answer"}]})");
    return GoodMaster(op, a);
  };
  reply = master_->Interrogate();
  EXPECT_EQ(pyjson::Compact(reply), R"({"confirmed":true,"text":"read 24 values"})");
  auto status = master_->Status();
  EXPECT_EQ(Text(status, "message"), "2 of 5 ranges refused");
  EXPECT_EQ(pyjson::Compact(*status->Find("poll_failures")),
            R"([{"range":2,"text":"illegal data address"},{"range":4,"text":"no answer"}])");
  EXPECT_EQ(status->Find("ranges")->AsInt(), 5);
  failing = false;
  master_->Interrogate();
  status = master_->Status();
  EXPECT_EQ(Text(status, "message"), "");
  EXPECT_EQ(pyjson::Compact(*status->Find("poll_failures")), "[]");
}

TEST_F(MasterTest, CommandsAndTheirLog) {
  EXPECT_EQ(Failure([&] { master_->Command(Obj(R"({"kind":"single"})"), "You · this page"); }),
            "1 Not connected to the device; press Connect first");
  Connected();
  std::string mode;
  script_ = [&](const std::string& op, const Object* a) -> Value {
    if (op != "command") return GoodMaster(op, a);
    if (mode == "refuse")
      throw apperr::Error(apperr::Kind::kUnavailable,
                          "A double command is 1 (OFF / open) or 2 (ON / close)");
    if (mode == "timeout") throw native::TimeoutError("command");
    return pyjson::Decode(R"({"ok":true,"steps":[{"step":"select","ok":true,"text":"confirmed"},
      {"step":"execute","ok":true,"text":"confirmed"}],"terminated":true})");
  };
  auto entry = [&](int64_t seq) {
    auto all = master_->Commands().After(seq - 1, 1);
    return all->Find("entries")->AsList()->at(0).AsObject();
  };

  auto reply = master_->Command(Obj(R"({"kind":"double","address":5,"value":2,"select":true})"),
                                "You · this page");
  EXPECT_EQ(Text(reply, "text"), "select: confirmed; execute: confirmed");
  EXPECT_TRUE(reply->Find("terminated")->AsBool());
  EXPECT_EQ(last_->timeouts["command"], 40s);
  auto e = entry(1);
  EXPECT_EQ(Text(e, "state"), "confirmed");
  EXPECT_EQ(Text(e, "who"), "You · this page");
  EXPECT_EQ(Text(e, "text"), "select: confirmed; execute: confirmed");

  mode = "refuse";
  reply = master_->Command(Obj(R"({"kind":"double","address":5,"value":7})"), "You · this page");
  EXPECT_EQ(pyjson::Compact(reply),
            R"j({"ok":false,"steps":[],"text":"A double command is 1 (OFF / open) or 2 (ON / close)"})j");
  e = entry(2);
  EXPECT_EQ(Text(e, "state"), "refused");
  EXPECT_FALSE(e->Find("select")->AsBool());

  mode = "timeout";
  EXPECT_EQ(Failure([&] { master_->Command(Obj(R"({"kind":"single","value":1})"), "x"); }),
            "3 Native command request timed out");
  e = entry(3);
  EXPECT_EQ(Text(e, "state"), "sent");
  EXPECT_EQ(Text(e, "text"), "Sent, waiting for the device");
  EXPECT_TRUE(e->Find("address")->IsNull());
}

TEST_F(MasterTest, FailedAskBecomesTheStateMessage) {
  Connected();
  script_ = [](const std::string& op, const Object* a) -> Value {
    if (op == "interrogate")
      throw apperr::Error(apperr::Kind::kUnavailable, "no confirmation within t1");
    return GoodMaster(op, a);
  };
  SetSetting("iec104", "gi_minutes", int64_t{1});
  for (int i = 0; i < 60 * 15; ++i) Tick(1s);
  EXPECT_EQ(Text(master_->Status(), "message"),
            "General interrogation failed: no confirmation within t1");
}

TEST_F(MasterTest, WaitAskedWithNothingInFlightReturnsAtOnce) {
  EXPECT_TRUE(master_->WaitAsked(0ms));
  EXPECT_FALSE(master_->Link().connected);
}

// ---- events -------------------------------------------------------------------------------

TEST_F(MasterTest, TrafficAndInterrogationLines) {
  Connected();
  Event(R"({"event":"gw_traffic","dir":"tx","peer":"127.0.0.1:2404","text":"I frame","skipped_before":50})");
  Event(R"({"event":"gw_traffic","dir":"rx","text":"S frame","skipped_before":0})");
  Event(R"({"event":"master_interrogation","state":"finished"})");
  Event(R"({"event":"master_interrogation","state":"failed: timeout"})");
  Event(R"({"event":"master_interrogation"})");
  Event(R"({"event":"native_diagnostic","message":"x"})");
  Event(R"({"no_event":1})");
  auto all = master_->Traffic().After(2, 100)->Find("entries")->AsList();
  ASSERT_EQ(all->size(), 5u);
  const ObjectPtr& first = all->at(0).AsObject();
  EXPECT_EQ(Text(first, "dir"), "tx");
  EXPECT_EQ(Text(first, "peer"), "127.0.0.1:2404");
  EXPECT_EQ(Text(first, "text"), "I frame (50 lines skipped)");
  EXPECT_EQ(Text(all->at(1).AsObject(), "text"), "S frame");
  EXPECT_EQ(Text(all->at(1).AsObject(), "peer"), "");
  EXPECT_EQ(Text(all->at(2).AsObject(), "text"), "All values received");
  EXPECT_EQ(Text(all->at(3).AsObject(), "text"), "Asking for all values failed: timeout");
  EXPECT_EQ(Text(all->at(4).AsObject(), "text"), "Asking for all values failed");
  EXPECT_EQ(topics_.back(), "master.status");
}

TEST(MasterRanges, CoverageOnValueBoundaries) {
  auto user = pyjson::Decode(
      R"([{"table":"holding_registers","start":100,"count":10,"data_type":"float32","word_order":"big"}])");
  struct Case {
    const char* range;
    bool covered;
  };
  const Case cases[] = {
      {R"({"table":"holding_registers","start":104,"count":2,"data_type":"float32","word_order":"big"})", true},
      {R"({"table":"holding_registers","start":103,"count":2,"data_type":"float32","word_order":"big"})", false},
      {R"({"table":"holding_registers","start":104,"count":1,"data_type":"uint16","word_order":"big"})", false},
      {R"({"table":"holding_registers","start":118,"count":1,"data_type":"float32","word_order":"big"})", true},
      {R"({"table":"holding_registers","start":118,"count":2,"data_type":"float32","word_order":"big"})", false},
      {R"({"table":"holding_registers","start":98,"count":1,"data_type":"float32","word_order":"big"})", false},
      {R"({"table":"input_registers","start":104,"count":2,"data_type":"float32","word_order":"big"})", false},
      {R"({"table":"holding_registers","start":104,"count":2,"data_type":"float32","word_order":"little"})", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(HasRange(*user.AsList(), *Obj(c.range)), c.covered) << c.range;
}

TEST(MasterRanges, PollRangesAddTheSavedListsUncoveredRanges) {
  ListPtr saved = masterpoints::Validate("modbus", pyjson::Decode(R"([
      {"type":"holding_float32","address":104},{"type":"holding_uint16","address":7}])"));
  auto section = Obj(R"({"modbus_ranges":[
      {"table":"holding_registers","start":100,"count":10,"data_type":"float32","word_order":"big"}]})");
  section = masterpoints::WithList(Value(section), "modbus", saved);
  ListPtr ranges = PollRanges(section);
  ASSERT_EQ(ranges->size(), 2u) << pyjson::Compact(ranges);
  EXPECT_EQ(Text(ranges->at(1).AsObject(), "data_type"), "uint16");
  EXPECT_EQ(ranges->at(1).AsObject()->Find("start")->AsInt(), 7);
  EXPECT_TRUE(PollRanges(Obj(R"({"modbus_ranges":"x"})"))->empty());
}

}  // namespace
}  // namespace gateway::service
