// tshark as the independent judge of our frames: the golden frames and a sample of every coded
// type fed through text2pcap, and a live client-server session captured on lo. No frame may
// be malformed or carry an expert error, and the decoded fields must be the ones sent. Skips
// without tshark or the right to capture.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "iec104/apdu.h"
#include "iec104/connection.h"
#include "iec104/server.h"
#include "iec104/testing/recorder.h"
#include "iec104/testing/samples.h"
#include "mms/server/testing/tshark_capture.h"
#include "netio/address.h"
#include "peertest/tools.h"

namespace iec104 {
namespace {

using namespace std::chrono_literals;
using peertest::HaveTool;
using peertest::RunCommand;
using peertest::SplitFrames;

void ExpectClean(const std::string& frame) {
  EXPECT_EQ(frame.find("Malformed"), std::string::npos) << frame;
  EXPECT_EQ(frame.find("Expert Info (Error"), std::string::npos) << frame;
  EXPECT_EQ(frame.find("Expert Info (Warning"), std::string::npos) << frame;
}

// As ExpectClean for a frame captured live on a busy machine, where the kernel may send a
// segment again that had arrived (a loss probe fired before the acknowledgement was handled),
// and the peer's D-SACK for it carries a warning of TCP's own: the same octets, nothing of ours.
void ExpectCleanLive(std::string frame) {
  const std::string dsack = "[Expert Info (Warning/Sequence): D-SACK Sequence]";
  for (size_t at; (at = frame.find(dsack)) != std::string::npos;) frame.erase(at, dsack.size());
  ExpectClean(frame);
}

struct Sample {
  std::string name;
  std::vector<uint8_t> frame;
  std::vector<std::string> dissected;
};

TEST(Iec104Tshark, GoldenFramesAndEveryTypeDecodeCleanly) {
  if (!HaveTool("tshark") || !HaveTool("text2pcap")) GTEST_SKIP() << "tshark is not installed";
  std::vector<Sample> samples;
  for (const auto& g : testing::GoldenFrames()) samples.push_back({g.name, g.build(), g.dissected});
  uint16_t seq = 0;
  for (const auto& t : testing::TypeSamples()) {
    Asdu a = Asdu::Create(t.type, false, cot::kSpontaneous, 0, 1);
    a.AddObject(t.a);
    char type_text[64];
    std::snprintf(type_text, sizeof type_text, "TypeId: %s (%d)", TypeIdName(t.type), t.type);
    std::vector<std::string> dissected = {type_text, "IOA: " + std::to_string(t.a.ioa)};
    // A read command names one object; the dissector shows further ones as raw data.
    if (t.type != C_RD_NA_1) {
      a.AddObject(t.b);
      dissected.push_back("IOA: " + std::to_string(t.b.ioa));
    }
    samples.push_back({TypeIdName(t.type), EncodeI(seq++, 0, a.bytes()), dissected});
  }
  const auto dir =
      std::filesystem::temp_directory_path() / ("iec104_tshark_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    std::ofstream dump(dir / "frames.txt");
    for (const auto& s : samples) peertest::WriteHexDump(dump, s.frame);
  }
  const std::string out =
      RunCommand("text2pcap -q -T 40000,2404 '" + (dir / "frames.txt").string() + "' '" +
                 (dir / "frames.pcap").string() + "' 2>&1 && tshark -n -V -r '" +
                 (dir / "frames.pcap").string() + "' 2>&1");
  std::filesystem::remove_all(dir);
  const std::vector<std::string> frames = SplitFrames(out);
  ASSERT_EQ(frames.size(), samples.size()) << out;
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(samples[i].name);
    ExpectClean(frames[i]);
    EXPECT_NE(frames[i].find("IEC 60870-5-104"), std::string::npos) << frames[i];
    for (const std::string& text : samples[i].dissected) {
      EXPECT_NE(frames[i].find(text), std::string::npos) << "missing \"" << text << "\" in\n"
                                                         << frames[i];
    }
  }
}

TEST(Iec104Tshark, ALiveSessionDecodesWithTheFieldsSent) {
  if (!HaveTool("tshark")) GTEST_SKIP() << "tshark is not installed";
  Server server;
  server.SetLocalAddress("127.0.0.1");
  server.SetLocalPort(0);
  server.SetInterrogationHandler([](ServerConnection& c, const Asdu& request, int) {
    c.SendActCon(request, false);
    Asdu floats = Asdu::Create(M_ME_NC_1, false, cot::kInterrogatedByStation, 0, request.ca());
    for (uint32_t ioa = 4001; ioa <= 4003; ++ioa) {
      InformationObject o;
      o.ioa = ioa;
      o.value = 12.5;
      o.quality = quality::kInvalid;
      floats.AddObject(o);
    }
    c.SendAsdu(floats);
    c.SendActTerm(request);
    return true;
  });
  server.SetClockSyncHandler([](ServerConnection&, const Asdu&, Cp56Time&) { return true; });
  server.SetAsduHandler([](ServerConnection& c, const Asdu& a) {
    c.SendActCon(a, a.Element(0).ioa != 5000);  // IOA 5000 is known, any other refused
    return true;
  });
  ASSERT_EQ(server.Start(), 0);

  const auto dir =
      std::filesystem::temp_directory_path() / ("iec104_live_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "session.pcapng").string();
  mms::server::testing::TsharkCapture capture(
      file, netio::ParseEndpoint("127.0.0.1", static_cast<uint16_t>(server.port())));
  if (!capture.live()) {
    const std::string log = capture.log();
    std::filesystem::remove_all(dir);
    GTEST_SKIP() << "cannot capture on lo: " << log;
  }
  {
    testing::Recorder client;
    Connection c("127.0.0.1", server.port());
    client.Attach(c);
    ASSERT_TRUE(c.Connect());
    ASSERT_TRUE(c.SendStartDt());
    ASSERT_TRUE(client.WaitEvent("startdt con"));
    ASSERT_TRUE(c.SendInterrogation(cot::kActivation, 7, 20));
    ASSERT_TRUE(client.WaitAsdus(3));
    ASSERT_TRUE(c.SendClockSync(7, Cp56Time::FromMs(testing::kSampleTimeMs)));
    InformationObject command;
    command.ioa = 5000;
    command.value = 1;
    command.select = true;
    command.time = Cp56Time::FromMs(testing::kSampleTimeMs);
    ASSERT_TRUE(c.SendProcessCommand(cot::kActivation, 7, C_SC_TA_1, command));
    command.ioa = 5001;
    command.select = false;
    ASSERT_TRUE(c.SendProcessCommand(cot::kActivation, 7, C_SC_TA_1, command));
    Asdu test = Asdu::Create(C_DC_NA_1, false, cot::kActivation, 0, 7, true);  // test bit
    InformationObject dco;
    dco.ioa = 5002;
    dco.value = 2;
    dco.qualifier = 3;
    test.AddObject(dco);
    ASSERT_TRUE(c.SendAsdu(test));
    ASSERT_TRUE(client.WaitAsdus(7));
    // The server's last frame has arrived: the capture ends with the session still open, so
    // that it holds every frame of the session and none of the teardown, where a busy kernel
    // may answer a late segment with a reset after either side has closed.
    capture.Stop();
  }
  const std::string decode = "tshark -n -r '" + file +
                             "' -d tcp.port==" + std::to_string(server.port()) + ",iec60870_104 ";
  // Every frame decodes cleanly; the connects that showed the capture live carry no data, and
  // only the session's own frames are held to having no warning at all.
  for (const std::string& frame : SplitFrames(RunCommand(decode + "-V 2>&1"))) {
    EXPECT_EQ(frame.find("Malformed"), std::string::npos) << frame;
    EXPECT_EQ(frame.find("Expert Info (Error"), std::string::npos) << frame;
  }
  const std::string stream =
      RunCommand(decode + "-Y iec60870_104 -T fields -e tcp.stream 2>/dev/null | sort -u");
  ASSERT_EQ(std::count(stream.begin(), stream.end(), '\n'), 1) << "one session: " << stream;
  const std::string verbose =
      RunCommand(decode + "-Y 'tcp.stream == " + stream.substr(0, stream.size() - 1) + "' -V 2>&1");
  const std::vector<std::string> frames = SplitFrames(verbose);
  ASSERT_FALSE(frames.empty()) << verbose;
  for (const std::string& frame : frames) ExpectCleanLive(frame);
  for (const char* text : {"UType: STARTDT act",
                           "UType: STARTDT con",
                           "TypeId: C_IC_NA_1 (100)",
                           "CauseTx: Act (6)",
                           "CauseTx: ActCon (7)",
                           "CauseTx: ActTerm (10)",
                           "Addr: 7",
                           "TypeId: M_ME_NC_1 (13)",
                           "CauseTx: Inrogen (20)",
                           "IOA: 4003",
                           "Value: 12.5",
                           "IV: Invalid",
                           "TypeId: C_CS_NA_1 (103)",
                           "TypeId: C_SC_TA_1 (58)",
                           "IOA: 5000",
                           "IOA: 5001",
                           "S/E: Select",
                           "S/E: Execute",
                           "Negative: True",
                           "CP56Time: May 17, 2024 13:45:30.250000000 UTC"}) {
    EXPECT_NE(verbose.find(text), std::string::npos) << "missing \"" << text << "\"";
  }
  // The I frames each way are numbered from 0 without a gap.
  const std::string numbers = RunCommand(
      decode + "-Y 'iec60870_104.type == 0' -T fields -e tcp.srcport -e iec60870_104.tx");
  std::istringstream lines(numbers);
  std::string line;
  std::map<std::string, int> next;
  int i_frames = 0;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string port;
    int tx = -1;
    fields >> port >> tx;
    EXPECT_EQ(tx, next[port]++) << numbers;
    ++i_frames;
  }
  EXPECT_EQ(i_frames, 5 + 7) << numbers;  // GI, clock, three commands; their answers
  if (!::testing::Test::HasFailure()) std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace iec104
