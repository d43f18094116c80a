/*
 * Exercises the agent's value store without a network or real waiting: each test builds a store
 * from literal points, passes in the instants itself, and compares results as text. Requests go
 * through Respond, and the answers are reduced to short strings so that tables of cases can state
 * what they expect. The two size-bound tests also encode answers as real messages. One of them
 * compares the store's shortened GETBULK answers with a plain, unbounded construction of the same
 * answer, after both have been halved by the same rule.
 */
#include "snmp/agent/store.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "snmp/proto/value_text.h"

namespace snmp::agent {
namespace {

using namespace std::chrono_literals;
using proto::OID;
using proto::PDU;
using proto::Value;

// Stores here are created at this fixed instant and read at offsets from it, so elapsed times are
// exact and no test sleeps.
const Instant t0 = Instant{} + 1000s;

// By default a point is read-only and has no behaviour, so a SET test must pass writable as true.
// The rate counts units per second.
model::Point P(const char* oid, const char* type, const char* value, const char* behaviour = "",
               double rate = 0, bool writable = false) {
  model::Point p;
  p.oid = oid;
  p.type = type;
  p.value = value;
  p.behaviour = behaviour;
  p.rate = rate;
  p.writable = writable;
  return p;
}

// Gives the constructor's message, or an empty string when the points are accepted. Another
// exception type is not caught here and so fails the calling test.
std::string Error(const std::vector<model::Point>& points) {
  try {
    Store s(points, t0);
    return "";
  } catch (const std::runtime_error& e) {
    return e.what();
  }
}

TEST(SnmpStore, BuildChecksAndOrder) {
  // A leading dot does not make a different OID: both spellings collide, and the message shows the
  // one without the dot.
  EXPECT_EQ(Error({P("1.3.6.1.2.1.1.5.0", "octets", "a"), P(".1.3.6.1.2.1.1.5.0", "octets", "b")}),
            "point 1.3.6.1.2.1.1.5.0 is listed twice");
  EXPECT_EQ(Error({P("1.3.x", "octets", "a")}), "point 1.3.x: \"1.3.x\" is not a numeric OID");
  EXPECT_EQ(Error({P("1.3.6", "integer", "x")}),
            "point 1.3.6: \"x\" is not a whole number from -2147483648 to 2147483647");

  // The points are given out of order on purpose. Arcs must compare as numbers, so 9 comes before
  // 10 where text order would reverse them, and an OID comes before the longer ones that begin
  // with it.
  Store s({P("1.3.6.1.2.1.1.10.0", "integer", "1"), P("1.3.6.1.2.1.1.9.0", "integer", "2"),
           P("1.3.6.1.2.1.1.1.0", "integer", "3"), P("1.3.6.1.2.1.1", "integer", "4")},
          t0);
  std::vector<std::string> order;
  for (const model::Point& p : s.Snapshot(t0)) order.push_back(p.oid);
  EXPECT_EQ(order, (std::vector<std::string>{"1.3.6.1.2.1.1", "1.3.6.1.2.1.1.1.0",
                                             "1.3.6.1.2.1.1.9.0", "1.3.6.1.2.1.1.10.0"}));
}

TEST(SnmpStore, BehavioursOnAFakeClock) {
  Store s(
      {P("1.1", "timeticks", "100", "uptime"), P("1.2", "counter32", "4294967290", "counter", 10),
       P("1.3", "counter64", "0", "counter", 0.5), P("1.4", "integer", "5", "uptime"),
       P("1.5", "integer", "2147483647", "counter", 1), P("1.6", "octets", "x", "counter", 5),
       P("1.7", "gauge32", "3", "Counter", 5)},
      t0);
  // The result of Find is dereferenced unchecked, so the OID must be one of the seven points
  // above.
  auto text = [&](const char* oid, Instant at) {
    return proto::ValueText(s.Current(*s.Find(proto::ParseOID(oid)), at)).text;
  };
  // Uptime adds hundredths of a second to the configured value: 100 + 250 = 350.
  EXPECT_EQ(text("1.1", t0 + 2500ms), "350");
  // A 32-bit counter wraps at 2^32: 4294967290 + 10 = 4294967300, less 4294967296, leaves 4.
  EXPECT_EQ(text("1.2", t0 + 1s), "4");
  // Fractions are dropped, not rounded: 0.5 a second for 3 seconds is 1.5 and reads as 1.
  EXPECT_EQ(text("1.3", t0 + 3s), "1");
  EXPECT_EQ(text("1.4", t0 + 1s), "105");  // configured value plus centiseconds
  // A counting integer wraps as a signed 32-bit value, from the largest to the smallest.
  EXPECT_EQ(text("1.5", t0 + 1s), "-2147483648");
  // A type that cannot count keeps its value even with a counter behaviour and a rate.
  EXPECT_EQ(text("1.6", t0 + 1s), "x");
  EXPECT_EQ(text("1.7", t0 + 9s), "3");  // behaviour names are case-sensitive

  // A write restarts the uptime origin and the counter.
  s.Set(*s.Find(OID{1, 1}), t0 + 5s, Value::Unsigned(proto::kTimeTicks, 0));
  // One second after writing 0 the point reads 0 + 100. Had the origin stayed at t0, it would read
  // 600.
  EXPECT_EQ(text("1.1", t0 + 6s), "100");
  s.Set(*s.Find(OID{1, 2}), t0 + 5s, Value::Unsigned(proto::kCounter32, 7));
  // Counting restarts from the written value at the time of the write: 7 + 10 x 1 s = 17.
  EXPECT_EQ(text("1.2", t0 + 6s), "17");
  // The point's text holds the base value that was written, not the counted value of 17.
  EXPECT_EQ(s.Find(OID{1, 2})->point.value, "7");
}

// A GETBULK request carries its non-repeaters and max-repetitions in the PDU places of error
// status and error index, so the last two parameters set those for a bulk request and are left at
// 0 for the others.
PDU Request(uint8_t type, std::vector<OID> oids, int64_t status = 0, int64_t index = 0) {
  PDU pdu;
  pdu.type = type;
  pdu.request_id = 42;
  pdu.error_status = status;
  pdu.error_index = index;
  for (OID& o : oids) pdu.varbinds.push_back({std::move(o), Value::Tag(proto::kNull)});
  return pdu;
}

// "oid=type:text" per binding, or "status@index" for an error.
std::string Show(const PDU& pdu) {
  // The bindings of an error answer are not shown, so a test that cares about them must look at
  // the PDU itself.
  if (pdu.error_status != 0) {
    return std::to_string(pdu.error_status) + "@" + std::to_string(pdu.error_index);
  }
  std::string out;
  for (const auto& b : pdu.varbinds) {
    // The exception values have an empty type name, which is why a missing instance shows as
    // "oid=:No such instance".
    const proto::ValueTriple t = proto::ValueText(b.value);
    out += (out.empty() ? "" : " ") + b.name.String() + "=" + t.type + ":" + t.text;
  }
  return out;
}

// The points cover the cases that differ between versions: a counter64, which SNMPv1 cannot carry,
// two read-only points at the start and three writable ones of different types.
class SnmpStoreAnswers : public ::testing::Test {
 protected:
  Store store_{{P("1.3.6.1.2.1.1.1.0", "octets", "descr"), P("1.3.6.1.2.1.1.2.0", "counter64", "9"),
                P("1.3.6.1.2.1.1.3.0", "integer", "3", "", 0, true),
                P("1.3.6.1.2.1.1.4.0", "ipaddress", "10.0.0.1", "", 0, true),
                P("1.3.6.1.2.1.1.5.0", "octets", "name", "", 0, true)},
               t0};
  // The store lives as long as one test, so a SET accepted in one call is visible to the next call
  // in that test but not to other tests.
  std::string Ask(int64_t version, const PDU& req, bool write = false) {
    Store::Answer a = store_.Respond(version, write, t0, req);
    EXPECT_EQ(a.pdu.type, proto::kResponse);
    EXPECT_EQ(a.pdu.request_id, 42);
    return Show(a.pdu);
  }
};

// An OID ending in 1.5 has a neighbour 1.0 under the same parent, so the instance is missing;
// nothing lies under 99, so the object is. SNMPv1 turns both into status 2 with the 1-based place
// of the failing binding. It also treats the counter64 as absent: GET refuses it, and GETNEXT
// steps over it to 3.0. Past the last point, SNMPv2 repeats the asked name with an end marker.
TEST_F(SnmpStoreAnswers, GetAndGetNext) {
  struct Case {
    int64_t version;
    uint8_t type;
    std::vector<OID> oids;
    std::string want;
  } cases[] = {
      {1,
       proto::kGetRequest,
       {proto::ParseOID("1.3.6.1.2.1.1.1.5")},
       "1.3.6.1.2.1.1.1.5=:No such instance"},
      {1,
       proto::kGetRequest,
       {proto::ParseOID("1.3.6.1.2.1.1.99.0")},
       "1.3.6.1.2.1.1.99.0=:No such object"},
      {0,
       proto::kGetRequest,
       {proto::ParseOID("1.3.6.1.2.1.1.1.0"), proto::ParseOID("1.3.6.1.2.1.1.1.5")},
       "2@2"},
      {0, proto::kGetRequest, {proto::ParseOID("1.3.6.1.2.1.1.99.0")}, "2@1"},
      {0, proto::kGetRequest, {proto::ParseOID("1.3.6.1.2.1.1.2.0")}, "2@1"},
      {1,
       proto::kGetRequest,
       {proto::ParseOID("1.3.6.1.2.1.1.2.0")},
       "1.3.6.1.2.1.1.2.0=counter64:9"},
      {0,
       proto::kGetNextRequest,
       {proto::ParseOID("1.3.6.1.2.1.1.1.0")},
       "1.3.6.1.2.1.1.3.0=integer:3"},
      {1,
       proto::kGetNextRequest,
       {proto::ParseOID("1.3.6.1.2.1.1.1.0")},
       "1.3.6.1.2.1.1.2.0=counter64:9"},
      {1,
       proto::kGetNextRequest,
       {proto::ParseOID("1.3.6.1.2.1.1.5.0")},
       "1.3.6.1.2.1.1.5.0=:End of MIB view"},
      {0, proto::kGetNextRequest, {proto::ParseOID("1.3.6.1.2.1.1.5.0")}, "2@1"},
      {1, proto::kGetNextRequest, {proto::ParseOID("1.3")}, "1.3.6.1.2.1.1.1.0=octets:descr"},
  };
  for (const Case& c : cases) EXPECT_EQ(Ask(c.version, Request(c.type, c.oids)), c.want) << c.want;
}

TEST_F(SnmpStoreAnswers, GetBulkRepetitions) {
  // Starting after 3.0 and 4.0, the first round gives 4.0 and 5.0, the second 5.0 and an end
  // marker, the third two end markers. That round is still included, then the answer stops at six
  // bindings although five rounds were asked for.
  const OID d3 = proto::ParseOID("1.3.6.1.2.1.1.3.0");
  const OID d4 = proto::ParseOID("1.3.6.1.2.1.1.4.0");
  // Non-repeaters -1 act as 0; two repeaters, one ending first, repeat endOfMibView until both end.
  EXPECT_EQ(Ask(1, Request(proto::kGetBulkRequest, {d3, d4}, -1, 5)),
            "1.3.6.1.2.1.1.4.0=ipaddress:10.0.0.1 1.3.6.1.2.1.1.5.0=octets:name "
            "1.3.6.1.2.1.1.5.0=octets:name 1.3.6.1.2.1.1.5.0=:End of MIB view "
            "1.3.6.1.2.1.1.5.0=:End of MIB view 1.3.6.1.2.1.1.5.0=:End of MIB view");
  // Max-repetitions 0: only the non-repeaters.
  EXPECT_EQ(Ask(1, Request(proto::kGetBulkRequest, {d3, d4}, 1, 0)),
            "1.3.6.1.2.1.1.4.0=ipaddress:10.0.0.1");
  // Max-repetitions above 200 act as 200.
  std::vector<model::Point> many;
  // With 500 points the walk cannot run out, so a result of 200 can come only from the cap on
  // repetitions.
  for (int i = 0; i < 500; ++i)
    many.push_back(P(("1.3.6." + std::to_string(i)).c_str(), "integer", "1"));
  Store big(many, t0);
  EXPECT_EQ(big.Respond(1, false, t0, Request(proto::kGetBulkRequest, {OID{1, 3}}, 0, 500))
                .pdu.varbinds.size(),
            200u);
}

// The sender's fitting of a GETBULK answer into one message: halved while it has bindings to
// spare, else tooBig.
PDU Fitted(PDU answer) {
  // The loop ends because each pass either shortens the list or empties it. Halving drops bindings
  // from the tail and rounds down, so 75 becomes 37.
  while (proto::EncodeCommunity(1, "public", answer).size() > kMaxMessageBytes) {
    if (answer.varbinds.size() > 1) {
      answer.varbinds.resize(answer.varbinds.size() / 2);
    } else {
      answer.error_status = 1;
      answer.varbinds.clear();
    }
  }
  return answer;
}

// The whole GETBULK answer, built binding by binding without any bound.
PDU WholeBulk(Store& store, const PDU& req) {
  // Only the bindings are filled in, since the comparison looks at them and at the error status
  // that Fitted sets.
  PDU answer;
  // The successor as a v2c GETNEXT names it, also one too big for any message (which GETNEXT
  // itself answers tooBig).
  const auto next = [&](const OID& oid) {
    const Store::Entry* e = store.Next(oid);
    return e != nullptr ? proto::VarBind{e->oid, store.Current(*e, t0)}
                        : proto::VarBind{oid, Value::Tag(proto::kEndOfMibView)};
  };
  // A negative count acts as 0, and one above the number of bindings means that all are
  // non-repeaters.
  const size_t n = static_cast<size_t>(
      std::clamp<int64_t>(req.error_status, 0, static_cast<int64_t>(req.varbinds.size())));
  for (size_t i = 0; i < n; ++i) answer.varbinds.push_back(next(req.varbinds[i].name));
  std::vector<OID> cursors;
  for (size_t i = n; i < req.varbinds.size(); ++i) cursors.push_back(req.varbinds[i].name);
  for (int64_t r = 0; r < std::min<int64_t>(req.error_index, 200) && !cursors.empty(); ++r) {
    bool ended = true;
    for (OID& cursor : cursors) {
      proto::VarBind b = next(cursor);
      if (b.value.type != proto::kEndOfMibView) {
        // The cursor moves only when a successor was found, so a finished repeater keeps its last
        // name and goes on giving end markers beside the others.
        cursor = b.name;
        ended = false;
      }
      answer.varbinds.push_back(b);
    }
    // Tested after the whole round has been added, so the round in which every repeater has ended
    // is part of the answer.
    if (ended) break;
  }
  return answer;
}

// A GETBULK answer is built only as far as one message can hold, yet once fitted it is the
// whole answer fitted: the same halving, the same bindings.
TEST(SnmpStoreBulkBound, FittedAnswersAreThoseOfTheWholeAnswer) {
  std::vector<model::Point> wide, ints, one_huge;
  const std::string kilobyte(1000, 'x');
  for (int i = 0; i < 300; ++i) {
    wide.push_back(P(("1.3.6." + std::to_string(i)).c_str(), "octets", kilobyte.c_str()));
  }
  for (int i = 0; i < 500; ++i) {
    ints.push_back(P(("1.3.6." + std::to_string(i)).c_str(), "integer", "1"));
  }
  // At 70000 bytes this value alone exceeds the 65507 of a message, so halving can never make it
  // fit.
  const std::string huge(70000, 'y');
  one_huge.push_back(P("1.3.6.1", "octets", huge.c_str()));
  Store wide_store(wide, t0), int_store(ints, t0), huge_store(one_huge, t0);
  // The successor of this OID is a kilobyte point, so 150 non-repeaters give about 150 KB; halving
  // to 75 is still too much, and 37 fit.
  const OID d = proto::ParseOID("1.3.6.100");
  struct Case {
    const char* what;
    Store& store;
    PDU request;
    size_t fitted;  // bindings once fitted
  } cases[] = {
      {"one repeater of kilobyte values: 200, 100, then 50 fit", wide_store,
       Request(proto::kGetBulkRequest, {OID{1, 3}}, 0, 200), 50},
      {"200 repeaters of small values", int_store,
       Request(proto::kGetBulkRequest, std::vector<OID>(200, OID{1, 3}), 0, 2147483647), 0},
      {"non-repeaters that fill more than a message", wide_store,
       Request(proto::kGetBulkRequest, std::vector<OID>(150, d), 150, 5), 37},
      {"a first binding too big for any message", huge_store,
       Request(proto::kGetBulkRequest, {OID{1, 3}}, 0, 10), 0},
  };
  for (const Case& c : cases) {
    const PDU built = c.store.Respond(1, false, t0, c.request).pdu;
    // The shortest BER binding takes 7 bytes: 2 for the sequence header, 3 for a one-byte OID and
    // 2 for an empty value. 65507 / 7 is 9358, and one more allows for the binding that crosses
    // the limit.
    EXPECT_LE(built.varbinds.size(), kMaxMessageBytes / 7 + 1) << c.what;
    const PDU fitted = Fitted(built), whole = Fitted(WholeBulk(c.store, c.request));
    EXPECT_EQ(fitted.error_status, whole.error_status) << c.what;
    EXPECT_EQ(fitted.varbinds, whole.varbinds) << c.what;
    if (c.fitted != 0) {
      EXPECT_EQ(fitted.varbinds.size(), c.fitted) << c.what;
    }
  }
  // Equal statuses above would also hold if both were 0, so the oversized value is checked for
  // tooBig itself. The index depends on the order of the cases.
  EXPECT_EQ(Fitted(huge_store.Respond(1, false, t0, cases[3].request).pdu).error_status, 1);

  // 9,000 repeaters (a 63 KB request) with max-repetitions 2^31-1 would make 1.8 million
  // bindings; what is built stays within one message's worth and fits once halved.
  const PDU flood =
      Request(proto::kGetBulkRequest, std::vector<OID>(9000, OID{1, 3}), 0, 2147483647);
  // The request must itself fit into a datagram, or the case could not occur on the wire.
  ASSERT_LE(proto::EncodeCommunity(1, "public", flood).size(), kMaxMessageBytes);
  const PDU built = int_store.Respond(1, false, t0, flood).pdu;
  EXPECT_LE(built.varbinds.size(), kMaxMessageBytes / 7 + 1);
  const PDU fitted = Fitted(built);
  EXPECT_EQ(fitted.error_status, 0);
  // Each answer binding takes 10 bytes here, so at most about 6550 fit. Halving 1,800,000 passes
  // through 7031 and reaches 3515, well above this floor, which catches an answer cut too short.
  EXPECT_GT(fitted.varbinds.size(), 1000u);
  // Fewer than 9000 bindings remain, so all are from the first round, where each repeater gives
  // the first point.
  for (const auto& b : fitted.varbinds) ASSERT_EQ(b.name, (OID{1, 3, 6, 0}));
}

// GET and GETNEXT answers are made binding by binding within one message: a request naming one
// long value thousands of times becomes tooBig at the first binding beyond it, with nothing
// built past it; one that fits exactly is answered whole; v1's noSuchName still comes first.
TEST(SnmpStoreGetBound, AnswersStopAtTheFirstBindingBeyondOneMessage) {
  const std::string kilobyte(1000, 'x');
  const std::string huge(70000, 'y');
  Store store({P("1.3.6.0", "octets", kilobyte.c_str()), P("1.3.6.5", "octets", huge.c_str())}, t0);
  // The first OID names the kilobyte point, the second has it as its successor, and the third
  // matches no point.
  const OID value{1, 3, 6, 0}, before{1, 3, 5}, gone{1, 3, 7};
  // One binding's bytes, and how many of them fit the bindings of one message.
  PDU one = Request(proto::kResponse, {value});
  one.varbinds[0].value = Value::Octets(kilobyte);
  PDU two = one;
  two.varbinds.push_back(one.varbinds[0]);
  // Subtracting the sizes of two messages that differ by one binding cancels the envelope and
  // leaves the binding's own bytes. Both messages are long enough to use equally long length
  // fields.
  const size_t binding = proto::EncodeCommunity(1, "public", two).size() -
                         proto::EncodeCommunity(1, "public", one).size();
  // A binding takes 1013 bytes, so 64 fit, using 64832 and leaving 675 for the envelope. A 65th
  // would bring the bindings to 65845.
  const size_t fit = kMaxMessageBytes / binding;
  struct Case {
    const char* what;
    int64_t version;
    PDU request;
    std::string want;  // "<n> bindings" or "status@index"
  } cases[] = {
      {"as many as fit", 1, Request(proto::kGetRequest, std::vector<OID>(fit, value)),
       std::to_string(fit) + " bindings"},
      {"one more", 1, Request(proto::kGetRequest, std::vector<OID>(fit + 1, value)), "1@0"},
      {"as many as a request holds", 1, Request(proto::kGetRequest, std::vector<OID>(6000, value)),
       "1@0"},
      {"a value larger than a message", 1, Request(proto::kGetRequest, {OID{1, 3, 6, 5}}), "1@0"},
      {"the next of as many as fit", 1,
       Request(proto::kGetNextRequest, std::vector<OID>(fit, before)),
       std::to_string(fit) + " bindings"},
      {"the next of one more", 1,
       Request(proto::kGetNextRequest, std::vector<OID>(fit + 1, before)), "1@0"},
      {"v1 with a missing name last", 0,
       [&] {
         // The names before the missing one would already overflow the answer, so status 2 at
         // place 6001 shows that the whole request is searched before its size counts.
         std::vector<OID> oids(6000, value);
         oids.push_back(gone);
         return Request(proto::kGetRequest, oids);
       }(),
       "2@6001"},
      {"v1 with no next last", 0,
       [&] {
         std::vector<OID> oids(6000, before);
         oids.push_back(OID{1, 3, 6, 6});
         return Request(proto::kGetNextRequest, oids);
       }(),
       "2@6001"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Even 6000 names must fit into one request, since their null values take few bytes.
    ASSERT_LE(proto::EncodeCommunity(c.version, "public", c.request).size(), kMaxMessageBytes);
    const PDU answer = store.Respond(c.version, false, t0, c.request).pdu;
    if (answer.error_status != 0) {
      EXPECT_EQ(std::to_string(answer.error_status) + "@" + std::to_string(answer.error_index),
                c.want);
      if (answer.error_status == 1) {
        // A tooBig answer carries index 0 and no bindings, which keeps it small enough to send.
        EXPECT_TRUE(answer.varbinds.empty());
      }
    } else {
      EXPECT_EQ(std::to_string(answer.varbinds.size()) + " bindings", c.want);
    }
  }
}

TEST_F(SnmpStoreAnswers, SetChecksThenWrites) {
  const OID d3 = proto::ParseOID("1.3.6.1.2.1.1.3.0");
  const OID d5 = proto::ParseOID("1.3.6.1.2.1.1.5.0");
  // Builds on Request so that the request ID is the 42 which Ask expects, then adds bindings with
  // real values.
  auto set = [](std::vector<std::pair<OID, Value>> binds) {
    PDU pdu = Request(proto::kSetRequest, {});
    for (auto& [o, v] : binds) pdu.varbinds.push_back({o, v});
    return pdu;
  };
  // Each refusal is tried in both versions where they differ. The SNMPv2 statuses 6, 11 and 17 all
  // become 2 in SNMPv1, while 7 (wrong type) and 8 (wrong length, here five bytes for an IPv4
  // address) become 3.
  struct Case {
    int64_t version;
    bool write;
    PDU req;
    std::string want;
  } cases[] = {
      {1, false, set({{d5, Value::Octets("x")}}), "6@1"},
      {0, false, set({{d5, Value::Octets("x")}}), "2@1"},
      {1, true, set({{OID{1, 3, 9}, Value::Integer(1)}}), "11@1"},
      {0, true, set({{OID{1, 3, 9}, Value::Integer(1)}}), "2@1"},
      {1, true,
       set({{d5, Value::Octets("x")}, {proto::ParseOID("1.3.6.1.2.1.1.1.0"), Value::Octets("y")}}),
       "17@2"},
      {0, true, set({{proto::ParseOID("1.3.6.1.2.1.1.1.0"), Value::Octets("y")}}), "2@1"},
      {1, true, set({{d3, Value::Octets("x")}}), "7@1"},
      {0, true, set({{d3, Value::Octets("x")}}), "3@1"},
      {1, true,
       set({{proto::ParseOID("1.3.6.1.2.1.1.4.0"), Value::Octets("12345", proto::kIpAddress)}}),
       "8@1"},
      {0, true,
       set({{proto::ParseOID("1.3.6.1.2.1.1.4.0"), Value::Octets("12345", proto::kIpAddress)}}),
       "3@1"},
      {1, true, set({}), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Ask(c.version, c.req, c.write), c.want) << c.want;
  // Nothing was written by the refused requests.
  EXPECT_EQ(store_.Find(d5)->point.value, "name");

  // The same point is named twice. Writes are applied in request order, so the later value stays.
  Store::Answer a = store_.Respond(
      1, true, t0,
      set({{d5, Value::Octets("first")}, {d3, Value::Integer(8)}, {d5, Value::Octets("last")}}));
  EXPECT_EQ(a.pdu.error_status, 0);
  EXPECT_EQ(a.pdu.varbinds.size(), 3u);
  // Repeated points are not merged: three bindings give three entries, two of them for the same
  // point.
  ASSERT_EQ(a.written.size(), 3u);
  EXPECT_EQ(store_.Find(d5)->point.value, "last");
  EXPECT_EQ(store_.Find(d3)->point.value, "8");
}

}  // namespace
}  // namespace snmp::agent
