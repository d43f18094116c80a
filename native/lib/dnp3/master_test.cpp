// The master stack: against our outstation on loopback, against a scripted outstation for the
// faults (with a manual clock for the time-outs), and its client channel's retry plan.
#include "dnp3/master.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>
#include <thread>

#include "dnp3/channel.h"
#include "dnp3/channel_impl.h"
#include "dnp3/manager.h"
#include "dnp3/outstation.h"
#include "dnp3/testing/recorders.h"
#include "dnp3/testing/scripted_peer.h"
#include "netio/socket.h"
#include "peertest/tools.h"

namespace dnp3 {
namespace {

using namespace std::chrono_literals;
using testing::CommandLog;
using testing::Decode;
using testing::ScriptedPeer;
using testing::StateLog;
using testing::TaskLog;
using testing::Value;
using testing::ValueLog;

// These match the defaults in MasterConfig (remote_address 10, local_address 1). The scripted peer
// is built from them, while the master under test takes the defaults, so the two places have to
// change together.
constexpr uint16_t kOutstation = 10;
constexpr uint16_t kMaster = 1;

// The outstation's side of controls: records them and answers SUCCESS, or NOT_SUPPORTED for
// index 99.
class Controls : public CommandHandler {
 public:
  // Selecting only counts the call and picks a status; nothing is latched here, so an operate is
  // answered the same way whether or not a select came before it.
  CommandStatus Select(const Crob&, uint16_t index) override { return Note("select", index); }
  CommandStatus Operate(const Crob& c, uint16_t index, UpdateHandler& updates,
                        OperateType) override {
    // Mirrors the control into the output status point of the same index: 1.0 for a latch-on, 0.0
    // for any other operation. The update is made before the status is chosen, so it does not
    // depend on the answer.
    updates.Update({PointType::kBinaryOutputStatus,
                    index,
                    c.operation == OperationType::kLatchOn ? 1.0 : 0.0,
                    kFlagOnline,
                    {}});
    return Note("operate crob", index);
  }
  CommandStatus Select(const AnalogOutput&, uint16_t index) override {
    return Note("select", index);
  }
  CommandStatus Operate(const AnalogOutput& c, uint16_t index, UpdateHandler&,
                        OperateType) override {
    // Stored before the answer is returned. A test that has waited for the command's callback
    // therefore reads the value and variation of its own command.
    last_analog = c.value;
    last_variation = c.variation;
    return Note("operate analog", index);
  }
  // Atomic because the stack's thread writes these while the test thread reads them.
  std::atomic<int> calls{0};
  std::atomic<double> last_analog{0};
  std::atomic<int> last_variation{0};

 private:
  CommandStatus Note(const char*, uint16_t index) {
    ++calls;
    return index == 99 ? CommandStatus::kNotSupported : CommandStatus::kSuccess;
  }
};

// Both ends of one link in a single process, each with its own manager, joined over loopback TCP.
// The recorders are shared pointers because the channels, the stacks and the log handlers hold
// them too.
struct Pair {
  std::unique_ptr<Manager> outstation_manager;
  std::unique_ptr<Manager> master_manager;
  std::shared_ptr<TcpServerChannel> server;
  std::shared_ptr<Outstation> outstation;
  std::shared_ptr<Controls> controls = std::make_shared<Controls>();
  std::shared_ptr<ValueLog> values = std::make_shared<ValueLog>();
  std::shared_ptr<StateLog> states = std::make_shared<StateLog>();
  std::shared_ptr<TcpClientChannel> client;
  std::shared_ptr<Master> master;
  // Guards outstation_rx: the log handler appends inside Change and WaitRequest reads inside Wait.
  // Touching the list any other way would race with the outstation's thread.
  std::shared_ptr<testing::Waitable> log_change = std::make_shared<testing::Waitable>();
  std::shared_ptr<std::vector<std::string>> outstation_rx =
      std::make_shared<std::vector<std::string>>();
  // The mutex and the lines it guards travel together in one shared object, so the log handler can
  // keep both alive through a single captured pointer.
  std::shared_ptr<std::pair<std::mutex, std::vector<std::string>>> master_log =
      std::make_shared<std::pair<std::mutex, std::vector<std::string>>>();
  std::string MasterLog() {
    std::lock_guard lock(master_log->first);
    std::string text;
    for (const auto& line : master_log->second) text += line + "\n";
    return text;
  }

  // Whether the outstation received a request whose header text starts with `text`.
  bool WaitRequest(const std::string& text) {
    // The predicate rescans the whole list each time, so a request that came in before the call
    // counts as well. It also means that waiting twice for the same text does not prove two
    // requests.
    return log_change->Wait([&] {
      for (const std::string& line : *outstation_rx) {
        // With a start position of 0, rfind can match only at the beginning of the line, which
        // makes this a prefix test and not a search.
        if (line.rfind(text, 0) == 0) return true;
      }
      return false;
    });
  }

  // The null checks let a pair that was only partly started be torn down. The destructor calls
  // this first, so both stacks are shut down before any member is destroyed.
  void Stop() {
    if (master_manager) master_manager->Shutdown();
    if (outstation_manager) outstation_manager->Shutdown();
  }
  ~Pair() { Stop(); }
};

// Builds the server side completely before the client, because the client needs the port the
// server was given. `before_enable` runs on the finished but idle master, so scans added there are
// in place when the start-up tasks begin.
void StartPair(Pair& pair, const OutstationConfig& outstation_config, MasterConfig master_config,
               const std::function<void(Master&)>& before_enable = {}) {
  pair.outstation_manager = std::make_unique<Manager>(
      [log = pair.log_change, rx = pair.outstation_rx](LogLevel level, const std::string& text) {
        // Only received application headers are kept from the outstation's log, so WaitRequest
        // tests what really crossed the link and not what the master meant to send.
        if (level == LogLevel::kAppHeaderRx) log->Change([&] { rx->push_back(text); });
      });
  TcpServerConfig server;
  // Port 0 lets the system pick a free port, so tests running side by side do not collide;
  // `server->local()` then gives the client the real one.
  server.endpoint = netio::ParseEndpoint("127.0.0.1", 0);
  pair.server = pair.outstation_manager->AddTcpServer(server, nullptr);
  pair.outstation = pair.server->AddOutstation(outstation_config, pair.controls);
  pair.outstation->Enable();
  pair.master_manager =
      std::make_unique<Manager>([log = pair.master_log](LogLevel, const std::string& text) {
        std::lock_guard lock(log->first);
        log->second.push_back(text);
      });
  TcpClientConfig client;
  client.remote = pair.server->local();
  pair.client = pair.master_manager->AddTcpClient(client, pair.states);
  pair.master = pair.client->AddMaster(master_config, pair.values);
  if (before_enable) before_enable(*pair.master);
  pair.master->Enable();
}

// One or more points of each kind the tests touch. The controls rely on binary output 3 and analog
// output 5, while index 99 is left out and serves as the refused one.
OutstationConfig SmallDatabase() {
  OutstationConfig config;
  config.database.Add(PointType::kBinary, 0, {2, 2, 1});
  config.database.Add(PointType::kDoubleBinary, 1, {2, 2, 1});
  // Enough analog points that a read of class 0 does not fit one fragment; the integrity scan test
  // depends on this to exercise reassembly over several responses.
  for (uint16_t i = 0; i < 600; ++i) config.database.Add(PointType::kAnalog, i, {1, 3, 2});
  config.database.Add(PointType::kCounter, 2, {1, 1, 3});
  config.database.Add(PointType::kBinaryOutputStatus, 3, {2, 2, 1});
  config.database.Add(PointType::kAnalogOutputStatus, 5, {3, 7, 1});
  return config;
}

Crob LatchOn() {
  Crob c;
  c.operation = OperationType::kLatchOn;
  c.count = 1;
  c.on_ms = 100;
  c.off_ms = 100;
  return c;
}

TEST(Dnp3Master, StartsUpScansAndTakesUnsolicitedData) {
  Pair pair;
  MasterConfig config;
  // Leaves DISABLE_UNSOLICITED out of the start-up sequence, so the requests to expect are the
  // WRITE that clears the restart bit and then ENABLE_UNSOLICITED.
  config.disable_unsolicited_at_startup = false;
  config.unsolicited_classes = kEventClasses;
  auto periodic = std::make_shared<TaskLog>();
  // Added before Enable, so the first run belongs to start-up and later ones follow every 200 ms.
  StartPair(pair, SmallDatabase(), config,
            [&](Master& m) { m.AddClassScan(kEventClasses, 200, periodic); });

  // The restart indication of the null unsolicited response is cleared; unsolicited reporting
  // is enabled for the event classes.
  ASSERT_TRUE(pair.WaitRequest("WRITE"));
  ASSERT_TRUE(pair.WaitRequest("ENABLE_UNSOLICITED"));
  // Five events mean two complete scans and the start of a third, which shows that the scan
  // repeats and that its callback is not released between runs.
  ASSERT_TRUE(periodic->WaitCount(5));  // start, SUCCESS, start, SUCCESS, ...
  EXPECT_EQ(periodic->events()[1], "SUCCESS");

  // A one-shot integrity scan over several fragments, each confirmed.
  auto scan = std::make_shared<TaskLog>();
  pair.master->ScanClasses(kAllClasses, scan);
  ASSERT_TRUE(scan->WaitCount(3));
  // Unlike the periodic scan, a one-shot task releases its callback after completing, so exactly
  // three events are expected. Waiting for the third also means that the scan is over before the
  // values are copied.
  EXPECT_EQ(scan->events(), (std::vector<std::string>{"start", "SUCCESS", "destroyed"}));
  const auto values = pair.values->values();
  size_t analogs = 0;
  for (const Value& v : values) {
    // Group 30 is the static analog input; analog events have another group and are not counted.
    // No start-up integrity scan is configured, so these objects come from the scan above, and
    // losing one of its fragments would leave fewer than 600.
    if (v.group == 30) ++analogs;
  }
  EXPECT_GE(analogs, 600u);
  EXPECT_TRUE(pair.values->WaitValue([](const Value& v) {
    return v.group == 3 && v.name == "Double-bit Binary Input - With Flags" && !v.unsolicited;
  }));

  // An event goes out unsolicited and reaches the handler as such.
  pair.outstation->Apply(
      UpdateSet().Update(PointType::kBinary, 0, 1, kFlagOnline, {1700000000500, {}}));
  // The group, the event flag and the unsolicited flag together tell this object from the static
  // binary input (group 1) and from an event fetched by the periodic scan. The time stamp ties it
  // to the update just applied.
  EXPECT_TRUE(pair.values->WaitValue([](const Value& v) {
    return v.unsolicited && v.group == 2 && v.is_event && v.value.time_ms == 1700000000500 &&
           v.value.value == 1 && v.name == "Binary Input Event - With Absolute Time";
  }));
}

TEST(Dnp3Master, UnsolicitedDisabledAtStartUpAndOverflowBringsAnIntegrityPoll) {
  Pair pair;
  OutstationConfig outstation = SmallDatabase();
  // Room for two events against the five changes applied below, so the buffer overflows and the
  // outstation raises IIN2.3.
  outstation.event_buffer_size = 2;
  MasterConfig config;  // disables unsolicited reporting, no start-up integrity poll
  StartPair(pair, outstation, config);
  ASSERT_TRUE(pair.WaitRequest("DISABLE_UNSOLICITED"));
  ASSERT_TRUE(pair.states->WaitFor(ChannelState::kOpen));
  UpdateSet updates;
  for (int i = 0; i < 5; ++i) updates.Update(PointType::kAnalog, 0, i + 1, kFlagOnline);
  pair.outstation->Apply(updates);
  // Responses carry IIN2.3 from now on (the update may reach the outstation just after the
  // first read), which brings a read of all classes on its own: static analogs arrive though
  // only class 1 is asked for.
  bool integrity = false;
  // Each round asks for class 1 alone and then gives the master 200 ms to follow up on its own.
  // The loop stops at the first static analog, and 20 rounds bound it at about four seconds of
  // waiting besides the scans.
  for (int i = 0; i < 20 && !integrity; ++i) {
    auto scan = std::make_shared<TaskLog>();
    pair.master->ScanClasses(kClass1, scan);
    ASSERT_TRUE(scan->WaitCount(3));
    integrity = pair.values->Wait(
        [&] {
          for (const Value& v : pair.values->values_unlocked()) {
            // Neither the class 1 scan nor start-up asks for static data here, so a group 30
            // object can only come from the read that the overflow triggers.
            if (v.group == 30) return true;
          }
          return false;
        },
        200ms);
  }
  // The master's log is printed on failure, since the missing follow-up read can only be
  // understood from the order of requests and responses.
  EXPECT_TRUE(integrity) << pair.MasterLog();
}

TEST(Dnp3Master, ControlsAgainstTheOutstation) {
  Pair pair;
  MasterConfig config;
  StartPair(pair, SmallDatabase(), config);
  ASSERT_TRUE(pair.states->WaitFor(ChannelState::kOpen));
  struct Case {
    std::string name;
    std::function<void(Master&, CommandCallback)> send;
    CommandPointState state;
    CommandStatus status;
    int variation;  // of the analog output seen by the outstation; 0 for a CROB
    double value;
  };
  // The first member is the variation, the second the value. The values suit their encodings:
  // -1234 checks the sign in 16 bits, 100000 is beyond the int16 limit of 32767, and 1.25 is exact
  // in a float32, so comparing with == is valid.
  AnalogOutput int16{2, -1234};
  AnalogOutput int32{1, 100000};
  AnalogOutput float32{3, 1.25};
  // The two refused cases differ on purpose. A refused select ends in kSelectFail, while a refused
  // direct operate leaves the state at kSuccess, because the point was answered properly, and
  // shows the refusal only in the status.
  const std::vector<Case> cases = {
      {"CROB select and operate",
       [](Master& m, CommandCallback cb) { m.SelectAndOperate(LatchOn(), 3, cb); },
       CommandPointState::kSuccess, CommandStatus::kSuccess, 0, 0},
      {"CROB direct", [](Master& m, CommandCallback cb) { m.DirectOperate(LatchOn(), 3, cb); },
       CommandPointState::kSuccess, CommandStatus::kSuccess, 0, 0},
      {"int16 select and operate",
       [&](Master& m, CommandCallback cb) { m.SelectAndOperate(int16, 5, cb); },
       CommandPointState::kSuccess, CommandStatus::kSuccess, 2, -1234},
      {"int32 direct", [&](Master& m, CommandCallback cb) { m.DirectOperate(int32, 5, cb); },
       CommandPointState::kSuccess, CommandStatus::kSuccess, 1, 100000},
      {"float32 select and operate",
       [&](Master& m, CommandCallback cb) { m.SelectAndOperate(float32, 5, cb); },
       CommandPointState::kSuccess, CommandStatus::kSuccess, 3, 1.25},
      {"refused select",
       [](Master& m, CommandCallback cb) { m.SelectAndOperate(LatchOn(), 99, cb); },
       CommandPointState::kSelectFail, CommandStatus::kNotSupported, 0, 0},
      {"refused direct", [](Master& m, CommandCallback cb) { m.DirectOperate(LatchOn(), 99, cb); },
       CommandPointState::kSuccess, CommandStatus::kNotSupported, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandLog log;
    c.send(*pair.master, log.Callback());
    // Waiting for each callback before the next command keeps one control in flight at a time, so
    // what Controls last recorded belongs to this case.
    ASSERT_TRUE(log.WaitCount(1));
    const CommandResult r = log.results()[0];
    // The summary tells how the task went, not whether the outstation agreed: it is kSuccess for
    // the refused commands too. A caller has to look at each point's state and status.
    EXPECT_EQ(r.summary, TaskCompletion::kSuccess);
    ASSERT_EQ(r.points.size(), 1u);
    EXPECT_EQ(r.points[0].state, c.state);
    EXPECT_EQ(r.points[0].status, c.status);
    // Skipped for a CROB, which does not touch the recorded analog output; the fields would still
    // hold the values of an earlier case.
    if (c.variation) {
      EXPECT_EQ(pair.controls->last_variation.load(), c.variation);
      EXPECT_EQ(pair.controls->last_analog.load(), c.value);
    }
  }
}

// --- a scripted outstation for the faults

struct Scripted {
  // Declared before the manager, which keeps a pointer to it: members are destroyed in reverse
  // order, so the clock outlives the manager's thread.
  ManualClock clock;
  std::unique_ptr<Manager> manager;
  // Already listening when the constructor body runs, so the master's first connection attempt
  // succeeds and no retry has to be driven on the manual clock.
  netio::TcpListener listener = netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0));
  std::shared_ptr<TcpClientChannel> channel;
  std::shared_ptr<Master> master;
  std::optional<ScriptedPeer> peer;

  Scripted() {
    manager = std::make_unique<Manager>(LogHandler{}, &clock);
    TcpClientConfig client;
    client.remote = listener.local();
    channel = manager->AddTcpClient(client, nullptr);
    MasterConfig config;
    config.disable_unsolicited_at_startup = false;  // no start-up requests to script
    master = channel->AddMaster(config, nullptr);
    master->Enable();
    // Real time, not the manual clock: the connection is made by the operating system, and nothing
    // advances the manual clock during this wait.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!peer && std::chrono::steady_clock::now() < until) {
      if (auto socket = listener.Accept()) {
        peer.emplace(std::move(*socket), false, kOutstation, kMaster);
      } else {
        std::this_thread::sleep_for(5ms);
      }
    }
    // Throws because gtest's fatal assertions cannot be used in a constructor; an exception still
    // fails the test.
    if (!peer) throw std::runtime_error("the master did not connect");
  }
  ~Scripted() { manager->Shutdown(); }

  // Waits for the next request; its header and objects.
  testing::Response NextRequest() {
    auto fragment = peer->NextFragment();
    if (!fragment) throw std::runtime_error("no request");
    auto r = Decode(*fragment);
    // A request's application header is two octets, control and function code, without the IIN
    // octets of a response. The objects therefore start at offset 2 and are parsed again from
    // there.
    r.objects = ParseObjects(std::span(*fragment).subspan(2), true);
    return r;
  }

  // Builds a single-fragment answer. The sequence number has to be that of the request for the
  // master to accept it, which is why the caller passes it in.
  std::vector<uint8_t> Response(uint8_t seq, std::span<const uint8_t> objects) {
    std::vector<uint8_t> fragment;
    AppHeader h = testing::Req(FunctionCode::kResponse, seq);
    AppendAppHeader(fragment, h);
    fragment.insert(fragment.end(), objects.begin(), objects.end());
    return fragment;
  }

  // The request's objects with the status octet set (and the index changed when asked).
  static std::vector<uint8_t> Echo(const testing::Response& request, CommandStatus status,
                                   int index = -1) {
    // Works on a copy of the request's first block and reuses its header, so apart from the
    // changes asked for the answer matches the request. For command objects the status travels in
    // `flags`. An index of -1 leaves the index alone; at(0) throws if the request had no objects.
    const ObjectBlock& block = request.objects.blocks.at(0);
    std::vector<ObjectValue> values = block.values;
    values[0].flags = static_cast<uint8_t>(status);
    if (index >= 0) values[0].index = static_cast<uint16_t>(index);
    std::vector<uint8_t> out;
    AppendObjects(out, block.header, values);
    return out;
  }
};

TEST(Dnp3Master, FaultsOfAScriptedOutstation) {
  enum class Reply { kEcho, kNone, kBadCrc, kWrongSource, kWrongSeq };
  // One step answers one request: a direct operate needs one, a select and operate two. When the
  // select itself fails, a single step is enough, because the control ends there.
  struct Step {
    Reply reply;
    CommandStatus status = CommandStatus::kSuccess;
    int index = -1;  // echo another index
  };
  struct Case {
    std::string name;
    bool select;
    std::vector<Step> steps;
    TaskCompletion summary;
    CommandPointState state;
    CommandStatus status;
  };
  // The expected state records how far the point got. It stays kInit when nothing acceptable
  // arrives and kSelectSuccess when only the operate goes unanswered. An echo with another index
  // is a bad response, whereas a refusing status with a correct echo still completes the task as
  // kSuccess.
  const std::vector<Case> cases = {
      {"no response",
       false,
       {{Reply::kNone}},
       TaskCompletion::kFailureResponseTimeout,
       CommandPointState::kInit,
       CommandStatus::kSuccess},
      {"bad CRC",
       false,
       {{Reply::kBadCrc}},
       TaskCompletion::kFailureResponseTimeout,
       CommandPointState::kInit,
       CommandStatus::kSuccess},
      {"wrong source address",
       false,
       {{Reply::kWrongSource}},
       TaskCompletion::kFailureResponseTimeout,
       CommandPointState::kInit,
       CommandStatus::kSuccess},
      {"wrong sequence",
       false,
       {{Reply::kWrongSeq}},
       TaskCompletion::kFailureResponseTimeout,
       CommandPointState::kInit,
       CommandStatus::kSuccess},
      {"select mismatch",
       true,
       {{Reply::kEcho, CommandStatus::kSuccess, 8}},
       TaskCompletion::kFailureBadResponse,
       CommandPointState::kSelectMismatch,
       CommandStatus::kSuccess},
      {"select fail",
       true,
       {{Reply::kEcho, CommandStatus::kNotSupported}},
       TaskCompletion::kSuccess,
       CommandPointState::kSelectFail,
       CommandStatus::kNotSupported},
      {"operate fail",
       true,
       {{Reply::kEcho}, {Reply::kEcho, CommandStatus::kSuccess, 9}},
       TaskCompletion::kFailureBadResponse,
       CommandPointState::kOperateFail,
       CommandStatus::kSuccess},
      {"no operate answer",
       true,
       {{Reply::kEcho}, {Reply::kNone}},
       TaskCompletion::kFailureResponseTimeout,
       CommandPointState::kSelectSuccess,
       CommandStatus::kSuccess},
      {"status with the point at success",
       false,
       {{Reply::kEcho, CommandStatus::kLocal}},
       TaskCompletion::kSuccess,
       CommandPointState::kSuccess,
       CommandStatus::kLocal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh connection, manager and clock for each case, so a time-out or a stray frame of one
    // case cannot affect the next.
    Scripted s;
    CommandLog log;
    if (c.select) {
      s.master->SelectAndOperate(LatchOn(), 3, log.Callback());
    } else {
      s.master->DirectOperate(LatchOn(), 3, log.Callback());
    }
    for (const Step& step : c.steps) {
      const testing::Response request = s.NextRequest();
      ASSERT_EQ(request.objects.blocks.size(), 1u);
      // Index 3 would fit in one octet; the interface promises 2-octet indexes whatever the value.
      EXPECT_EQ(request.objects.blocks[0].header.qualifier, Qualifier::kIndexed16);
      const auto response =
          s.Response(request.header.seq, Scripted::Echo(request, step.status, step.index));
      switch (step.reply) {
        case Reply::kEcho:
          s.peer->SendFragment(response);
          break;
        case Reply::kNone:
          break;
        case Reply::kBadCrc: {
          std::vector<uint8_t> wire;
          uint8_t tseq = 0;
          AppendFragmentFrames(wire, response, s.peer->Header(LinkFunction::kUnconfirmedUserData),
                               &tseq);
          // The link header takes octets 0 to 9 with its own CRC, so offset 12 lies in the first
          // data block, behind the transport and application control octets. The header stays
          // valid and only that block's CRC fails.
          wire[12] ^= 0xFF;
          s.peer->SendRaw(wire);
          break;
        }
        case Reply::kWrongSource: {
          LinkHeader h = s.peer->Header(LinkFunction::kUnconfirmedUserData);
          // The master expects frames from address 10; one from 11 is dropped even though its
          // contents are correct, so the request runs into its time-out.
          h.source = 11;
          s.peer->SendFragment(response, h);
          break;
        }
        case Reply::kWrongSeq:
          // The sequence number has four bits, so the sum wraps: a request with 14 is answered
          // with (14 + 5) & 15 = 3. Adding 5 can never lead back to the request's own number.
          s.peer->SendFragment(s.Response(static_cast<uint8_t>((request.header.seq + 5) & 15),
                                          Scripted::Echo(request, CommandStatus::kSuccess)));
          break;
      }
    }
    if (c.summary == TaskCompletion::kFailureResponseTimeout) {
      // The response time-out passes on the clock.
      s.clock.Advance(5000);
      // The I/O thread sleeps in real time and does not notice a manual clock moving; the wake
      // makes it look at its deadlines again.
      s.manager->Wake();
    }
    ASSERT_TRUE(log.WaitCount(1));
    const CommandResult r = log.results()[0];
    EXPECT_EQ(r.summary, c.summary);
    ASSERT_EQ(r.points.size(), 1u);
    // The result keeps the index that was asked for, even in the cases where the peer echoed 8 or
    // 9.
    EXPECT_EQ(r.points[0].index, 3);
    EXPECT_EQ(r.points[0].state, c.state);
    EXPECT_EQ(r.points[0].status, c.status);
  }
}

TEST(Dnp3Master, ShutdownEndsAPendingControl) {
  Scripted s;
  CommandLog log;
  s.master->DirectOperate(LatchOn(), 3, log.Callback());
  // Waits until the request has reached the peer, so the control is truly awaiting its response
  // when the shutdown comes.
  s.NextRequest();
  s.manager->Shutdown();
  // Checked without waiting: the callback has to have run by the time Shutdown returns.
  ASSERT_EQ(log.results().size(), 1u);
  EXPECT_EQ(log.results()[0].summary, TaskCompletion::kFailureNoComms);
}

// A port on lo that refuses connections and that no other test can take meanwhile: bound,
// never listening.
class RefusedPort {
 public:
  RefusedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    // The port in `addr` is zero, so bind picks a free one and getsockname reads it back. As
    // listen is never called, the kernel answers a connect with a reset, seen as ECONNREFUSED,
    // while the open descriptor keeps the port taken.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &size) != 0) {
      throw std::runtime_error("cannot hold a port");
    }
    endpoint_ = netio::ParseEndpoint("127.0.0.1", ntohs(addr.sin_port));
  }
  ~RefusedPort() { ::close(fd_); }
  const netio::Endpoint& endpoint() const { return endpoint_; }

 private:
  int fd_;
  netio::Endpoint endpoint_;
};

// A task log that also notes the clock's time when the task completed.
class TimedTaskLog : public TaskLog {
 public:
  explicit TimedTaskLog(Clock& clock) : clock_(clock) {}
  void OnComplete(TaskCompletion result) override {
    // Stored before the base class records the event, so a test that sees the completion in the
    // log also sees its time.
    ended_at = clock_.NowMs();
    TaskLog::OnComplete(result);
  }
  std::atomic<uint64_t> ended_at{0};

 private:
  Clock& clock_;
};

TEST(Dnp3Master, TasksThatCannotStartEndAfterTheStartTimeout) {
  RefusedPort refused;
  const netio::Endpoint closed = refused.endpoint();
  ManualClock clock;
  // The recorders outlive the manager, whose shutdown may still call them.
  auto scan = std::make_shared<TimedTaskLog>(clock);
  CommandLog commands;
  std::atomic<uint64_t> command_ended_at{0};
  Manager manager({}, &clock);
  TcpClientConfig client;
  client.remote = closed;
  auto channel = manager.AddTcpClient(client, nullptr);
  const MasterConfig config;
  auto master = channel->AddMaster(config, nullptr);
  master->Enable();
  // Read before either task is queued, which makes it a lower bound for the moment their time-outs
  // began.
  const uint64_t asked_at = clock.NowMs();
  master->ScanClasses(kAllClasses, scan);
  master->DirectOperate(LatchOn(), 1, [&](const CommandResult& r) {
    // Set before the result is recorded, because both_ended looks at the recorded results and the
    // time has to be there by then.
    command_ended_at = clock.NowMs();
    commands.Callback()(r);
  });
  // Each task's time-out runs from when it reached the I/O thread, which may be a step or two
  // after it was asked for, and not the same step for both: the clock moves a second at a time
  // until both have ended.
  const auto both_ended = [&] { return scan->events().size() >= 2 && !commands.results().empty(); };
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       !both_ended() && std::chrono::steady_clock::now() < until;) {
    // Ten rounds cover the 10000 ms time-out in about 0.2 s of real time; the 30 s limit only
    // stops a run in which a task never ends.
    clock.Advance(1000);
    manager.Wake();
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(scan->WaitCount(2));
  EXPECT_EQ(scan->events(), (std::vector<std::string>{"FAILURE_START_TIMEOUT", "destroyed"}));
  // A lower bound and not an equality: a task that reaches the I/O thread after the first step
  // ends at asked_at + 11000.
  EXPECT_GE(scan->ended_at.load(), asked_at + config.task_start_timeout_ms);
  ASSERT_TRUE(commands.WaitCount(1));
  EXPECT_EQ(commands.results()[0].summary, TaskCompletion::kFailureStartTimeout);
  EXPECT_EQ(commands.results()[0].points[0].state, CommandPointState::kInit);
  EXPECT_GE(command_ended_at.load(), asked_at + config.task_start_timeout_ms);
}

// --- the client channel

TEST(Dnp3MasterChannel, RefusedAttemptsFollowTheRetryPlan) {
  RefusedPort refused;
  const netio::Endpoint closed = refused.endpoint();
  ManualClock clock;
  Manager manager({}, &clock);
  TcpClientConfig config;
  config.remote = closed;
  auto states = std::make_shared<StateLog>();
  auto channel = manager.AddTcpClient(config, states);
  // Polls in real time, since a refusal comes from the kernel and not from the manual clock. It
  // returns false on a time-out so that the caller's ASSERT reports the failing step.
  const auto failures_reach = [&](uint64_t n) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (channel->statistics().open_failures < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  };
  ASSERT_TRUE(failures_reach(1));
  EXPECT_EQ(channel->statistics().last_open_errno, ECONNREFUSED);
  uint64_t failures = 1;
  // The wait doubles from 1000 ms up to a ceiling: after 8000 comes 10000 instead of 16000, and
  // the second 10000 shows that it stays there.
  for (uint64_t delay : {1000, 2000, 4000, 8000, 10000, 10000}) {
    SCOPED_TRACE(delay);
    // Stops one millisecond short of the deadline and leaves 50 ms of real time for a premature
    // attempt to show up. The last millisecond must then bring exactly the next one.
    clock.Advance(delay - 1);
    manager.Wake();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(channel->statistics().open_failures, failures) << "an attempt came early";
    clock.Advance(1);
    manager.Wake();
    // Waiting for the failure before the clock moves again fixes the start of the next wait at a
    // known time, which the one-millisecond precision needs.
    ASSERT_TRUE(failures_reach(++failures));
  }
  // Shut down before the states are read, so that the list is complete and ends with kShutdown.
  manager.Shutdown();
  const auto seen = states->states();
  EXPECT_EQ(seen.front(), ChannelState::kOpening);
  EXPECT_EQ(seen.back(), ChannelState::kShutdown);
}

// The loop holds a channel (and runs its timers) from a task of its own, before the task that
// starts the channel: those timers must not make an attempt, or the start's attempt is a second
// one at the same time and every wait of the retry plan after it comes one step early.
TEST(Dnp3MasterChannel, NoAttemptBeforeTheChannelStarts) {
  RefusedPort refused;
  ManualClock clock;
  auto loop = std::make_shared<detail::Loop>(nullptr, &clock);  // its thread never runs
  TcpClientConfig config;
  config.remote = refused.endpoint();
  auto states = std::make_shared<StateLog>();
  detail::ClientChannelImpl channel(loop, config, states);
  // With no loop thread running, the test plays its part and calls the timer by hand. Before Start
  // this has to change nothing: no attempt, no state reported and no deadline asked for.
  channel.OnTimer(clock.NowMs());
  EXPECT_EQ(channel.statistics().open_failures, 0u);
  EXPECT_TRUE(states->states().empty());
  EXPECT_EQ(channel.NextDeadline(), detail::kNever);

  const uint64_t started_at = clock.NowMs();
  channel.Start();
  // The refusal may come a moment after the connect on a busy machine; the clock stays put.
  for (const auto until = std::chrono::steady_clock::now() + 10s;
       channel.statistics().open_failures == 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(2ms);
    // The connect does not finish within Start, so its outcome is collected by further timer
    // calls. The clock's time is the same on each call, which keeps the retry deadline at exactly
    // started_at + min_retry_ms.
    channel.OnTimer(clock.NowMs());
  }
  EXPECT_EQ(channel.statistics().open_failures, 1u);
  EXPECT_EQ(channel.NextDeadline(), started_at + config.min_retry_ms);
  // Another timer call before the deadline must not start a second attempt.
  channel.OnTimer(clock.NowMs());
  EXPECT_EQ(channel.statistics().open_failures, 1u);
  channel.Shutdown();
}

// A host that never answers: in a network namespace of our own with a port-less bridge, the
// attempts fail without a refusal.
TEST(Dnp3MasterChannel, SilentHostCountsFailuresWithoutARefusal) {
  if (!peertest::HaveTool("ip")) GTEST_SKIP() << "ip (iproute2) is not installed";
  // Filled in by the worker and acted on after the join: GTEST_SKIP returns from the function it
  // stands in, which inside the lambda would leave only the lambda.
  std::string skip;
  ChannelStatistics stats;
  // unshare moves only the calling thread into the new network namespace, so a separate thread
  // keeps the rest of the test process on the normal network. Threads and child processes started
  // from it inherit the namespace, which is why both the ip commands and the manager are started
  // here.
  std::thread worker([&] {
    // Usually needs elevated privileges; without them the test is skipped and not failed.
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = "cannot make a network namespace";
      return;
    }
    // The target address is on the bridge's own subnet, but no port leads to a host, so address
    // resolution gets no answer and nothing can send a reset.
    if (std::system("ip link set lo up && ip link add trvbr0 type bridge && "
                    "ip addr add 10.77.0.1/24 dev trvbr0 && ip link set trvbr0 up") != 0) {
      skip = "cannot set up a bridge";
      return;
    }
    Manager manager;
    TcpClientConfig config;
    config.remote = netio::ParseEndpoint("10.77.0.2", 20000);
    config.connect_timeout_ms = 2000;
    auto channel = manager.AddTcpClient(config, nullptr);
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (channel->statistics().open_failures < 1 && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    // Copied while the channel is still alive; the manager and the channel end with the lambda.
    // The test reads the copy after the join, so it needs no lock.
    stats = channel->statistics();
  });
  worker.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_GE(stats.open_failures, 1u);
  // The exact error depends on whether address resolution or the connect time-out gives up first,
  // so the test only demands some error other than a refusal.
  EXPECT_NE(stats.last_open_errno, ECONNREFUSED);
  EXPECT_NE(stats.last_open_errno, 0);
  EXPECT_EQ(stats.opens, 0u);
}

}  // namespace
}  // namespace dnp3
