// Notifications end to end: a simulated agent's traps and informs to our receiver, the v1
// mapping, the receiver's refusals and reports, inform retries and the key-set bound.
#include "snmp/manager/receiver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "snmp/manager/manager_testing.h"
#include "snmp/manager/session.h"
#include "snmp/proto/usm.h"

namespace snmp::manager {
namespace {

using namespace test_support;
using nlohmann::json;
using proto::Value;

// The explicit length 8 is needed because the second byte is zero: built from the bare literal,
// the string would end after one byte and no longer match the engine ID the receiver reports.
const std::string kReceiverEngine("\x80\x00\x1f\x88\x04\x74\x72\x76", 8);

// A user at the highest level, with fixed protocols and passwords. Tests hand the same user to
// both sides, or localise keys from it by hand, and v3 messages pass only because both ends start
// from these same values.
model::User AuthPriv(const char* name) {
  model::User u;
  u.name = name;
  u.level = "authPriv";
  u.auth = "sha";
  u.auth_password = "authpass1";
  u.priv = "aes128";
  u.priv_password = "privpass1";
  return u;
}

// Events of a receiver as they come.
struct Events {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json> list;
  // The callback runs on the receiver's task and keeps a pointer to this object, so an Events must
  // outlive the receiver it is given to. The tests declare it first, which makes it the last to be
  // destroyed.
  EmitEvent emit() {
    return [this](json e) {
      std::lock_guard lock(mu);
      list.push_back(std::move(e));
      cv.notify_all();
    };
  }
  // Returns a copy of the whole list so far, not just the newest n, and the list is never cleared,
  // so n is a running total. On a timeout it returns what there is without failing; callers must
  // check the size themselves.
  std::vector<json> Wait(size_t n, std::chrono::milliseconds wait = 3000ms) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, wait, [&] { return list.size() >= n; });
    return list;
  }
};

// An empty result means no answer came within `wait`. Steps that expect silence pass a short wait,
// since they always sit it out in full.
std::optional<proto::Message> Ask(uint16_t port, const std::vector<uint8_t>& bytes,
                                  std::chrono::milliseconds wait = 1000ms) {
  return AskBytes(port, bytes, wait);
}

TEST(SnmpTrapV1, MapsNotifications) {
  const proto::OID ent = proto::ParseOID("1.3.6.1.4.1.99999.1");
  // Rows 1 to 3 are standard notifications: last arc 1 to 6 gives generic arc - 1 and keeps the
  // device's own enterprise, so ...5.3 becomes 2. The others become generic 6 with the last arc as
  // specific and the rest as enterprise. A zero before the last arc is dropped (99.0.5 gives 99),
  // another arc stays (99.1.5 gives 99.1), and an OID one arc below a standard one is not standard
  // itself.
  struct Case {
    const char* notification;
    int64_t generic, specific;
    const char* enterprise;
  } cases[] = {
      {"1.3.6.1.6.3.1.1.5.1", 0, 0, "1.3.6.1.4.1.99999.1"},
      {"1.3.6.1.6.3.1.1.5.3", 2, 0, "1.3.6.1.4.1.99999.1"},
      {"1.3.6.1.6.3.1.1.5.6", 5, 0, "1.3.6.1.4.1.99999.1"},
      {"1.3.6.1.6.3.1.1.5.7", 6, 7, "1.3.6.1.6.3.1.1.5"},
      {"1.3.6.1.4.1.99.0.5", 6, 5, "1.3.6.1.4.1.99"},
      {"1.3.6.1.4.1.99.1.5", 6, 5, "1.3.6.1.4.1.99.1"},
      {"1.3.6.1.6.3.1.1.5.3.1", 6, 1, "1.3.6.1.6.3.1.1.5.3"},
  };
  for (const Case& c : cases) {
    const proto::PDU p =
        agent::TrapV1(proto::ParseOID(c.notification), ent, {127, 0, 0, 9}, 42, {});
    EXPECT_EQ(p.generic_trap, c.generic) << c.notification;
    EXPECT_EQ(p.specific_trap, c.specific) << c.notification;
    EXPECT_EQ(p.enterprise.String(), c.enterprise) << c.notification;
    EXPECT_EQ(p.timestamp, 42u);
  }
}

// One device sends the same notification to one receiver through five targets. Results come back
// in target order and are compared by index; events are counted by version and kind, so their
// order of arrival does not matter.
TEST(SnmpNotifications, AgentToReceiverInEveryForm) {
  Events events;
  const model::User user = AuthPriv("traps");
  auto receiver = Receiver::Listen("127.0.0.1", 0, {user}, kReceiverEngine, events.emit());
  Harness h;
  model::Device d = Dev(FreePort());
  d.v3 = true;
  d.users = {user};
  auto target = [&](const char* version, bool inform) {
    model::TrapTarget t;
    t.host = "127.0.0.1";
    t.port = receiver->port();
    t.version = version;
    t.community = "traps";
    // A user is set for v3 alone. The v1 and v2c targets leave it empty and are identified by
    // their community.
    t.user = *version == 'v' && version[1] == '3' ? "traps" : "";
    t.inform = inform;
    return t;
  };
  d.traps = {target("v1", false), target("v2c", false), target("v2c", true), target("v3", false),
             target("v3", true)};
  auto device = agent::Device::Start(1, h.clock(), h.emit(), d);
  model::Point extra;
  extra.oid = "1.3.6.1.2.1.2.2.1.1.2";
  extra.type = "integer";
  extra.value = "2";
  // Moves the device's clock 12340 ms on after its start. Uptime is in hundredths of a second, so
  // each event must carry 12340 / 10 = 1234.
  h.offset_ms = 12340;
  const std::vector<agent::Result> results = device->SendTrap("1.3.6.1.6.3.1.1.5.3", {extra});
  ASSERT_EQ(results.size(), 5u);
  const std::string at = "127.0.0.1:" + std::to_string(receiver->port());
  const char* want[][2] = {{"v1", "sent"},
                           {"v2c", "sent"},
                           {"v2c", "acknowledged"},
                           {"v3", "sent"},
                           {"v3", "acknowledged"}};
  for (size_t i = 0; i < results.size(); ++i) {
    EXPECT_EQ(results[i].target, at + " (" + want[i][0] + ")");
    EXPECT_EQ(results[i].text, want[i][1]) << i;
    EXPECT_TRUE(results[i].ok);
  }
  std::vector<json> got = events.Wait(5);
  ASSERT_EQ(got.size(), 5u);
  std::map<std::string, int> kinds;
  for (const json& e : got) {
    SCOPED_TRACE(e.dump());
    EXPECT_FALSE(e.contains("problem"));
    EXPECT_EQ(e["notification"], "1.3.6.1.6.3.1.1.5.3");
    EXPECT_EQ(e["uptime"], 1234);
    // The size is 1 because the uptime and the notification OID, which travel as bindings in v2c
    // and v3, are lifted into fields of their own; just the extra point is left.
    ASSERT_EQ(e["varbinds"].size(), 1u);
    EXPECT_EQ(e["varbinds"][0]["oid"], "1.3.6.1.2.1.2.2.1.1.2");
    kinds[e["version"].get<std::string>() + " " + e["kind"].get<std::string>()]++;
    if (e["version"] == "v1") {
      EXPECT_EQ(e["agent"], "127.0.0.1");
      EXPECT_EQ(e["community"], "traps");
    }
    if (e["version"] == "v3") {
      EXPECT_EQ(e["user"], "traps");
    }
  }
  // Comparing the whole map catches a missing event, a duplicate and a wrong kind together: five
  // different keys, each seen exactly once.
  EXPECT_EQ(
      kinds,
      (std::map<std::string, int>{
          {"v1 trap", 1}, {"v2c inform", 1}, {"v2c trap", 1}, {"v3 inform", 1}, {"v3 trap", 1}}));
}

// Two sorts of failure are told apart. A bad target gives a failed result in its own place and the
// other targets still get theirs, while a bad notification OID or binding throws for the send as a
// whole, as does a device without targets.
TEST(SnmpNotifications, TargetFailures) {
  Harness h;
  model::Device d = Dev(FreePort());
  auto target = [](const char* host, const char* version, bool inform, const char* user = "") {
    model::TrapTarget t;
    t.host = host;
    t.port = 9162;
    t.version = version;
    t.community = "public";
    t.inform = inform;
    t.user = user;
    return t;
  };
  // One fault for each target, in the order of the texts checked below: a host name instead of an
  // address, a version in capitals (the match is case-sensitive), an inform over v1, and a user
  // the device lacks.
  d.traps = {target("localhost", "v2c", false), target("127.0.0.1", "V2C", false),
             target("127.0.0.1", "v1", true), target("127.0.0.1", "v3", false, "ghost")};
  auto device = agent::Device::Start(1, h.clock(), h.emit(), d);
  const auto results = device->SendTrap("1.3.6.1.6.3.1.1.5.1", {});
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0].text, "the target address is not an IPv4 address");
  EXPECT_EQ(results[1].text, "choose v1, v2c or v3");
  EXPECT_EQ(results[2].text, "SNMPv1 has no informs; choose v2c or v3");
  EXPECT_EQ(results[3].text, "the target uses user \"ghost\", which this device does not have");
  for (const auto& r : results) EXPECT_FALSE(r.ok);
  model::Point bad;
  bad.oid = "1.3.6.1.2.1.1.5.0";
  bad.type = "integer";
  bad.value = "many";
  EXPECT_THROW(device->SendTrap("1.3.6.1.6.3.1.1.5.1", {bad}), std::runtime_error);
  EXPECT_THROW(device->SendTrap("not.an.oid", {}), std::runtime_error);
  d.traps.clear();
  // The first device is still running on its port, so the second needs another one to start.
  d.port = FreePort();
  auto lonely = agent::Device::Start(1, h.clock(), h.emit(), d);
  try {
    lonely->SendTrap("1.3.6.1.6.3.1.1.5.1", {});
    // Reached when nothing was thrown. The try block is used instead of EXPECT_THROW because the
    // message itself is checked.
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Feeder RTU has no trap targets; add one under Traps");
  }
}

TEST(SnmpNotifications, InformRetriesAndWhoMayAnswer) {
  std::atomic<int> tries{0};
  std::atomic<int> answer_on{2};  // 0: never
  std::atomic<bool> from_elsewhere{false};
  // A second loopback address, so that a correct answer can arrive from a host the inform was not
  // sent to.
  netio::UdpSocket elsewhere = netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.2", 0));
  ScriptedPeer peer([&](const proto::Message& m, const netio::Endpoint& from) {
    const int n = ++tries;
    // `answer_on` is the number of the first try that gets an answer: with 2, try 1 is ignored and
    // try 2 answered, so a good send ends with `tries` at 2. With 0 the peer stays silent.
    if (answer_on == 0 || n < answer_on) return std::optional<std::vector<uint8_t>>();
    auto bytes = Respond(m, m.pdu.varbinds);
    if (!from_elsewhere) return std::optional(bytes);
    elsewhere.SendTo(bytes, from);
    return std::optional<std::vector<uint8_t>>();
  });
  Harness h;
  model::Device d = Dev(FreePort());
  model::TrapTarget t;
  t.host = "127.0.0.1";
  t.port = peer.port();
  t.version = "v2c";
  t.community = "public";
  t.inform = true;
  d.traps = {t};
  // The waits run on the device's clock, which must move here.
  auto device = agent::Device::Start(1, agent::SteadyNow, h.emit(), d);
  device->set_answer_wait(300ms);
  // The count starts again for each send, because `answer_on` is compared with the tries of one
  // inform and not with a running total.
  auto send = [&] {
    tries = 0;
    return device->SendTrap("1.3.6.1.6.3.1.1.5.1", {})[0];
  };
  EXPECT_EQ(send().text, "acknowledged");
  EXPECT_EQ(tries, 2);
  answer_on = 0;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(send().text, "no answer after 3 tries");
  // Three tries of 300 ms each make 900 ms; the bound of 850 ms leaves room for timers that fire
  // slightly early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 850ms);
  EXPECT_EQ(tries, 3);
  // An answer that comes after its exchange ended is dropped and spoils nothing.
  const proto::Message late = peer.seen().back();
  peer.socket().SendTo(Respond(late, late.pdu.varbinds),
                       netio::ParseEndpoint("127.0.0.1", static_cast<uint16_t>(d.port)));
  answer_on = 2;
  EXPECT_EQ(send().text, "acknowledged");
  // Still two tries: had the late answer been taken for this new inform, it would have been
  // acknowledged before the peer answered its second try.
  EXPECT_EQ(tries, 2);
  answer_on = 1;
  from_elsewhere = true;
  // The peer now answers from the first try on, with the right content but from 127.0.0.2. None of
  // these answers counts, so the device goes through all three tries.
  EXPECT_EQ(send().text, "no answer after 3 tries");
  EXPECT_EQ(tries, 3);
}

// A device stopped while an inform waits for its answer: the stop waits for the send to end
// before it closes the sockets the send uses, and a later send is refused.
TEST(SnmpNotifications, StopWaitsForNotificationsOnTheirWay) {
  std::atomic<int> tries{0};
  ScriptedPeer peer([&](const proto::Message&, const netio::Endpoint&) {
    ++tries;
    return std::optional<std::vector<uint8_t>>();  // never answers
  });
  Harness h;
  model::Device d = Dev(FreePort());
  model::TrapTarget t;
  t.host = "127.0.0.1";
  t.port = peer.port();
  t.version = "v2c";
  t.community = "public";
  t.inform = true;
  d.traps = {t};
  auto device = agent::Device::Start(1, agent::SteadyNow, h.emit(), d);
  // Long enough that the inform is still in its first wait when Close is called below; with a
  // short wait the send could end by itself and the test would show nothing.
  device->set_answer_wait(5s);
  std::vector<agent::Result> results;
  // Declared after `results` and `device`, so it is destroyed, and thereby joined, before them.
  // That keeps the thread's references valid even if an ASSERT below leaves the test early.
  std::jthread sender([&] { results = device->SendTrap("1.3.6.1.6.3.1.1.5.1", {}); });
  // Waits up to 500 x 10 ms = 5 s for the peer to see the inform, so that Close really meets a
  // send on its way rather than one not yet begun.
  for (int i = 0; i < 500 && tries == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(tries, 1);
  device->Close();
  sender.join();
  ASSERT_EQ(results.size(), 1u);
  EXPECT_FALSE(results[0].ok);
  EXPECT_THROW(device->SendTrap("1.3.6.1.6.3.1.1.5.1", {}), std::runtime_error);
}

// One SNMPv3 inform, as `user`, of a device whose only target is the peer at `port`.
agent::Result InformV3(const model::User& user, uint16_t port) {
  // Harness and device are new on each call, so nothing learned of an engine carries over and each
  // inform begins with discovery.
  Harness h;
  model::Device d = Dev(FreePort());
  d.v3 = true;
  d.users = {user};
  model::TrapTarget t;
  t.host = "127.0.0.1";
  t.port = port;
  t.version = "v3";
  t.user = user.name;
  t.inform = true;
  d.traps = {t};
  auto device = agent::Device::Start(1, h.clock(), h.emit(), d);
  return device->SendTrap("1.3.6.1.6.3.1.1.5.1", {})[0];
}

// The peer reports boots 8 at discovery but insists on 9 afterwards. The first inform therefore
// carries 8 and draws a time-window report, from which the device must learn 9, and the second is
// accepted.
TEST(SnmpNotifications, V3InformAfterOneTimeWindowReport) {
  const model::User user = AuthPriv("traps");
  proto::KeyCache cache;
  // Keys are bound to an engine ID. For an inform the receiving side's engine is the authoritative
  // one, so the peer localises to its own ID and the device must reach the same keys from the
  // discovery report.
  const proto::Keys keys = cache.Localize(kReceiverEngine, user.name, user.level, user.auth,
                                          user.auth_password, user.priv, user.priv_password);
  std::vector<int32_t> inform_ids;
  ScriptedPeer peer([&](const proto::Message& got, const netio::Endpoint&) {
    proto::Message m = got;
    proto::Header hd = AnswerHeader(m, kReceiverEngine, 9, 500);
    proto::PDU answer;
    answer.request_id = m.pdu.request_id;
    if (m.header->engine_id.empty()) {  // discovery
      hd.boots = 8;                     // the clock moves before the inform arrives
      return std::optional(DiscoveryReport(m, hd));
    }
    proto::Unprotect(m, &keys);
    inform_ids.push_back(m.pdu.request_id);
    // Read again after Unprotect: the inform is encrypted, so the request ID copied above was
    // taken before the PDU could be read.
    answer.request_id = m.pdu.request_id;
    if (m.header->boots != 9) {
      // The report is authenticated but not encrypted, whereas the response below uses both flags.
      // The device has to take boots and time from the former.
      hd.flags = proto::kFlagAuth;
      answer.type = proto::kReport;
      answer.varbinds = {{proto::kUsmStatsNotInTimeWindows, Value::Unsigned(proto::kCounter32, 1)}};
    } else {
      hd.flags = proto::kFlagAuth | proto::kFlagPriv;
      answer.type = proto::kResponse;
      answer.varbinds = m.pdu.varbinds;
    }
    return std::optional(proto::EncodeV3(&keys, 77, hd, answer));
  });
  const agent::Result r = InformV3(user, peer.port());
  EXPECT_EQ(r.text, "acknowledged");
  // Discovery returns before the ID is recorded, so two entries mean exactly two informs: the
  // refused one and its repeat.
  ASSERT_EQ(inform_ids.size(), 2u);
  EXPECT_NE(inform_ids[0], inform_ids[1]);  // a new request id after the report
}

// An SNMPv3 inform is acknowledged only by the response to it: the inform sent back under its
// message ID, or a response to another request ID, does not acknowledge it.
TEST(SnmpNotifications, V3InformTakesOnlyItsResponse) {
  const model::User user = AuthPriv("traps");
  proto::KeyCache cache;
  const proto::Keys keys = cache.Localize(kReceiverEngine, user.name, user.level, user.auth,
                                          user.auth_password, user.priv, user.priv_password);
  using Lie = std::function<void(proto::PDU&)>;
  const std::pair<const char*, Lie> answers[] = {
      {"the inform sent back", [](proto::PDU&) {}},
      {"a response to the next request id",
       [](proto::PDU& pdu) {
         pdu.type = proto::kResponse;
         ++pdu.request_id;
       }},
      {"a notification", [](proto::PDU& pdu) { pdu.type = proto::kTrapV2; }},
      {"the response", [](proto::PDU& pdu) { pdu.type = proto::kResponse; }},
  };
  for (const auto& [name, lie] : answers) {
    // The init-capture gives the callback its own copy of the edit instead of a reference to the
    // loop's binding, since it runs on the peer's side.
    ScriptedPeer peer([&, lie = lie](const proto::Message& got, const netio::Endpoint&) {
      proto::Message m = got;
      proto::Header hd = AnswerHeader(m, kReceiverEngine, 9, 500);
      if (m.header->engine_id.empty()) return std::optional(DiscoveryReport(m, hd));
      proto::Unprotect(m, &keys);
      proto::PDU answer = m.pdu;
      lie(answer);
      hd.flags = proto::kFlagAuth | proto::kFlagPriv;
      return std::optional(proto::EncodeV3(&keys, 77, hd, answer));
    });
    const agent::Result r = InformV3(user, peer.port());
    const bool right = std::string(name) == "the response";
    EXPECT_EQ(r.ok, right) << name;
    // The wrong answers pass the security check, so the send must end with the mismatch text and
    // not with a security or timeout error.
    EXPECT_EQ(r.text, right ? "acknowledged" : "the answer does not match the inform") << name;
  }
}

TEST(SnmpReceiver, RefusalsReportsAndTheWindow) {
  Events events;
  const model::User user = AuthPriv("ops");
  auto receiver = Receiver::Listen("127.0.0.1", 0, {user}, kReceiverEngine, events.emit());
  const uint16_t port = receiver->port();
  proto::KeyCache cache;
  const proto::Keys ours = cache.Localize(kReceiverEngine, user.name, user.level, user.auth,
                                          user.auth_password, user.priv, user.priv_password);
  // Running total of events due so far. Steps that should cause none leave it alone, so a stray
  // event shows up as a wrong count or a wrong last event in a later step.
  size_t expected = 0;

  // Random bytes: one event with the problem only.
  Ask(port, {0x01, 0x02, 0x03}, 200ms);
  auto got = events.Wait(++expected);
  ASSERT_EQ(got.size(), expected);
  EXPECT_EQ(got.back().size(), 3u);
  EXPECT_EQ(got.back()["problem"], "not a valid SNMP message");

  // A GetRequest: no answer, no event.
  proto::PDU get;
  get.type = proto::kGetRequest;
  get.request_id = 3;
  EXPECT_FALSE(Ask(port, proto::EncodeCommunity(1, "public", get), 200ms));

  // Discovery: a report with the receiver's engine ID and boots, no event.
  proto::Header disc;
  disc.msg_id = 11;
  disc.flags = proto::kFlagReportable;
  std::optional<proto::Message> report = Ask(port, proto::EncodeV3(nullptr, 0, disc, get));
  ASSERT_TRUE(report && report->header);
  EXPECT_EQ(report->header->engine_id, kReceiverEngine);
  EXPECT_EQ(report->header->boots, receiver->boots());
  EXPECT_EQ(report->pdu.varbinds.at(0).name, proto::kUsmStatsUnknownEngineIDs);

  // Despite its name, `drift` goes into the header as the absolute engine time. For an offset the
  // caller adds the receiver's time first, as with before + 151 below.
  auto header = [&](const char* name, int32_t drift, const std::string& engine) {
    proto::Header hd;
    hd.msg_id = 21;
    hd.flags = proto::kFlagAuth | proto::kFlagPriv | proto::kFlagReportable;
    hd.engine_id = engine;
    hd.boots = receiver->boots();
    hd.time = drift;
    hd.user_name = name;
    return hd;
  };
  // The two leading bindings are the uptime and the notification OID. The event gives them as
  // `uptime` 7 and `notification`, which is why `varbinds` is empty for this PDU.
  proto::PDU inform;
  inform.type = proto::kInformRequest;
  inform.request_id = 5;
  inform.varbinds = {{proto::ParseOID("1.3.6.1.2.1.1.3.0"), Value::Unsigned(proto::kTimeTicks, 7)},
                     {proto::ParseOID("1.3.6.1.6.3.1.1.4.1.0"),
                      Value::ObjectID(proto::ParseOID("1.3.6.1.6.3.1.1.5.1"))}};
  proto::PDU trap = inform;
  trap.type = proto::kTrapV2;

  // Unknown user: a trap gives an event only, an inform to our engine also a report.
  proto::Header trap_header = header("eve", 0, kReceiverEngine);
  trap_header.flags &= ~proto::kFlagReportable;  // as traps are sent
  EXPECT_FALSE(Ask(port, proto::EncodeV3(&ours, 1, trap_header, trap), 200ms));
  got = events.Wait(++expected);
  EXPECT_EQ(got.back()["problem"], "unknown user eve: add it under Traps to accept its messages");
  report = Ask(port, proto::EncodeV3(&ours, 2, header("eve", 0, kReceiverEngine), inform));
  ASSERT_TRUE(report);
  EXPECT_EQ(report->pdu.varbinds.at(0).name, proto::kUsmStatsUnknownUserNames);
  got = events.Wait(++expected);

  // The time window: 151 s off draws an authenticated report, 150 s is accepted and answered.
  // The receiver's engine time counts whole seconds from its start, and as a manager does, the
  // test learns it from a discovery report rather than taking it for zero: on a busy machine a
  // second or more has passed by now. An inform 151 s ahead is off by 151 s only if the
  // receiver's clock did not tick while it was on its way; an answer read between two equal
  // discovery times is the one that shows the window.
  int32_t msg_id = 100;
  // Reads the receiver's clock through an unauthenticated discovery, under a fresh message ID each
  // time. It gives -1 when no answer comes; callers check for that before they use the value.
  auto engine_time = [&] {
    proto::Header hd = disc;
    hd.msg_id = ++msg_id;
    std::optional<proto::Message> r = Ask(port, proto::EncodeV3(nullptr, 0, hd, get));
    return r && r->header ? r->header->time : -1;
  };
  bool ahead_seen = false;
  for (int attempt = 0; attempt < 50 && !ahead_seen; ++attempt) {
    const int32_t before = engine_time();
    ASSERT_GE(before, 0);
    report =
        Ask(port, proto::EncodeV3(&ours, 3, header("ops", before + 151, kReceiverEngine), inform));
    ASSERT_TRUE(report);
    if (engine_time() != before) {
      // The clock ticked: the inform may have been 150 s ahead when it came, and answered.
      if (report->header->flags != proto::kFlagAuth) got = events.Wait(++expected);
      continue;
    }
    ahead_seen = true;
    EXPECT_EQ(report->header->flags, proto::kFlagAuth);
    proto::Unprotect(*report, &ours);
    EXPECT_EQ(report->pdu.varbinds.at(0).name, proto::kUsmStatsNotInTimeWindows);
  }
  EXPECT_TRUE(ahead_seen) << "the receiver's clock ticked during every attempt";
  // No retry loop is needed on this side of the limit: if the clock ticks while the inform
  // travels, 150 s ahead becomes 149 s, which is still inside the window.
  const int32_t now = engine_time();
  ASSERT_GE(now, 0);
  std::optional<proto::Message> answer =
      Ask(port, proto::EncodeV3(&ours, 4, header("ops", now + 150, kReceiverEngine), inform));
  ASSERT_TRUE(answer);
  proto::Unprotect(*answer, &ours);
  EXPECT_EQ(answer->pdu.type, proto::kResponse);
  EXPECT_EQ(answer->pdu.request_id, 5);
  got = events.Wait(++expected);
  ASSERT_EQ(got.size(), expected);
  EXPECT_EQ(got.back()["kind"], "inform");
  EXPECT_EQ(got.back()["uptime"], 7);

  // Wrong passwords: a problem event. An inform to another engine is dropped.
  const proto::Keys wrong = cache.Localize(kReceiverEngine, user.name, user.level, user.auth,
                                           "wrongpass1", user.priv, user.priv_password);
  Ask(port, proto::EncodeV3(&wrong, 5, header("ops", 0, kReceiverEngine), trap), 200ms);
  got = events.Wait(++expected);
  EXPECT_EQ(got.back()["problem"],
            "the message did not pass the security check for user ops: check the passwords and "
            "protocols");
  const std::string other("\x80\x00\x00\x00\x33", 5);
  // These keys are right for the other engine, so the inform is dropped for its engine ID and not
  // for a failed check.
  const proto::Keys theirs = cache.Localize(other, user.name, user.level, user.auth,
                                            user.auth_password, user.priv, user.priv_password);
  EXPECT_FALSE(Ask(port, proto::EncodeV3(&theirs, 6, header("ops", 0, other), inform), 300ms));
  // Asks for one event more than is due, so Wait runs out its 300 ms; a size still equal to
  // `expected` shows that the drop was silent.
  EXPECT_EQ(events.Wait(expected + 1, 300ms).size(), expected);

  // A v2c inform is answered with its own id and bindings.
  answer = Ask(port, proto::EncodeCommunity(1, "public", inform));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->pdu.type, proto::kResponse);
  EXPECT_EQ(answer->pdu.varbinds, inform.varbinds);
  got = events.Wait(++expected);
  EXPECT_EQ(got.back()["community"], "public");
  EXPECT_EQ(got.back()["notification"], "1.3.6.1.6.3.1.1.5.1");
  EXPECT_TRUE(got.back()["varbinds"].empty());

  // A v3 trap of thousands of varbinds keeps as many as an entry does and counts the rest.
  proto::PDU wide = trap;
  // The resize keeps the uptime and notification bindings and appends 3000 null ones.
  wide.varbinds.resize(2 + 3000, {proto::ParseOID("1.3"), Value::Tag(proto::kNull)});
  // Engine time 0 is accepted as long as the receiver has been up for no more than the 150 s
  // window.
  Ask(port, proto::EncodeV3(&ours, 7, header("ops", 0, kReceiverEngine), wide), 200ms);
  got = events.Wait(++expected);
  ASSERT_EQ(got.size(), expected);
  EXPECT_EQ(got.back()["version"], "v3");
  EXPECT_EQ(got.back()["varbinds"].size(), model::kMaxTrapVarbinds);
  // The two leading bindings are not part of the count: of the 3000 appended ones 2900 are left
  // out, so 100 are kept.
  EXPECT_EQ(got.back()["left_out"], model::TrapLeftOut(2900, 3000));
}

TEST(SnmpReceiver, KeySetsAreBounded) {
  Events events;
  const model::User user = AuthPriv("ops");
  auto receiver = Receiver::Listen("127.0.0.1", 0, {user}, kReceiverEngine, events.emit());
  netio::UdpSocket client = netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", 0));
  proto::PDU trap;
  trap.type = proto::kTrapV2;
  // 256 + 40 = 296 engine IDs, so 40 key sets must be evicted to end at the bound.
  const size_t n = Receiver::kMaxKeySets + 40;
  for (size_t i = 0; i < n; ++i) {
    proto::Header hd;
    hd.msg_id = static_cast<int32_t>(i);
    hd.engine_id = fmt::format("spoof{:05}", i);
    hd.user_name = "ops";
    // No authentication or encryption: the trap is accepted without keys, yet its engine ID still
    // takes up a key set.
    hd.flags = 0;
    client.SendTo(proto::EncodeV3(nullptr, 0, hd, trap),
                  netio::ParseEndpoint("127.0.0.1", receiver->port()));
    // Lets the receiver catch up after each 32 datagrams. UDP drops what does not fit the socket's
    // buffer, and a lost trap would leave the total short. The last 8 (296 = 9 x 32 + 8) are
    // covered by the Wait below.
    if (i % 32 == 31) events.Wait(i + 1);
  }
  EXPECT_EQ(events.Wait(n, 10s).size(), n);
  EXPECT_EQ(receiver->key_sets(), Receiver::kMaxKeySets);
}

// Bad input is refused before anything is bound, a port in use is named as such, and Close alone
// frees the port.
TEST(SnmpReceiver, ListenChecksAndRebinds) {
  Events events;
  EXPECT_THROW(Receiver::Listen("::1", 0, {}, kReceiverEngine, events.emit()), std::runtime_error);
  model::User bad;
  bad.name = "x";
  // The level asks for authentication and encryption, but no protocol or password is set, so the
  // user check must refuse it.
  bad.level = "authPriv";
  EXPECT_THROW(Receiver::Listen("127.0.0.1", 0, {bad}, kReceiverEngine, events.emit()),
               std::runtime_error);
  auto first = Receiver::Listen("127.0.0.1", 0, {}, kReceiverEngine, events.emit());
  const uint16_t port = first->port();
  try {
    Receiver::Listen("127.0.0.1", port, {}, kReceiverEngine, events.emit());
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    EXPECT_NE(std::string(e.what()).find("is already in use"), std::string::npos) << e.what();
  }
  // `first` still exists here, so the rebind below succeeds because of Close and not because of
  // the destructor.
  first->Close();
  auto second = Receiver::Listen("127.0.0.1", port, {}, kReceiverEngine, events.emit());
  EXPECT_EQ(second->port(), port);
}

}  // namespace
}  // namespace snmp::manager
