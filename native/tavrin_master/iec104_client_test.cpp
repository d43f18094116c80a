// The IEC 104 client against a scripted controlled station on loopback (our server layer with
// handlers that answer as each case needs), and its connect layer against a closed port and a
// silent host in a network namespace of the test's own.
#include "tavrin_master/iec104_client.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "iec104/server.h"
#include "iec104/testing/tshark.h"
#include "netio/address.h"
#include "netio/socket.h"
#include "peertest/tools.h"
#include "tavrin_master/iec104_socket.h"

namespace tavrin_master {
namespace {

using iec104::Asdu;
using iec104::InformationObject;
using iec104::ServerConnection;
using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Collects the events a client emits, for tests to wait on. Events may arrive on another thread
// than the test's, so each access takes the mutex, and the reading methods return copies that the
// caller can walk without it. The waits give up after 10 s and hand back what has come so far, so
// a caller has to check the size or the result itself.
class Frames {
 public:
  // The frame is stored under the lock, but the waiters are woken after it is released, so that a
  // woken one does not block on the mutex at once.
  void Add(const json& frame) {
    {
      std::lock_guard lock(mu_);
      frames_.push_back(frame);
    }
    cv_.notify_all();
  }
  std::vector<json> All() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Waits for `count` frames of `event` (all kinds when empty).
  std::vector<json> Wait(const std::string& event, size_t count) {
    // With a `count` of 0 the condition holds at once, so the call is a snapshot that waits for
    // nothing; tests use that to show that an event has not come. The result can also hold more
    // than `count` frames when several arrived together.
    std::unique_lock lock(mu_);
    std::vector<json> got;
    cv_.wait_for(lock, 10s, [&] {
      // The condition runs again after each wake-up and walks the whole list, so the frames
      // gathered the last time have to go first or they would be counted twice.
      got.clear();
      for (const json& f : frames_) {
        if (f.value("event", "") == event) got.push_back(f);
      }
      return got.size() >= count;
    });
    return got;
  }
  // Whether a traffic line with the text comes within 10 s: lines are sent on their own, not
  // in step with the values or answers the test waits for.
  bool HasLine(const std::string& text) {
    // The text has to match the whole line, not a part of it. A line that never comes costs the
    // full 10 s before the result is false.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] {
      for (const json& f : frames_) {
        if (f.value("event", "") == "gw_traffic" && f["text"] == text) return true;
      }
      return false;
    });
  }
  // Reduces the link events to [state, reason] pairs in order of arrival. It does not wait, so it
  // suits moments when the call that causes the events has already returned.
  std::vector<json> Links() {
    std::vector<json> links;
    for (const json& f : All()) {
      if (f.value("event", "") == "master_link") links.push_back({f["state"], f["reason"]});
    }
    return links;
  }
  // Lets a later phase of a test count from nothing. Frames that are still on their way at this
  // moment land in the new list.
  void Clear() {
    std::lock_guard lock(mu_);
    frames_.clear();
  }

 private:
  // Guards `frames_`; `cv_` is signalled after each frame added.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<json> frames_;
};

// One answer of the scripted station: the request sent back with this cause and P/N bit, with
// another common address when `ca` is set, its object changed by `edit` when set, and the T
// bit set when `test` is (a station in test mode).
struct Reply {
  // The values used below: 7 confirms an activation, 9 confirms a deactivation, 10 terminates an
  // activation and 47 reports an unknown object address.
  int cause;
  bool negative;
  // The members from here on have defaults, so a plain answer can be written as {7, false}. Unset,
  // the answer keeps the common address of the request.
  std::optional<int> ca = std::nullopt;
  std::function<void(InformationObject&)> edit = nullptr;
  bool test = false;
};
using Answers = std::vector<Reply>;

// A controlled station whose answers to every process command come from `answer`, sent back in
// order; so do those to a clock sync when `script_clock` is set (else the layer confirms it).
struct Device {
  using Script = std::function<Answers(const Asdu&)>;
  // Starts the station at once, so a client can connect as soon as the object exists. With
  // `script_clock` no clock handler is installed and clock requests reach the script like other
  // requests. Without it a null script still gets a clock sync confirmed, which the "clock" case
  // of CommandStepsAndTheirAnswers relies on.
  explicit Device(bool script_clock = false) {
    server.SetLocalAddress("127.0.0.1");
    // Port 0 lets the system choose a free port; Session reads the chosen one back from the
    // server, so tests running side by side do not collide.
    server.SetLocalPort(0);
    server.SetAsduHandler([this](ServerConnection& c, const Asdu& a) {
      Script script;
      {
        // The request is recorded and the script copied under one lock, then the script runs
        // without it. SetScript can thus swap the script at any time, and an answer in progress
        // finishes with the one it began with.
        std::lock_guard lock(mu);
        received.push_back(a);
        script = answer;
      }
      // A null script means a station that stays silent: the request is recorded and nothing is
      // sent back.
      for (const Reply& reply : script ? script(a) : Answers{}) {
        // Each answer starts from a fresh copy of the request, so the edit or common address of
        // one reply does not carry over into the next. What the reply leaves alone, such as the
        // address and value, mirrors the request, as the client demands of a confirmation.
        Asdu back = a;
        back.SetCot(reply.cause);
        back.SetNegative(reply.negative);
        if (reply.ca) back.SetCa(*reply.ca);
        if (reply.edit) {
          // The edit works on a copy of the first object, which has to be written back or the
          // change would not be sent.
          InformationObject o = back.Element(0);
          reply.edit(o);
          back.SetElement(0, o);
        }
        back.SetTest(reply.test);
        {
          // Recorded before it is sent: once the client has reacted to an answer, Answered() is
          // sure to hold it.
          std::lock_guard lock(mu);
          answered.push_back(back);
        }
        c.SendAsdu(back);
      }
      return true;
    });
    if (!script_clock) {
      server.SetClockSyncHandler(
          [](ServerConnection&, const Asdu&, iec104::Cp56Time&) { return true; });
    }
    // EXPECT rather than ASSERT, because ASSERT returns from the function with a value-less return
    // in a way that a constructor does not allow.
    EXPECT_EQ(server.Start(), 0);
  }
  // Also empties `received`, so Received() counts the requests since the last script. `answered`
  // is left as it is and grows over the life of the device.
  void SetScript(Script s) {
    std::lock_guard lock(mu);
    answer = std::move(s);
    received.clear();
  }
  std::vector<Asdu> Received() {
    std::lock_guard lock(mu);
    return received;
  }
  std::vector<Asdu> Answered() {
    std::lock_guard lock(mu);
    return answered;
  }
  // Guards the script and both lists, which the test and the server's handler share.
  std::mutex mu;
  Device::Script answer;
  std::vector<Asdu> received;
  std::vector<Asdu> answered;  // every scripted answer, as sent
  // Declared last and therefore destroyed first: its handler captures `this` and uses the mutex,
  // the script and the lists above, which have to outlive it.
  iec104::Server server{100};
};

// One client connected to one scripted station, with the events collected. The order of the
// members matters: they are destroyed from the last to the first, so the client goes before the
// station and the events it was built on, and `frames` outlives the callback that writes to it.
struct Session {
  explicit Session(bool script_clock = false) : device(script_clock) {}
  // Host and port are overwritten with the station's; other settings, such as t1 or
  // common_address, pass through to the client. The call returns only when both STARTDT lines have
  // been collected or the wait has run out, so tests that count traffic lines can start from 2.
  json Connect(json settings = json::object()) {
    settings["host"] = "127.0.0.1";
    settings["port"] = device.server.port();
    json result = client->Connect(settings);
    frames.Wait("gw_traffic", 2);  // STARTDT act and con
    return result;
  }
  Frames frames;
  Events events{[this](const json& f) { frames.Add(f); }};
  Device device;
  std::unique_ptr<ProtocolClient> client = MakeIec104Client(events);
};

// Turns the outcome into text that a test can compare. A call that throws nothing gives "(no
// error)", so a missing exception shows up as a mismatch instead of passing unseen.
std::string ErrorOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "(no error)";
}

// Pairs named numbers with unnamed ones close by: 101 and 103 have names and 102 has none. For
// causes, 20 is named, as the traffic lines further down show, while 21 falls back to its number.
TEST(MasterIec104TextTest, TypeAndCauseNames) {
  const std::pair<int, const char*> types[] = {
      {1, "M_SP_NA_1"},    {37, "M_IT_TB_1"},  {63, "C_SE_TC_1"}, {70, "M_EI_NA_1"},
      {101, "C_CI_NA_1"},  {103, "C_CS_NA_1"}, {2, "other type"}, {102, "other type"},
      {107, "other type"}, {255, "other type"}};
  for (const auto& [type, name] : types) EXPECT_EQ(iec104_text::TypeName(type), name) << type;
  const std::pair<int, const char*> causes[] = {{1, "periodic"},
                                                {4, "initialised"},
                                                {12, "return (local command)"},
                                                {37, "counter interrogated"},
                                                {47, "unknown object address"},
                                                {21, "cause 21"},
                                                {0, "cause 0"}};
  for (const auto& [cause, name] : causes) EXPECT_EQ(iec104_text::CauseName(cause), name) << cause;
}

// Builds an ASDU with a single object, by default for common address 1, which is also the client's
// default. Without `time_ms` the object's time stays unset, as fits the types that carry no time
// tag.
Asdu One(int type, int cot, uint32_t ioa, double value, uint8_t quality = 0,
         std::optional<uint64_t> time_ms = std::nullopt, int ca = 1) {
  Asdu a = Asdu::Create(static_cast<uint8_t>(type), false, cot, 0, ca);
  InformationObject o;
  o.ioa = ioa;
  o.value = value;
  o.quality = quality;
  if (time_ms) o.time = iec104::Cp56Time::FromMs(*time_ms);
  a.AddObject(o);
  return a;
}

// The station sends ten ASDUs that nobody asked for. The first eight become values in the order
// sent, so values[i] belongs to sent[i]; the short-time single point and the end of initialisation
// appear in the traffic alone.
TEST(MasterIec104ClientTest, LinkAndValueDecoding) {
  Session s;
  // No common address was given, so the 1 in the reply is the default.
  EXPECT_EQ(s.Connect(),
            json({{"common_address", 1}, {"host", "127.0.0.1"}, {"port", s.device.server.port()}}));
  const std::string peer = "127.0.0.1:" + std::to_string(s.device.server.port());
  EXPECT_EQ(s.frames.Links(), (std::vector<json>{{"connecting", "Connecting to " + peer},
                                                 {"open", "Connected to " + peer}}));
  EXPECT_TRUE(s.frames.HasLine("STARTDT act (start data transfer)"));
  EXPECT_TRUE(s.frames.HasLine("STARTDT con: data transfer started"));

  // The 24 objects have consecutive addresses from 300 to 323 in one ASDU. They have to arrive as
  // one event with 24 values, the last at address 323, and the traffic line gives the count
  // instead of a value.
  Asdu floats = Asdu::Create(iec104::M_ME_NC_1, true, 20, 0, 1);
  for (uint32_t i = 0; i < 24; ++i) {
    InformationObject o;
    o.ioa = 300 + i;
    o.value = 0.25;
    floats.AddObject(o);
  }
  // A CP24Time2a single point, which this master does not decode: {type 2, one object, cause 3}.
  const std::vector<uint8_t> short_time = {2, 1, 3, 0, 1, 0, 9, 0, 0, 1, 0, 0, 0};
  const Asdu sent[] = {
      One(iec104::M_ME_NB_1, 3, 4001, -5),
      One(iec104::M_SP_TB_1, 3, 17, 1, 0x80, 1700000000250),
      One(iec104::M_ME_NA_1, 1, 20, 0.5),
      One(iec104::M_IT_NA_1, 37, 30, -7,
          iec104::quality::kCounterCarry | iec104::quality::kCounterAdjusted),
      One(iec104::M_IT_TB_1, 37, 31, 8, 0x80, 1700000000000),
      One(iec104::M_BO_NA_1, 2, 32, 4294967295.0),
      One(iec104::M_SP_NA_1, 21, 40, 0),
      floats,
      Asdu::Parse(short_time),
      One(iec104::M_EI_NA_1, 4, 0, 0),
  };
  for (const Asdu& a : sent) s.device.server.Enqueue(a);
  const std::vector<json> values = s.frames.Wait("master_values", 8);
  // Fatal on a mismatch, because the checks below index up to values[7].
  ASSERT_EQ(values.size(), 8u);
  EXPECT_EQ(values[0]["values"], json::parse(R"([{"address":4001,"cause":"spontaneous",
      "group":"scaled","quality":0,"time_ms":0,"type":"M_ME_NB_1","value":-5}])"));
  // 0x80 is 128: the quality octet is passed on as a number. The time keeps its milliseconds, here
  // the last 250.
  EXPECT_EQ(values[1]["values"][0]["quality"], 128);
  EXPECT_EQ(values[1]["values"][0]["time_ms"], 1700000000250);
  EXPECT_EQ(values[2]["values"][0]["value"], 0.5);
  EXPECT_EQ(values[2]["values"][0]["group"], "normalized");
  EXPECT_EQ(values[3]["values"][0]["quality"], 0);  // carry and adjusted are not reported
  EXPECT_EQ(values[3]["values"][0]["value"], -7);
  EXPECT_EQ(values[4]["values"][0]["quality"], 128);
  // 4294967295 is 2^32 - 1, the largest 32-bit string. The event carries it exactly, while the
  // traffic line shortens it to 4.294967e+09.
  EXPECT_EQ(values[5]["values"][0]["value"], 4294967295);
  EXPECT_EQ(values[6]["values"][0]["cause"], "cause 21");
  EXPECT_EQ(values[7]["values"].size(), 24u);
  EXPECT_EQ(values[7]["values"][23]["address"], 323);
  // Two STARTDT lines from Connect plus one line for each of the ten ASDUs, also for the two that
  // give no values.
  s.frames.Wait("gw_traffic", 12);
  for (const char* line :
       {"M_ME_NB_1 spontaneous IOA 4001 = -5", "M_BO_NA_1 background scan IOA 32 = 4.294967e+09",
        "M_ME_NC_1 interrogated 24 objects", "other type spontaneous IOA 9",
        "M_EI_NA_1 initialised IOA 0"}) {
    EXPECT_TRUE(s.frames.HasLine(line)) << line;
  }

  // Cleared so that Links() holds the closing alone. Two calls of Disconnect have to give these
  // two frames in total: a repeated call is allowed and must not report the connection's end
  // again.
  s.frames.Clear();
  s.client->Disconnect();
  s.client->Disconnect();
  EXPECT_EQ(s.frames.Links(),
            (std::vector<json>{{"closed", "The connection to " + peer + " closed"},
                               {"closed", "Disconnected by you"}}));
  // Without a link the request throws at once instead of waiting for an answer that cannot come.
  EXPECT_EQ(ErrorOf([&] { s.client->Interrogate(json::object()); }),
            "Not connected to the device; press Connect first");
}

// Runs each kind of step against a station that answers in a set way, and compares the reply as
// well as the traffic line. The line shows the value as it was requested, such as 12.9, even where
// the wire carries a whole number; the last part reads the wire itself.
TEST(MasterIec104ClientTest, CommandStepsAndTheirAnswers) {
  Session s;
  s.Connect();
  struct Case {
    const char* request;
    Device::Script answer;
    const char* reply;
    const char* line;
  };
  // Sent in answer to a select too, so the select in the set point case below is followed by a
  // termination as well. That one mirrors the select and must not be taken for the termination of
  // the execute.
  const auto confirm_and_terminate = [](const Asdu&) { return Answers{{7, false}, {10, false}}; };
  const Case cases[] = {
      {R"j({"kind":"single","address":100,"value":1,"select":false})j", confirm_and_terminate,
       R"j({"ok":true,"steps":[{"ok":true,"step":"execute","text":"confirmed"},{"ok":true,"step":"termination","text":"activation terminated"}],"terminated":true})j",
       "C_SC_NA_1 execute IOA 100 value 1"},
      {R"j({"kind":"double","address":5,"value":2,"select":true})j",
       [](const Asdu& a) {
         // A refused select ends the command: the reply has one step, and the execute, which this
         // station would leave unanswered, is not reached.
         return a.Element(0).select ? Answers{{7, true}} : Answers{};
       },
       R"j({"ok":false,"steps":[{"ok":false,"step":"select","text":"refused by the device (negative confirmation: it may accept only direct execute; untick Select before operate)"}]})j",
       "C_DC_NA_1 select IOA 5 value 2"},
      {R"j({"kind":"double","address":7,"value":2.7})j",
       [](const Asdu&) {
         // Cause 47 gets a reason of its own in the reply, where a negative cause 7 reads as a
         // negative confirmation.
         return Answers{{47, true}};
       },
       R"j({"ok":false,"steps":[{"ok":false,"step":"execute","text":"refused by the device (unknown object address)"}]})j",
       "C_DC_NA_1 execute IOA 7 value 2.7"},
      {R"j({"kind":"regulating","address":9,"value":1,"deactivate":true,"select":true})j",
       [](const Asdu& a) {
         // Cause 8 is a deactivation and is confirmed with 9. The request sets both `select` and
         // `deactivate`; the single step in the reply shows that deactivation takes precedence and
         // that no termination is awaited after it.
         return Answers{{a.cot() == 8 ? 9 : 7, false}};
       },
       R"j({"ok":true,"steps":[{"ok":true,"step":"deactivate","text":"deactivation confirmed"}],"terminated":false})j",
       "C_RC_NA_1 deactivate IOA 9 value 1"},
      {R"j({"kind":"setpoint_scaled","address":11,"value":12.9,"qualifier":3,"select":true})j",
       confirm_and_terminate,
       R"j({"ok":true,"steps":[{"ok":true,"step":"select","text":"confirmed"},{"ok":true,"step":"execute","text":"confirmed"},{"ok":true,"step":"termination","text":"activation terminated"}],"terminated":true})j",
       "C_SE_NB_1 execute IOA 11 value 12.9 QU 3"},
      {R"j({"kind":"setpoint_normalized","address":12,"value":-1})j",
       [](const Asdu&) {
         // Confirmed but not terminated, so this case runs through the 5 s wait for the
         // termination. Its null reply means that the loop checks the traffic line alone; the
         // reply of such a command is checked after the loop.
         return Answers{{7, false}};
       },
       nullptr, "C_SE_NA_1 execute IOA 12 value -1"},
      {R"j({"kind":"clock"})j", nullptr,
       R"j({"ok":true,"steps":[{"ok":true,"step":"clock","text":"confirmed"}]})j",
       "C_CS_NA_1 clock synchronisation with the time of this PC"},
  };
  for (const Case& c : cases) {
    s.device.SetScript(c.answer);
    const json reply = s.client->Command(json::parse(c.request));
    if (c.reply) {
      EXPECT_EQ(reply, json::parse(c.reply)) << c.request;
    }
    EXPECT_TRUE(s.frames.HasLine(c.line)) << c.line;
  }
  // A confirmed execute whose termination never comes still succeeds.
  s.device.SetScript([](const Asdu&) { return Answers{{7, false}}; });
  // The termination step has its own `ok` of false, while the command as a whole stays true: the
  // confirmation decides success, and `terminated` tells the caller about the rest.
  const json no_term =
      s.client->Command(json::parse(R"j({"kind":"setpoint_normalized","address":12,"value":-1})j"));
  EXPECT_EQ(
      no_term["steps"][1],
      json::parse(R"j({"ok":false,"step":"termination","text":"no termination within 5 s"})j"));
  EXPECT_EQ(no_term["ok"], true);
  EXPECT_EQ(no_term["terminated"], false);

  // The values on the wire: 2.7 as state 2, 12.9 as 12, S/E on the select only, cause 8.
  s.device.SetScript(confirm_and_terminate);
  // 2.7 is cut to 2, not rounded to 3, which would be no valid double state. The two set points
  // are the ends of the signed 16-bit range and have to arrive without wrapping.
  s.client->Command(json::parse(R"j({"kind":"double","address":7,"value":2.7})j"));
  s.client->Command(json::parse(R"j({"kind":"setpoint_scaled","address":11,"value":-32768})j"));
  s.client->Command(json::parse(R"j({"kind":"setpoint_scaled","address":11,"value":32767})j"));
  const std::vector<Asdu> wire = s.device.Received();
  // SetScript emptied the list, so three commands without a select make exactly three requests.
  // Fatal, since the lines below index them.
  ASSERT_EQ(wire.size(), 3u);
  EXPECT_EQ(wire[0].Element(0).value, 2);
  EXPECT_EQ(wire[1].Element(0).value, -32768);
  EXPECT_EQ(wire[2].Element(0).value, 32767);
  EXPECT_EQ(wire[2].cot(), 6);
}

// The replies of an execute refused at once, and of one confirmed and terminated.
constexpr const char* kRefused =
    R"j({"ok":false,"steps":[{"ok":false,"step":"execute","text":"refused by the device (negative confirmation)"}]})j";
constexpr const char* kTerminated =
    R"j({"ok":true,"steps":[{"ok":true,"step":"execute","text":"confirmed"},{"ok":true,"step":"termination","text":"activation terminated"}],"terminated":true})j";

// An outstation or gateway that serves several common addresses on one link: only the
// station's own ASDUs become values or end an interrogation; the others show in the traffic.
TEST(MasterIec104ClientTest, DataForAnotherCommonAddressIsNotTheStations) {
  Session s;
  s.Connect();
  const std::string ignored = ": does not match the station's common address 1, ignored";
  // Each would be a normal value or an interrogation's end if it came from common address 1. 257
  // is 256 + 1, so a comparison of the low octet alone would accept it; 65535, the broadcast
  // address, and 0 are not the station's either. The last entry would end an interrogation.
  const std::pair<Asdu, std::string> others[] = {
      {One(iec104::M_ME_NC_1, 3, 200, 2.5, 0, std::nullopt, 2),
       "M_ME_NC_1 spontaneous IOA 200 for common address 2" + ignored},
      {One(iec104::M_ME_NB_1, 20, 201, 9, 0, std::nullopt, 7),
       "M_ME_NB_1 interrogated IOA 201 for common address 7" + ignored},
      {One(iec104::M_SP_NA_1, 3, 200, 1, 0, std::nullopt, 65535),
       "M_SP_NA_1 spontaneous IOA 200 for common address 65535" + ignored},
      {One(iec104::M_SP_NA_1, 3, 200, 1, 0, std::nullopt, 0),
       "M_SP_NA_1 spontaneous IOA 200 for common address 0" + ignored},
      {One(iec104::M_ME_NC_1, 3, 200, 2.5, 0, std::nullopt, 257),
       "M_ME_NC_1 spontaneous IOA 200 for common address 257" + ignored},
      {One(iec104::C_IC_NA_1, 10, 0, 0, 0, std::nullopt, 7),
       "C_IC_NA_1 activation terminated IOA 0 for common address 7" + ignored},
  };
  for (const auto& [asdu, line] : others) s.device.server.Enqueue(asdu);
  // The same object of the station's own, last: everything before it has been handled.
  s.device.server.Enqueue(One(iec104::M_ME_NC_1, 3, 200, 1.5));
  // Two STARTDT lines, one for each foreign ASDU and one for the station's own: 2 + 6 + 1 = 9.
  s.frames.Wait("gw_traffic", 2 + std::size(others) + 1);
  ASSERT_TRUE(s.frames.HasLine("M_ME_NC_1 spontaneous IOA 200 = 1.5"));
  const std::vector<json> values = s.frames.Wait("master_values", 1);
  // The foreign values share object address 200 for the most part, so a single event with 1.5
  // shows that none of them was taken in its place.
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0]["values"], json::parse(R"([{"address":200,"cause":"spontaneous",
      "group":"float","quality":0,"time_ms":0,"type":"M_ME_NC_1","value":1.5}])"));
  for (const auto& [asdu, line] : others) EXPECT_TRUE(s.frames.HasLine(line)) << line;
  // A count of 0 makes this a look at what has come, not a wait.
  EXPECT_TRUE(s.frames.Wait("master_interrogation", 0).empty());
}

// Confirmations and terminations for another common address settle no step of a command; the
// station's own still do when they follow.
TEST(MasterIec104ClientTest, AnswersForAnotherCommonAddressSettleNoStep) {
  Session s;
  // A shorter t1 keeps the case that is left without a confirmation to about 2 s. The wait for a
  // termination has its own 5 s, as the reply texts show.
  s.Connect(json{{"t1", 2}});
  const char* single = R"j({"kind":"single","address":100,"value":1})j";
  struct Case {
    const char* name;
    Answers answers;
    const char* reply;
  };
  // The order of the answers makes a wrong choice visible. When a foreign confirmation comes first
  // and the station's refusal second, taking the first would give a reply with ok true, so
  // kRefused proves that it was passed over. The cases with a foreign refusal first work the other
  // way round.
  const Case cases[] = {
      {"confirmed and terminated only for CA 7",
       {{7, false, 7}, {10, false, 7}},
       R"j({"ok":false,"steps":[{"ok":false,"step":"execute","text":"no confirmation within t1"}]})j"},
      {"confirmed for CA 2, then refused by the station", {{7, false, 2}, {7, true}}, kRefused},
      {"confirmed for the broadcast address, then refused by the station",
       {{7, false, 65535}, {7, true}},
       kRefused},
      {"refused for CA 7, then confirmed and terminated by the station",
       {{7, true, 7}, {47, true, 7}, {7, false}, {10, false}},
       kTerminated},
      {"confirmed by the station, terminated only for CA 7",
       {{7, false}, {10, false, 7}},
       R"j({"ok":true,"steps":[{"ok":true,"step":"execute","text":"confirmed"},{"ok":false,"step":"termination","text":"no termination within 5 s"}],"terminated":false})j"},
      {"confirmed and terminated for CA 7, then by the station",
       {{7, false, 7}, {10, false, 7}, {7, false}, {10, false}},
       kTerminated},
  };
  for (const Case& c : cases) {
    s.device.SetScript([&c](const Asdu&) { return c.answers; });
    EXPECT_EQ(s.client->Command(json::parse(single)), json::parse(c.reply)) << c.name;
  }
  EXPECT_TRUE(s.frames.HasLine(
      "C_SC_NA_1 activation confirmed IOA 100 for common address 7: does not match the station's "
      "common address 1, ignored"));
  // A select confirmed for another common address operates nothing.
  s.device.SetScript([](const Asdu& a) {
    // An execute would be confirmed here, so if the foreign confirmation were accepted the command
    // would go on and succeed.
    return a.Element(0).select ? Answers{{7, false, 2}, {7, true}} : Answers{{7, false}};
  });
  EXPECT_EQ(
      s.client->Command(json::parse(R"j({"kind":"double","address":5,"value":2,"select":true})j")),
      json::parse(
          R"j({"ok":false,"steps":[{"ok":false,"step":"select","text":"refused by the device (negative confirmation: it may accept only direct execute; untick Select before operate)"}]})j"));
  // The select is the one request that went out.
  EXPECT_EQ(s.device.Received().size(), 1u);
}

// A confirmation mirrors its command; one that mirrors another (a select for an execute, the
// other state, another set point or qualifier) settles no step, and the station's own mirror
// that follows still does. Set points are mirrored as the station read them off the wire.
TEST(MasterIec104ClientTest, ConfirmationsOfAnotherCommandSettleNoStep) {
  Session s;
  s.Connect();
  using Edit = std::function<void(InformationObject&)>;
  // Sets the select bit in the mirrored object, which turns the answer to an execute into the
  // answer to a select.
  const Edit as_select = [](InformationObject& o) { o.select = true; };
  struct Case {
    const char* name;
    const char* request;
    Answers answers;
    const char* reply;
  };
  // As above, a wrong mirror comes first and the true answer after it. The last two cases mirror
  // the request unchanged: 0.3 x 32768 is 9830.4, so a 16-bit fraction cannot hold 0.3, and 0.1 in
  // single precision reads back as about 0.1000000015. A client comparing the answer with the
  // number in the request, instead of its wire form, would reject both.
  const Case cases[] = {
      {"a select's confirmation for an execute",
       R"j({"kind":"single","address":100,"value":1})j",
       {{7, false, std::nullopt, as_select}, {7, true}},
       kRefused},
      {"the other state",
       R"j({"kind":"single","address":100,"value":1})j",
       {{7, false, std::nullopt, [](InformationObject& o) { o.value = 0; }}, {7, true}},
       kRefused},
      {"another qualifier",
       R"j({"kind":"double","address":5,"value":2,"qualifier":1})j",
       {{7, false, std::nullopt, [](InformationObject& o) { o.qualifier = 2; }}, {7, true}},
       kRefused},
      {"another set point",
       R"j({"kind":"setpoint_scaled","address":11,"value":100})j",
       {{7, false, std::nullopt, [](InformationObject& o) { o.value = 101; }}, {7, true}},
       kRefused},
      {"a termination of a select, then the station's own",
       R"j({"kind":"single","address":100,"value":1})j",
       {{7, false}, {10, false, std::nullopt, as_select}, {10, false}},
       kTerminated},
      {"a second, negative confirmation is no termination",
       R"j({"kind":"single","address":100,"value":1})j",
       {{7, false}, {7, true}, {47, true}},
       R"j({"ok":true,"steps":[{"ok":true,"step":"execute","text":"confirmed"},{"ok":false,"step":"termination","text":"no termination within 5 s"}],"terminated":false})j"},
      {"a normalised set point as read off the wire",
       R"j({"kind":"setpoint_normalized","address":12,"value":0.3})j",
       {{7, false}, {10, false}},
       kTerminated},
      {"a float set point as read off the wire",
       R"j({"kind":"setpoint_float","address":13,"value":0.1})j",
       {{7, false}, {10, false}},
       kTerminated},
  };
  for (const Case& c : cases) {
    // Capturing `c` by reference is sound because it refers to an element of `cases`, which
    // outlives the loop, and the script is replaced after it.
    s.device.SetScript([&c](const Asdu&) { return c.answers; });
    EXPECT_EQ(s.client->Command(json::parse(c.request)), json::parse(c.reply)) << c.name;
  }
  // The select's confirmation again, after the execute went out, is not the execute's.
  s.device.SetScript([&](const Asdu& a) {
    // The answer to the execute begins with a late copy of the select's confirmation. If it
    // counted, the execute would be reported as confirmed; passed over, the refusal behind it
    // settles the step.
    return a.Element(0).select ? Answers{{7, false}}
                               : Answers{{7, false, std::nullopt, as_select}, {7, true}};
  });
  EXPECT_EQ(
      s.client->Command(json::parse(R"j({"kind":"double","address":5,"value":2,"select":true})j")),
      json::parse(
          R"j({"ok":false,"steps":[{"ok":true,"step":"select","text":"confirmed"},{"ok":false,"step":"execute","text":"refused by the device (negative confirmation)"}]})j"));
}

// The confirmation and termination of a station interrogation mirror its qualifier (QOI 20):
// a group interrogation's, or one for another common address, settles nothing.
TEST(MasterIec104ClientTest, InterrogationAnswersMirrorTheStationInterrogation) {
  Session s;
  s.Connect();
  // Makes an edit that sets the qualifier of the answer. `q` is captured by value, since the edit
  // runs long after this call has returned.
  const auto qoi = [](int q) { return [q](InformationObject& o) { o.qualifier = q; }; };
  s.device.SetScript([&](const Asdu& a) {
    // The counter interrogation, which follows a confirmed station interrogation, is refused. That
    // appears in `counters` and in the text but leaves `confirmed` true.
    if (a.type() != iec104::C_IC_NA_1) return Answers{{7, true}};  // no counters
    // Of the three confirmations and three terminations, the last of each mirrors the request in
    // qualifier and common address. Six answers therefore give one confirmation and one finished
    // interrogation.
    return Answers{{7, false, std::nullopt, qoi(21)},  {7, false, 7},  {7, false},
                   {10, false, std::nullopt, qoi(21)}, {10, false, 7}, {10, false}};
  });
  EXPECT_EQ(s.client->Interrogate(json::object()),
            json::parse(R"j({"confirmed":true,"counters":"refused (the device may have none)",
                "text":"confirmed; counters refused (the device may have none)"})j"));
  EXPECT_EQ(s.frames.Wait("master_interrogation", 1).size(), 1u);
  // The group's confirmation is passed over and the refusal settles the interrogation. The
  // counters are then "not asked", so no second request goes out.
  s.device.SetScript([&](const Asdu&) {
    return Answers{{7, false, std::nullopt, qoi(21)}, {7, true}};
  });
  EXPECT_EQ(s.client->Interrogate(json::object()),
            json::parse(R"j({"confirmed":false,"counters":"not asked",
                "text":"refused by the device"})j"));
}

// A station left in test mode: it sets T in everything it sends, the answers to this master's
// requests sent with T=0 as well. No answer confirms or terminates a request of ours, no
// interrogation finishes, no value is taken, and every line of its traffic shows the T bit.
// tshark reads the T bits off the frames both ways.
TEST(MasterIec104ClientTest, AStationInTestModeConfirmsNothingAndItsValuesAreNotTaken) {
  Session s;
  // Both requests below run into t1, so a short one keeps the test to a few seconds.
  s.Connect(json{{"t1", 1}});
  const Answers in_test_mode = {{7, false, std::nullopt, nullptr, true},
                                {10, false, std::nullopt, nullptr, true}};
  // For the interrogation the station also sends a value in test mode, queued before the answers
  // are returned, so that there is data to be turned down as well as confirmations.
  s.device.SetScript([&](const Asdu& a) {
    if (a.type() == iec104::C_IC_NA_1) {
      Asdu data = One(iec104::M_ME_NC_1, 20, 100, 77.0);
      data.SetTest(true);
      s.device.server.Enqueue(data);
    }
    return in_test_mode;
  });
  // The interrogation gets no valid confirmation, so no counter interrogation follows. With the
  // command that makes two requests, each answered twice, and the bit counts at the end rest on
  // this.
  const json interrogation = s.client->Interrogate(json::object());
  const json command =
      s.client->Command(json::parse(R"j({"kind":"single","address":100,"value":1})j"));
  Asdu spontaneous = One(iec104::M_ME_NC_1, 3, 101, 5.5);
  spontaneous.SetTest(true);
  s.device.server.Enqueue(spontaneous);
  // The sign that the rest has been handled: ASDUs come in order, so once this value is out, the
  // test value before it has been dealt with.
  s.device.server.Enqueue(One(iec104::M_ME_NC_1, 3, 102, 1.5));  // last, in normal mode
  ASSERT_EQ(s.frames.Wait("master_values", 1).size(), 1u);

  const std::string note =
      "; the device answered in test mode (T=1), which answers no request sent with T=0";
  // Besides the timeout, the text says that answers did come but in test mode, which a silent
  // station would not cause.
  EXPECT_EQ(interrogation, json({{"confirmed", false},
                                 {"counters", "not asked"},
                                 {"text", "no confirmation within t1" + note}}));
  EXPECT_EQ(
      command,
      json::parse(
          R"j({"ok":false,"steps":[{"ok":false,"step":"execute","text":"no confirmation within t1)j" +
          note + R"j("}]})j"));
  // Only the value sent in normal mode is taken.
  const std::vector<json> values = s.frames.Wait("master_values", 1);
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(values[0]["values"], json::parse(R"([{"address":102,"cause":"spontaneous",
      "group":"float","quality":0,"time_ms":0,"type":"M_ME_NC_1","value":1.5}])"));
  EXPECT_TRUE(s.frames.Wait("master_interrogation", 0).empty());
  for (const char* line :
       {"C_IC_NA_1 activation confirmed (test, T=1) IOA 0",
        "C_IC_NA_1 activation terminated (test, T=1) IOA 0",
        "M_ME_NC_1 interrogated (test, T=1) IOA 100 = 77: test values, not taken",
        "C_SC_NA_1 activation confirmed (test, T=1) IOA 100",
        "C_SC_NA_1 activation terminated (test, T=1) IOA 100",
        "M_ME_NC_1 spontaneous (test, T=1) IOA 101 = 5.5: test values, not taken",
        "M_ME_NC_1 spontaneous IOA 102 = 1.5"}) {
    EXPECT_TRUE(s.frames.HasLine(line)) << line;
  }
  // Placed after the checks of the client, so these have run even where the tool is missing and
  // only the reading of the raw bits is skipped.
  if (!iec104::testing::HaveTshark()) GTEST_SKIP() << "tshark is not installed";
  // One entry for the interrogation and one for the command, sent with T=0; the four below are the
  // confirmation and the termination of each.
  EXPECT_EQ(iec104::testing::TsharkTestBits(s.device.Received()),
            (std::vector<std::string>{"False", "False"}));
  EXPECT_EQ(iec104::testing::TsharkTestBits(s.device.Answered()),
            (std::vector<std::string>{"True", "True", "True", "True"}));
  EXPECT_EQ(iec104::testing::TsharkTestBits({spontaneous}), std::vector<std::string>{"True"});
}

// Every wait for an answer of the station takes only one with the T bit this master sent
// (T=0): an answer in test mode settles no step of a command, interrogation, counter
// interrogation or clock sync, ends no interrogation, and the station's own answer that follows
// still settles it. A wait that nothing settled says that the station answered in test mode.
TEST(MasterIec104ClientTest, AnswersInTestModeSettleNoWait) {
  // The clock cases need their answers scripted, so the layer must not confirm a clock sync by
  // itself.
  Session s(/*script_clock=*/true);
  s.Connect(json{{"t1", 1}});
  const std::string note =
      "; the device answered in test mode (T=1), which answers no request sent with T=0";
  // The names with `_test` are the same answers with the T bit set. The cases put them before,
  // after or in place of the valid ones.
  const Reply con{7, false};
  const Reply con_test{7, false, std::nullopt, nullptr, true};
  const Reply term{10, false};
  const Reply term_test{10, false, std::nullopt, nullptr, true};
  const Reply refused{7, true};
  const Reply refused_test{7, true, std::nullopt, nullptr, true};
  // `request` is null for the station interrogation, which has a method of its own. `finished`
  // stays 0 for the cases in which no interrogation may end.
  struct Case {
    const char* name;
    const char* request;             // a command, or null for a station interrogation
    std::map<int, Answers> answers;  // by type
    std::string reply;
    size_t finished = 0;  // master_interrogation events
  };
  // The note sits inside the JSON text, so the literal is cut where the note goes and closed
  // behind it; the expected replies with a note below are built in the same way.
  const std::string no_con_t1 =
      R"j({"ok":false,"steps":[{"ok":false,"step":"execute","text":"no confirmation within t1)j" +
      note + R"j("}]})j";
  // A test answer alone has to end in a timeout with the note. Followed by a valid answer, it must
  // leave no trace in the reply, as kTerminated and the confirmed clock sync show. In the last
  // case the station interrogation succeeds while its counter interrogation gets test answers
  // alone, so the note appears in `counters` and again in the text.
  const Case cases[] = {
      {"execute confirmed in test mode",
       R"j({"kind":"single","address":100,"value":1})j",
       {{iec104::C_SC_NA_1, {con_test, term_test}}},
       no_con_t1},
      {"execute confirmed in test mode, then by the station",
       R"j({"kind":"single","address":100,"value":1})j",
       {{iec104::C_SC_NA_1, {con_test, con, term}}},
       kTerminated},
      {"execute refused in test mode, then confirmed by the station",
       R"j({"kind":"setpoint_float","address":13,"value":2.5})j",
       {{iec104::C_SE_NC_1, {refused_test, con, term}}},
       kTerminated},
      {"execute terminated in test mode",
       R"j({"kind":"double","address":5,"value":2})j",
       {{iec104::C_DC_NA_1, {con, term_test}}},
       R"j({"ok":true,"steps":[{"ok":true,"step":"execute","text":"confirmed"},{"ok":false,"step":"termination","text":"no termination within 5 s)j" +
           note + R"j("}],"terminated":false})j"},
      {"select confirmed in test mode",
       R"j({"kind":"regulating","address":9,"value":2,"select":true})j",
       {{iec104::C_RC_NA_1, {con_test}}},
       R"j({"ok":false,"steps":[{"ok":false,"step":"select","text":"no confirmation within t1)j" +
           note + R"j("}]})j"},
      {"deactivation confirmed in test mode",
       R"j({"kind":"single","address":100,"value":1,"deactivate":true})j",
       {{iec104::C_SC_NA_1, {{9, false, std::nullopt, nullptr, true}}}},
       R"j({"ok":false,"steps":[{"ok":false,"step":"deactivate","text":"no confirmation within t1)j" +
           note + R"j("}]})j"},
      {"clock sync confirmed in test mode",
       R"j({"kind":"clock"})j",
       {{iec104::C_CS_NA_1, {con_test}}},
       R"j({"ok":false,"steps":[{"ok":false,"step":"clock","text":"no confirmation within t1)j" +
           note + R"j("}]})j"},
      {"clock sync confirmed in test mode, then by the station",
       R"j({"kind":"clock"})j",
       {{iec104::C_CS_NA_1, {con_test, con}}},
       R"j({"ok":true,"steps":[{"ok":true,"step":"clock","text":"confirmed"}]})j"},
      {"interrogation confirmed in test mode",
       nullptr,
       {{iec104::C_IC_NA_1, {con_test, term_test}}},
       R"j({"confirmed":false,"counters":"not asked","text":"no confirmation within t1)j" + note +
           R"j("})j"},
      {"interrogation refused in test mode, then confirmed and terminated by the station; the "
       "counter interrogation confirmed in test mode",
       nullptr,
       {{iec104::C_IC_NA_1, {refused_test, con, term_test, term}},
        {iec104::C_CI_NA_1, {con_test, term_test}}},
       R"j({"confirmed":true,"counters":"not confirmed within t1)j" + note +
           R"j(","text":"confirmed; counters not confirmed within t1)j" + note + R"j("})j",
       1},
  };
  for (const Case& c : cases) {
    // Events of the case before must not count towards `finished`.
    s.frames.Clear();
    s.device.SetScript([&c](const Asdu& a) {
      // A type without an entry gets no answer, so a request that a case did not foresee would end
      // in a timeout and change the reply.
      const auto it = c.answers.find(a.type());
      return it == c.answers.end() ? Answers{} : it->second;
    });
    const json reply = c.request ? s.client->Command(json::parse(c.request))
                                 : s.client->Interrogate(json::object());
    EXPECT_EQ(reply, json::parse(c.reply)) << c.name;
    std::this_thread::sleep_for(50ms);  // an interrogation's end that would follow its answer
    // Exactly `finished` events: in the last case the termination in test mode adds none and the
    // valid one after it adds one.
    EXPECT_EQ(s.frames.Wait("master_interrogation", 0).size(), c.finished) << c.name;
  }
}

// Wrong requests have to throw before anything reaches the wire, also when a select would come
// first.
TEST(MasterIec104ClientTest, RefusedRequestsSendNothing) {
  Session s;
  s.Connect();
  // Makes the station silent and empties its list of requests, so the check at the end counts from
  // here.
  s.device.SetScript(nullptr);
  // The values sit just outside a limit or would pass a careless conversion. -4294967294 is 2 -
  // 2^32 and would wrap to 2, a valid step, in 32 bits; 32767.5 would be cut to a valid 32767;
  // 1e300 does not fit an integer. So the range is tested on the number as given, before it is
  // cut. 16777216 is 2^24, one more than three octets hold.
  const std::pair<const char*, const char*> cases[] = {
      {R"j({"kind":"single","address":1,"value":1,"qualifier":32})j",
       "The command qualifier (QU) is a whole number from 0 to 31"},
      {R"j({"kind":"single","address":1,"value":1,"qualifier":-1})j",
       "The command qualifier (QU) is a whole number from 0 to 31"},
      {R"j({"kind":"double","address":1,"value":3,"select":true})j",
       "A double command is 1 (OFF / open) or 2 (ON / close)"},
      {R"j({"kind":"double","address":1,"value":0})j",
       "A double command is 1 (OFF / open) or 2 (ON / close)"},
      {R"j({"kind":"double","address":1,"value":1e300})j",
       "A double command is 1 (OFF / open) or 2 (ON / close)"},
      {R"j({"kind":"regulating","address":1,"value":-4294967294})j",
       "A regulating step command is 1 (Lower) or 2 (Raise)"},
      {R"j({"kind":"setpoint_scaled","address":1,"value":32767.5})j",
       "A scaled setpoint is a whole number from -32768 to 32767"},
      {R"j({"kind":"setpoint_scaled","address":1,"value":40000})j",
       "A scaled setpoint is a whole number from -32768 to 32767"},
      {R"j({"kind":"setpoint_normalized","address":1,"value":1.01})j",
       "A normalised setpoint is a number from -1 to +1"},
      {R"j({"kind":"single","address":16777216,"value":1})j",
       "The address must be a whole number from 0 to 16777215"},
      {R"j({"kind":"single","address":-1,"value":1})j",
       "The address must be a whole number from 0 to 16777215"},
      {R"j({"kind":"single","address":1,"value":true})j",
       "[json.exception.type_error.302] type must be number, but is boolean"},
      {R"j({"kind":"single","value":1})j",
       "[json.exception.out_of_range.403] key 'address' not found"},
      {R"j({"kind":"pulse","address":1,"value":1})j", "Unknown IEC 104 command kind pulse"},
  };
  for (const auto& [request, error] : cases) {
    EXPECT_EQ(ErrorOf([&] { s.client->Command(json::parse(request)); }), error) << request;
  }
  // Nothing signals that a request has not been sent, so the test allows one that slipped out some
  // time to arrive.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(s.device.Received().empty());
}

// The setting replaces the command type by its time-tagged form, C_SC_TA_1 for a single command,
// and the common address 9 shows that commands carry the configured address and not the default.
TEST(MasterIec104ClientTest, TimeTaggedCommandsCarryThePcTime) {
  Session s;
  s.Connect(json{{"time_tagged_commands", true}, {"common_address", 9}});
  s.device.SetScript([](const Asdu&) { return Answers{{7, false}, {10, false}}; });
  const auto before = std::chrono::system_clock::now();
  EXPECT_EQ(s.client->Command(json{{"kind", "single"}, {"address", 5}, {"value", 0}})["ok"], true);
  EXPECT_TRUE(s.frames.HasLine("C_SC_TA_1 execute IOA 5 value 0"));
  // at() throws when no request was received, where an index would read past the end.
  const Asdu got = s.device.Received().at(0);
  EXPECT_EQ(got.type(), iec104::C_SC_TA_1);
  EXPECT_EQ(got.ca(), 9);
  const auto sent_ms = static_cast<int64_t>(got.Element(0).time->ms);
  const auto before_ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
  // The clock is read before the command is built, so the two times differ a little; 5 s leaves
  // room for a slow machine. EXPECT_NEAR compares doubles, which hold milliseconds since 1970
  // exactly.
  EXPECT_NEAR(static_cast<double>(sent_ms), static_cast<double>(before_ms), 5000);
}

// The connect layer's failures, with the reply text and the time they took.
struct Failure {
  std::string error;
  std::chrono::milliseconds took{};
  int attempts = 0;
  std::vector<json> links;
};

// Runs one connect with a client of its own and measures it. The links are read while the client
// still exists, so a frame from its destruction is not among them.
Failure FailedConnect(const json& settings) {
  Frames frames;
  Events events([&](const json& f) { frames.Add(f); });
  auto client = MakeIec104Client(events);
  // The counter runs on over the life of the process, so the attempts of this connect are the
  // difference before and after.
  const int attempts = ConnectAttempts();
  const auto start = Clock::now();
  Failure f;
  f.error = ErrorOf([&] { client->Connect(settings); });
  f.took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
  f.attempts = ConnectAttempts() - attempts;
  f.links = frames.Links();
  return f;
}

TEST(MasterIec104SocketTest, AClosedPortIsRefusedAtOnce) {
  // The system picks a free port for the listener, a temporary that is gone at the end of the
  // statement. What remains is a port number on which nothing is expected to listen.
  const int port = netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0)).local().port();
  const std::string peer = "127.0.0.1:" + std::to_string(port);
  const Failure f = FailedConnect(json{{"host", "127.0.0.1"}, {"port", port}, {"t0", 5}});
  EXPECT_EQ(f.error, "Nothing is listening on " + peer +
                         " (the connection was refused). Check the port, and that the device is "
                         "running.");
  // A refusal must be reported at once and not after the 5 s of t0.
  EXPECT_LT(f.took, 2s);
  EXPECT_EQ(f.links, (std::vector<json>{{"connecting", "Connecting to " + peer},
                                        {"closed", "The connection to " + peer + " closed"}}));
  // A local address this PC does not have fails at once, without a refusal (right after one).
  const Failure foreign =
      FailedConnect(json{{"host", "127.0.0.1"}, {"port", port}, {"t0", 5}, {"local", "192.0.2.1"}});
  EXPECT_EQ(foreign.error, "No answer from " + peer +
                               " within 5 s. Check the address and port, and that the device "
                               "accepts this PC as its master.");
  EXPECT_LT(foreign.took, 4s);
  // So does a name that does not resolve.
  const Failure unknown = FailedConnect(json{{"host", "no-such-host.invalid"}, {"t0", 5}});
  EXPECT_EQ(unknown.error,
            "No answer from no-such-host.invalid:2404 within 5 s. Check the address "
            "and port, and that the device accepts this PC as its master.");
  EXPECT_LT(unknown.took, 4s);
}

TEST(MasterIec104ClientTest, AMistypedSettingClosesTheUnusedConnection) {
  Frames frames;
  Events events([&](const json& f) { frames.Add(f); });
  auto client = MakeIec104Client(events);
  // The bad setting is found before a connect begins: the links at the end contain no "connecting"
  // frame.
  EXPECT_EQ(ErrorOf([&] {
              client->Connect(json{{"host", "127.0.0.1"}, {"k", "twelve"}});
            }),
            "[json.exception.type_error.302] type must be number, but is string");
  // A second client on the same events, without a host. It adds nothing to the links, so a single
  // frame is expected below.
  EXPECT_EQ(ErrorOf([&] { MakeIec104Client(events)->Connect(json::object()); }),
            "[json.exception.out_of_range.403] key 'host' not found");
  // Destroyed before the links are read, so whatever its destruction reports is included in the
  // comparison.
  client.reset();
  EXPECT_EQ(frames.Links(), (std::vector<json>{{"closed", "Disconnected by you"}}));
}

// A host that never answers, in a network namespace of the test's own with a port-less bridge
// and no neighbour: the connect runs to its deadline; a bound socket makes one attempt only,
// an unbound one a second attempt when its first fails early.
TEST(MasterIec104SocketTest, ASilentHostFailsAtTheDeadline) {
  if (!peertest::HaveTool("ip")) GTEST_SKIP() << "ip (iproute2) is not installed";
  // Filled in by the thread and read after the join, which makes this safe without a lock.
  // GTEST_SKIP returns from the function it stands in, so inside the lambda it would not end the
  // test.
  std::string skip;
  Failure unbound, bound, longer;
  // A network namespace belongs to the calling thread. Doing this on a thread of its own leaves
  // the rest of the process in its usual network, and what the thread starts, the shell commands
  // and the client's threads, inherits the new one.
  std::thread inside([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      skip = "cannot make a network namespace";
      return;
    }
    if (std::system("ip link set lo up && ip link add trvbr0 type bridge && "
                    "ip addr add 10.78.0.1/24 dev trvbr0 && ip link set trvbr0 up") != 0) {
      skip = "cannot set up a bridge";
      return;
    }
    unbound = FailedConnect(json{{"host", "10.78.0.2"}, {"t0", 3}});
    bound = FailedConnect(json{{"host", "10.78.0.2"}, {"t0", 3}, {"local", "10.78.0.1"}});
    longer = FailedConnect(json{{"host", "10.78.0.2"}, {"t0", 6}});
  });
  // The results and `skip` may be read only after this.
  inside.join();
  if (!skip.empty()) GTEST_SKIP() << skip;
  const std::string text =
      "No answer from 10.78.0.2:2404 within 3 s. Check the address and port, "
      "and that the device accepts this PC as its master.";
  // The lower bound shows that the client used its whole time, with 100 ms of slack for timers.
  // For the unbound connect the attempts are not checked here: its first one fails at about the
  // same moment as the 3 s deadline, so either count can occur.
  for (const Failure* f : {&unbound, &bound}) {
    EXPECT_EQ(f->error, text);
    EXPECT_GE(f->took, 2900ms);
    EXPECT_LT(f->took, 6s);
    EXPECT_EQ(f->links.back(), json({"closed", "The connection to 10.78.0.2:2404 closed"}));
  }
  EXPECT_EQ(bound.attempts, 1);
  // Without a neighbour the single-SYN attempt fails after about 3 s; with time left a second
  // attempt on a fresh socket runs to the deadline.
  EXPECT_EQ(longer.attempts, 2);
  // The second attempt gets just the time that is left, about 3 s, so that both together reach the
  // 6 s of t0.
  EXPECT_GE(longer.took, 5900ms);
  EXPECT_NE(longer.error.find(" within 6 s."), std::string::npos) << longer.error;
}

}  // namespace
}  // namespace tavrin_master
