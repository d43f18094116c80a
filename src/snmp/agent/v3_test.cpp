// SNMPv3 requests to a simulated agent: the refusal ladder, reports and their counters, the
// time window, size limits and privacy salts.
#include <gtest/gtest.h>

#include <set>

#include "snmp/agent/agent_testing.h"
#include "snmp/agent/engine.h"
#include "snmp/proto/usm.h"

namespace snmp::agent {
namespace {

using namespace test_support;
using proto::Header;
using proto::Keys;
using proto::Message;

// The explicit length keeps the zero bytes; without it the string would end after its first byte.
const std::string kEngine("\x80\x00\x00\x00\x01", 5);
constexpr int32_t kBoots = 7;

model::User MakeUser(const char* name, const char* level, const char* auth, const char* priv) {
  model::User u;
  u.name = name;
  u.level = level;
  u.auth = auth;
  u.auth_password = *auth ? "authpass1" : "";
  u.priv = priv;
  u.priv_password = *priv ? "privpass1" : "";
  return u;
}

// An empty override means the user's own password, so KeysOf(a.rw, "otherpass1") differs from the
// right keys only in authentication and KeysOf(a.rw, "", "otherpass1") only in privacy.
Keys KeysOf(const model::User& u, const std::string& auth_password = "",
            const std::string& priv_password = "") {
  proto::KeyCache cache;
  return cache.Localize(kEngine, u.name, u.level, u.auth,
                        auth_password.empty() ? u.auth_password : auth_password, u.priv,
                        priv_password.empty() ? u.priv_password : priv_password);
}

// Members are destroyed in reverse order, so with h first the device reference is released before
// the harness whose clock and emit it was given.
struct V3Agent {
  Harness h;
  model::User ro = MakeUser("ro", "authNoPriv", "sha", "");
  model::User rw = MakeUser("rw", "authPriv", "sha256", "aes128");
  model::User open = MakeUser("open", "noAuthNoPriv", "", "");
  std::shared_ptr<Device> device;
  uint16_t port = FreePort();

  V3Agent() {
    model::Device d = Dev(port);
    d.v3 = true;
    d.users = {ro, rw, open};
    // Its 600 octets cannot fit in a 484-byte answer, which the size test relies on.
    model::Point big;
    big.oid = "1.3.6.1.4.1.99.1.0";
    big.type = "octets";
    big.value = std::string(600, 'x');
    d.points.push_back(big);
    device = Device::Start(kBoots, h.clock(), h.emit(), d);
  }

  // One v3 request; the decoded answer (still protected) or nullopt after `wait`.
  std::optional<Message> Send(const Header& header, const Keys* keys, const PDU& pdu,
                              std::chrono::milliseconds wait = 2000ms) {
    // The salt goes up before each message: the first carries 1001, and no two from this fixture
    // share one.
    return AskBytes(port, proto::EncodeV3(keys, ++salt, header, pdu), wait);
  }

  // A header that passes as it stands: right engine and boots, and time 0, which matches the
  // harness clock until a test sets offset_ms. Tests then spoil single fields of it.
  Header For(const model::User& u, uint8_t flags) const {
    Header hd;
    hd.msg_id = 42;
    hd.flags = flags | proto::kFlagReportable;
    hd.engine_id = kEngine;
    hd.boots = kBoots;
    hd.time = 0;
    hd.user_name = u.name;
    hd.context_engine_id = kEngine;
    hd.context_name = "bay1";
    return hd;
  }
  uint64_t salt = 1000;
};

constexpr uint8_t kAuth = proto::kFlagAuth;
constexpr uint8_t kAuthPriv = proto::kFlagAuth | proto::kFlagPriv;

TEST(SnmpAgentV3, RefusalLadder) {
  V3Agent a;
  const Keys ro = KeysOf(a.ro);
  const Keys rw = KeysOf(a.rw);
  const Keys wrong_auth = KeysOf(a.rw, "otherpass1");
  const Keys wrong_priv = KeysOf(a.rw, "", "otherpass1");
  const PDU get = Get(proto::kGetRequest, "1.3.6.1.2.1.1.5.0");
  Header discovery;
  discovery.msg_id = 9;
  discovery.flags = proto::kFlagReportable;
  Header unknown = a.For(a.ro, 0);
  unknown.user_name = "nobody";
  Header old_boots = a.For(a.rw, kAuthPriv);
  old_boots.boots = kBoots - 1;
  Header late = a.For(a.ro, kAuth);
  // Engine time is 0 here and a drift of 150 s is still accepted, so 151 is the first value
  // outside the window.
  late.time = 151;
  struct Case {
    const char* name;
    Header header;
    const Keys* keys;
    const OID* report;   // null: a Response
    uint8_t flags;       // of the answer
    const char* result;  // the request-log line
  } cases[] = {
      {"discovery", discovery, nullptr, &proto::kUsmStatsUnknownEngineIDs, 0,
       "engine ID discovery from 127.0.0.1"},
      {"unknown user", unknown, nullptr, &proto::kUsmStatsUnknownUserNames, 0,
       "unknown user \"nobody\""},
      {"level too high", a.For(a.ro, kAuthPriv), &rw, &proto::kUsmStatsUnsupportedSecLevels, 0,
       "user ro does not allow authPriv"},
      {"wrong digest", a.For(a.rw, kAuthPriv), &wrong_auth, &proto::kUsmStatsWrongDigests, 0,
       "wrong authentication password for user rw"},
      {"wrong privacy", a.For(a.rw, kAuthPriv), &wrong_priv, &proto::kUsmStatsDecryptionErrors, 0,
       "wrong privacy password for user rw"},
      {"boots behind", old_boots, &rw, &proto::kUsmStatsNotInTimeWindows, kAuth,
       "time window sync with 127.0.0.1"},
      {"151 s late", late, &ro, &proto::kUsmStatsNotInTimeWindows, kAuth,
       "time window sync with 127.0.0.1"},
      {"level below the user's", a.For(a.rw, kAuth), &rw, nullptr, kAuth,
       "authorizationError (item 0)"},
      {"ok", a.For(a.rw, kAuthPriv), &rw, nullptr, kAuthPriv, "ok, 1 values"},
  };
  // Each case must add exactly one request-log line, so log.back() belongs to the case just sent.
  size_t lines = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Message> m = a.Send(c.header, c.keys, get);
    ASSERT_TRUE(m && m->header);
    EXPECT_EQ(m->header->engine_id, kEngine);
    EXPECT_EQ(m->header->boots, kBoots);
    EXPECT_EQ(m->header->flags, c.flags);
    EXPECT_EQ(m->header->msg_id, c.header.msg_id);
    // This groups as (no report expected, or flags set) ? keys : null. A report with flags 0 comes
    // unprotected even if the request had keys, as in "wrong digest"; "boots behind" is answered
    // with kFlagAuth and so is opened with rw's keys.
    proto::Unprotect(*m, c.report == nullptr || c.flags ? c.keys : nullptr);
    if (c.report != nullptr) {
      ASSERT_EQ(m->pdu.type, proto::kReport);
      ASSERT_EQ(m->pdu.varbinds.size(), 1u);
      EXPECT_EQ(m->pdu.varbinds[0].name, *c.report);
      EXPECT_EQ(m->pdu.varbinds[0].value.type, proto::kCounter32);
    } else {
      EXPECT_EQ(m->pdu.type, proto::kResponse);
      EXPECT_EQ(m->header->context_name, "bay1");
      EXPECT_EQ(m->pdu.varbinds.size(), 1u);
    }
    const auto log = a.h.Lines(++lines);
    ASSERT_EQ(log.size(), lines);
    EXPECT_EQ(log.back()["result"], c.result);
  }
  EXPECT_EQ(a.h.Lines(lines).back()["version"], "v3 rw");
  EXPECT_EQ(a.h.Lines(lines)[0]["op"], "report");

  // The counter counts every refusal; one without the reportable bit gets no answer.
  std::optional<Message> again = a.Send(discovery, nullptr, get);
  ASSERT_TRUE(again);
  // The discovery case in the table made the counter 1 and this one makes it 2. The unanswered
  // request below still raises it to 3 and writes a log line, so the last discovery reads 4.
  EXPECT_EQ(again->pdu.varbinds[0].value.uint, 2u);
  discovery.flags = 0;
  EXPECT_FALSE(a.Send(discovery, nullptr, get, 300ms));
  EXPECT_EQ(a.h.Lines(lines + 2).size(), lines + 2);
  discovery.flags = proto::kFlagReportable;
  again = a.Send(discovery, nullptr, get);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->pdu.varbinds[0].value.uint, 4u);
}

TEST(SnmpAgentV3, TimeWindowEdgesAndUnauthenticatedRequests) {
  V3Agent a;
  const Keys ro = KeysOf(a.ro);
  const Keys open = KeysOf(a.open);
  a.h.offset_ms = 1000000;  // engine time 1000 s
  // Both edges belong to the window: at engine time 1000 the header times 850 and 1150 pass.
  for (int drift : {-150, 150}) {
    Header hd = a.For(a.ro, kAuth);
    hd.time = 1000 + drift;
    std::optional<Message> m = a.Send(hd, &ro, Get(proto::kGetRequest, "1.3.6.1.2.1.1.5.0"));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->pdu.type, proto::kResponse) << drift;
    EXPECT_EQ(m->header->time, 1000);
  }
  // Without kFlagAuth the window does not apply, so wrong boots and a time 98999 s ahead still get
  // a Response.
  Header any = a.For(a.open, 0);
  any.boots = 1;
  any.time = 99999;
  std::optional<Message> m = a.Send(any, &open, Get(proto::kGetRequest, "1.3.6.1.2.1.1.5.0"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->pdu.type, proto::kResponse);
}

TEST(SnmpAgentV3, SizeLimitsAndFreshSalts) {
  V3Agent a;
  const Keys rw = KeysOf(a.rw);
  std::set<std::string> salts;
  // EXPECT with an early return stands in for ASSERT, which cannot be used in a lambda that
  // returns a value. The set outlives the calls, so a salt repeated between any two answers of
  // this test fails.
  auto ask = [&](int32_t max_size, const PDU& pdu) {
    Header hd = a.For(a.rw, kAuthPriv);
    hd.max_size = max_size;
    std::optional<Message> m = a.Send(hd, &rw, pdu);
    EXPECT_TRUE(m);
    if (!m) return PDU{};
    EXPECT_TRUE(salts.insert(m->header->priv_params).second) << "salt used twice";
    proto::Unprotect(*m, &rw);
    return m->pdu;
  };
  PDU bulk = Get(proto::kGetBulkRequest, "1.3.6.1");
  // In a GetBulk request this field holds max-repetitions, so up to 20 are asked for.
  bulk.error_index = 20;
  const PDU full = ask(65507, bulk);
  const PDU halved = ask(484, bulk);
  // A bulk answer over the limit is shortened, not refused: no error, and fewer bindings than the
  // full one.
  EXPECT_EQ(halved.error_status, 0);
  EXPECT_GT(halved.varbinds.size(), 0u);
  EXPECT_LT(halved.varbinds.size(), full.varbinds.size());

  const PDU big = Get(proto::kGetRequest, "1.3.6.1.4.1.99.1.0");
  const PDU too_big = ask(484, big);
  // Status 1 is tooBig. A single value cannot be shortened, so the answer carries the error and no
  // bindings.
  EXPECT_EQ(too_big.error_status, 1);
  EXPECT_TRUE(too_big.varbinds.empty());
  // Neither limit is applied as given: the 600-octet value comes back even for 100, where it could
  // not fit.
  for (int32_t ignored : {100, 70000}) {
    const PDU answered = ask(ignored, big);
    EXPECT_EQ(answered.error_status, 0) << ignored;
    EXPECT_EQ(answered.varbinds.size(), 1u);
  }
}

TEST(SnmpAgentV3, TrapsToTheAgentAreDroppedQuietly) {
  V3Agent a;
  const Keys ro = KeysOf(a.ro);
  PDU trap = Get(proto::kTrapV2, "1.3.6.1.2.1.1.5.0");
  // User, keys and time are all valid, so the PDU type alone causes the silence.
  EXPECT_FALSE(a.Send(a.For(a.ro, kAuth), &ro, trap, 300ms));
  EXPECT_TRUE(a.h.Lines(1).empty());
}

}  // namespace
}  // namespace snmp::agent
