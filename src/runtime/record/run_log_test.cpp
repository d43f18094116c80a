#include "runtime/record/run_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "platform/test_util.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
using platform::testing::ReadFile;

std::vector<std::string> Lines(const std::string& path) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

pyjson::ObjectPtr J(std::string_view json) { return pyjson::Decode(json).AsObject(); }

// The event lines of a segment without their run id, for comparing.
std::vector<std::string> Events(const RunLog& log, int segment = 0) {
  std::vector<std::string> out;
  char name[32];
  std::snprintf(name, sizeof name, "/events-%04d.jsonl", segment);
  const std::string prefix = "{\"run_id\":\"" + log.RunID() + "\",";
  for (const auto& line : Lines(log.Path() + name)) {
    EXPECT_EQ(line.rfind(prefix, 0), 0u) << line;
    out.push_back("{" + line.substr(prefix.size()));
  }
  return out;
}

// Polls until the segment holds n lines.
std::vector<std::string> EventsOnce(const RunLog& log, size_t n) {
  for (int i = 0; i < 400; i++) {
    auto got = Events(log);
    if (got.size() >= n) return got;
    std::this_thread::sleep_for(50ms);
  }
  return Events(log);
}

class RunLogTest : public ::testing::Test {
 protected:
  platform::testing::TempFolder dir_;
  const std::string root_ = dir_ / "logs";
};

TEST_F(RunLogTest, ManifestAndIndex) {
  base::FakeClock clock(base::Clock::WallTime(std::chrono::microseconds(1'700'000'000'000'001)));
  auto log = RunLog::Open(root_, "", clock);
  EXPECT_TRUE(std::regex_match(log->RunID(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(log->Path(), root_ + "/" + log->RunID());
  log->Write(J(R"({"id":1,"kind":"runtime","timestamp":1.5,"state":"running"})"));
  log->Close();
  const std::string id = log->RunID();
  const std::string at = "\"at\":\"2023-11-14T22:13:20.000001+00:00\"";
  EXPECT_EQ(
      Lines(log->Path() + "/manifest.jsonl"),
      (std::vector<std::string>{"{\"kind\":\"run_started\",\"run_id\":\"" + id + "\"," + at +
                                    ",\"application\":\"unknown\"}",
                                "{\"kind\":\"segment_opened\",\"run_id\":\"" + id + "\"," + at +
                                    ",\"file\":\"events-0000.jsonl\"}",
                                "{\"kind\":\"run_closed\",\"run_id\":\"" + id + "\"," + at + "}"}));
  EXPECT_EQ(Lines(root_ + "/runs.jsonl").size(), 2u);
  EXPECT_EQ(Events(*log), std::vector<std::string>{
                              R"({"id":1,"kind":"runtime","timestamp":1.5,"state":"running"})"});

  auto second = RunLog::Open(root_, "1.2.3");
  second->Close();
  const auto index = Lines(root_ + "/runs.jsonl");
  ASSERT_EQ(index.size(), 4u);
  EXPECT_NE(index[2].find("\"application\":\"1.2.3\""), std::string::npos);
}

TEST_F(RunLogTest, FolderThatCannotBeMadeIsAnError) {
  ASSERT_EQ(::close(::creat((dir_ / "file").c_str(), 0644)), 0);
  EXPECT_THROW(RunLog::Open(dir_ / "file", "x"), std::system_error);
}

TEST_F(RunLogTest, SegmentsRollOverAtTenMebibytes) {
  auto log = RunLog::Open(root_, "x");
  auto record = [](size_t blob) {
    auto r = pyjson::NewObject();
    r->Set("kind", "x").Set("blob", std::string(blob, 'b'));
    return r;
  };
  // Ten lines of 1,000,000 bytes and change fit; the eleventh goes to the next file.
  for (int i = 0; i < 11; i++) log->Write(record(1'000'000));
  log->Write(record(11'000'000));  // longer than a segment: a file of its own
  log->Write(record(10));
  log->Close();
  const auto manifest = Lines(log->Path() + "/manifest.jsonl");
  ASSERT_EQ(manifest.size(), 6u);
  for (int i = 0; i < 4; i++) {
    EXPECT_NE(manifest[1 + i].find("\"file\":\"events-000" + std::to_string(i) + ".jsonl\""),
              std::string::npos)
        << manifest[1 + i];
  }
  EXPECT_EQ(Events(*log, 0).size(), 10u);
  EXPECT_EQ(Events(*log, 1).size(), 1u);
  EXPECT_EQ(Events(*log, 2).size(), 1u);
  EXPECT_EQ(Events(*log, 3).size(), 1u);
  EXPECT_LE(std::filesystem::file_size(log->Path() + "/events-0000.jsonl"), kSegmentLimit);
}

TEST_F(RunLogTest, GeneratorSignalsBecomeSummaries) {
  auto log = RunLog::Open(root_, "x");
  for (
      const char* r : {
          R"({"id":1,"kind":"signal","timestamp":100.1,"ied_id":"i","ref":"A","value":1,"source":"generator"})",
          R"({"id":2,"kind":"signal","timestamp":100.5,"ied_id":"j","ref":"C","value":5,"source":"generator"})",
          R"({"id":3,"kind":"signal","timestamp":100.2,"ied_id":"i","ref":"B","value":2,"source":"generator"})",
          R"({"id":4,"kind":"signal","timestamp":100.9,"ied_id":"i","ref":"A","value":3,"source":"generator"})",
          R"({"id":5,"kind":"signal","ied_id":"i","ref":"A","value":9,"source":"generator"})",
          R"({"id":6,"kind":"signal","timestamp":100.9,"ied_id":"i","ref":"M","value":0,"source":"manual"})",
          R"({"id":7,"kind":"ied_runtime","timestamp":101.0,"ied_id":"i","state":"running"})",
          R"({"id":8,"kind":"signal","timestamp":101.5,"ied_id":"i","ref":"A","value":4,"source":"generator"})",
      }) {
    log->Write(J(r));
  }
  // Both the timestamp-less generator event and the manual one are lines of their own; the
  // later second of event 7 writes the two open windows first.
  const auto got = EventsOnce(*log, 5);
  EXPECT_EQ(
      got,
      (std::vector<std::string>{
          R"({"id":5,"kind":"signal","ied_id":"i","ref":"A","value":9,"source":"generator"})",
          R"({"id":6,"kind":"signal","timestamp":100.9,"ied_id":"i","ref":"M","value":0,"source":"manual"})",
          R"({"kind":"signal_summary","ied_id":"i","source":"generator","second":100,"samples":3,"from_id":1,"to_id":4,"values":{"A":3,"B":2}})",
          R"({"kind":"signal_summary","ied_id":"j","source":"generator","second":100,"samples":1,"from_id":2,"to_id":2,"values":{"C":5}})",
          R"({"id":7,"kind":"ied_runtime","timestamp":101.0,"ied_id":"i","state":"running"})",
      }));
  log->Close();  // the window of second 101 is written at the close, before run_closed
  EXPECT_EQ(
      Events(*log).back(),
      R"({"kind":"signal_summary","ied_id":"i","source":"generator","second":101,"samples":1,"from_id":8,"to_id":8,"values":{"A":4}})");
  EXPECT_NE(Lines(log->Path() + "/manifest.jsonl").back().find("run_closed"), std::string::npos);
}

TEST_F(RunLogTest, TickWritesWindowsOfPastSeconds) {
  base::FakeClock clock(base::Clock::WallTime(std::chrono::seconds(151)));
  auto log = RunLog::Open(root_, "x", clock);
  log->Write(J(
      R"({"id":1,"kind":"signal","timestamp":150,"ied_id":"i","ref":"A","value":1,"source":"generator"})"));
  log->Write(J(
      R"({"id":2,"kind":"signal","timestamp":150.5,"ied_id":"k","ref":"A","value":1,"source":"generator"})"));
  // Ticks at 151 look at second 150, which is not past yet.
  std::this_thread::sleep_for(1500ms);
  EXPECT_TRUE(Events(*log).empty());
  clock.Advance(1s);
  const auto got = EventsOnce(*log, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_NE(got[0].find("\"ied_id\":\"i\",\"source\":\"generator\",\"second\":150"),
            std::string::npos);
  log->Close();
  EXPECT_EQ(Events(*log).size(), 2u);
}

TEST_F(RunLogTest, EveryLineReadsBackWithPython) {
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 missing";
  auto log = RunLog::Open(root_, "v\xC3\xA9");
  log->Write(J(
      R"({"id":1,"kind":"signal","timestamp":1,"ied_id":"i","ref":"A","value":"\u00e9\n","source":"generator"})"));
  log->Write(
      J(R"({"id":2,"kind":"control","timestamp":3,"text":"\u2028 \ud83d\ude00","n":1e300})"));
  log->Close();
  auto python =
      platform::PipedChild::Start({"/usr/bin/python3", "-c",
                                   "import json, pathlib, sys\n"
                                   "n = 0\n"
                                   "for p in pathlib.Path(sys.argv[1]).rglob('*.jsonl'):\n"
                                   "    data = p.read_bytes()\n"
                                   "    assert data.endswith(b'\\n') and b'\\r' not in data, p\n"
                                   "    for line in data.decode('ascii').split('\\n')[:-1]:\n"
                                   "        assert isinstance(json.loads(line), dict), line\n"
                                   "        n += 1\n"
                                   "print(n)\n",
                                   root_});
  python->CloseInput();
  std::string out;
  char buffer[256];
  for (ssize_t n; (n = ::read(python->OutputFD(), buffer, sizeof buffer)) > 0;)
    out.append(buffer, n);
  EXPECT_EQ(python->Wait(), (platform::ExitStatus{0, 0}));
  // manifest 3, runs.jsonl 2, events 2 (the control line and the summary).
  EXPECT_EQ(out, "7\n");
}

}  // namespace
}  // namespace runtime
