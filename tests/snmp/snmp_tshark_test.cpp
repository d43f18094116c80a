// tshark's SNMP dissector judges the datagrams of our codec and of a running agent: every PDU
// type of v1 and v2c, v3 messages at every level, the v1 trap layout and long length forms.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "peertest/tools.h"
#include "snmp/proto/usm.h"
#include "snmp_worker.h"

namespace snmp_test {
namespace {

using namespace snmp::proto;
namespace fs = std::filesystem;

// Each test passes datagrams to Capture, which wraps them into a pcap file, and then questions
// tshark about that file. All files lie in a folder named after the process, so parallel runs do
// not meet.
class SnmpTshark : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peertest::HaveTool("tshark") || !peertest::HaveTool("text2pcap")) {
      // A skip in SetUp keeps the test's body from running.
      GTEST_SKIP() << "tshark or text2pcap is missing";
    }
    dir_ = fs::temp_directory_path() / ("snmp_tshark_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the datagrams as UDP from `from` to `to` into a capture and returns its path.
  fs::path Capture(const std::vector<std::vector<uint8_t>>& datagrams, int from, int to) {
    const fs::path text = dir_ / "packets.txt";
    // The text file is overwritten by each call, while the capture gets a new number, so a test
    // can make several captures.
    const fs::path pcap = dir_ / ("packets_" + std::to_string(count_++) + ".pcap");
    {
      // The block closes the stream, so the dump is completely written before text2pcap reads it.
      std::ofstream out(text);
      for (const auto& d : datagrams) peertest::WriteHexDump(out, d);
    }
    // -u adds made-up IP and UDP headers with these ports. One of the two must be 161 or 162,
    // since tshark chooses the SNMP dissector by port.
    peertest::RunCommandChecked("text2pcap -q -u " + std::to_string(from) + "," +
                                std::to_string(to) + " " + text.string() + " " + pcap.string() +
                                " 2>&1");
    return pcap;
  }
  static std::string Tshark(const fs::path& pcap, const std::string& args) {
    // stderr is dropped because the tests compare the output exactly, and a warning would break
    // the match.
    return peertest::RunCommand("tshark -n -r " + pcap.string() + " " + args + " 2>/dev/null");
  }
  // Fails for every frame the dissector finds malformed or flags with an error.
  static void ExpectClean(const fs::path& pcap, size_t frames) {
    const std::string verbose = Tshark(pcap, "-V");
    const std::vector<std::string> parts = peertest::SplitFrames(verbose);
    EXPECT_EQ(parts.size(), frames);
    for (size_t i = 0; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].find("Malformed"), std::string::npos) << parts[i];
      EXPECT_EQ(parts[i].find("[Expert Info (Error"), std::string::npos) << parts[i];
      // Without this check a frame shown as plain data would pass, as it is neither malformed nor
      // flagged.
      EXPECT_NE(parts[i].find("Simple Network Management Protocol"), std::string::npos) << parts[i];
    }
  }

  fs::path dir_;
  int count_ = 0;
};

// The values sit at the edges of the encoding. Counter32 128 needs a leading zero byte (00 80) to
// stay positive, the largest Counter64 needs nine bytes, -129 needs two (FF 7F), and zero still
// takes one. The address is built with an explicit length because it contains zero bytes.
PDU Sample(uint8_t type) {
  PDU pdu;
  pdu.type = type;
  pdu.request_id = 0x12345678;
  pdu.varbinds = {
      {OID{1, 3, 6, 1, 2, 1, 1, 1, 0}, Value::Octets("descr")},
      {OID{1, 3, 6, 1, 2, 1, 1, 2, 0}, Value::ObjectID(OID{1, 3, 6, 1, 4, 1, 99999})},
      {OID{1, 3, 6, 1, 2, 1, 1, 3, 0}, Value::Unsigned(kTimeTicks, 4294967295u)},
      {OID{1, 3, 6, 1, 2, 1, 2, 2, 1, 10, 1}, Value::Unsigned(kCounter32, 128)},
      {OID{1, 3, 6, 1, 2, 1, 2, 2, 1, 5, 1}, Value::Unsigned(kGauge32, 0)},
      {OID{1, 3, 6, 1, 2, 1, 31, 1, 1, 1, 6, 1}, Value::Unsigned(kCounter64, ~uint64_t{0})},
      {OID{1, 3, 6, 1, 2, 1, 4, 20, 1, 1, 0},
       Value::Octets(std::string("\x7f\0\0\x01", 4), kIpAddress)},
      {OID{1, 3, 6, 1, 4, 1, 99999, 1}, Value::Integer(-129)},
      {OID{1, 3, 6, 1, 4, 1, 99999, 2}, Value::Octets("\x01\x02", kOpaque)},
      {OID{1, 3, 6, 1, 4, 1, 99999, 3}, Value::Tag(kNull)},
  };
  // The three exception tags stand for missing values in an answer, so requests do not carry them.
  if (type == kResponse) {
    pdu.varbinds.push_back({OID{1, 3, 6, 1, 9}, Value::Tag(kNoSuchObject)});
    pdu.varbinds.push_back({OID{1, 3, 6, 1, 9, 1}, Value::Tag(kNoSuchInstance)});
    pdu.varbinds.push_back({OID{1, 3, 6, 1, 9, 2}, Value::Tag(kEndOfMibView)});
  }
  // A GETBULK has the layout of the other PDUs, but these two integers mean non-repeaters and
  // max-repetitions. The test reads them back as 1 and 10.
  if (type == kGetBulkRequest) {
    pdu.error_status = 1;
    pdu.error_index = 10;
  }
  return pdu;
}

TEST_F(SnmpTshark, EveryPduTypeDissectsCleanly) {
  std::vector<std::vector<uint8_t>> datagrams;
  // Version 0 on the wire is v1 and 1 is v2c. The v1 trap has a layout of its own and a test of
  // its own below.
  for (uint8_t type : {kGetRequest, kGetNextRequest, kResponse, kSetRequest}) {
    datagrams.push_back(EncodeCommunity(0, "public", Sample(type)));
  }
  for (uint8_t type : {kGetRequest, kGetNextRequest, kResponse, kSetRequest, kGetBulkRequest,
                       kInformRequest, kTrapV2, kReport}) {
    datagrams.push_back(EncodeCommunity(1, "public", Sample(type)));
  }
  // v3 at every level.
  KeyCache cache;
  const Keys keys = cache.Localize(
      "\x80\0\0\0\x05"
      "abc",
      "u", "authPriv", "sha256", "authpass1", "aes128", "privpass1");
  // The levels are no security, authentication only, and authentication with privacy. The casts
  // are needed because | yields an int and the list must have one type.
  for (uint8_t flags : {kFlagReportable, uint8_t(kFlagReportable | kFlagAuth),
                        uint8_t(kFlagReportable | kFlagAuth | kFlagPriv)}) {
    Header h;
    h.msg_id = 7;
    h.flags = flags;
    h.engine_id =
        "\x80\0\0\0\x05"
        "abc";
    h.boots = 2;
    h.time = 300;
    h.user_name = "u";
    datagrams.push_back(EncodeV3(&keys, 9, h, Sample(kGetRequest)));
  }
  const fs::path pcap = Capture(datagrams, 40000, 161);
  ExpectClean(pcap, datagrams.size());
  const std::string pdus = Tshark(pcap, "-T fields -e snmp.data");
  // One line for each datagram with the number of its PDU tag: four of v1, eight of v2c and three
  // of v3. The v2c row jumps from 3 to 5 because 4 is the v1 trap. The empty line keeps its place,
  // as tshark has no password here.
  EXPECT_EQ(pdus, "0\n1\n2\n3\n0\n1\n2\n3\n5\n6\n7\n8\n0\n0\n\n");  // the last is encrypted
  const std::string bulk = Tshark(pcap,
                                  "-Y snmp.getBulkRequest_element -T fields "
                                  "-e snmp.non_repeaters -e snmp.max_repetitions");
  EXPECT_EQ(bulk, "1\t10\n");
}

TEST_F(SnmpTshark, V1TrapLayout) {
  PDU trap;
  trap.type = kTrapV1;
  trap.enterprise = OID{1, 3, 6, 1, 4, 1, 99999, 1};
  trap.agent_addr = {127, 0, 0, 9};
  trap.generic_trap = 6;
  trap.specific_trap = 42;
  trap.timestamp = 123456;
  trap.varbinds = {{OID{1, 3, 6, 1, 2, 1, 1, 5, 0}, Value::Octets("feeder")}};
  const fs::path pcap = Capture({EncodeCommunity(0, "public", trap)}, 40000, 162);
  ExpectClean(pcap, 1);
  // Fields are printed in the order asked for, separated by tabs, so a swap of two integers in the
  // layout would show.
  EXPECT_EQ(Tshark(pcap,
                   "-T fields -e snmp.enterprise -e snmp.agent_addr -e snmp.generic_trap "
                   "-e snmp.specific_trap -e snmp.time_stamp"),
            "1.3.6.1.4.1.99999.1\t127.0.0.9\t6\t42\t123456\n");
}

TEST_F(SnmpTshark, AgentAnswersWithLongLengths) {
  // A running agent's answers: a 200-byte value (lengths in the 0x81 form) and a GETBULK answer
  // of several kilobytes (0x82). The 0x83 form needs 64 KiB of contents, more than one IPv4
  // datagram carries; the codec's tests cover it.
  ied_test::IedWorker worker(WorkerPath());
  const uint16_t port = FreePort();
  snmp::model::Device d = SampleDevice(port);
  // 200 bytes push the message past 127, the limit of the short length form, but keep it below
  // 256. The twenty points of 300 bytes make over 6,000, which needs two length bytes.
  d.points[0].value = std::string(200, 'd');
  for (int i = 0; i < 20; ++i) {
    snmp::model::Point p;
    p.oid = "1.3.6.1.4.1.99999.3." + std::to_string(i);
    p.type = "octets";
    p.value = std::string(300, 'v');
    d.points.push_back(p);
  }
  ASSERT_EQ(worker.Ok("agent_start", {{"device", DeviceJson(d)}})["started"][0]["ok"], true);

  std::vector<std::vector<uint8_t>> answers;
  PDU get = Request(kGetRequest, {"1.3.6.1.2.1.1.1.0"});
  PDU bulk = Request(kGetBulkRequest, {"1.3.6.1.4.1.99999.3"});
  // In a GETBULK this field is max-repetitions: 20, one for each point added above.
  bulk.error_index = 20;
  for (const PDU& req : {get, bulk}) {
    std::optional<PDU> answer = Ask(port, 1, "public", req);
    ASSERT_TRUE(answer);
    // Ask returns a decoded PDU, so the datagram for the capture is encoded again from it.
    answers.push_back(EncodeCommunity(1, "public", *answer));
  }
  // Byte 0 is the tag of the outer sequence and byte 1 starts its length: 0x81 announces one
  // length byte, 0x82 two.
  EXPECT_EQ(answers[0][1], 0x81);
  EXPECT_EQ(answers[1][1], 0x82);
  const fs::path pcap = Capture(answers, 161, 40000);
  ExpectClean(pcap, 2);
  const std::string counts = Tshark(pcap, "-T fields -e snmp.name -E occurrence=a -E aggregator=,");
  // The first line holds one name and no comma, the second 20 names and 19 commas.
  EXPECT_EQ(std::count(counts.begin(), counts.end(), ','), 19);  // 1 + 20 names, two lines
}

// With the users' passwords in tshark's user table, our v3 digests verify and our privacy
// decrypts, for every authentication and privacy protocol.
TEST_F(SnmpTshark, V3DigestsVerifyAndPrivacyDecrypts) {
  // The same protocol as our settings name it and as tshark's user table spells it.
  struct Proto {
    const char* ours;
    const char* theirs;
  };
  const Proto auths[] = {{"md5", "MD5"},         {"sha", "SHA1"},        {"sha224", "SHA2-224"},
                         {"sha256", "SHA2-256"}, {"sha384", "SHA2-384"}, {"sha512", "SHA2-512"}};
  std::vector<Proto> privs = {{"aes128", "AES"}};
  // DES is tested only where the crypto library at hand still offers it.
  if (DESAvailable()) privs.push_back({"des", "DES"});
  // The explicit length keeps the zero bytes, at which a plain C string would end.
  const std::string engine("\x80\0\0\0\x05xyz", 8);
  for (const Proto& auth : auths) {
    for (const Proto& priv : privs) {
      SCOPED_TRACE(std::string(auth.ours) + "/" + priv.ours);
      KeyCache cache;
      const Keys keys =
          cache.Localize(engine, "u", "authPriv", auth.ours, "authpass1", priv.ours, "privpass1");
      Header h;
      h.msg_id = 7;
      // The reportable flag stays off because the PDU is a response, which must not be answered
      // with a report.
      h.flags = kFlagAuth | kFlagPriv;
      h.engine_id = engine;
      h.boots = 2;
      h.time = 300;
      h.user_name = "u";
      h.context_engine_id = engine;
      const fs::path pcap = Capture({EncodeV3(&keys, 11, h, Sample(kResponse))}, 161, 40000);
      // The row gives the user, then protocol and password for authentication and for privacy.
      // tshark derives the keys from the passwords itself, so a match also confirms our key
      // localisation.
      const std::string users = std::string("-o 'uat:snmp_users:\"\",\"u\",\"") + auth.theirs +
                                "\",\"authpass1\",\"" + priv.theirs + "\",\"privpass1\"'";
      const std::string verbose = Tshark(pcap, users + " -V");
      EXPECT_EQ(verbose.find("Malformed"), std::string::npos) << verbose;
      EXPECT_EQ(verbose.find("[Expert Info (Error"), std::string::npos) << verbose;
      EXPECT_NE(verbose.find("[Authentication: OK]"), std::string::npos) << verbose;
      EXPECT_NE(verbose.find("Decrypted ScopedPDU"), std::string::npos);
      // Decryption with a wrong key also yields bytes, so a known value has to appear in the
      // result.
      EXPECT_NE(verbose.find("1.3.6.1.2.1.1.1.0: \"descr\""), std::string::npos)
          << "not decrypted\n"
          << verbose.substr(0, 3000);
    }
  }
}

}  // namespace
}  // namespace snmp_test
