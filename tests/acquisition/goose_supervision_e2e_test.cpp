// The GOOSE engine driver and the listener monitor against the real tavrin_goose and
// tavrin_live: the bus interfaces of the publishers, the listener's acceptance of the streams
// (a block without a network address is kept as not watched, not sent), and a frame sent on the
// bus from a publisher's source address reaching "receiving" and the subscriber's LGOS node.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "acquisition/goose_monitor.h"
#include "acquisition/pyv/pyv.h"
#include "goose/frame.h"
#include "netio/address.h"
#include "netio/udp.h"

namespace acquisition {
namespace {

// Compact JSON text lets values be compared as strings with their type still visible: a string
// keeps its quotes, a number has none.
std::string C(const Value& v) { return pyjson::Compact(v); }

// One object plays all four roles that the driver calls back into. The mutex guards writes and
// events, which callbacks append to while the test runs; project is read without it and so must be
// set before the engine and monitor exist.
struct World : Emitter, Samples, Values, Projects {
  std::mutex mu;
  std::vector<std::string> writes, events;
  ObjectPtr project;
  void Emit(std::string_view name, const ObjectPtr& p) override {
    std::lock_guard lock(mu);
    events.push_back(std::string(name) + " " + C(Value(p)));
  }
  // Only the subscriber S counts as running; P appears just in the project document, and the test
  // itself sends P's frames.
  bool Running(const std::string& id) override { return id == "S"; }
  void Apply(const std::string& id, const std::vector<RefValue>& values,
             const std::string& source) override {
    // Each call becomes one line, such as "S goose_supervision ref=value", with the values in the
    // order given. The test can then check the source, the grouping and the order in one
    // comparison.
    std::string line = id + " " + source;
    for (const RefValue& v : values) line += " " + v.Ref + "=" + C(v.Value);
    std::lock_guard lock(mu);
    writes.push_back(line);
  }
  bool Has(const std::string& id) override { return id == "S"; }
  ObjectPtr Current() override { return project; }
  void SaveReach(const Value&, const std::string&, const std::string&) override {}
};

// S subscribes to P's block, which has an address, and to a block of X with a null app_id and an
// empty mac. The three signals under L/LGOS1 are the points that the supervision is expected to
// write.
const char kProject[] = R"({"ieds":[
  {"id":"P","name":"P","goose":{"publishes":[{"gocb_ref":"P/LD0/LLN0$GO$cb","app_id":1,
     "mac":"01-0C-CD-01-00-01","go_id":"P/cb","dataset_ref":"PLD0/LLN0$ds","conf_rev":1}]}},
  {"id":"S","name":"S","signals":[{"ref":"L/LGOS1.St.stVal","kind":"BOOLEAN"},
     {"ref":"L/LGOS1.LastStNum.stVal","kind":"INT32"},
     {"ref":"L/LGOS1.ConfRevNum.stVal","kind":"INT32"}],
   "goose":{"subscribes":[
     {"gocb_ref":"P/LD0/LLN0$GO$cb","publisher":"P","lgos":"L/LGOS1","member_count":1,"inputs":[]},
     {"gocb_ref":"X/LD0/LLN0$GO$none","publisher":"X","app_id":null,"mac":"","inputs":[]}]}}]})";

TEST(GooseSupervisionE2E, FrameOnTheBusReachesTheWatchEntryAndLgos) {
  auto world = std::make_shared<World>();
  world->project = pyjson::Decode(kProject).AsObject();
  Deps deps;
  deps.LiveExecutable = std::string(TRV_BIN_DIR) + "/native/tavrin_live";
  deps.Start = NativeStart();
  deps.Events = world;
  deps.Samples = world;
  deps.Values = world;
  deps.Projects = world;
  GooseEngine engine(std::string(TRV_BIN_DIR) + "/native/tavrin_goose", deps);
  // Declared after the engine it works with, so it is destroyed first.
  GooseMonitor monitor(engine, nullptr, nullptr, deps);
  const pyjson::List& ieds = pyv::GetList(world->project, "ieds");

  engine.Prepare();
  ObjectPtr buses = engine.BusFor(ieds);
  // The single entry is for P, the only IED here that publishes; S gets no interface.
  ASSERT_EQ(buses->Len(), 1u);
  const std::string bus = pyv::GetStr(buses, "P");
  ASSERT_EQ(bus.rfind("udp:", 0), 0u) << bus;
  const std::string mac_hex = bus.substr(bus.rfind(':') + 1);
  ASSERT_EQ(mac_hex.size(), 12u) << bus;
  // In udp:5000:020000000001 the text between position 4 and the last colon is the port, 5000, and
  // the twelve digits after it are the MAC.
  const auto port = static_cast<uint16_t>(std::stoi(bus.substr(4, bus.rfind(':') - 4)));

  monitor.Start(ieds);
  ObjectPtr snap = monitor.Snapshot();
  EXPECT_EQ(C(*snap->Find("state")), R"("inside")");
  ListPtr watches = monitor.Watches();
  // The entries follow the order of the subscriptions: index 0 is P's block and index 1 is the one
  // without an address.
  ASSERT_EQ(watches->size(), 2u);
  EXPECT_EQ(pyv::GetStr((*watches)[1].AsObject(), "problem"), "not_watched");
  // Nothing has been sent yet, so the monitor still waits. Once P's stream is received this turns
  // false, although the second entry stays unwatched.
  EXPECT_TRUE(monitor.Waiting());

  goose::Frame f;
  // The destination, app id, references and confRev repeat the block in kProject; change them in
  // both places together.
  f.destination = {0x01, 0x0C, 0xCD, 0x01, 0x00, 0x01};
  for (size_t i = 0; i < 6; ++i) {
    f.source[i] = static_cast<uint8_t>(std::stoi(mac_hex.substr(i * 2, 2), nullptr, 16));
  }
  f.app_id = 1;
  f.pdu.gocb_ref = "P/LD0/LLN0$GO$cb";
  // Ten seconds is long against the 100 ms between resends, so the stream does not run out while
  // the checks after the last frame are made.
  f.pdu.time_allowed_to_live_ms = 10000;
  f.pdu.dat_set = "PLD0/LLN0$ds";
  f.pdu.go_id = "P/cb";
  f.pdu.st_num = 3;
  f.pdu.sq_num = 0;
  f.pdu.conf_rev = 1;
  f.pdu.all_data = {mms::Value::Boolean(true)};
  std::vector<uint8_t> bytes = goose::EncodeFrame(f);
  netio::UdpSocket sender = netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", 0));

  // Generous: the machine may be loaded. Frames are resent until the stream is received.
  std::string state;
  // At most 300 rounds of 100 ms, about 30 s. The same bytes go out each time, so stNum stays 3
  // however many frames it takes.
  for (int i = 0; i < 300 && state != "receiving"; ++i) {
    sender.SendTo(bytes, netio::ParseEndpoint("127.0.0.1", port));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    state = pyv::GetStr((*monitor.Watches())[0].AsObject(), "state");
  }
  ASSERT_EQ(state, "receiving");
  ObjectPtr entry = (*monitor.Watches())[0].AsObject();
  EXPECT_EQ(C(*entry->Find("st_num")), "3");
  EXPECT_EQ(C(*entry->Find("received_conf_rev")), "1");
  EXPECT_FALSE(monitor.Waiting());
  {
    std::lock_guard lock(world->mu);
    ASSERT_FALSE(world->writes.empty());
    // The first write is checked because later ones may follow. All three points must arrive in a
    // single Apply call, with LastStNum and ConfRevNum taken from the frame.
    EXPECT_EQ(world->writes.front(),
              "S goose_supervision L/LGOS1.St.stVal=true L/LGOS1.LastStNum.stVal=3 "
              "L/LGOS1.ConfRevNum.stVal=1");
  }
  // The monitor goes first, while the engine it listens through is still up. The snapshot must
  // still answer after Discard.
  monitor.Stop();
  engine.Stop();
  engine.Discard();
  EXPECT_EQ(C(*engine.Snapshot()->Find("running")), "false");
}

}  // namespace
}  // namespace acquisition
