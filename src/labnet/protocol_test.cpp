#include "labnet/protocol.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "labnet/client.h"
#include "labnet/params.h"
#include "labnet/rules.h"
#include "platform/test_util.h"

namespace labnet {
namespace {

// The refusal text of a message, or "" when it passes.
std::string Refusal(std::string_view message) {
  try {
    DecodeRequest(message);
    return "";
  } catch (const Error& e) {
    return e.what();
  }
}

std::string IPs(size_t n) {
  std::string list = "[";
  for (size_t i = 0; i < n; ++i) list += std::string(i ? "," : "") + "\"10.0.0.1\"";
  return list + "]";
}

TEST(LabnetDecodeRequest, ChecksInOrder) {
  const std::string guid = "{0123abcd-ABCD-0000-1111-222233334444}";
  const struct {
    std::string message, refusal;
  } cases[] = {
      {"", kTooLong},
      {std::string(kMaxRequest + 1, ' '), kTooLong},
      {"{\"op\":\"status\"}", ""},
      {"{\"OP\":\"status\"}", ""},  // key names in any letter case
      {"{\"op\":\"Status\"}", kUnknownOp},
      {"{\"op\":\"status\"} trailing bytes are never read", ""},
      {"null", kUnknownOp},  // an empty request
      {"{\"op\":\"status\",\"ip\":null,\"ips\":null,\"card\":null}", ""},
      {"{\"op\":\"status\",\"extra\":1}", kNotValid},
      {"{\"op\":1}", kNotValid},
      {"[\"status\"]", kNotValid},
      {"\"status\"", kNotValid},
      {"{\"op\":", kNotValid},
      {"{\"op\":\"add\",\"ips\":[1]}", kNotValid},
      {"{\"op\":\"status\",\"card\":\"" + guid + "\"}", ""},
      {"{\"op\":\"status\",\"card\":\"0123abcd-ABCD-0000-1111-222233334444\"}", kNotGUID},
      {"{\"op\":\"status\",\"card\":\"{0123abcg-ABCD-0000-1111-222233334444}\"}", kNotGUID},
      {"{\"op\":\"add\",\"ips\":[]}", kAddressCount},
      {"{\"op\":\"add\"}", ""},  // the handler fails the empty address
      {"{\"op\":\"add\",\"ip\":\"10.0.0.1\",\"ips\":[\"10.0.0.2\"]}", kAddressCount},
      {"{\"op\":\"remove\",\"ips\":" + IPs(256) + "}", ""},
      {"{\"op\":\"remove\",\"ips\":" + IPs(257) + "}", kAddressCount},
      {"{\"op\":\"status\",\"ips\":[]}", kStatusAddress},
      {"{\"op\":\"status\",\"ip\":\"10.0.0.1\"}", kStatusAddress},
      // The firewall listing names nothing: no address and no card.
      {"{\"op\":\"rules\"}", ""},
      {"{\"op\":\"rules\",\"ips\":[]}", kRulesArguments},
      {"{\"op\":\"rules\",\"ip\":\"10.0.0.1\"}", kRulesArguments},
      {"{\"op\":\"rules\",\"card\":\"" + guid + "\"}", kRulesArguments},
      {"{\"op\":\"Rules\"}", kUnknownOp},
  };
  for (const auto& c : cases) EXPECT_EQ(Refusal(c.message), c.refusal) << c.message;

  const Request r =
      DecodeRequest("{\"Ips\":[\"10.0.0.1\",null],\"op\":\"add\",\"card\":\"" + guid + "\"}");
  EXPECT_EQ(r.op, "add");
  EXPECT_EQ(r.ips, (std::vector<std::string>{"10.0.0.1", ""}));
  EXPECT_TRUE(r.ips_present);
  EXPECT_EQ(r.card, guid);
}

TEST(LabnetReply, IsWrittenByteForByte) {
  Reply refused;
  refused.message = kNotValid;
  EXPECT_EQ(EncodeReply(refused),
            "{\"ok\":false,\"message\":\"the request is not valid\",\"addresses\":[]}");

  Reply r;
  r.ok = false;
  r.message = "A device on \u201cEth <1> & \"2\"\u201d already answers at 10.0.0.9";
  r.card = "{AB}";
  r.addresses = {"10.0.0.10", "10.0.0.9"};
  r.failed = {{"10.0.0.9", "x\n"}, {" 10.0.0.1", "y"}};
  r.version = kVersion;
  EXPECT_EQ(EncodeReply(r),
            "{\"ok\":false,\"message\":\"A device on \u201cEth \\u003c1\\u003e \\u0026 "
            "\\\"2\\\"\u201d already answers at 10.0.0.9\",\"card\":\"{AB}\","
            "\"addresses\":[\"10.0.0.10\",\"10.0.0.9\"],"
            "\"failed\":{\" 10.0.0.1\":\"y\",\"10.0.0.9\":\"x\\n\"},\"version\":\"3\"}");
  const Reply back = DecodeReply(EncodeReply(r));
  EXPECT_EQ(back.message, r.message);
  EXPECT_EQ(back.failed, r.failed);
  EXPECT_EQ(back.addresses, r.addresses);

  Request q;
  q.op = "add";
  q.ips = {"10.0.0.1"};
  EXPECT_EQ(EncodeRequest(q), "{\"op\":\"add\",\"ips\":[\"10.0.0.1\"]}");
  EXPECT_EQ(EncodeRequest(StatusRequest()), "{\"op\":\"status\"}");
  EXPECT_EQ(EncodeRequest(RulesRequest()), "{\"op\":\"rules\"}");

  // The firewall listing's names come after the failures, before the version.
  Reply listed;
  listed.ok = true;
  listed.rules = {"Trevalinor-SNMP-0123456789ab", "x"};
  listed.version = kVersion;
  EXPECT_EQ(EncodeReply(listed),
            "{\"ok\":true,\"addresses\":[],\"rules\":[\"Trevalinor-SNMP-0123456789ab\",\"x\"],"
            "\"version\":\"3\"}");
  EXPECT_EQ(DecodeReply(EncodeReply(listed)).rules, listed.rules);
  EXPECT_TRUE(DecodeReply("{\"ok\":true,\"rules\":null}").rules.empty());
  EXPECT_THROW(DecodeReply("{\"ok\":true,\"rules\":\"x\"}"), Error);

  Reply odd;
  odd.message = "bad \xff byte, kept \xef\xbf\xbd, tab\t, bell\x07, \xe2\x80\xa8";
  EXPECT_EQ(EncodeReply(odd),
            "{\"ok\":false,\"message\":\"bad \\ufffd byte, kept \xef\xbf\xbd, "
            "tab\\t, bell\\u0007, \\u2028\",\"addresses\":[]}");

  EXPECT_THROW(DecodeReply("{\"ok\":\"yes\"}"), Error);
  EXPECT_THROW(DecodeReply("{\"ok\":true} {}"), Error);
  EXPECT_TRUE(DecodeReply("{\"OK\":true,\"unknown\":[1]}").ok);
  EXPECT_EQ(TrimLineEnds("{}\r\n\n\r"), "{}");
}

TEST(LabnetRules, ParseAddress) {
  for (const char* bad :
       {"127.0.0.1", "169.254.1.1", "224.0.0.1", "0.1.2.3", "240.0.0.1", "255.255.255.255",
        "192.168.1.010", "::1", "::ffff:10.0.0.1", "", "10.0.0", "10.0.0.256", "1.2.3.4.5"}) {
    EXPECT_THROW(ParseAddress(bad), Error) << bad;
  }
  EXPECT_EQ(ParseAddress("223.255.255.254"), "223.255.255.254");
  EXPECT_EQ(ParseAddress(" 1.0.0.1\t"), "1.0.0.1");
  try {
    ParseAddress("x");
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), kErrAddress);
  }
  EXPECT_TRUE(InNetwork("10.1.2.3", "10.1.0.1", 16));
  EXPECT_FALSE(InNetwork("10.2.2.3", "10.1.0.1", 16));
  EXPECT_FALSE(InNetwork("10.1.2.3", "10.1.0.1", 0));
  EXPECT_FALSE(InNetwork(" 10.1.2.3", "10.1.0.1", 16));
  EXPECT_TRUE(InNetwork("10.1.0.1", "10.1.0.1", 32));
}

TEST(LabnetRules, SameSlash24AndWanted) {
  const std::vector<std::string> c = SameSlash24("192.168.5.7");
  ASSERT_EQ(c.size(), 235u);
  EXPECT_EQ(c[0], "192.168.5.130");
  EXPECT_EQ(c[1], "192.168.5.131");
  EXPECT_EQ(c[233], "192.168.5.128");
  EXPECT_EQ(c[234], "192.168.5.129");
  EXPECT_TRUE(SameSlash24(" 192.168.5.7").empty());

  Request r;
  r.ip = "c";
  EXPECT_EQ(Wanted(r), std::vector<std::string>{"c"});
  r.ips = {"a", "b"};
  EXPECT_EQ(Wanted(r), (std::vector<std::string>{"a", "b"}));
}

TEST(LabnetApprovals, KeepOnlyWellFormedEntries) {
  platform::testing::TempFolder dir;
  const std::string g = "{0123ABCD-abcd-0000-1111-222233334444}";
  std::ofstream(dir / "approved.json")
      << "{\"" << g << " 10.0.0.5\": 24, \"" << g << " 10.0.0.6\": 8, \"" << g
      << " 10.0.0.7\": 32, \"" << g << "  10.0.0.8\": 24, \"" << g << " 10.0.0.9\": 7, \"" << g
      << " 10.0.0.10\": 33, \"" << g << " 010.0.0.11\": 24, \"" << g
      << "\": 24, \"{X} 10.0.0.12\": "
      << "24, \"" << g << " 127.0.0.2\": 24}";
  const auto approved = ReadApprovals(dir.path());
  ASSERT_EQ(approved.size(), 1u);
  EXPECT_EQ(approved.at(Upper(g)),
            (std::map<std::string, int>{{"10.0.0.5", 24}, {"10.0.0.6", 8}, {"10.0.0.7", 32}}));

  // A damaged store approves nothing; no store neither.
  std::ofstream(dir / "approved.json") << "{\"" << g << " 10.0.0.5\": \"24\"}";
  EXPECT_TRUE(ReadApprovals(dir.path()).empty());
  EXPECT_TRUE(ReadApprovals(dir / "none").empty());
}

}  // namespace
}  // namespace labnet
