// The outstation stack against a scripted master over loopback, with a manual clock for the
// select, confirm and need-time timers.
#include "dnp3/outstation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dnp3/channel.h"
#include "dnp3/manager.h"
#include "dnp3/testing/scripted_peer.h"
#include "netio/error.h"

namespace dnp3 {
namespace {

using testing::CrobObjects;
using testing::Decode;
using testing::Headers;
using testing::Req;
using testing::Response;
using testing::ScriptedPeer;
using namespace std::chrono_literals;

constexpr uint16_t kOutstation = 10;
constexpr uint16_t kMaster = 1;

// Collects what the manager logs, so a test can check behaviour that never reaches the wire, such
// as a dropped confirm. The callback given to the manager writes lines while the test thread reads
// them, so each access to the vector takes the mutex.
struct LogSink {
  std::mutex mutex;
  std::vector<std::pair<LogLevel, std::string>> lines;
  // Has wants the level and the whole text to be equal; Contains below takes a part of a line at
  // any level, for texts that hold a port or other changing detail.
  bool Has(LogLevel level, const std::string& text) {
    std::lock_guard lock(mutex);
    for (const auto& [l, t] : lines) {
      if (l == level && t == text) return true;
    }
    return false;
  }
  bool Contains(const std::string& part) {
    std::lock_guard lock(mutex);
    for (const auto& line : lines) {
      if (line.second.find(part) != std::string::npos) return true;
    }
    return false;
  }
  // Waits (generously) for a line to appear: what a timer writes after the clock moved.
  bool WaitFor(const std::string& part) {
    // The deadline runs on the real steady clock: the manual clock stands still between calls to
    // Advance and could never end this loop. Contains takes and frees the mutex on each pass, so
    // the logger can add the awaited line during the sleep.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Contains(part)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }
};

// Records the channel's state changes in order. The list grows and is never cleared, so a test can
// compare the full history with an expected sequence; states() returns a copy taken under the
// lock.
class States : public ChannelListener {
 public:
  void OnStateChange(ChannelState state) override {
    std::lock_guard lock(mutex_);
    states_.push_back(state);
    cv_.notify_all();
  }
  std::vector<ChannelState> states() {
    std::lock_guard lock(mutex_);
    return states_;
  }
  bool WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, 10s, [&] { return states_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<ChannelState> states_;
};

// Stands in for the application behind the outstation. Each select or operate becomes one line of
// text, and the reply is whatever the test last put in status, so tests can check both how often
// the handler ran and with what.
class Handler : public CommandHandler {
 public:
  // Atomic because a test changes it between requests while the callbacks may read it on another
  // thread.
  std::atomic<CommandStatus> status{CommandStatus::kSuccess};

  CommandStatus Select(const Crob& c, uint16_t index) override {
    return Record("select crob " + std::string(Name(c.operation)) + " " + std::to_string(index));
  }
  CommandStatus Operate(const Crob& c, uint16_t index, UpdateHandler& updates,
                        OperateType type) override {
    // The new output state is reported before the command is recorded, whatever status is then
    // returned: 1 for a latch on, 0 for any other operation. The select and operate test reads
    // this value back as group 10.
    updates.Update({PointType::kBinaryOutputStatus,
                    index,
                    c.operation == OperationType::kLatchOn ? 1.0 : 0.0,
                    kFlagOnline,
                    {}});
    return Record("operate crob " + std::string(Name(c.operation)) + " " + std::to_string(index) +
                  " " + TypeText(type));
  }
  CommandStatus Select(const AnalogOutput& c, uint16_t index) override {
    return Record("select g41v" + std::to_string(c.variation) + " " + Number(c.value) + " " +
                  std::to_string(index));
  }
  CommandStatus Operate(const AnalogOutput& c, uint16_t index, UpdateHandler&,
                        OperateType type) override {
    // Unlike the CROB form, an analog operate leaves the update handler alone, so it changes no
    // output status point.
    return Record("operate g41v" + std::to_string(c.variation) + " " + Number(c.value) + " " +
                  std::to_string(index) + " " + TypeText(type));
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool WaitFor(size_t count) {
    std::unique_lock lock(mutex_);
    // The predicate also covers calls recorded before the wait began, so a command that ran early
    // is not missed. False means ten real seconds passed first.
    return cv_.wait_for(lock, 10s, [&] { return calls_.size() >= count; });
  }

 private:
  static std::string TypeText(OperateType type) {
    return type == OperateType::kSelectBeforeOperate ? "sbo"
           : type == OperateType::kDirectOperate     ? "direct"
                                                     : "direct-no-ack";
  }
  static std::string Number(double v) {
    char text[32];
    // %g drops trailing zeros, so 100 is recorded as "100" and not as "100.000000"; the expected
    // call texts rely on that.
    std::snprintf(text, sizeof text, "%g", v);
    return text;
  }
  CommandStatus Record(std::string call) {
    std::lock_guard lock(mutex_);
    // The call is stored before the status is returned, so once a response has reached the master
    // its command is already in calls().
    calls_.push_back(std::move(call));
    cv_.notify_all();
    return status.load();
  }

  std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

class Dnp3OutstationTest : public ::testing::Test {
 protected:
  // Brings up manager, channel and outstation in that order, then enables the outstation. Call it
  // before Connect, which needs the channel's bound address. The link addresses in the given
  // config are overwritten, so tests set just the rest.
  void Start(OutstationConfig config) {
    config.local_address = kOutstation;
    config.remote_address = kMaster;
    manager_ = std::make_unique<Manager>(
        [log = log_](LogLevel level, const std::string& text) {
          std::lock_guard lock(log->mutex);
          log->lines.emplace_back(level, text);
        },
        &clock_);
    TcpServerConfig server;
    // Port 0 lets the system pick a free port, so parallel runs do not collide; Connect asks the
    // channel for the real one.
    server.endpoint = netio::ParseEndpoint("127.0.0.1", 0);
    channel_ = manager_->AddTcpServer(server, states_);
    outstation_ = channel_->AddOutstation(config, handler_);
    outstation_->Enable();
  }

  // With unsolicited responses allowed, the outstation speaks first on a new connection. Exchange
  // would then take that null response for the answer to its request, so tests of plain polling
  // start from this config.
  static OutstationConfig Quiet() {
    OutstationConfig config;
    config.allow_unsolicited = false;
    return config;
  }

  // The endpoint in from sets the peer's own address. The takeover test uses it to appear as a
  // second host on loopback; null leaves the choice open.
  ScriptedPeer Connect(const netio::Endpoint* from = nullptr) {
    return ScriptedPeer::Connect(channel_->local(), true, kMaster, kOutstation, from);
  }

  // Returns the next fragment to arrive, without checking that its sequence matches the request.
  // Use it only where an answer is due and nothing else can come first; confirms and no-ack
  // operates get none.
  Response Exchange(ScriptedPeer& master, const AppHeader& header,
                    const std::vector<uint8_t>& objects = {}) {
    master.Send(header, objects);
    auto fragment = master.NextFragment();
    // A gtest ASSERT can't be used in a function that returns a value, so a missing answer ends
    // the test by an exception instead.
    if (!fragment) throw std::runtime_error("no response");
    return Decode(*fragment);
  }

  // Sends a confirm and waits for nothing, since a confirm has no response. Its sequence must be
  // that of the fragment it confirms, and uns must be true for an unsolicited one.
  void Confirm(ScriptedPeer& master, uint8_t seq, bool uns = false) {
    AppHeader h = Req(FunctionCode::kConfirm, seq);
    h.uns = uns;
    master.Send(h);
  }

  // Moves the clock and lets the I/O thread see it; a request answered afterwards proves it did.
  void Advance(uint64_t ms) {
    // The clock moves before the wake-up. In the other order the thread could look at the old
    // time, find no timer due and go back to waiting.
    clock_.Advance(ms);
    manager_->Wake();
  }

  void TearDown() override {
    // The manager is null in a test that never calls Start, and may already be shut down in one
    // that checks the final channel states.
    if (manager_) manager_->Shutdown();
  }

  // Declared before the manager, which keeps a pointer to it: members are destroyed in reverse
  // order, so the clock outlives the manager.
  ManualClock clock_;
  std::shared_ptr<LogSink> log_ = std::make_shared<LogSink>();
  std::shared_ptr<States> states_ = std::make_shared<States>();
  std::shared_ptr<Handler> handler_ = std::make_shared<Handler>();
  std::unique_ptr<Manager> manager_;
  std::shared_ptr<TcpServerChannel> channel_;
  std::shared_ptr<Outstation> outstation_;
};

DnpTime At(uint64_t ms) { return {ms, TimeQuality::kSynchronized}; }

// Reads class 0 and compares header by header, so the order of types, the grouping of points and
// the variation of each are all fixed by this test.
TEST_F(Dnp3OutstationTest, ClassZeroReportsEveryTypeInItsStaticVariation) {
  OutstationConfig config = Quiet();
  config.database.Add(PointType::kBinary, 0, {});
  config.database.Add(PointType::kBinary, 1, {});
  config.database.Add(PointType::kDoubleBinary, 3, {});
  // The three numbers are static variation, event variation and event class. Analogs 0 and 1
  // report as group 30 variation 5 and analog 7 as variation 1, which splits them into two headers
  // below.
  config.database.Add(PointType::kAnalog, 0, {5, 7, 2});
  config.database.Add(PointType::kAnalog, 1, {5, 7, 2});
  config.database.Add(PointType::kAnalog, 7, {1, 3, 2});
  config.database.Add(PointType::kCounter, 2, {});
  config.database.Add(PointType::kFrozenCounter, 2, {});
  config.database.Add(PointType::kBinaryOutputStatus, 4, {});
  config.database.Add(PointType::kAnalogOutputStatus, 5, {2, 4, 1});
  Start(config);
  // Some points are left out on purpose, such as binary 0 and output status 4, to show what an
  // untouched point reports. Analog 99 has no place in the database, and the update must leave no
  // trace in the response.
  outstation_->Apply(UpdateSet()
                         .Update(PointType::kBinary, 1, 1, kFlagOnline, At(5000))
                         .Update(PointType::kDoubleBinary, 3, 2, kFlagOnline)
                         .Update(PointType::kAnalog, 0, 1.5, kFlagOnline)
                         .Update(PointType::kAnalog, 1, -2.25, kFlagOnline | kFlagLocalForced)
                         .Update(PointType::kAnalog, 7, 42, kFlagCommLost)
                         .Update(PointType::kCounter, 2, 77, kFlagOnline)
                         .Update(PointType::kAnalogOutputStatus, 5, 100, kFlagOnline)
                         .Update(PointType::kAnalog, 99, 1, kFlagOnline));  // not in the database
  ScriptedPeer master = Connect();
  const Response r = Exchange(master, Req(FunctionCode::kRead, 0), Headers({AllHeader(60, 1)}));
  EXPECT_EQ(r.header.function, FunctionCode::kResponse);
  EXPECT_TRUE(r.header.fir && r.header.fin);
  EXPECT_FALSE(r.header.con);  // static data needs no confirm
  // A fresh outstation has neither had its restart bit cleared nor been given the time. The mask
  // leaves out the event bits, which depend on what the updates above queued.
  EXPECT_EQ(r.header.iin & (iin::kDeviceRestart | iin::kNeedTime),
            iin::kDeviceRestart | iin::kNeedTime);
  ASSERT_EQ(r.objects.error, ParseError::kNone);

  struct Want {
    uint8_t group, variation;
    std::vector<std::pair<uint16_t, double>> values;
  };
  const std::vector<Want> wants = {
      {1, 2, {{0, 0}, {1, 1}}}, {3, 2, {{3, 2}}},    {10, 2, {{4, 0}}},
      {20, 1, {{2, 77}}},       {21, 1, {{2, 0}}},   {30, 5, {{0, 1.5}, {1, -2.25}}},
      {30, 1, {{7, 42}}},       {40, 2, {{5, 100}}},
  };
  // ASSERT and not EXPECT, because the loop and the checks after it index the blocks directly.
  ASSERT_EQ(r.objects.blocks.size(), wants.size());
  for (size_t i = 0; i < wants.size(); ++i) {
    const ObjectBlock& block = r.objects.blocks[i];
    SCOPED_TRACE("header " + std::to_string(i));
    EXPECT_EQ(block.header.group, wants[i].group);
    EXPECT_EQ(block.header.variation, wants[i].variation);
    ASSERT_EQ(block.values.size(), wants[i].values.size());
    for (size_t j = 0; j < block.values.size(); ++j) {
      EXPECT_EQ(block.values[j].index, wants[i].values[j].first);
      EXPECT_EQ(block.values[j].value, wants[i].values[j].second);
    }
  }
  // Block 5 is the variation 5 analog header, whose second value is point 1; block 6 holds analog
  // 7 and block 2 the output status.
  EXPECT_EQ(r.objects.blocks[5].values[1].flags, kFlagOnline | kFlagLocalForced);
  EXPECT_EQ(r.objects.blocks[6].values[0].flags, kFlagCommLost);
  EXPECT_EQ(r.objects.blocks[2].values[0].flags, kFlagRestart);  // never updated
  EXPECT_TRUE(log_->Has(LogLevel::kAppHeaderRx, "READ seq 0 FIR FIN"));
  // The 9 is the high digit of the first indication octet, restart 0x80 plus need time 0x10. The
  // digit after it holds the event bits and is left unchecked.
  EXPECT_TRUE(log_->Contains("RESPONSE seq 0 FIR FIN IIN 9"));
}

// Four analogs, 0 to 3, with static variation 1, read through different headers. Points that exist
// are still returned when a range runs past them: 3 to 9 yields point 3 together with parameter
// error.
TEST_F(Dnp3OutstationTest, ReadsByGroupVariationAndRange) {
  OutstationConfig config = Quiet();
  for (uint16_t i = 0; i < 4; ++i) config.database.Add(PointType::kAnalog, i, {1, 3, 2});
  Start(config);
  ScriptedPeer master = Connect();
  struct Case {
    std::string name;
    ObjectHeader header;
    uint8_t variation;
    std::vector<uint16_t> indexes;
    uint16_t iin2;
  };
  const std::vector<Case> cases = {
      {"variation 0 is the configured one", AllHeader(30, 0), 1, {0, 1, 2, 3}, 0},
      {"a given variation", AllHeader(30, 5), 5, {0, 1, 2, 3}, 0},
      {"a range", RangeHeader(30, 2, 1, 2), 2, {1, 2}, 0},
      {"a range beyond the points", RangeHeader(30, 1, 3, 9), 1, {3}, iin::kParameterError},
      {"an unknown variation", AllHeader(30, 9), 0, {}, iin::kObjectUnknown},
      {"an unknown group", AllHeader(99, 1), 0, {}, iin::kObjectUnknown},
  };
  uint8_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> objects;
    AppendHeader(objects, c.header);
    const Response r = Exchange(master, Req(FunctionCode::kRead, seq), objects);
    EXPECT_EQ(r.header.seq, seq);
    // The low octet of iin is the second indication octet, where request errors are reported.
    // Restart and need time sit in the high octet and would otherwise spoil the comparison.
    EXPECT_EQ(r.header.iin & 0xFF, c.iin2);
    // Application sequence numbers have four bits, so 15 is followed by 0. Each request needs a
    // new number, or it would count as a repeat of the last one.
    seq = static_cast<uint8_t>((seq + 1) & 0x0F);
    std::vector<uint16_t> indexes;
    for (const ObjectBlock& block : r.objects.blocks) {
      EXPECT_EQ(block.header.variation, c.variation);
      for (const ObjectValue& v : block.values) indexes.push_back(v.index);
    }
    EXPECT_EQ(indexes, c.indexes);
  }
  // Unsupported functions and malformed requests.
  EXPECT_EQ(Exchange(master, Req(FunctionCode::kColdRestart, 1)).header.iin & 0xFF,
            iin::kNoFuncCodeSupport);
  // These bytes stop inside the object header: the range gives a start index and no stop, so the
  // parser runs out of input.
  EXPECT_EQ(
      Exchange(master, Req(FunctionCode::kRead, 2), {0x1E, 0x01, 0x00, 0x05}).header.iin & 0xFF,
      iin::kParameterError);
}

// Follows one set of events through a repeated read, a confirm time-out, a late confirm and at
// last a valid confirm. Each step depends on the state left by the one before, so the order
// matters.
TEST_F(Dnp3OutstationTest, EventsLeaveOnlyAfterTheirConfirm) {
  OutstationConfig config = Quiet();
  config.database.Add(PointType::kBinary, 0, {2, 2, 1});
  config.database.Add(PointType::kAnalog, 1, {1, 3, 2});
  Start(config);
  outstation_->Apply(UpdateSet()
                         .Update(PointType::kBinary, 0, 1, kFlagOnline, At(1000))
                         .Update(PointType::kAnalog, 1, 5, kFlagOnline, At(2000)));
  // Binary 0 keeps its value and flags, and a new time alone makes no event. The buffer ends with
  // one binary event and two analog ones, 5 and then 6, which the block checks below count on.
  outstation_->Apply(UpdateSet()
                         .Update(PointType::kBinary, 0, 1, kFlagOnline, At(3000))  // no change
                         .Update(PointType::kAnalog, 1, 6, kFlagOnline, At(4000)));
  ScriptedPeer master = Connect();
  const auto read_events = Headers({AllHeader(60, 2), AllHeader(60, 3)});

  // Not confirmed: the next read sends them again.
  Response r = Exchange(master, Req(FunctionCode::kRead, 0), read_events);
  // Event data asks for a confirm, because the outstation may drop events only once it knows they
  // arrived.
  EXPECT_TRUE(r.header.con);
  EXPECT_TRUE(r.header.iin & iin::kClass1Events);
  EXPECT_TRUE(r.header.iin & iin::kClass2Events);
  ASSERT_EQ(r.objects.blocks.size(), 2u);
  EXPECT_EQ(r.objects.blocks[0].header.group, 2);
  EXPECT_EQ(r.objects.blocks[0].values[0].time_ms, 1000u);
  EXPECT_EQ(r.objects.blocks[1].header.group, 32);
  ASSERT_EQ(r.objects.blocks[1].values.size(), 2u);
  EXPECT_EQ(r.objects.blocks[1].values[1].value, 6);
  EXPECT_EQ(r.objects.blocks[1].values[1].time_ms, 4000u);

  // A confirm time-out keeps them too.
  r = Exchange(master, Req(FunctionCode::kRead, 1), read_events);
  ASSERT_EQ(r.objects.blocks.size(), 2u);
  // One millisecond past the 5000 ms confirm time-out.
  Advance(5001);
  // The log line proves that the time-out was handled. Without this wait the confirm below could
  // arrive first, count as valid and remove the events.
  ASSERT_TRUE(log_->WaitFor("no confirm within 5000 ms"));
  Confirm(master, 1);  // too late: no longer awaited
  // If the late confirm had been accepted, this read would come back empty.
  r = Exchange(master, Req(FunctionCode::kRead, 3), read_events);
  ASSERT_EQ(r.objects.blocks.size(), 2u);

  // Confirmed: gone.
  Confirm(master, 3);
  r = Exchange(master, Req(FunctionCode::kRead, 4), read_events);
  EXPECT_TRUE(r.objects.blocks.empty());
  // With no events in it the response has nothing to protect, so it asks for no confirm.
  EXPECT_FALSE(r.header.con);
  EXPECT_FALSE(r.header.iin & (iin::kClass1Events | iin::kClass2Events));
  EXPECT_TRUE(log_->Contains("an unexpected confirm dropped"));
}

// Five changes go into a buffer of three. The values 1 and 2 are pushed out, so the read returns
// 3, 4 and 5 in order, with the overflow bit set.
TEST_F(Dnp3OutstationTest, OverflowDropsTheOldestAndSetsIin23UntilDrained) {
  OutstationConfig config = Quiet();
  config.event_buffer_size = 3;
  config.database.Add(PointType::kAnalog, 0, {1, 1, 1});
  Start(config);
  for (int i = 1; i <= 5; ++i) {
    // Each value differs from the one before, so every pass makes an event of its own; equal
    // values would not fill the buffer.
    outstation_->Apply(UpdateSet().Update(PointType::kAnalog, 0, i, kFlagOnline));
  }
  ScriptedPeer master = Connect();
  Response r = Exchange(master, Req(FunctionCode::kRead, 0), Headers({AllHeader(60, 2)}));
  EXPECT_TRUE(r.header.iin & iin::kEventBufferOverflow);
  ASSERT_EQ(r.objects.blocks.size(), 1u);
  std::vector<double> values;
  for (const auto& v : r.objects.blocks[0].values) values.push_back(v.value);
  EXPECT_EQ(values, (std::vector<double>{3, 4, 5}));
  Confirm(master, 0);
  // The confirm emptied the buffer, so this read serves just to fetch fresh indications.
  r = Exchange(master, Req(FunctionCode::kRead, 1), Headers({AllHeader(60, 2)}));
  EXPECT_FALSE(r.header.iin & iin::kEventBufferOverflow);
}

// A thousand analogs of variation 1 take five octets each, a flag and a 32-bit value. These 5000
// octets need three fragments of at most 2048.
TEST_F(Dnp3OutstationTest, LargeResponsesGoInFragmentsEachConfirmed) {
  OutstationConfig config = Quiet();
  for (uint16_t i = 0; i < 1000; ++i) config.database.Add(PointType::kAnalog, i, {1, 3, 0});
  Start(config);
  ScriptedPeer master = Connect();
  master.Send(Req(FunctionCode::kRead, 5), Headers({AllHeader(60, 1)}));
  size_t points = 0;
  std::vector<AppHeader> headers;
  // Ten passes are more than the three fragments need; the bound keeps a response that never sets
  // FIN from looping forever.
  for (int i = 0; i < 10; ++i) {
    auto fragment = master.NextFragment();
    ASSERT_TRUE(fragment.has_value());
    EXPECT_LE(fragment->size(), kMaxFragmentSize);
    const Response r = Decode(*fragment);
    headers.push_back(r.header);
    for (const auto& block : r.objects.blocks) points += block.values.size();
    if (r.header.fin) break;
    // Nothing more comes before the confirm.
    EXPECT_FALSE(master.NextFragment(200ms).has_value());
    Confirm(master, r.header.seq);
  }
  EXPECT_EQ(points, 1000u);
  ASSERT_EQ(headers.size(), 3u);
  // FIR marks the first fragment alone and FIN the last. Those before the last ask for a confirm,
  // while the last holds static data and does not. The sequence rises by one per fragment from the
  // request's 5, giving 5, 6 and 7.
  for (size_t i = 0; i < headers.size(); ++i) {
    EXPECT_EQ(headers[i].fir, i == 0);
    EXPECT_EQ(headers[i].fin, i + 1 == headers.size());
    EXPECT_EQ(headers[i].con, i + 1 < headers.size());
    EXPECT_EQ(headers[i].seq, (5 + i) & 0x0F);
  }
}

// One read fragment may repeat a header hundreds of times: a read selects every static point
// twice at most, and one that asks for more is answered up to there with parameter error.
TEST_F(Dnp3OutstationTest, RepeatedHeadersSelectEveryPointTwiceAtMost) {
  OutstationConfig config = Quiet();
  for (uint16_t i = 0; i < 100; ++i) config.database.Add(PointType::kAnalog, i, {1, 3, 0});
  for (uint16_t i = 0; i < 50; ++i) config.database.Add(PointType::kBinary, i, {});
  Start(config);
  ScriptedPeer master = Connect();
  auto repeated = [](const ObjectHeader& header, size_t times) {
    std::vector<uint8_t> objects;
    for (size_t i = 0; i < times; ++i) AppendHeader(objects, header);
    return objects;
  };
  struct Case {
    const char* name;
    std::vector<uint8_t> objects;
    size_t values;
    uint16_t iin2;
  };
  // The database has 150 points, so the limit is 300 values. It is a total, not a count per point:
  // the analog range has 100 points and is served three times before the limit is reached. Class 0
  // three times asks for 450 and gets 300.
  const Case cases[] = {
      {"class 0", repeated(AllHeader(60, 1), 1), 150, 0},
      {"class 0 twice", repeated(AllHeader(60, 1), 2), 300, 0},
      {"class 0 beside the analogs", Headers({AllHeader(60, 1), AllHeader(30, 0)}), 250, 0},
      {"class 0 three times", repeated(AllHeader(60, 1), 3), 300, iin::kParameterError},
      {"class 0 as often as a fragment holds", repeated(AllHeader(60, 1), 680), 300,
       iin::kParameterError},
      {"the whole analog range as often as a fragment holds",
       repeated(RangeHeader(30, 1, 0, 99), 290), 300, iin::kParameterError},
  };
  uint8_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The two extra octets are the request's own header, control and function, which count towards
    // the fragment size.
    ASSERT_LE(c.objects.size() + 2, kMaxFragmentSize);
    master.Send(Req(FunctionCode::kRead, seq), c.objects);
    size_t values = 0;
    uint16_t iin = 0;
    for (int k = 0; k < 20; ++k) {
      auto fragment = master.NextFragment();
      ASSERT_TRUE(fragment.has_value());
      const Response r = Decode(*fragment);
      // The indications are gathered over all fragments, so the error is found whichever of them
      // carries it.
      iin |= r.header.iin;
      for (const auto& block : r.objects.blocks) values += block.values.size();
      // A response of several fragments uses up several sequence numbers, so the next request
      // continues from the last one received and not from its own.
      seq = static_cast<uint8_t>((r.header.seq + 1) & 0x0F);
      if (r.header.fin) break;
      Confirm(master, r.header.seq);
    }
    EXPECT_EQ(values, c.values);
    EXPECT_EQ(iin & iin::kParameterError, c.iin2);
  }
}

// Uses the default config, which allows unsolicited responses. Binary 0 makes class 1 events and
// analog 0 class 2 events, so enabling one class can be told apart from enabling both.
TEST_F(Dnp3OutstationTest, UnsolicitedNullAtStartThenEventsOfEnabledClasses) {
  OutstationConfig config;
  config.database.Add(PointType::kBinary, 0, {2, 2, 1});
  config.database.Add(PointType::kAnalog, 0, {1, 3, 2});
  Start(config);
  ScriptedPeer master = Connect();
  // The null unsolicited response, retried with the same sequence until confirmed.
  Response r = Decode(*master.NextFragment());
  EXPECT_EQ(r.header.function, FunctionCode::kUnsolicitedResponse);
  EXPECT_TRUE(r.header.uns && r.header.con && r.header.fir && r.header.fin);
  EXPECT_TRUE(r.header.iin & iin::kDeviceRestart);
  EXPECT_TRUE(r.objects.blocks.empty());
  // Reaches the retry time exactly. The whole fragment is then compared, so the retry has to match
  // in sequence, flags and objects.
  Advance(5000);
  const Response again = Decode(*master.NextFragment());
  EXPECT_EQ(again.fragment, r.fragment);
  // Sent with the unsolicited flag, since solicited and unsolicited responses are confirmed
  // separately. Until this arrives the outstation repeats the null response.
  Confirm(master, r.header.seq, true);

  // No class enabled yet: events wait for a read.
  outstation_->Apply(UpdateSet().Update(PointType::kBinary, 0, 1, kFlagOnline, At(10)));
  EXPECT_FALSE(master.NextFragment(300ms).has_value());
  EXPECT_EQ(Exchange(master, Req(FunctionCode::kEnableUnsolicited, 0), Headers({AllHeader(60, 2)}))
                    .header.iin &
                0xFF,
            0);
  // The binary event was made before its class was enabled; it stayed in the buffer and goes out
  // now without a new update.
  r = Decode(*master.NextFragment());
  EXPECT_EQ(r.header.function, FunctionCode::kUnsolicitedResponse);
  ASSERT_EQ(r.objects.blocks.size(), 1u);
  EXPECT_EQ(r.objects.blocks[0].header.group, 2);
  Confirm(master, r.header.seq, true);

  // Class 2 is not enabled; class 1 disabled again: nothing goes out on its own.
  Exchange(master, Req(FunctionCode::kDisableUnsolicited, 1), Headers({AllHeader(60, 2)}));
  // Both points change, so one event enters each class. Neither may be sent on its own, but both
  // stay buffered for the read that follows.
  outstation_->Apply(UpdateSet()
                         .Update(PointType::kBinary, 0, 0, kFlagOnline)
                         .Update(PointType::kAnalog, 0, 3, kFlagOnline));
  EXPECT_FALSE(master.NextFragment(300ms).has_value());
  r = Exchange(master, Req(FunctionCode::kRead, 2), Headers({AllHeader(60, 2), AllHeader(60, 3)}));
  EXPECT_EQ(r.objects.blocks.size(), 2u);
}

// An operate succeeds here only if it carries the same objects as the select, the next sequence
// number, and comes before the select times out. Each failing case breaks exactly one of these.
TEST_F(Dnp3OutstationTest, SelectBeforeOperatePairsTheSameObjectsInTime) {
  OutstationConfig config = Quiet();
  config.database.Add(PointType::kBinaryOutputStatus, 3, {});
  Start(config);
  ScriptedPeer master = Connect();
  const auto latch_on = CrobObjects(3, OperationType::kLatchOn);

  struct Case {
    std::string name;
    std::vector<uint8_t> operate;
    uint8_t operate_seq;  // relative to the select's
    uint64_t wait_ms;
    CommandStatus status;
  };
  const std::vector<Case> cases = {
      {"paired", latch_on, 1, 0, CommandStatus::kSuccess},
      {"select timed out", latch_on, 1, 10001, CommandStatus::kNoSelect},
      {"changed objects", CrobObjects(3, OperationType::kLatchOff), 1, 0, CommandStatus::kNoSelect},
      {"wrong sequence", latch_on, 2, 0, CommandStatus::kNoSelect},
  };
  uint8_t seq = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted before the select, because calls pile up over the cases. The select adds one in each
    // case and the operate adds a second only when it is accepted, so a refused operate must never
    // reach the handler.
    const size_t calls = handler_->calls().size();
    Response r = Exchange(master, Req(FunctionCode::kSelect, seq), latch_on);
    ASSERT_EQ(r.objects.blocks.size(), 1u);
    EXPECT_EQ(r.objects.blocks[0].values[0].flags, 0);  // SUCCESS echoed
    EXPECT_EQ(r.objects.blocks[0].values[0].crob.operation, OperationType::kLatchOn);
    if (c.wait_ms) Advance(c.wait_ms);
    // The mask keeps the sum within four bits, so a pair may wrap from 15 to 0.
    r = Exchange(master,
                 Req(FunctionCode::kOperate, static_cast<uint8_t>((seq + c.operate_seq) & 15)),
                 c.operate);
    ASSERT_EQ(r.objects.blocks.size(), 1u);
    EXPECT_EQ(r.objects.blocks[0].values[0].flags, static_cast<uint8_t>(c.status));
    const auto made = handler_->calls();
    EXPECT_EQ(made.size(), calls + (c.status == CommandStatus::kSuccess ? 2 : 1));
    if (c.status == CommandStatus::kSuccess) {
      EXPECT_EQ(made.back(), "operate crob LATCH_ON 3 sbo");
    }
    // Steps of four keep the cases apart: an operate uses at most the select's number plus 2, so
    // the next select is never taken for a repeat. The selects use 0, 4, 8 and 12, and the read
    // below is 0 again.
    seq = static_cast<uint8_t>((seq + 4) & 15);
  }
  // The operate changed the output status through the update handler.
  const Response r = Exchange(master, Req(FunctionCode::kRead, seq), Headers({AllHeader(10, 0)}));
  ASSERT_EQ(r.objects.blocks.size(), 1u);
  // Still 1 from the paired latch on. The latch off case was refused, so its handler never ran and
  // could not set the point to 0.
  EXPECT_EQ(r.objects.blocks[0].values[0].value, 1);
}

// The handler's call count carries through the whole test, so the totals 3 and 4 below depend on
// the order of the requests.
TEST_F(Dnp3OutstationTest, DirectOperatesAndStatusesEchoed) {
  Start(Quiet());
  ScriptedPeer master = Connect();
  std::vector<uint8_t> analog;
  ObjectValue v;
  v.index = 5;
  v.value = 100;
  AppendObjects(analog, IndexedHeader(41, 2, 1), std::vector<ObjectValue>{v});

  Response r = Exchange(master, Req(FunctionCode::kDirectOperate, 0), analog);
  ASSERT_EQ(r.objects.blocks.size(), 1u);
  EXPECT_EQ(r.objects.blocks[0].values[0].value, 100);
  EXPECT_EQ(handler_->calls().back(), "operate g41v2 100 5 direct");

  // The handler runs and is recorded even when it refuses; what changes is the status echoed to
  // the master.
  handler_->status = CommandStatus::kNotAuthorized;
  r = Exchange(master, Req(FunctionCode::kDirectOperate, 1),
               CrobObjects(4, OperationType::kPulseOn));
  EXPECT_EQ(r.objects.blocks[0].values[0].flags,
            static_cast<uint8_t>(CommandStatus::kNotAuthorized));

  // No answer at all for the no-ack form; the handler still runs.
  handler_->status = CommandStatus::kSuccess;
  master.Send(Req(FunctionCode::kDirectOperateNr, 2), CrobObjects(6, OperationType::kLatchOff));
  // With no response to wait for, the handler itself is the signal. The third call follows the
  // analog output and the refused pulse.
  ASSERT_TRUE(handler_->WaitFor(3));
  EXPECT_EQ(handler_->calls().back(), "operate crob LATCH_OFF 6 direct-no-ack");
  EXPECT_FALSE(master.NextFragment(300ms).has_value());

  // A repeated request is answered again without running twice.
  r = Exchange(master, Req(FunctionCode::kDirectOperate, 3), analog);
  const Response repeat = Exchange(master, Req(FunctionCode::kDirectOperate, 3), analog);
  EXPECT_EQ(repeat.fragment, r.fragment);
  // Four calls: the first analog, the refused pulse, the no-ack latch and one for the repeated
  // pair. The second of the pair was answered with the earlier fragment.
  EXPECT_EQ(handler_->calls().size(), 4u);

  // Controls whose echo would not fit in a fragment are refused without running.
  std::vector<ObjectValue> many(157);
  for (uint16_t i = 0; i < many.size(); ++i) many[i].index = i;
  std::vector<uint8_t> full;
  AppendObjects(full, IndexedHeader(12, 1, static_cast<uint16_t>(many.size())), many);
  ASSERT_EQ(full.size() + 2, kMaxFragmentSize);
  r = Exchange(master, Req(FunctionCode::kDirectOperate, 5), full);
  EXPECT_TRUE(r.header.iin & iin::kParameterError);
  EXPECT_TRUE(r.objects.blocks.empty());
  EXPECT_EQ(handler_->calls().size(), 4u);

  // Objects that are no control, and count qualifiers, are refused.
  r = Exchange(master, Req(FunctionCode::kSelect, 4), Headers({AllHeader(1, 2)}));
  EXPECT_TRUE(r.header.iin & (iin::kObjectUnknown | iin::kParameterError));
}

// Walks the restart and need-time bits through their changes on one connection. Each call uses a
// new sequence number, since a repeated request could be answered with old indications.
TEST_F(Dnp3OutstationTest, RestartAndNeedTimeIndications) {
  Start(Quiet());
  ScriptedPeer master = Connect();
  const auto iin_of = [&](uint8_t seq, FunctionCode function, const std::vector<uint8_t>& objects) {
    return Exchange(master, Req(function, seq), objects).header.iin;
  };
  std::vector<uint8_t> clear_restart;
  // A default ObjectValue holds 0, so this writes 0 to indication 7, the restart bit.
  AppendObjects(clear_restart, RangeHeader(80, 1, 7, 7), std::vector<ObjectValue>{ObjectValue{}});
  std::vector<uint8_t> time;
  ObjectValue t;
  t.time_ms = 1700000000000;
  AppendObjects(time, CountHeader(50, 1, 1), std::vector<ObjectValue>{t});
  std::vector<uint8_t> last_recorded;
  AppendObjects(last_recorded, CountHeader(50, 3, 1), std::vector<ObjectValue>{t});

  const uint16_t both = iin::kDeviceRestart | iin::kNeedTime;
  EXPECT_EQ(iin_of(0, FunctionCode::kRead, Headers({AllHeader(60, 1)})) & both, both);
  EXPECT_EQ(iin_of(1, FunctionCode::kWrite, clear_restart) & both, iin::kNeedTime);
  EXPECT_EQ(iin_of(2, FunctionCode::kWrite, time) & both, 0);
  // Need time returns 60000 ms after the time was written. At 59000 it is still clear, and the
  // further 1000 below reaches the limit exactly.
  Advance(59000);
  EXPECT_EQ(iin_of(3, FunctionCode::kRead, {}) & both, 0);
  Advance(1000);
  EXPECT_EQ(iin_of(4, FunctionCode::kRead, {}) & both, iin::kNeedTime);
  // The last recorded time needs a RECORD_CURRENT_TIME before it.
  EXPECT_EQ(iin_of(5, FunctionCode::kWrite, last_recorded) & 0xFF, iin::kParameterError);
  EXPECT_EQ(iin_of(6, FunctionCode::kRecordCurrentTime, {}) & both, iin::kNeedTime);
  // The mask covers both bits and the error octet: the write is accepted and also clears need
  // time.
  EXPECT_EQ(iin_of(7, FunctionCode::kWrite, last_recorded) & (both | 0xFF), 0);
  // Index 7 only, and only to clear it.
  std::vector<uint8_t> wrong;
  AppendObjects(wrong, RangeHeader(80, 1, 4, 4), std::vector<ObjectValue>{ObjectValue{}});
  EXPECT_EQ(iin_of(8, FunctionCode::kWrite, wrong) & 0xFF, iin::kParameterError);
}

// The link layer cases share one connection and must run in this order: the same test request gets
// a NACK (1) before the reset and an ACK (0) after it.
TEST_F(Dnp3OutstationTest, LinkServicesAndAddresses) {
  Start(Quiet());
  ScriptedPeer master = Connect();
  struct Case {
    std::string name;
    LinkFunction function;
    bool fcb;
    bool fcv;
    uint8_t answer;
  };
  const std::vector<Case> cases = {
      {"link status", LinkFunction::kRequestLinkStatus, false, false, 11},
      {"test before reset", LinkFunction::kTestLinkStates, true, true, 1},
      {"reset", LinkFunction::kResetLinkStates, false, false, 0},
      {"test after reset", LinkFunction::kTestLinkStates, true, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    master.SendLink(c.function, true, c.fcb, c.fcv);
    auto frame = master.NextServiceFrame();
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(frame->header.function(), c.answer);
    // An answer comes from the secondary side and from the outstation, so both the primary and the
    // direction bit are clear.
    EXPECT_FALSE(frame->header.primary());
    EXPECT_FALSE(frame->header.dir());
    EXPECT_EQ(frame->header.destination, kMaster);
    EXPECT_EQ(frame->header.source, kOutstation);
  }
  // Confirmed user data after the reset (FCB now expected clear): an ACK, then the response.
  std::vector<uint8_t> fragment;
  AppendAppHeader(fragment, Req(FunctionCode::kRead, 9));
  // The accepted test frame had its frame count bit set, so this one must carry it clear; the same
  // value again would mark a repeat.
  master.SendFragment(fragment, master.Header(LinkFunction::kConfirmedUserData, true, false, true));
  auto ack = master.NextServiceFrame();
  ASSERT_TRUE(ack.has_value());
  EXPECT_EQ(ack->header.function(), 0);
  auto response = master.NextFragment();
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(Decode(*response).header.seq, 9);

  // Frames from another source, or to another destination, are dropped.
  for (const LinkHeader& h : {LinkHeader{0xC9, kOutstation, 2}, LinkHeader{0xC9, 11, kMaster}}) {
    master.SendRaw(EncodeLinkFrame(h));
  }
  EXPECT_FALSE(master.NextServiceFrame(300ms).has_value());
  EXPECT_TRUE(log_->Contains("frame from 2 to 10 dropped"));
}

TEST_F(Dnp3OutstationTest, SameAddressTakesOverAndAnotherIsRefused) {
  Start(Quiet());
  ScriptedPeer first = Connect();
  EXPECT_EQ(Exchange(first, Req(FunctionCode::kRead, 0)).header.seq, 0);
  ASSERT_TRUE(channel_->peer().has_value());
  EXPECT_EQ(channel_->peer()->Host(), "127.0.0.1");

  const netio::Endpoint other = netio::ParseEndpoint("127.0.0.2", 0);
  ScriptedPeer refused = Connect(&other);
  EXPECT_TRUE(refused.WaitClosed());
  // The text stops at the colon, because the peer's port is chosen by the system and differs per
  // run.
  EXPECT_TRUE(log_->Contains("refused a connection from 127.0.0.2:"));
  EXPECT_TRUE(log_->Contains(": another master is connected"));
  EXPECT_EQ(Exchange(first, Req(FunctionCode::kRead, 1)).header.seq, 1);

  ScriptedPeer second = Connect();
  // An answer on the new connection shows that the takeover has happened, before the old one is
  // checked for closure.
  EXPECT_EQ(Exchange(second, Req(FunctionCode::kRead, 2)).header.seq, 2);
  EXPECT_TRUE(first.WaitClosed());
  // Shut down here and not in TearDown, so that the final closed and shutdown states are in the
  // list before it is compared.
  manager_->Shutdown();
  // Two full rounds of opening, open and closed, one per accepted connection. The refused peer
  // leaves no mark here.
  const std::vector<ChannelState> want = {
      ChannelState::kOpening, ChannelState::kOpen,   ChannelState::kClosed,  ChannelState::kOpening,
      ChannelState::kOpen,    ChannelState::kClosed, ChannelState::kShutdown};
  EXPECT_EQ(states_->states(), want);
}

// Builds its own manager and clock and never calls Start, since neither check needs an outstation.
TEST_F(Dnp3OutstationTest, AcceptFilterAndBindFailure) {
  ManualClock clock;
  Manager manager({}, &clock);
  TcpServerConfig server;
  server.endpoint = netio::ParseEndpoint("127.0.0.1", 0);
  // Accepts a host that the test never connects from, so the peer below has to be closed.
  server.accept_filter = [](const netio::Endpoint& peer) { return peer.Host() == "127.0.0.3"; };
  auto channel = manager.AddTcpServer(server, nullptr);
  ScriptedPeer refused = ScriptedPeer::Connect(channel->local(), true, kMaster, kOutstation);
  EXPECT_TRUE(refused.WaitClosed());

  TcpServerConfig taken;
  // The first channel still listens on this port, so the second bind must fail. The error leaves
  // AddTcpServer as an exception in the caller's thread, with the system's error number kept.
  taken.endpoint = channel->local();
  try {
    manager.AddTcpServer(taken, nullptr);
    FAIL() << "a second bind of the same port succeeded";
  } catch (const netio::Error& e) {
    EXPECT_EQ(e.sys_errno(), EADDRINUSE);
  }
}

// One malformed request gets a parameter error, as the read test shows; a row of them ends the
// connection.
TEST_F(Dnp3OutstationTest, RepeatedMalformedRequestsCostTheConnection) {
  Start(Quiet());
  ScriptedPeer master = Connect();
  // The answers are not read, because the connection may close before the fifth request. The test
  // shows that five are enough, not the exact limit.
  for (uint8_t seq = 0; seq < 5; ++seq) {
    master.Send(Req(FunctionCode::kRead, seq), std::vector<uint8_t>{0x1E, 0x01, 0x00, 0x05});
  }
  EXPECT_TRUE(master.WaitClosed());
  EXPECT_TRUE(log_->Contains("repeated malformed requests"));
}

}  // namespace
}  // namespace dnp3
