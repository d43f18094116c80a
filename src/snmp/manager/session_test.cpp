// The manager session against our own agent and against scripted peers: checks, gets with
// splitting, sets, walks and how they end, the poller, and SNMPv3 discovery and resync.
#include "snmp/manager/session.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "snmp/manager/manager_testing.h"
#include "snmp/proto/value_text.h"

namespace snmp::manager {
namespace {

using namespace test_support;
using proto::Value;
using proto::VarBind;

TEST(SnmpManagerSession, OpenRefusesBadTargets) {
  // Each case starts from the same target on port 161 and spoils one field, so the expected text
  // can come only from the check of that field.
  auto with = [](auto change) {
    model::Target t = TargetAt(161);
    change(t);
    return t;
  };
  struct Case {
    model::Target target;
    std::string error;
  } cases[] = {
      {with([](model::Target& t) { t.host = "::1"; }),
       "\"::1\" is not an IPv4 address such as 192.168.1.20"},
      {with([](model::Target& t) { t.host = "::ffff:127.0.0.1"; }),
       "\"::ffff:127.0.0.1\" is not an IPv4 address such as 192.168.1.20"},
      {with([](model::Target& t) { t.port = 0; }), "the port must be 1 to 65535"},
      {with([](model::Target& t) { t.version = "V2C"; }), "choose v1, v2c or v3"},
      {with([](model::Target& t) { t.community.clear(); }),
       "type the community, for example public"},
  };
  for (const Case& c : cases) {
    try {
      Session::Open(c.target);
      // Reached only when Open returns. An exception that is not a std::runtime_error passes the
      // catch below and fails the test as well.
      ADD_FAILURE() << c.error;
    } catch (const std::runtime_error& e) {
      // The std::string on the right makes this a comparison of the whole text, not of pointers,
      // so a change of wording in Open has to be made here too.
      EXPECT_EQ(e.what(), c.error);
    }
  }
  // Only the type of the exception is checked for this v3 target, not its text.
  model::Target no_user = TargetAt(161, "v3");
  EXPECT_THROW(Session::Open(no_user), std::runtime_error);
}

// A v2c and a v3 session to a simulated agent: the system group, a set and a full walk.
TEST(SnmpManagerSession, TalksToTheSimulatedAgent) {
  Harness h;
  // The port is chosen before the agent starts because the device and both targets must name the
  // same one.
  const uint16_t port = FreePort();
  model::Device d = Dev(port);
  d.v3 = true;
  // One User value serves both sides: it is the agent's account in d.users and, further down, the
  // credentials of the v3 target, so names, algorithms and passwords cannot differ.
  model::User u;
  u.name = "rw";
  u.level = "authPriv";
  u.auth = "sha256";
  u.auth_password = "authpass1";
  u.priv = "aes128";
  u.priv_password = "privpass1";
  d.users = {u};
  // Sixty integers at 1.3.6.1.4.1.99.1.1 to .60 with the values 0 to 59. They make the walk long
  // enough to need several bulk answers.
  for (int i = 0; i < 60; ++i) {
    model::Point p;
    p.oid = "1.3.6.1.4.1.99.1." + std::to_string(i + 1);
    p.type = "integer";
    p.value = std::to_string(i);
    d.points.push_back(p);
  }
  auto device = agent::Device::Start(3, h.clock(), h.emit(), d);
  model::Target v2c = TargetAt(port);
  v2c.community = "private";
  model::Target v3 = TargetAt(port, "v3");
  v3.user = u;
  // Both versions run against the same running device, so whatever one pass changes in it, the
  // next pass sees.
  for (const model::Target& t : {v2c, v3}) {
    SCOPED_TRACE(t.version);
    auto s = Session::Open(t);
    // The engine ID is learned while Open runs, so it is there before the first request. For v2c
    // there is no engine and the string stays empty.
    EXPECT_EQ(s->EngineID().size(), t.version == "v3" ? 5u : 0u);
    // Both OIDs fit one group of 6. The missing one does not end the get: it comes back as an
    // entry with an empty type and the text "No such object", and the problem stays empty.
    const Gathered got =
        s->GetMany({proto::ParseOID("1.3.6.1.2.1.1.5.0"), proto::ParseOID("1.3.6.1.2.1.1.9.0")}, 6);
    EXPECT_EQ(got.problem, "");
    // The comparison is on the dumped text, which is stable because nlohmann::json keeps object
    // keys sorted: hex, oid, type, value.
    EXPECT_EQ(Points(got.values).dump(),
              R"([{"hex":false,"oid":"1.3.6.1.2.1.1.5.0","type":"octets","value":"rtu"},)"
              R"({"hex":false,"oid":"1.3.6.1.2.1.1.9.0","type":"","value":"No such object"}])");
    const auto set = s->Set({Bind("1.3.6.1.2.1.1.5.0", Value::Octets("bay-" + t.version))});
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].value.bytes, "bay-" + t.version);
    // Puts the first value back, since the get at the top of the second pass expects "rtu" from
    // the same device.
    s->Set({Bind("1.3.6.1.2.1.1.5.0", Value::Octets("rtu"))});
    // A refusal by the agent reaches the caller of Set as an exception, whereas GetMany and Walk
    // put their failures in Gathered::problem.
    EXPECT_THROW(s->Set({Bind("1.3.6.1.4.1.99.1.1", Value::Integer(3))}), std::runtime_error);
    std::vector<size_t> progress;
    const Gathered walk =
        s->Walk(proto::ParseOID("1.3.6.1"), [&](size_t n) { progress.push_back(n); });
    EXPECT_EQ(walk.problem, "");
    // The 60 points plus 1.3.6.1.2.1.1.5.0, which also lies below the root 1.3.6.1.
    EXPECT_EQ(walk.values.size(), 61u);
    // The callback gets the running total after an answer: 25, then 50. The third answer brings
    // the last 11 values and the end of the MIB, and no call is made for it, so a progress display
    // never sees 61.
    EXPECT_EQ(progress, (std::vector<size_t>{25, 50}));  // the last answer ends the walk
    s->Close();
    // GetMany on a closed session does not throw. It reports the closing as its problem, like any
    // other failure of a get.
    EXPECT_EQ(s->GetMany({proto::ParseOID("1.3.6.1.2.1.1.5.0")}, 1).problem,
              "the session was closed");
  }
}

TEST(SnmpManagerSession, RetriesTimeoutsAndAddresses) {
  // A silent peer: retries 2 sends three times, then the no-answer text.
  ScriptedPeer silent([](const proto::Message&, const netio::Endpoint&) {
    return std::optional<std::vector<uint8_t>>();
  });
  model::Target t = TargetAt(silent.port());
  t.retries = 2;
  // Below the shortest timeout a session uses: the check after Open shows that 50 ms is raised to
  // 200 ms.
  t.timeout_ms = 50;
  auto s = Session::Open(t);
  EXPECT_EQ(s->timeout(), std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  const Gathered got = s->GetMany({proto::ParseOID("1.3.6.1.2.1.1.5.0")}, 20);
  // Three sends wait 200 ms each, so 600 ms must pass; with the 50 ms asked for it would be 150.
  // There is no upper bound, so a slow machine does not fail the test.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(600));
  EXPECT_EQ(silent.seen().size(), 3u);
  EXPECT_EQ(got.problem,
            "no answer from 127.0.0.1:" + std::to_string(silent.port()) +
                " (v2c, community \"public\"). Check the address, the port, the community and "
                "that SNMP is on in the device");
  model::Target defaults = t;
  // Zero is not raised to the 200 ms minimum like the 50 above but selects the default of 2000 ms.
  // A negative retry count becomes 0, which still leaves the one first send.
  defaults.timeout_ms = 0;
  defaults.retries = -1;
  auto d = Session::Open(defaults);
  EXPECT_EQ(d->timeout(), std::chrono::milliseconds(2000));
  EXPECT_EQ(d->retries(), 0);

  // An answer from the peer's address but another port counts; another address does not.
  netio::UdpSocket other_port = netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", 0));
  netio::UdpSocket other_host = netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.2", 0));
  // Atomic because the test thread sets it while the peer's callback, which must run on another
  // thread to answer a blocked GetMany, reads it.
  std::atomic<bool> use_other_host{false};
  // The callback answers through one of the two other sockets and returns an empty optional, so
  // the peer itself sends nothing and the reply's source is the only thing that varies.
  ScriptedPeer relay([&](const proto::Message& m, const netio::Endpoint& from) {
    const auto bytes = Respond(m, {Bind("1.3.6.1.2.1.1.5.0", Value::Octets("x"))});
    (use_other_host ? other_host : other_port).SendTo(bytes, from);
    return std::optional<std::vector<uint8_t>>();
  });
  auto r = Session::Open(TargetAt(relay.port()));
  EXPECT_EQ(r->GetMany({proto::ParseOID("1.3.6.1.2.1.1.5.0")}, 1).problem, "");
  use_other_host = true;
  EXPECT_NE(r->GetMany({proto::ParseOID("1.3.6.1.2.1.1.5.0")}, 1).problem, "");
}

TEST(SnmpManagerSession, GetManyGroupsAndSplits) {
  // Answers every GET; groups of more than 10 are too big, and the OID .99 does not exist (v1).
  ScriptedPeer peer([](const proto::Message& m, const netio::Endpoint&) {
    // The seventh arc picks the behaviour: under 1.3.6.1.4.1.7 a GET of more than 10 names gets
    // error status 1 (tooBig) with no bindings, while other groups of any size are answered.
    if (m.pdu.varbinds.size() > 10 && m.pdu.varbinds[0].name[6] == 7) {
      return std::optional(Respond(m, {}, 1));
    }
    for (size_t i = 0; i < m.pdu.varbinds.size(); ++i) {
      if (m.pdu.varbinds[i].name.arcs().back() == 99) {
        // Status 2 is noSuchName. The error index counts from 1, so the name at i = 2 is reported
        // as 3.
        return std::optional(Respond(m, m.pdu.varbinds, 2, static_cast<int64_t>(i + 1)));
      }
    }
    std::vector<proto::VarBind> binds = m.pdu.varbinds;
    // Each value equals the last arc of its name, so an answer differs from name to name.
    for (auto& b : binds) b.value = Value::Integer(b.name.arcs().back());
    return std::optional(Respond(m, binds));
  });
  auto s = Session::Open(TargetAt(peer.port(), "v1"));
  auto oids = [](uint32_t arc6, std::vector<uint32_t> lasts) {
    std::vector<proto::OID> out;
    for (uint32_t l : lasts) out.push_back(proto::OID{1, 3, 6, 1, 4, 1, arc6, l});
    return out;
  };
  std::vector<uint32_t> many(45);
  for (uint32_t i = 0; i < 45; ++i) many[i] = i + 1;
  struct Case {
    const char* name;
    std::vector<proto::OID> oids;
    // With a group size of 20, 45 names go out as 20, 20 and 5. A noSuchName in a group of 6 makes
    // GetMany ask all six again one by one, 7 GETs in all. A tooBig for 16 names halves the group,
    // and both halves of 8 are under the peer's limit of 10.
    std::vector<size_t> sizes;  // of the GETs sent
  } cases[] = {
      {"45 in groups of 20", oids(5, many), {20, 20, 5}},
      {"no such name splits to singles", oids(5, {1, 2, 99, 4, 5, 6}), {6, 1, 1, 1, 1, 1, 1}},
      {"too big halves",
       oids(7, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16}),
       {16, 8, 8}},
  };
  // The peer keeps the messages of all cases in one list, so each case looks only at those from
  // this index on.
  size_t before = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Gathered got = s->GetMany(c.oids, 20);
    EXPECT_EQ(got.problem, "");
    ASSERT_EQ(got.values.size(), c.oids.size());
    // However a group was split, the values come back in the order of the names asked, one for
    // each, including the one that does not exist.
    for (size_t i = 0; i < c.oids.size(); ++i) EXPECT_EQ(got.values[i].name, c.oids[i]);
    const auto seen = peer.seen();
    std::vector<size_t> sizes;
    for (size_t i = before; i < seen.size(); ++i) sizes.push_back(seen[i].pdu.varbinds.size());
    before = seen.size();
    EXPECT_EQ(sizes, c.sizes);
  }
  // SNMPv1 has no per-binding "no such object" value, only the error status for the whole PDU.
  // Once the name is asked alone, the session turns that status into the same entry text that v2c
  // gives.
  const Gathered missing = s->GetMany(oids(5, {99}), 20);
  EXPECT_EQ(Points(missing.values)[0]["value"], "No such object");
}

// An OID of `arcs` arcs below 1.3.6.1.4.1.9.1: the rest are 1s.
proto::OID LongOID(size_t arcs) {
  // The base already has 8 arcs, so LongOID(8) is the base itself and a smaller count gives those
  // 8 arcs too.
  proto::OID o = proto::ParseOID("1.3.6.1.4.1.9.1");
  while (o.size() < arcs) o.push_back(1);
  return o;
}

// The text by which a problem names an OID of more than 129 arcs: its first 129 and the count.
std::string Cut(const proto::OID& oid) {
  // 129 is kMaxArcs + 1. An OID of exactly 129 arcs is shown whole, without the count, so the walk
  // test compares that one with String() and not with Cut.
  return proto::OID(oid.arcs().first(129)).String() + fmt::format("... ({} arcs)", oid.size());
}
std::string Cut(size_t arcs) { return Cut(LongOID(arcs)); }

// A get's or set's answer names the requested objects in order and nothing else; the bindings
// before the first that does not are kept by a get, and a set fails.
TEST(SnmpManagerSession, AnswersForOtherObjectsDoNotMatch) {
  const char* a = "1.3.6.1.2.1.1.5.0";
  const char* b = "1.3.6.1.2.1.1.6.0";
  const char* c = "1.3.6.1.2.1.1.4.0";
  std::vector<VarBind> sent;
  // Guards sent, which the test thread replaces between requests and the peer's callback reads.
  std::mutex mu;
  ScriptedPeer peer([&](const proto::Message& m, const netio::Endpoint&) {
    std::lock_guard lock(mu);
    return std::optional(Respond(m, sent));
  });
  auto s = Session::Open(TargetAt(peer.port()));
  const std::string mismatch =
      fmt::format("127.0.0.1:{} sent an answer that does not match the request", peer.port());
  const struct {
    const char* name;
    std::vector<VarBind> answer;
    // The length of the matching run at the front: swapped names keep nothing, a wrong second name
    // keeps the first, and a surplus third binding keeps both requested values but is still a
    // problem.
    size_t kept;
  } lies[] = {
      {"swapped", {Bind(b, Value::Integer(2)), Bind(a, Value::Integer(1))}, 0},
      {"another object second", {Bind(a, Value::Integer(1)), Bind(c, Value::Integer(3))}, 1},
      {"one missing", {Bind(a, Value::Integer(1))}, 1},
      {"one more",
       {Bind(a, Value::Integer(1)), Bind(b, Value::Integer(2)), Bind(c, Value::Integer(3))},
       2},
      {"none", {}, 0},
  };
  for (const auto& lie : lies) {
    {
      // The lock lives in a block of its own so that it is released before GetMany. Held any
      // longer, it would block the peer's callback and the request would time out.
      std::lock_guard lock(mu);
      sent = lie.answer;
    }
    const Gathered got = s->GetMany({proto::ParseOID(a), proto::ParseOID(b)}, 20);
    EXPECT_EQ(got.problem, mismatch) << lie.name;
    EXPECT_EQ(got.values.size(), lie.kept) << lie.name;
  }
  {
    std::lock_guard lock(mu);
    sent = {Bind(b, Value::Integer(1))};
  }
  // Stays empty if Set returns normally, so the comparison below also catches a missing exception.
  std::string failure;
  try {
    s->Set({Bind(a, Value::Integer(1))});
  } catch (const std::runtime_error& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure, mismatch);
  {
    std::lock_guard lock(mu);
    sent = {Bind(a, Value::Integer(1)), Bind(b, Value::Integer(2))};
  }
  // The same session takes a right answer after all these wrong ones, so a mismatch ends only the
  // request it belongs to.
  EXPECT_EQ(s->GetMany({proto::ParseOID(a), proto::ParseOID(b)}, 20).problem, "");
}

TEST(SnmpManagerSession, WalkEnds) {
  // A peer whose answer to GETNEXT/GETBULK from OID X is chosen by the case.
  std::function<std::vector<uint8_t>(const proto::Message&)> answer;
  ScriptedPeer peer(
      [&](const proto::Message& m, const netio::Endpoint&) { return std::optional(answer(m)); });
  const proto::OID root = proto::ParseOID("1.3.6.1.4.1.9");
  const std::string at = fmt::format("127.0.0.1:{} returned ", peer.port());
  const std::string past = ": the OID has more than 128 arcs";
  // The root has 7 arcs, so it gets a 0 first and then the increment: 1.3.6.1.4.1.9 gives .9.1,
  // and .9.1 gives .9.2.
  auto next_of = [](const proto::OID& o) {
    proto::OID n = o;
    if (n.size() == 7) n.push_back(0);
    n.mutable_arcs().back() += 1;
    return n;
  };
  struct Case {
    const char* name;
    const char* version;
    std::function<std::vector<uint8_t>(const proto::Message&)> answer;
    size_t values;
    // Part of the expected problem text; an empty string demands that the walk ended with no
    // problem at all.
    std::string problem;
  } cases[] = {
      {"v1 no such name", "v1",
       [&](const proto::Message& m) {
         const proto::OID n = next_of(m.pdu.varbinds[0].name);
         // The names .9.1 to .9.3 are served and the request after .9.3 gets noSuchName. In v1
         // that is how a device says its MIB has ended, so the walk counts it as a normal end.
         if (n[7] > 3) return Respond(m, m.pdu.varbinds, 2, 1);
         return Respond(m, {{n, Value::Integer(1)}});
       },
       3, ""},
      {"end of MIB view", "v2c",
       [&](const proto::Message& m) {
         // Both bindings share one answer: the value before the endOfMibView mark is kept, and the
         // marked binding is not counted.
         return Respond(m,
                        {{proto::ParseOID("1.3.6.1.4.1.9.1"), Value::Integer(1)},
                         {proto::ParseOID("1.3.6.1.4.1.9.2"), Value::Tag(proto::kEndOfMibView)}});
       },
       1, ""},
      {"leaving the root", "v2c",
       [&](const proto::Message& m) {
         // 1.3.6.1.4.1.10 sorts after the root but is not below it. It ends the walk without a
         // problem and is dropped.
         return Respond(m, {{proto::ParseOID("1.3.6.1.4.1.9.1"), Value::Integer(1)},
                            {proto::ParseOID("1.3.6.1.4.1.10"), Value::Integer(1)}});
       },
       1, ""},
      {"out of order", "v2c",
       [&](const proto::Message& m) {
         // Sends back the very name asked after. Names must strictly grow, so an equal one already
         // counts as out of order; accepting it would let the walk loop forever.
         return Respond(m, {{m.pdu.varbinds[0].name, Value::Integer(1)}});
       },
       0, "returned 1.3.6.1.4.1.9 after 1.3.6.1.4.1.9: the device's OIDs are out of order"},
      {"no progress", "v2c",
       [&](const proto::Message& m) {
         // The name does move on, but it carries noSuchInstance instead of a value, and the walk
         // treats that as no progress.
         return Respond(m, {{next_of(m.pdu.varbinds[0].name), Value::Tag(proto::kNoSuchInstance)}});
       },
       0, "answered without moving past 1.3.6.1.4.1.9, so the walk stopped"},
      {"too big until 12", "v2c",
       [&](const proto::Message& m) {
         // In a GETBULK the error index field holds max-repetitions. The walk starts with 25, and
         // after tooBig it asks for half, rounded down: 12.
         if (m.pdu.error_index > 12) return Respond(m, {}, 1);
         EXPECT_EQ(m.pdu.error_index, 12);
         const proto::OID n = next_of(m.pdu.varbinds[0].name);
         // One value per answer from .9.1 to .9.30, then .9.31 carries the end mark, hence 30
         // values.
         if (n[7] > 30) return Respond(m, {{n, Value::Tag(proto::kEndOfMibView)}});
         return Respond(m, {{n, Value::Integer(1)}});
       },
       30, ""},
      // Three plain values, then each answer 200 arcs longer than the name asked.
      {"growing by GETNEXT", "v1",
       [&](const proto::Message& m) {
         const proto::OID& asked = m.pdu.varbinds[0].name;
         // Only the root, with 7 arcs, is this short. The names served are .9.1.1, .9.1.2 and
         // .9.1.3, and the next one has 9 + 200 = 209 arcs.
         if (asked.size() < 9) return Respond(m, {{LongOID(9), Value::Integer(1)}});
         proto::OID next = asked;
         if (asked.size() == 9 && asked[8] < 3) {
           next.mutable_arcs().back() += 1;
         } else {
           for (int i = 0; i < 200; ++i) next.push_back(1);
         }
         return Respond(m, {{next, Value::Integer(1)}});
       },
       3,
       [&] {
         // Builds the first name over the limit, .9.1.3 with 200 more arcs. The walk stops there,
         // so the text gives 209 arcs and no longer name is ever asked for.
         proto::OID grown = proto::ParseOID("1.3.6.1.4.1.9.1.3");
         for (int i = 0; i < 200; ++i) grown.push_back(1);
         return at + Cut(grown) + past + ", so the walk stopped";
       }()},
      // 128 arcs are an OID; the 129th arc in the same answer ends the walk.
      {"129 arcs in a bulk answer", "v2c",
       [&](const proto::Message& m) {
         // Each name is a prefix of the next, so they are in ascending order and only the arc
         // limit can end the walk. The value at 128 arcs is kept, and the binding of 130 is not
         // reached.
         return Respond(m, {{LongOID(9), Value::Integer(1)},
                            {LongOID(128), Value::Integer(2)},
                            {LongOID(129), Value::Integer(3)},
                            {LongOID(130), Value::Integer(4)}});
       },
       2, at + LongOID(129).String() + past + ", so the walk stopped"},
      // The most arcs a datagram holds: decoded once, named in a few hundred bytes.
      {"50,000 arcs", "v2c",
       [&](const proto::Message& m) {
         // An arc of 1 takes one byte in BER, so 50,000 of them still fit a UDP datagram.
         return Respond(m, {{LongOID(50000), Value::Integer(1)}});
       },
       0, at + Cut(50000) + past + ", so the walk stopped"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    answer = c.answer;
    auto s = Session::Open(TargetAt(peer.port(), c.version));
    // A null progress callback is allowed.
    const Gathered got = s->Walk(root, nullptr);
    EXPECT_EQ(got.values.size(), c.values);
    if (c.problem.empty()) {
      EXPECT_EQ(got.problem, "");
    } else {
      EXPECT_NE(got.problem.find(c.problem), std::string::npos) << got.problem;
    }
  }
}

TEST(SnmpManagerSession, PointTextIsTheEntryAsDumped) {
  // The values cover what changes an entry's length when written as JSON: escaped characters, a
  // NUL byte (kept by the explicit length 4), bytes that are not UTF-8, and bindings that carry a
  // tag but no value.
  const std::vector<VarBind> binds = {
      Bind("1.3.6.1.2.1.1.1.0", Value::Octets("quote \" back\\ tab\t \u00e4")),
      Bind("1.3.6.1.2.1.1.1.1", Value::Octets(std::string("nul\0", 4))),
      Bind("1.3.6.1.2.1.1.1.2", Value::Octets("\xff\x01")),
      Bind("1.3.6.1.2.1.1.2.0", Value::ObjectID(proto::ParseOID("1.3.6.1.4.1.9"))),
      Bind("1.3.6.1.2.1.1.3.0", Value::Unsigned(proto::kTimeTicks, 42)),
      Bind("1.3.6.1.2.1.1.4.0", Value::Integer(-7)),
      Bind("1.3.6.1.2.1.1.5.0", Value::Tag(proto::kNoSuchInstance)),
      Bind("1.3.6.1.2.1.1.6.0", Value::Tag(proto::kNull)),
  };
  for (const VarBind& b : binds) {
    const std::string text = PointText(b);
    // Indent -1 is the compact form. The replace handler matters because dump otherwise throws on
    // text that is not valid UTF-8.
    EXPECT_EQ(text, Points({b})[0].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    // The main program measures the same entry from its fields.
    const proto::ValueTriple t = proto::ValueText(b.value);
    // Walk counts PointText against WalkRoom::text, so a size worked out from the fields must
    // agree to the byte, or the room handed to a walk would not fit what it counts.
    EXPECT_EQ(model::EntryTextSize(b.name.String(), t.type, t.text, t.hex), text.size()) << text;
  }
}

TEST(SnmpManagerSession, GetsAndSetsRefuseOIDsPastTheirArcs) {
  std::function<std::vector<uint8_t>(const proto::Message&)> answer;
  ScriptedPeer peer(
      [&](const proto::Message& m, const netio::Endpoint&) { return std::optional(answer(m)); });
  const std::string at = fmt::format("127.0.0.1:{} returned ", peer.port());
  const std::string past = ": the OID has more than 128 arcs";
  // A get keeps the values before the OID; a set and a refusal fail with it.
  auto s = Session::Open(TargetAt(peer.port(), "v2c"));
  answer = [&](const proto::Message& m) {
    // The second name is both over the arc limit and not the one asked. The text about the arcs is
    // the one reported, not the mismatch.
    return Respond(m, {{LongOID(9), Value::Integer(1)}, {LongOID(300), Value::Integer(2)}});
  };
  const Gathered got = s->GetMany({LongOID(9), LongOID(10)}, 20);
  EXPECT_EQ(got.values.size(), 1u);
  // A get names the OID just as a walk does, but without ", so the walk stopped".
  EXPECT_EQ(got.problem, at + Cut(300) + past);
  std::string failure;
  try {
    s->Set({{LongOID(9), Value::Integer(1)}});
  } catch (const std::runtime_error& e) {
    failure = e.what();
  }
  EXPECT_EQ(failure, at + Cut(300) + past);
  answer = [&](const proto::Message& m) {
    // Status 4 with index 1 makes the refusal name the first binding of the answer, so a device
    // could fill the message through this path too if the OID were not cut.
    return Respond(m, {{LongOID(50000), Value::Integer(1)}}, 4, 1);
  };
  try {
    s->Set({{LongOID(9), Value::Integer(1)}});
  } catch (const std::runtime_error& e) {
    failure = e.what();
  }
  // failure still holds the text of the Set before, so this comparison also fails if the second
  // Set does not throw.
  EXPECT_EQ(failure, "the device refused " + Cut(50000) + ": read-only");
}

TEST(SnmpManagerSession, WalkStopsAtItsRoom) {
  // A MIB that never ends: 1.3.6.1.4.1.9.N for every N, each a 10-byte text.
  ScriptedPeer peer([&](const proto::Message& m, const netio::Endpoint&) {
    proto::OID next = m.pdu.varbinds[0].name;
    if (next.size() == 7) next.push_back(0);
    next.mutable_arcs().back() += 1;
    return std::optional(Respond(m, {{next, Value::Octets("0123456789")}}));
  });
  // The size of one entry whose last arc has one digit. It holds for N from 1 to 9, which covers
  // the five entries of the exact-fit case.
  const size_t entry = PointText(VarBind{LongOID(8), Value::Octets("0123456789")}).size();
  struct Case {
    WalkRoom room;
    size_t values;
    // The value cap's text says 200000 even when the room was 0 or 7, while the text cap's names
    // the number of values kept. Five entries and four commas fill the room exactly; a sixth would
    // need its own size and one more comma.
    std::string problem;
  } cases[] = {
      {{0, kMaxWalkText}, 0, "the walk stopped after 200000 values"},
      {{7, kMaxWalkText}, 7, "the walk stopped after 200000 values"},
      // Entries of one size, with a comma between two: room for exactly five.
      {{100, 5 * entry + 4},
       5,
       "the walk stopped after 5 values: they hold more than 15 MiB of text"},
      {{100, 0}, 0, "the walk stopped after 0 values: they hold more than 15 MiB of text"},
  };
  auto s = Session::Open(TargetAt(peer.port(), "v2c"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.values);
    const Gathered got = s->Walk(proto::ParseOID("1.3.6.1.4.1.9"), nullptr, c.room);
    EXPECT_EQ(got.values.size(), c.values);
    EXPECT_EQ(got.problem, c.problem);
  }
}

TEST(SnmpManagerSession, WalkEndsAtItsTextBudget) {
  // One 60,000-byte value per answer, from a device whose MIB would end only after 2,000.
  ScriptedPeer peer([&](const proto::Message& m, const netio::Endpoint&) {
    proto::OID next = m.pdu.varbinds[0].name;
    if (next.size() == 7) next.push_back(0);
    next.mutable_arcs().back() += 1;
    // An end far beyond the limit, about 120 MB of text, so that the test still finishes if the
    // budget does not stop the walk.
    if (next[7] > 2000)
      return std::optional(Respond(m, {{next, Value::Tag(proto::kEndOfMibView)}}));
    return std::optional(Respond(m, {{next, Value::Octets(std::string(60000, 'x'))}}));
  });
  auto s = Session::Open(TargetAt(peer.port(), "v2c"));
  const Gathered got = s->Walk(proto::ParseOID("1.3.6.1.4.1.9"), nullptr);
  // An ASSERT, because the lines below read values[0] and subtract 1 from the size, which would
  // wrap around at zero.
  ASSERT_GT(got.values.size(), 0u);
  // 15 MiB is 15,728,640 bytes, which holds at most 262 texts of 60,000 bytes.
  EXPECT_LT(got.values.size(), 300u);
  EXPECT_EQ(got.problem, fmt::format("the walk stopped after {} values: they hold more than 15 "
                                     "MiB of text",
                                     got.values.size()));
  EXPECT_EQ(got.values[0].name, proto::ParseOID("1.3.6.1.4.1.9.1"));
  // Starts with the commas, one fewer than the entries, and then adds the entries themselves.
  size_t text = got.values.size() - 1;
  for (const VarBind& b : got.values) text += PointText(b).size();
  EXPECT_LE(text, kMaxWalkText);
  // The room was used up: one more entry of the first one's size, with its comma, would pass the
  // limit.
  EXPECT_GT(text + PointText(got.values[0]).size() + 1, kMaxWalkText);
}

TEST(SnmpManagerSession, PollerReportsChangesAndProblemsOnce) {
  Harness h;
  const uint16_t port = FreePort();
  auto device = agent::Device::Start(1, h.clock(), h.emit(), Dev(port));
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<nlohmann::json, std::string>> calls;
  model::Target t = TargetAt(port);
  t.timeout_ms = 200;
  auto s = Session::Open(t);
  // Waits at most 5 seconds and returns a copy made under the lock. If the calls do not come, the
  // copy is short and the size check fails instead of the test hanging.
  auto wait_calls = [&](size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 5s, [&] { return calls.size() >= n; });
    return calls;
  };
  // Declared after mu, cv, calls and the session, so it is destroyed before them even when an
  // ASSERT leaves the test early. Its callback holds references to the first three.
  auto poller =
      StartPoller(s, {proto::ParseOID("1.3.6.1.2.1.1.5.0")}, std::chrono::milliseconds(200),
                  [&](nlohmann::json values, const std::string& problem) {
                    std::lock_guard lock(mu);
                    calls.emplace_back(std::move(values), problem);
                    cv.notify_all();
                  });
  auto got = wait_calls(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].first.size(), 1u);
  EXPECT_EQ(got[0].second, "");
  // Long enough for about three more rounds of 200 ms.
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(wait_calls(1).size(), 1u);  // unchanged rounds are quiet
  device->Close();
  got = wait_calls(2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_TRUE(got[1].first.empty());
  // A search that may match only at position 0, so this checks the beginning of the text and
  // leaves out the address and the rest.
  EXPECT_EQ(got[1].second.rfind("no answer", 0), 0u) << got[1].second;
  device = agent::Device::Start(1, h.clock(), h.emit(), Dev(port));
  got = wait_calls(3);
  ASSERT_EQ(got.size(), 3u);
  // The restarted device gives the value reported before the outage, so the only change is that
  // the problem went away, and the entries are empty.
  EXPECT_TRUE(got[2].first.empty());
  EXPECT_EQ(got[2].second, "");
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(wait_calls(3).size(), 3u);
  poller->Stop();
}

TEST(SnmpManagerSession, V3ResyncsAfterTheAgentRestarts) {
  Harness h;
  const uint16_t port = FreePort();
  model::Device d = Dev(port);
  d.v3 = true;
  model::User u;
  u.name = "ro";
  // The resync needs authentication: in USM the boots and time of a message are checked only when
  // it is authenticated.
  u.level = "authNoPriv";
  u.auth = "sha";
  u.auth_password = "authpass1";
  d.users = {u};
  auto device = agent::Device::Start(5, h.clock(), h.emit(), d);
  model::Target t = TargetAt(port, "v3");
  t.user = u;
  auto s = Session::Open(t);
  EXPECT_EQ(s->GetMany({proto::ParseOID("1.3.6.1.2.1.1.5.0")}, 1).problem, "");
  device->Close();
  device = agent::Device::Start(6, h.clock(), h.emit(), d);  // boots grew
  // The session still holds the old agent's boots and time. It has to learn the new ones and send
  // the get again within this one call, so the caller sees no problem.
  const Gathered got = s->GetMany({proto::ParseOID("1.3.6.1.2.1.1.5.0")}, 1);
  EXPECT_EQ(got.problem, "");
  EXPECT_EQ(got.values.size(), 1u);

  // A peer whose clock can never be matched.
  proto::KeyCache cache;
  // The explicit length is needed because the ID contains zero bytes, at which a plain C string
  // would end.
  const std::string engine("\x80\x00\x00\x00\x09", 5);
  const proto::Keys keys = cache.Localize(engine, u.name, u.level, u.auth, u.auth_password, "", "");
  int32_t boots = 0;
  ScriptedPeer drifting([&](const proto::Message& m, const netio::Endpoint&) {
    proto::Header hd;
    hd.msg_id = m.header->msg_id;
    hd.engine_id = engine;
    // Boots grows with each answer, so whatever clock the session has just learned is already out
    // of date for its next request.
    hd.boots = ++boots;
    hd.user_name = m.header->user_name;
    // An empty engine ID marks the discovery request, made before the session can have keys, so
    // its report goes out unsigned. Later reports are signed with the keys of the same user.
    hd.flags = m.header->engine_id.empty() ? 0 : proto::kFlagAuth;
    proto::PDU report;
    report.type = proto::kReport;
    report.request_id = m.pdu.request_id;
    report.varbinds = {{m.header->engine_id.empty() ? proto::kUsmStatsUnknownEngineIDs
                                                    : proto::kUsmStatsNotInTimeWindows,
                        Value::Unsigned(proto::kCounter32, 1)}};
    return std::optional(proto::EncodeV3(hd.flags ? &keys : nullptr, 1, hd, report));
  });
  t.port = drifting.port();
  // Open succeeds because discovery is answered. The get then fails with a text of its own instead
  // of resyncing without end.
  auto bad = Session::Open(t);
  EXPECT_EQ(bad->GetMany({proto::ParseOID("1.3.6.1.2.1.1.5.0")}, 1).problem,
            "the clock of 127.0.0.1:" + std::to_string(drifting.port()) +
                " could not be matched; try again");
}

// A peer that sends a lie before each right answer, under the right message ID for v3: only the
// response to the request is taken, in both versions.
TEST(SnmpManagerSession, TakesOnlyTheResponseToItsRequest) {
  model::User u;
  u.name = "ro";
  u.level = "authNoPriv";
  u.auth = "sha";
  u.auth_password = "authpass1";
  proto::KeyCache cache;
  const std::string engine("\x80\x00\x00\x00\x0a", 5);
  const proto::Keys keys = cache.Localize(engine, u.name, u.level, u.auth, u.auth_password, "", "");
  const char* oid = "1.3.6.1.2.1.1.5.0";
  using Lie = std::function<proto::PDU(const proto::PDU& request)>;
  // The lie names the object that was asked for, so the check of names cannot reject it. If it
  // were accepted, its value "lie" would show in the last comparison.
  const auto answer = [&](uint8_t type, int32_t request_id) {
    proto::PDU pdu;
    pdu.type = type;
    pdu.request_id = request_id;
    pdu.varbinds = {Bind(oid, Value::Octets("lie"))};
    return pdu;
  };
  // Each lie is wrong in one respect, either the PDU type or the request ID, so both must be
  // checked. The request sent back even has the right ID and name.
  const std::pair<const char*, Lie> lies[] = {
      {"the request sent back", [](const proto::PDU& request) { return request; }},
      {"a response to the next request id",
       [&](const proto::PDU& request) { return answer(proto::kResponse, request.request_id + 1); }},
      {"a response to the previous request id",
       [&](const proto::PDU& request) { return answer(proto::kResponse, request.request_id - 1); }},
      {"a notification with the request id",
       [&](const proto::PDU& request) { return answer(proto::kTrapV2, request.request_id); }},
  };
  for (const char* version : {"v2c", "v3"}) {
    for (const auto& [name, lie] : lies) {
      // The callback needs the peer's socket before the peer exists. The pointer is set right
      // after construction and before Session::Open, so before the first message can arrive.
      ScriptedPeer* self = nullptr;
      ScriptedPeer peer([&, lie = lie](const proto::Message& m, const netio::Endpoint& from) {
        proto::PDU right = answer(proto::kResponse, m.pdu.request_id);
        right.varbinds = {Bind(oid, Value::Octets("right"))};
        if (!m.header) {
          // Sent before the callback returns the right answer, so the lie arrives first and the
          // session must go on waiting instead of failing or taking it.
          self->socket().SendTo(proto::EncodeCommunity(m.version, m.community, lie(m.pdu)), from);
          return std::optional(proto::EncodeCommunity(m.version, m.community, right));
        }
        proto::Header hd = AnswerHeader(m, engine, 1, 100);
        // Discovery is answered without a lie, because the session cannot check signed messages
        // until it knows the engine.
        if (m.header->engine_id.empty()) return std::optional(DiscoveryReport(m, hd));
        hd.flags = proto::kFlagAuth;
        // The lie is signed with the right keys and shares its header with the right answer, so
        // only the PDU inside can tell the two apart.
        self->socket().SendTo(proto::EncodeV3(&keys, 1, hd, lie(m.pdu)), from);
        return std::optional(proto::EncodeV3(&keys, 1, hd, right));
      });
      self = &peer;
      model::Target t = TargetAt(peer.port(), version);
      t.user = u;
      auto s = Session::Open(t);
      const Gathered got = s->GetMany({proto::ParseOID(oid)}, 1);
      EXPECT_EQ(got.problem, "") << version << ": " << name;
      ASSERT_EQ(got.values.size(), 1u) << version << ": " << name;
      EXPECT_EQ(proto::ValueText(got.values[0].value).text, "right") << version << ": " << name;
    }
  }
}

}  // namespace
}  // namespace snmp::manager
