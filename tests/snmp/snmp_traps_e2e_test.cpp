// The main program's trap receiver with the real tavrin_snmp under a flood from a peer of this
// test: a thousand 64 KB traps of 9,140 varbinds each, then traps that BER does not allow and
// names past the arcs an OID may have. The service runs in a child process, so that its peak
// resident memory is the engine's alone (the worker is a process of its own).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>

#include "../support/snmp_projects.h"
#include "base/test_peak.h"
#include "netio/address.h"
#include "netio/udp.h"
#include "pyjson/value.h"
#include "snmp/model/model.h"
#include "snmp/proto/ber.h"
#include "snmp/proto/oid.h"
#include "snmp/service/service.h"

namespace {

using namespace std::chrono_literals;
using snmp::proto::OID;
using snmp::proto::ParseOID;
using snmp::proto::PDU;
using snmp::proto::Value;
using snmp::proto::VarBind;
using snmp::service::Service;

std::string WorkerPath() { return std::string(TRV_BIN_DIR) + "/native/tavrin_snmp"; }

uint16_t FreePort() {
  netio::UdpSocket s = netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", 0));
  return s.port();
}

// A v2 notification (trap or inform) with the given bindings after sysUpTime.0 and
// snmpTrapOID.0.
PDU Notification(uint8_t type, const std::string& notification, std::vector<VarBind> rest) {
  PDU pdu;
  pdu.type = type;
  // The request ID is the same in all notifications; the test tells them apart by their place in
  // the log.
  pdu.request_id = 7;
  pdu.varbinds = {{ParseOID("1.3.6.1.2.1.1.3.0"), Value::Unsigned(snmp::proto::kTimeTicks, 42)},
                  {ParseOID("1.3.6.1.6.3.1.1.4.1.0"), Value::ObjectID(ParseOID(notification))}};
  pdu.varbinds.insert(pdu.varbinds.end(), rest.begin(), rest.end());
  return pdu;
}

// Generic trap 6 is enterpriseSpecific, so the notification's name is the enterprise, a 0 and the
// specific number: V1(7) is expected as 1.3.6.1.4.1.9.0.7. The parameter is 64 bits wide so that a
// number beyond the protocol's 32-bit range can be encoded too.
PDU V1(int64_t specific) {
  PDU pdu;
  pdu.type = snmp::proto::kTrapV1;
  pdu.enterprise = ParseOID("1.3.6.1.4.1.9");
  pdu.agent_addr = {127, 0, 0, 9};
  pdu.generic_trap = 6;
  pdu.specific_trap = specific;
  return pdu;
}

// Waits (a guard against a hang, not a timing) until the log has handed out `seq` numbers.
bool Reached(const Service& s, int64_t seq) {
  // Waits at most 6000 times 50 ms, five minutes. It watches the sequence number and not Size(),
  // because the log is bounded and its size may stop growing while traps still arrive.
  for (int i = 0; i < 6000 && s.Traps.Sequence() < seq; ++i) std::this_thread::sleep_for(50ms);
  return s.Traps.Sequence() >= seq;
}

// Counts back from the page's last entry, so 0 is the last one. The result refers into the page,
// which must outlive it.
const pyjson::Object& Entry(const pyjson::ObjectPtr& page, size_t from_end) {
  const pyjson::List& entries = *page->Find("entries")->AsList();
  return *entries.at(entries.size() - 1 - from_end).AsObject();
}

// The cut at 800 characters keeps a failure message readable when the entry holds many varbinds.
std::string Shown(const pyjson::Object& o) {
  return pyjson::Compact(pyjson::Value(pyjson::Object::FromEntries(o.entries()))).substr(0, 800);
}

// A missing key or a value that is no string gives "", so a comparison with the expected text
// fails without dereferencing a null pointer.
std::string Text(const pyjson::Object& o, const char* key) {
  const pyjson::Value* v = o.Find(key);
  return v && v->IsString() ? v->AsString() : "";
}

TEST(SnmpTrapsE2E, AFloodStaysWithinTheLogsBudget) {
  if (!std::filesystem::exists(WorkerPath())) GTEST_SKIP() << "tavrin_snmp is not built";
  constexpr long kBoundMiB = 300;
  constexpr size_t kPageBytes = 20u << 20;
  constexpr int kFlood = 1000;
  // The smallest varbind takes 7 bytes: two for the sequence header, three for the OID 1.3 and two
  // for the null. 9,140 of them make 63,980 bytes, which with the headers nearly fills a datagram.
  std::vector<VarBind> many(9140, VarBind{ParseOID("1.3"), Value::Tag(snmp::proto::kNull)});
  const std::vector<uint8_t> big = snmp::proto::EncodeCommunity(
      1, "any community", Notification(snmp::proto::kTrapV2, "1.3.6.1.4.1.9.9.1", many));
  ASSERT_GT(big.size(), 64000u);
  // 65,507 bytes is the largest UDP payload over IPv4: 65,535 less 20 for the IP header and 8 for
  // the UDP header.
  ASSERT_LE(big.size(), 65507u);
  const std::vector<uint8_t> big_inform = snmp::proto::EncodeCommunity(
      1, "public", Notification(snmp::proto::kInformRequest, "1.3.6.1.4.1.9.9.2", many));
  // A leading 0x80 byte in an arc: 1.3.6.1.4.1.128.77 with the 0x81 of arc 128 made 0x80.
  std::vector<uint8_t> leading = snmp::proto::EncodeCommunity(
      1, "public",
      Notification(snmp::proto::kTrapV2, "1.3.6.1.4.1.9.9.3",
                   {{ParseOID("1.3.6.1.4.1.128.77"), Value::Integer(1)}}));
  // Arc 128 is encoded as 81 00 and arc 77 as 4D, which is the pattern searched for. Only one byte
  // changes, so every BER length stays right and the padded arc is the message's sole fault.
  for (size_t i = 0; i + 2 < leading.size(); ++i) {
    if (leading[i] == 0x81 && leading[i + 1] == 0x00 && leading[i + 2] == 0x4D) leading[i] = 0x80;
  }
  // Each further arc of 1 takes one byte, so 50,000 arcs still fit into one datagram.
  OID long_name = ParseOID("1.3.6.1.4.1");
  while (long_name.size() < 50000) long_name.push_back(1);
  const std::vector<uint8_t> arcs = snmp::proto::EncodeCommunity(
      1, "public",
      Notification(snmp::proto::kTrapV2, "1.3.6.1.4.1.9.9.4",
                   {{ParseOID("1.3.6.1.2.1.1.5.0"), Value::Octets("kept")},
                    {long_name, Value::Integer(1)}}));
  // The specific trap number needs more than 32 bits, which SNMP's INTEGER does not allow, though
  // BER can carry it.
  const std::vector<uint8_t> out_of_range =
      snmp::proto::EncodeCommunity(0, "public", V1(0x7FFFFFFFFF));
  const std::vector<uint8_t> v1 = snmp::proto::EncodeCommunity(0, "public", V1(7));
  const std::vector<uint8_t> after = snmp::proto::EncodeCommunity(
      1, "public", Notification(snmp::proto::kTrapV2, "1.3.6.1.6.3.1.1.5.1", {}));

  // The child reports one letter: 'a' when all checks held, otherwise the letter of a failed
  // check, whose message has gone to stderr.
  const base::testing::Outcome o = base::testing::InChild([&]() -> char {
    const std::string data = ::testing::TempDir() + "snmp_traps_e2e_" + std::to_string(getpid());
    char how = 'a';
    auto fail = [&](char c, const std::string& why) {
      std::fprintf(stderr, "%s\n", why.c_str());
      // A later failure overwrites an earlier letter. The long waits and the checks of entries run
      // only while it is still 'a', so a stalled flood does not cost a second wait.
      how = c;
    };
    {
      // The service lives in a block of its own so that it is destroyed before the data folder is
      // removed.
      Service s(std::make_shared<snmp_test::MemoryProjects>(), WorkerPath(), data, nullptr,
                nullptr);
      const uint16_t port = FreePort();
      snmp::service::Status st = s.Listen({"127.0.0.1", port, {}});
      if (!st.traps.listening) {
        fail('l', "not listening: " + st.traps.message);
      } else {
        netio::UdpSocket peer = netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", 0));
        const netio::Endpoint to = netio::ParseEndpoint("127.0.0.1", port);
        // Paced by the log itself, so that the socket's buffer never drops one.
        for (int i = 1; i <= kFlood; ++i) {
          // Every tenth datagram is an inform, the thousandth included, so the flood's last entry
          // is one.
          peer.SendTo(i % 10 == 0 ? big_inform : big, to);
          // At i = 40, for example, the log must have reached 30 before more is sent. As the wait
          // before it only ensured 10, at most 30 datagrams are ever under way.
          if (i % 20 == 0 && !Reached(s, i - 10)) {
            fail('f', "the flood stalled at " + std::to_string(s.Traps.Sequence()));
            break;
          }
        }
        if (how == 'a' && !Reached(s, kFlood)) fail('f', "the flood was not all logged");
        // The sending order fixes the places checked below, counted from the end: after is 0, v1
        // is 1, out_of_range 2, arcs 3, leading 4 and the last of the flood 5. as_const gives the
        // list's pointers one type, since leading alone is not const.
        for (const std::vector<uint8_t>* d :
             {&std::as_const(leading), &arcs, &out_of_range, &v1, &after})
          peer.SendTo(*d, to);
        // The refused messages count as well: each gets a log entry that states its problem.
        if (how == 'a' && !Reached(s, kFlood + 5)) fail('k', "the receiver stopped");
        // The checks below count from the page's end, so they need a page that ends with the
        // newest entries.
        const pyjson::ObjectPtr page = s.Traps.After(0, 500);
        const size_t page_bytes = pyjson::Compact(pyjson::Value(page)).size();
        std::fprintf(stderr, "kept %zu traps, %zu bytes; a page of 500 is %zu bytes\n",
                     s.Traps.Size(), s.Traps.Bytes(), page_bytes);
        if (s.Traps.Size() > 1000 || s.Traps.Bytes() > tools::numlog::kDefaultBytes) {
          fail('s', "the log is over its budget");
        }
        if (page_bytes > kPageBytes) fail('p', "a page is too large");
        if (how == 'a') {
          const pyjson::Object& flood = Entry(page, 5);
          // Of the 9,140 bindings 100 are kept and 9,040 are reported as left out. The two leading
          // bindings that Notification() adds are in neither number.
          if (Text(flood, "left_out") != snmp::model::TrapLeftOut(9140 - 100, 9140) ||
              flood.Find("varbinds")->AsList()->size() != snmp::model::kMaxTrapVarbinds ||
              Text(flood, "kind") != "inform" || Text(flood, "community") != "public") {
            fail('e', "the flood's entry: " + Shown(flood));
          }
          const std::string not_valid = "not a valid SNMP message";
          if (Text(Entry(page, 4), "problem") != not_valid) fail('0', "a leading 0x80 was read");
          // The valid binding ahead of the long name must survive, hence one varbind beside the
          // problem. The problem gives the arc count, so the name itself need not be kept in full.
          const pyjson::Object& long_arcs = Entry(page, 3);
          if (Text(long_arcs, "problem").find("the OID has more than 128 arcs") ==
                  std::string::npos ||
              Text(long_arcs, "problem").find("... (50000 arcs)") == std::string::npos ||
              long_arcs.Find("varbinds")->AsList()->size() != 1) {
            fail('n', "the long name: " + Shown(long_arcs));
          }
          // A message that could not be decoded must not show a notification name made from its
          // parts.
          if (Text(Entry(page, 2), "problem") != not_valid || Entry(page, 2).Has("notification")) {
            fail('r', "the out-of-range v1 trap: " + Shown(Entry(page, 2)));
          }
          // These two valid traps came after the bad ones and show that the receiver went on
          // decoding.
          if (Text(Entry(page, 1), "notification") != "1.3.6.1.4.1.9.0.7" ||
              Text(Entry(page, 0), "notification") != "1.3.6.1.6.3.1.1.5.1") {
            fail('w', "the receiver's later traps");
          }
        }
      }
      s.Close();
    }
    std::filesystem::remove_all(data);
    return how;
  });
  EXPECT_EQ(o.how, 'a');
  EXPECT_GE(o.grown_mib, 0);
  EXPECT_LT(o.grown_mib, kBoundMiB);
  std::printf("a flood of %d traps of 9,140 varbinds: peak grew by %ld MiB\n", kFlood, o.grown_mib);
}

}  // namespace
