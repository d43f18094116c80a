#include "runtime/record/run_log.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/process.h"
#include "platform/test_util.h"
#include "runtime/pyval/pyval.h"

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

// A connection event of a worker as the runtime publishes it.
pyjson::ObjectPtr Connection(int64_t id, double timestamp, const std::string& ied,
                             const std::string& peer, bool connected) {
  auto r = pyjson::NewObject();
  r->Set("id", id)
      .Set("kind", "connection")
      .Set("timestamp", timestamp)
      .Set("ied_id", ied)
      .Set("connected", connected)
      .Set("peer", peer);
  return r;
}

// The bytes of the folder's files; files the writer removes meanwhile count as gone.
uint64_t FilesBytes(const std::string& folder) {
  uint64_t bytes = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec)) {
    std::error_code size_ec;
    const uintmax_t size = e.file_size(size_ec);
    if (!size_ec && e.is_regular_file(size_ec)) bytes += size;
  }
  return bytes;
}

// Every event line of the run, all segments in order.
std::vector<pyjson::ObjectPtr> AllEvents(const RunLog& log) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(log.Path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("events-")) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<pyjson::ObjectPtr> out;
  for (const auto& name : names) {
    for (const auto& line : Lines(log.Path() + "/" + name)) out.push_back(J(line));
  }
  return out;
}

// Floods of worker events over simulated seconds, with the runtime's own records among them:
// the own records all stay, every worker event is a line or counted once, and the lines of a
// second stay few whatever the peers do.
TEST_F(RunLogTest, WorkerFloodsBecomeCountsAndTheRunsOwnRecordsStay) {
  struct Case {
    const char* name;
    int seconds;
    int per_second;
    // The peer text of event i of a second.
    std::function<std::string(int)> peer;
    size_t blob;  // bytes of text each event carries besides
  };
  const Case cases[] = {
      {"one peer from new ports", 4, 20000,
       [](int i) { return "127.0.0.1:" + std::to_string(1024 + i % 60000); }, 0},
      {"many peers", 4, 20000,
       [](int i) {
         return fmt::format("127.{}.{}.{}:{}", (i >> 16) & 255, (i >> 8) & 255, i & 255, 40000);
       },
       0},
      {"one peer, large events", 4, 2000, [](int) { return std::string("[::1]:5000"); }, 20000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::testing::TempFolder dir;
    // The log's ticks see the time of the events, as they do in a run.
    base::FakeClock clock(base::Clock::WallTime(std::chrono::seconds(1000)));
    auto log = RunLog::Open(dir / "logs", "x", clock);
    int64_t id = 0;
    int64_t own = 0;
    for (int s = 0; s < c.seconds; s++) {
      for (int i = 0; i < c.per_second; i++) {
        const double t = 1000 + s + i / double(c.per_second);
        auto r = Connection(++id, t, i % 2 ? "IED1" : "IED2", c.peer(i / 2), i % 4 < 2);
        if (c.blob) r->Set("blob", std::string(c.blob, 'b'));
        log->Write(r, RunLog::Source::kWorker);
        if (i == c.per_second - 1) clock.Advance(1s);
        if (i % 1000 == 0) {
          auto mine = pyjson::NewObject();
          mine->Set("id", ++id)
              .Set("kind", "ied_runtime")
              .Set("timestamp", t)
              .Set("ied_id", "IED1");
          log->Write(mine);
          own++;
        }
      }
    }
    log->Close();
    const uint64_t bytes = FilesBytes(log->Path());
    const auto events = AllEvents(*log);
    int64_t own_lines = 0, worker_lines = 0, counted = 0;
    std::map<int64_t, int64_t> lines_per_second;
    for (const auto& e : events) {
      const std::string kind = pyval::Str(e.get(), "kind");
      if (kind == "ied_runtime") own_lines++;
      if (kind == "connection") worker_lines++;
      if (kind == "event_summary") counted += e->Find("count")->AsInt();
      if (kind != "ied_runtime") {
        const pyjson::Value* second = e->Find("second");
        const int64_t at = second
                               ? second->AsInt()
                               : static_cast<int64_t>(std::floor(e->Find("timestamp")->AsFloat()));
        lines_per_second[at]++;
      }
    }
    EXPECT_EQ(own_lines, own);
    EXPECT_EQ(worker_lines + counted, int64_t{c.seconds} * c.per_second);
    // A second's own lines, and its counts written at most twice: when a later second comes and
    // when a tick comes while the writer still has records of that second to go.
    for (const auto& [second, n] : lines_per_second) EXPECT_LE(n, 512 + 2 * 257) << second;
    // Half a MiB of lines of their own and the counts, each second.
    EXPECT_LE(bytes, uint64_t(c.seconds) * (700 << 10)) << bytes;
    std::printf("[ %s ] %d events in %d s: %llu bytes, %lld lines\n", c.name,
                c.seconds * c.per_second, c.seconds, static_cast<unsigned long long>(bytes),
                static_cast<long long>(events.size()));
  }
}

// The count lines of one second: one per IED, event and peer address, then one for the rest.
TEST_F(RunLogTest, CountsKeepTheirKeys) {
  RunLogLimits limits;
  limits.worker_lines = 4;
  limits.worker_lines_per_key = 1;
  limits.worker_summaries = 1;
  auto log = RunLog::Open(root_, "x", base::SystemClock(), nullptr, limits);
  const char* peers[] = {"10.0.0.1:1", "10.0.0.1:2", "10.0.0.2:3", "10.0.0.1:4",
                         "10.0.0.3:5", "10.0.0.4:6", "10.0.0.1:7"};
  int64_t id = 0;
  for (const char* peer : peers)
    log->Write(Connection(++id, 5.5, "I", peer, true), RunLog::Source::kWorker);
  auto deadband = pyjson::NewObject();
  deadband->Set("id", ++id)
      .Set("kind", "deadband_written")
      .Set("timestamp", 5.9)
      .Set("ied_id", "I");
  log->Write(deadband, RunLog::Source::kWorker);
  log->Close();
  std::vector<std::string> got;
  for (const auto& line : Events(*log)) got.push_back(line);
  EXPECT_EQ(
      got,
      (std::vector<std::string>{
          R"({"id":1,"kind":"connection","timestamp":5.5,"ied_id":"I","connected":true,"peer":"10.0.0.1:1"})",
          R"({"id":3,"kind":"connection","timestamp":5.5,"ied_id":"I","connected":true,"peer":"10.0.0.2:3"})",
          R"({"id":5,"kind":"connection","timestamp":5.5,"ied_id":"I","connected":true,"peer":"10.0.0.3:5"})",
          R"({"id":6,"kind":"connection","timestamp":5.5,"ied_id":"I","connected":true,"peer":"10.0.0.4:6"})",
          R"({"kind":"event_summary","ied_id":"I","event":"connection","peer":"10.0.0.1","second":5,"count":3,"connected":3,"closed":0,"from_id":2,"to_id":7})",
          R"({"kind":"event_summary","ied_id":null,"event":null,"second":5,"count":1,"from_id":8,"to_id":8})",
      }));
}

// A run's segments stay within its budget, the oldest removed first: the manifest says which
// and the user is told once (then at most once a minute, and at the close).
TEST_F(RunLogTest, ARunKeepsItsNewestBytes) {
  RunLogLimits limits;
  limits.segment_bytes = 4096;
  limits.run_bytes = 40960;
  limits.manifest_bytes = 2048;
  std::vector<pyjson::ObjectPtr> notices;
  auto log = RunLog::Open(
      root_, "x", base::SystemClock(), [&](pyjson::ObjectPtr p) { notices.push_back(p); }, limits);
  uint64_t peak = 0;
  for (int i = 0; i < 3000; i++) {
    auto r = pyjson::NewObject();
    r->Set("id", i).Set("kind", "x").Set("blob", std::string(100, 'b'));
    log->Write(r);
    if (i % 100 == 0) {
      // The writer is racing; what is on disk at any moment is within the budget.
      std::this_thread::sleep_for(1ms);
      peak = std::max(peak, FilesBytes(log->Path()));
    }
  }
  log->Close();
  const uint64_t bytes = FilesBytes(log->Path());
  EXPECT_LE(bytes, limits.run_bytes);
  EXPECT_LE(peak, limits.run_bytes);
  const auto events = AllEvents(*log);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()->Find("id")->AsInt(), 2999);  // the newest stay
  EXPECT_GT(events.front()->Find("id")->AsInt(), 0);
  EXPECT_FALSE(std::filesystem::exists(log->Path() + "/events-0000.jsonl"));
  const auto manifest = Lines(log->Path() + "/manifest.jsonl");
  EXPECT_NE(manifest.front().find("run_started"), std::string::npos);
  EXPECT_NE(manifest.back().find("run_closed"), std::string::npos);
  bool counted = false;
  for (const auto& line : manifest)
    counted |= line.find("\"segments_removed\"") != std::string::npos;
  EXPECT_TRUE(counted);
  EXPECT_LE(std::filesystem::file_size(log->Path() + "/manifest.jsonl"), 2048u + 200u);
  ASSERT_EQ(notices.size(), 2u);  // the first removal at once, the rest at the close
  EXPECT_EQ(pyval::Str(notices[0].get(), "run_id"), log->RunID());
  EXPECT_NE(pyval::Str(notices[0].get(), "message").find("newest 0 MiB"), std::string::npos);
  EXPECT_EQ(notices[0]->Find("removed")->AsList()->at(0).AsString(), "events-0000.jsonl");
}

// Runs past the budget of all runs, or past their number, are removed oldest first when a run
// opens; a run being written is never taken, and the index keeps only runs on disk.
TEST_F(RunLogTest, AllRunsKeepTheirBudget) {
  RunLogLimits limits;
  limits.segment_bytes = 4096;
  limits.run_bytes = 16384;
  limits.all_bytes = 65536;
  limits.max_runs = 5;
  limits.index_bytes = 1024;
  std::vector<pyjson::ObjectPtr> notices;
  auto note = [&](pyjson::ObjectPtr p) { notices.push_back(p); };
  // A foreign file and folder in the root are left alone.
  std::filesystem::create_directories(root_ + "/keep");
  AppendLine(root_ + "/launcher-20260101.log", *J(R"({"a":1})"));
  auto held = RunLog::Open(root_, "x", base::SystemClock(), note, limits);
  std::vector<std::string> ids;
  for (int run = 0; run < 12; run++) {
    auto log = RunLog::Open(root_, "x", base::SystemClock(), note, limits);
    for (int i = 0; i < (run % 3) * 60; i++) {
      auto r = pyjson::NewObject();
      r->Set("id", i).Set("kind", "x").Set("blob", std::string(200, 'b'));
      log->Write(r);
    }
    log->Close();
    ids.push_back(log->RunID());
    uint64_t total = 0;
    size_t runs = 0;
    for (const auto& e : std::filesystem::directory_iterator(root_)) {
      if (e.is_directory() && e.path().filename().string().size() == 32) {
        total += FilesBytes(e.path().string());
        runs++;
      }
    }
    EXPECT_LE(total, limits.all_bytes);
    EXPECT_LE(runs, limits.max_runs);
  }
  EXPECT_TRUE(std::filesystem::exists(held->Path() + "/manifest.jsonl"));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/" + ids.back()));
  EXPECT_FALSE(std::filesystem::exists(root_ + "/" + ids.front()));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/keep"));
  EXPECT_TRUE(std::filesystem::exists(root_ + "/launcher-20260101.log"));
  size_t run_notices = 0;
  for (const auto& n : notices) {
    run_notices +=
        pyval::Str(n.get(), "message").find("oldest runs were removed") != std::string::npos;
  }
  EXPECT_GT(run_notices, 0u);
  EXPECT_LE(std::filesystem::file_size(root_ + "/runs.jsonl"), 1024u + 2 * 200u);
  held->Close();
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
