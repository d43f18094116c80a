#include "iec61850/goosepub/publishing.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "goose/frame.h"
#include "goose/test_clock.h"
#include "goose/transport.h"
#include "iec61850/goosepub/test_support.h"
#include "iec61850/model_reader.h"
#include "iec61850/server.h"
#include "iec61850/server_test_util.h"
#include "mms/client/connection.h"
#include "mms/client/error.h"

namespace iec61850::goosepub {
namespace {

using goose::ControlEvent;
using goose::MemoryTransport;
using goose::test::FakeClock;
using mms::ObjectName;
using mms::Value;
using test::Fixture;

GooseControl& Block(const Model& model, const std::string& name) {
  for (const auto& device : model.devices()) {
    for (const auto& ln : device->logical_nodes()) {
      for (const auto& block : ln->gooses()) {
        if (block->name == name) return *block;
      }
    }
  }
  throw std::invalid_argument("no GOOSE control block " + name);
}

DataAttribute& GoEnaOf(const GooseControl& block) {
  return static_cast<DataAttribute&>(*block.node->Child("GoEna"));
}

std::vector<goose::Frame> Decode(const std::vector<std::vector<uint8_t>>& frames) {
  std::vector<goose::Frame> decoded;
  for (const auto& frame : frames) decoded.push_back(goose::DecodeFrame(frame));
  return decoded;
}

TEST(GoosePublishingConfig, BlocksOfTheModelText) {
  struct Case {
    std::string file, block;
    std::string gocb_ref, dat_set, go_id;
    std::optional<goose::VlanTag> vlan;
    uint16_t app_id;
    goose::MacAddress destination;
    uint32_t conf_rev, min_time, max_time;
  };
  const std::string feeder =
      std::string(TRV_SOURCE_DIR) + "/native/lib/iec61850/testdata/feeder.cfg";
  const std::vector<Case> cases = {
      {Fixture("two_blocks.cfg"),
       "gcb01",
       "TLD0/LLN0$GO$gcb01",
       "TLD0/LLN0$DS1",
       "T_GO1",
       goose::VlanTag{5, 10, false},
       4096,
       {0x01, 0x0C, 0xCD, 0x01, 0x00, 0x01},
       7,
       10,
       200},
      // No MinTime and no MaxTime; VLAN 0 with a priority sends no tag.
      {Fixture("two_blocks.cfg"),
       "gcb02",
       "TLD0/LLN0$GO$gcb02",
       "TLD0/LLN0$DS2",
       "T_GO2",
       std::nullopt,
       4097,
       {0x01, 0x0C, 0xCD, 0x01, 0x00, 0x02},
       1,
       0,
       1000},
      // A ConfRev beyond 32 bits saturates; MaxTime "-1" takes one second.
      {feeder,
       "gcb01",
       "F1CTRL/LLN0$GO$gcb01",
       "F1CTRL/LLN0$Old",
       "F1_TRIP",
       std::nullopt,
       4097,
       {0x01, 0x0C, 0xCD, 0x01, 0x00, 0x10},
       0xFFFFFFFFu,
       4,
       1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.block);
    std::unique_ptr<Model> model = ReadModelFile(c.file);
    const goose::PublisherConfig config = ConfigOf(Block(*model, c.block));
    EXPECT_EQ(config.gocb_ref, c.gocb_ref);
    EXPECT_EQ(config.dat_set, c.dat_set);
    EXPECT_EQ(config.go_id, c.go_id);
    EXPECT_EQ(config.vlan, c.vlan);
    EXPECT_EQ(config.app_id, c.app_id);
    EXPECT_EQ(config.destination, c.destination);
    EXPECT_EQ(config.conf_rev, c.conf_rev);
    EXPECT_EQ(config.min_time_ms, c.min_time);
    EXPECT_EQ(config.max_time_ms, c.max_time);
    EXPECT_FALSE(config.source.has_value());
  }
}

class GoosePublishingTest : public ::testing::Test {
 protected:
  GoosePublishingTest()
      : server_(ReadModelFile(Fixture("two_blocks.cfg"))),
        transport_(std::make_shared<MemoryTransport>(test::kSource)),
        goose_(server_, clock_) {
    goose_.group().SetTransportFactory(test::FactoryInto(transport_));
    goose_.group().SetInterface("memory");
  }

  void Update(std::vector<std::pair<std::string, Value>> updates) {
    std::vector<AttributeUpdate> batch;
    for (auto& [reference, value] : updates) {
      DataAttribute* attribute = server_.model().FindAttribute(reference);
      ASSERT_NE(attribute, nullptr) << reference;
      batch.push_back(AttributeUpdate{attribute, std::move(value)});
    }
    server_.UpdateMany(batch);
  }

  std::vector<Value> ValuesOf(const std::string& data_set) {
    ModelLock lock(server_.model());
    return DataSetValues(*server_.model().FindDataSet(data_set));
  }

  bool GoEna(const std::string& block) {
    ModelLock lock(server_.model());
    return GoEnaOf(Block(server_.model(), block)).value().ToBool();
  }

  FakeClock clock_;
  IedServer server_;
  std::shared_ptr<MemoryTransport> transport_;
  GoosePublishing goose_;
};

TEST_F(GoosePublishingTest, EnableAllSendsEveryBlockAndSetsGoEna) {
  EXPECT_EQ(goose_.group().size(), 2u);
  EXPECT_TRUE(goose_.warnings().empty());
  EXPECT_FALSE(GoEna("gcb01"));
  EXPECT_EQ(goose_.EnableAll(), 2u);
  EXPECT_EQ(goose_.EnableAll(), 0u);
  EXPECT_TRUE(GoEna("gcb01"));
  EXPECT_TRUE(GoEna("gcb02"));

  const std::vector<goose::Frame> frames = Decode(transport_->Take());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].pdu.gocb_ref, "TLD0/LLN0$GO$gcb01");
  EXPECT_EQ(frames[0].source, test::kSource);
  EXPECT_EQ(frames[0].vlan, (goose::VlanTag{5, 10, false}));
  EXPECT_EQ(frames[0].pdu.time_allowed_to_live_ms, 400u);
  EXPECT_EQ(frames[0].pdu.st_num, 1u);
  EXPECT_EQ(frames[0].pdu.sq_num, 0u);
  // The member naming a whole data object contributes its structure.
  ASSERT_EQ(frames[0].pdu.all_data.size(), 3u);
  EXPECT_EQ(frames[0].pdu.all_data, ValuesOf("TLD0/LLN0$DS1"));
  EXPECT_EQ(frames[0].pdu.all_data[2].type(), mms::Type::kStructure);
  EXPECT_EQ(frames[1].pdu.gocb_ref, "TLD0/LLN0$GO$gcb02");
  EXPECT_FALSE(frames[1].vlan.has_value());
  // An array element's attribute counts; a member naming nothing is left out.
  EXPECT_EQ(frames[1].pdu.all_data,
            (std::vector<Value>{Value::Boolean(false), Value::Boolean(true)}));
}

TEST_F(GoosePublishingTest, ChangedDataSetsPublishOncePerBatch) {
  goose_.EnableAll();
  transport_->Take();

  struct Step {
    std::string name;
    std::vector<std::pair<std::string, Value>> updates;
    // stNum of each block's new frame, in block order; 0: no frame.
    uint32_t gcb01_st, gcb02_st;
  };
  const std::vector<Step> steps = {
      {"member of one dataset", {{"TLD0/GGIO1.Ind1.stVal", Value::Boolean(true)}}, 2, 0},
      {"member of both", {{"TLD0/GGIO1.Ind2.stVal", Value::Boolean(true)}}, 3, 2},
      {"array element member", {{"TLD0/GGIO1.Arr(1).stVal", Value::Boolean(false)}}, 0, 3},
      {"same value: no trigger", {{"TLD0/GGIO1.Ind1.stVal", Value::Boolean(true)}}, 0, 0},
      {"two members, one batch",
       {{"TLD0/GGIO1.Ind1.stVal", Value::Boolean(false)},
        {"TLD0/GGIO1.Ind2.stVal", Value::Boolean(false)}},
       4,
       4},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    Update(step.updates);
    std::vector<goose::Frame> frames = Decode(transport_->Take());
    size_t next = 0;
    for (auto [ref, st, data_set] :
         {std::tuple{"TLD0/LLN0$GO$gcb01", step.gcb01_st, "TLD0/LLN0$DS1"},
          std::tuple{"TLD0/LLN0$GO$gcb02", step.gcb02_st, "TLD0/LLN0$DS2"}}) {
      if (st == 0) continue;
      ASSERT_LT(next, frames.size());
      const goose::Frame& frame = frames[next++];
      EXPECT_EQ(frame.pdu.gocb_ref, ref);
      EXPECT_EQ(frame.pdu.st_num, st);
      EXPECT_EQ(frame.pdu.sq_num, 0u);
      EXPECT_EQ(frame.pdu.all_data, ValuesOf(data_set));
    }
    EXPECT_EQ(next, frames.size());
  }
}

TEST_F(GoosePublishingTest, ConcurrentBatchesEndOnTheModelsState) {
  goose_.EnableAll();
  auto run = [this](const std::string& reference) {
    for (int i = 0; i < 200; ++i) Update({{reference, Value::Boolean(i % 2 == 0)}});
  };
  {
    std::jthread a(run, "TLD0/GGIO1.Ind1.stVal");
    std::jthread b(run, "TLD0/GGIO1.Ind2.stVal");
  }
  const std::vector<goose::Frame> frames = Decode(transport_->Take());
  const goose::Frame* last = nullptr;
  for (const goose::Frame& frame : frames) {
    if (frame.pdu.gocb_ref == "TLD0/LLN0$GO$gcb01") last = &frame;
  }
  ASSERT_NE(last, nullptr);
  EXPECT_EQ(last->pdu.all_data, ValuesOf("TLD0/LLN0$DS1"));
  EXPECT_EQ(last->pdu.st_num, 401u);
}

TEST_F(GoosePublishingTest, PeriodicTaskRepeatsOnSchedule) {
  mms::server::Server& mms = server_.mms_server();
  EXPECT_EQ(mms.NextDueMs(50'000), mms::server::kNoDueTime);
  goose_.EnableAll();
  Update({{"TLD0/GGIO1.Ind1.stVal", Value::Boolean(true)}});
  transport_->Take();

  // gcb01 repeats after MinTime 10, then 20, 40...; gcb02 (no MinTime) at one second.
  EXPECT_EQ(mms.NextDueMs(50'000), 50'010u);
  mms.RunPeriodicTasks(50'000);
  EXPECT_EQ(transport_->size(), 0u);
  clock_.AdvanceMs(10);
  EXPECT_EQ(mms.NextDueMs(50'010), 50'010u);
  mms.RunPeriodicTasks(50'010);
  std::vector<goose::Frame> frames = Decode(transport_->Take());
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].pdu.st_num, 2u);
  EXPECT_EQ(frames[0].pdu.sq_num, 1u);
  EXPECT_EQ(frames[0].pdu.all_data, ValuesOf("TLD0/LLN0$DS1"));
  EXPECT_EQ(mms.NextDueMs(50'010), 50'030u);
  clock_.AdvanceMs(990);
  mms.RunPeriodicTasks(51'000);
  frames = Decode(transport_->Take());
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0].pdu.gocb_ref, "TLD0/LLN0$GO$gcb01");
  EXPECT_EQ(frames[0].pdu.sq_num, 2u);
  EXPECT_EQ(frames[1].pdu.gocb_ref, "TLD0/LLN0$GO$gcb02");
  EXPECT_EQ(frames[1].pdu.st_num, 1u);
  EXPECT_EQ(frames[1].pdu.sq_num, 1u);
}

// A recorder of the event hook's calls.
struct HookRecord {
  std::mutex mutex;
  std::vector<std::pair<std::string, ControlEvent>> events;
  std::vector<std::pair<std::string, ControlEvent>> Take() {
    std::lock_guard lock(mutex);
    return std::exchange(events, {});
  }
};

TEST(GoosePublishingMms, GoEnaWritesEnableAndDisable) {
  auto transport = std::make_shared<MemoryTransport>(test::kSource);
  HookRecord hook;
  std::unique_ptr<GoosePublishing> goose;
  iec61850::testing::IedRunner runner(
      ReadModelFile(Fixture("two_blocks.cfg")), {}, [&](IedServer& server) {
        goose = std::make_unique<GoosePublishing>(server);
        goose->group().SetTransportFactory(test::FactoryInto(transport));
        goose->group().SetInterface("memory");
        goose->SetEventHook([&hook](const GooseControl& block, ControlEvent event) {
          std::lock_guard lock(hook.mutex);
          hook.events.emplace_back(block.name, event);
        });
      });
  // The publishing goes before the server it hangs on, also when an assertion ends the test early.
  struct DropFirst {
    iec61850::testing::IedRunner& runner;
    std::unique_ptr<GoosePublishing>& goose;
    ~DropFirst() { runner.Call([&] { goose.reset(); }); }
  } drop_first{runner, goose};
  mms::client::Connection client;
  client.Connect("127.0.0.1", runner.port());
  const ObjectName go_ena = ObjectName::Domain("TLD0", "LLN0$GO$gcb01$GoEna");
  using Events = std::vector<std::pair<std::string, ControlEvent>>;
  // What a loaded machine may add between two steps are retransmissions of the state already
  // sent (sqNum above 0); a new state always goes out first with sqNum 0.
  const auto new_states = [](std::vector<goose::Frame> frames) {
    std::erase_if(frames, [](const goose::Frame& f) { return f.pdu.sq_num != 0; });
    return frames;
  };

  client.Write(go_ena, Value::Boolean(true));
  EXPECT_EQ(hook.Take(), (Events{{"gcb01", ControlEvent::kEnabled}}));
  EXPECT_EQ(client.Read(go_ena), Value::Boolean(true));
  std::vector<goose::Frame> frames = new_states(Decode(transport->Take()));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].pdu.gocb_ref, "TLD0/LLN0$GO$gcb01");
  EXPECT_EQ(frames[0].pdu.st_num, 1u);

  // Enabling again changes nothing and calls no hook.
  client.Write(go_ena, Value::Boolean(true));
  EXPECT_TRUE(hook.Take().empty());
  EXPECT_TRUE(new_states(Decode(transport->Take())).empty());

  // Only the enabled block publishes a change.
  runner.Update({{"TLD0/GGIO1.Ind2.stVal", Value::Boolean(true)}});
  frames = new_states(Decode(transport->Take()));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].pdu.gocb_ref, "TLD0/LLN0$GO$gcb01");
  EXPECT_EQ(frames[0].pdu.st_num, 2u);

  client.Write(go_ena, Value::Boolean(false));
  EXPECT_EQ(hook.Take(), (Events{{"gcb01", ControlEvent::kDisabled}}));
  EXPECT_EQ(client.Read(go_ena), Value::Boolean(false));
  transport->Take();  // retransmissions from before the block went off
  runner.Update({{"TLD0/GGIO1.Ind2.stVal", Value::Boolean(false)}});
  EXPECT_EQ(transport->size(), 0u);

  // A transport that cannot be opened refuses the write and leaves the block off.
  goose->group().SetInterface("down");
  try {
    client.Write(go_ena, Value::Boolean(true));
    ADD_FAILURE() << "write accepted";
  } catch (const mms::client::ClientError& error) {
    EXPECT_EQ(error.access_error(), mms::DataAccessError::kTemporarilyUnavailable);
  }
  EXPECT_TRUE(hook.Take().empty());
  EXPECT_EQ(client.Read(go_ena), Value::Boolean(false));
  EXPECT_EQ(transport->size(), 0u);
}

// Every model that SCL import writes with GOOSE blocks publishes each block's dataset.
TEST(GoosePublishingGolden, EveryBlockPublishes) {
  const std::string golden = std::string(TRV_SOURCE_DIR) + "/src/scl/testdata/golden/";
  for (const std::string name : {"two_ieds.scd.P1.cfg", "valid2007B4.scd.IED1.cfg",
                                 "valid2007B4withSubstationXY.scd.IED1.cfg"}) {
    SCOPED_TRACE(name);
    IedServer server(ReadModelFile(golden + name));
    auto transport = std::make_shared<MemoryTransport>(test::kSource);
    GoosePublishing goose(server);
    goose.group().SetTransportFactory(test::FactoryInto(transport));
    goose.group().SetInterface("memory");
    EXPECT_TRUE(goose.warnings().empty());
    ASSERT_GT(goose.group().size(), 0u);
    EXPECT_EQ(goose.group().size(), server.model().GooseControlCount());
    EXPECT_EQ(goose.EnableAll(), goose.group().size());
    const std::vector<goose::Frame> frames = Decode(transport->Take());
    ASSERT_EQ(frames.size(), goose.group().size());
    for (size_t i = 0; i < frames.size(); ++i) {
      const goose::PublisherConfig& config = goose.group().at(i).config();
      EXPECT_EQ(frames[i].pdu.gocb_ref, config.gocb_ref);
      EXPECT_EQ(frames[i].pdu.dat_set, config.dat_set);
      ModelLock lock(server.model());
      EXPECT_EQ(frames[i].pdu.all_data, DataSetValues(*server.model().FindDataSet(config.dat_set)));
    }
  }
}

}  // namespace
}  // namespace iec61850::goosepub
