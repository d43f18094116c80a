// Checks the publisher's frames against an independent decoder: Wireshark's GOOSE dissector,
// reading a capture file written here. Skips when tshark is missing.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "goose/publisher.h"
#include "goose/test_clock.h"
#include "goose/test_util.h"

namespace goose {
namespace {

using mms::Value;
using test::CapturedFrame;
using test::FakeClock;

class ScratchDir {
 public:
  explicit ScratchDir(const std::string& name)
      : path_(std::filesystem::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Runs the fake clock in 1 ms steps, keeping every frame with its capture time.
class Recorder {
 public:
  Recorder(FakeClock& clock, std::shared_ptr<MemoryTransport> transport)
      : clock_(clock), transport_(std::move(transport)) {}
  void Collect() {
    for (auto& bytes : transport_->Take()) frames_.push_back({clock_.WallNs(), std::move(bytes)});
  }
  void Run(Publisher& publisher, int ms) {
    for (int i = 0; i < ms; ++i) {
      clock_.AdvanceMs(1);
      publisher.Tick();
      Collect();
    }
  }
  const std::vector<CapturedFrame>& frames() const { return frames_; }

 private:
  FakeClock& clock_;
  std::shared_ptr<MemoryTransport> transport_;
  std::vector<CapturedFrame> frames_;
};

std::vector<Value> DataSet(bool position) {
  return {Value::Boolean(position),
          Value::BitString(13),
          Value::UtcTime(1700000000250, 0x0A),
          Value::Float(230.5f),
          Value::Integer(-7, 32),
          Value::Structure({Value::Integer(position ? 2 : 1, 8), Value::BitString(13)})};
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

TEST(GooseDissector, WiresharkReadsStateChangesAndRepetitions) {
  if (!test::HaveTool("tshark")) GTEST_SKIP() << "tshark is not installed";

  FakeClock clock;
  auto transport =
      std::make_shared<MemoryTransport>(MacAddress{0x02, 0xA0, 0xB1, 0xC2, 0xD3, 0xE4});
  PublisherConfig config;
  config.gocb_ref = "IED1LD0/LLN0$GO$gcb01";
  config.dat_set = "IED1LD0/LLN0$DS1";
  config.go_id = "IED1_GOOSE1";
  config.destination = {0x01, 0x0C, 0xCD, 0x01, 0x00, 0x01};
  config.vlan = VlanTag{4, 10, false};
  config.app_id = 0x1001;
  config.conf_rev = 2;
  config.min_time_ms = 4;
  config.max_time_ms = 1000;
  Publisher publisher(config, DataSet(false), clock);
  Recorder recorder(clock, transport);

  publisher.Enable(transport);  // st 1 sq 0 at 0
  recorder.Collect();
  recorder.Run(publisher, 30);       // sq 1..3 at 4, 12, 28
  publisher.Publish(DataSet(true));  // st 2 sq 0 at 30
  recorder.Collect();
  recorder.Run(publisher, 12);  // sq 1, 2 at 34, 42

  // An untagged block without goID, in simulation, beside it.
  PublisherConfig plain = config;
  plain.gocb_ref = "IED1LD0/LLN0$GO$gcb02";
  plain.vlan.reset();
  plain.go_id.reset();
  plain.simulation = true;
  plain.nds_com = true;
  Publisher second(plain, {Value::Boolean(true)}, clock);
  second.Enable(transport);
  recorder.Collect();

  ScratchDir dir("goose_dissector");
  const std::string pcap = dir.File("goose.pcap");
  test::WritePcapFile(pcap, recorder.frames());
  const std::string verbose = test::RunCommand("tshark -n -r '" + pcap + "' -V -Y goose");
  const std::vector<std::string> dissected = test::SplitFrames(verbose);
  ASSERT_EQ(dissected.size(), 8u) << verbose;

  struct Expected {
    uint32_t st_num, sq_num;
    uint64_t at_ms;
  };
  const std::vector<Expected> expected = {{1, 0, 0},  {1, 1, 4},  {1, 2, 12}, {1, 3, 28},
                                          {2, 0, 30}, {2, 1, 34}, {2, 2, 42}};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    const std::string& frame = dissected[i];
    for (const char* bad :
         {"Malformed", "Expert Info (Error", "Expert Info (Warning", "BER Error", "Unknown"}) {
      EXPECT_EQ(frame.find(bad), std::string::npos) << bad << " in\n" << frame;
    }
    std::vector<std::string> wanted = {
        "Source: 02:a0:b1:c2:d3:e4",
        "Destination: 01:0c:cd:01:00:01",
        "APPID: 0x1001",
        "Length: " + std::to_string(recorder.frames()[i].bytes.size() - 18),
        "gocbRef: IED1LD0/LLN0$GO$gcb01",
        "timeAllowedtoLive: 2000",
        "datSet: IED1LD0/LLN0$DS1",
        "goID: IED1_GOOSE1",
        "stNum: " + std::to_string(expected[i].st_num),
        "sqNum: " + std::to_string(expected[i].sq_num),
        "simulation: False",
        "confRev: 2",
        "ndsCom: False",
        "numDatSetEntries: 6",
        // The fraction of a second is cut to 24 bits.
        "t: Nov 14, 2023 22:13:20." +
            std::string(expected[i].st_num == 1 ? "000000000" : "029999971"),
        "boolean: " + std::string(expected[i].st_num == 2 ? "True" : "False"),
        "float value: 230.5",
        "integer: -7",
        "utc-time: Nov 14, 2023 22:13:20.250",
    };
    for (const std::string& text : wanted) {
      EXPECT_NE(frame.find(text), std::string::npos) << "missing \"" << text << "\" in\n" << frame;
    }
  }
  const std::string& untagged = verbose.substr(verbose.rfind("Frame "));
  EXPECT_EQ(untagged.find("802.1Q"), std::string::npos) << untagged;
  EXPECT_EQ(untagged.find("goID"), std::string::npos) << untagged;
  EXPECT_NE(untagged.find("simulation: True"), std::string::npos) << untagged;
  EXPECT_NE(untagged.find("ndsCom: True"), std::string::npos) << untagged;

  // The capture times show the retransmission spacing.
  const std::vector<std::string> rows = Lines(test::RunCommand(
      "tshark -n -r '" + pcap +
      "' -Y goose -T fields -E separator=, -e frame.time_relative -e goose.stNum -e goose.sqNum"));
  ASSERT_EQ(rows.size(), 8u);
  for (size_t i = 0; i < expected.size(); ++i) {
    char row[64];
    std::snprintf(row, sizeof row, "%.9f,%u,%u", expected[i].at_ms / 1000.0, expected[i].st_num,
                  expected[i].sq_num);
    EXPECT_EQ(rows[i], row);
  }
  EXPECT_EQ(rows[7], "0.042000000,1,0");
}

}  // namespace
}  // namespace goose
