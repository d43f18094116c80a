// The device tools' foundations: worker round trips (requests/s, p50/p99), a 16 MiB reply
// against decoding the same bytes, reading a 5 MB CSV trace against python3's csv module, and
// reading the tool settings with 50 endpoints of 200 watched items.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "comparison.h"
#include "tools/memory/memory.h"
#include "tools/pycsv/pycsv.h"
#include "tools/worker/worker.h"

namespace {

using namespace std::chrono_literals;

// The 64 bytes leave room for the JSON around the payload. In BM_DecodeBigReply that wrapping
// takes 63 bytes, so the whole body comes to one byte less than 16 MiB.
constexpr size_t kBigReply = 16 * 1024 * 1024 - 64;  // a reply frame just below the limit

// One worker serves all iterations, so its start is not part of the figures. Each round trip is
// also timed by hand, because the percentiles need the single durations and not just the mean.
void BM_WorkerRoundTrip(benchmark::State& state) {
  auto p = tools::worker::Spawn(TRV_FAKE_WORKER, nullptr);
  pyjson::ObjectPtr args = pyjson::NewObject();
  args->Set("value", "ping");
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(p->Request("echo", 30s, args.get()));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0)
                     .count());
  }
  std::sort(us.begin(), us.end());
  state.counters["p50_us"] = us[us.size() / 2];
  // With 200 samples this picks index 198 of the sorted times; with one sample both percentiles
  // are that sample.
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  // kIsRate divides the count by the elapsed time, which UseRealTime makes wall time, so waiting
  // for the worker counts.
  state.counters["requests/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                    benchmark::Counter::kIsRate);
  p->Close();
}
BENCHMARK(BM_WorkerRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_WorkerBigReply(benchmark::State& state) {
  auto p = tools::worker::Spawn(TRV_FAKE_WORKER, nullptr);
  pyjson::ObjectPtr args = pyjson::NewObject();
  // The worker is asked for a payload of the same length as BM_DecodeBigReply builds, so the
  // difference between the two results is what the trip through the worker adds.
  args->Set("n", static_cast<int64_t>(kBigReply));
  for (auto _ : state) benchmark::DoNotOptimize(p->Request("big", 60s, args.get()));
  p->Close();
}
BENCHMARK(BM_WorkerBigReply)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DecodeBigReply(benchmark::State& state) {
  // Built once outside the loop, so that only decoding is timed.
  const std::string body = "{\"id\":\"0123456789abcdef0123456789abcdef\",\"ok\":true,\"result\":\"" +
                           std::string(kBigReply, 'b') + "\"}";
  for (auto _ : state) benchmark::DoNotOptimize(pyjson::Decode(body));
}
BENCHMARK(BM_DecodeBigReply)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 5 MB trace: time and value columns with a quoted note now and then.
const std::string& Trace() {
  // Built on first use and then shared by the benchmark, the Python run and the throughput
  // figures, so all of them refer to the same bytes.
  static const std::string text = [] {
    std::string t = "time,value,note\r\n";
    for (int i = 0; t.size() < 5'000'000; ++i) {
      // Every tenth row has a quoted note holding a comma and doubled quotes, which must be read
      // as one field: a, quoted "note". The size is checked between rows, so the text ends on a
      // whole row.
      t += std::to_string(i * 0.01) + "," + std::to_string(i % 1000 * 1.5) +
           (i % 10 == 0 ? ",\"a, quoted \"\"note\"\"\"\r\n" : ",plain\r\n");
    }
    return t;
  }();
  return text;
}

void BM_ReadAllTrace(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tools::pycsv::ReadAll(Trace(), true));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * Trace().size()));
}
BENCHMARK(BM_ReadAllTrace)->Unit(benchmark::kMillisecond)->UseRealTime();

// python3's csv.reader over the same text, best of five, as milliseconds (nullopt without it).
std::optional<double> PythonCsvMillis() {
  const std::string dir = std::filesystem::temp_directory_path() / "tools_bench_csv";
  std::filesystem::create_directories(dir);
  // Both streams are temporaries, closed and flushed at the end of their statements, so the files
  // are complete before Python opens them.
  std::ofstream(dir + "/trace.csv", std::ios::binary) << Trace();
  // The newline arguments stop Python from translating the CRLF line ends, so its parser sees the
  // same text. The timer covers only the parsing, not the start of the interpreter or the reading
  // of the file.
  std::ofstream(dir + "/t.py") << "import csv, io, sys, time\n"
                                  "t = open(sys.argv[1], newline='').read()\n"
                                  "best = 1e9\n"
                                  "for _ in range(5):\n"
                                  "    s = time.perf_counter()\n"
                                  "    rows = list(csv.reader(io.StringIO(t, newline='\\n'), strict=True))\n"
                                  "    best = min(best, time.perf_counter() - s)\n"
                                  "print(best * 1000)\n";
  const std::string cmd = "python3 " + dir + "/t.py " + dir + "/trace.csv 2>/dev/null";
  FILE* f = popen(cmd.c_str(), "r");
  if (f == nullptr) return std::nullopt;
  double ms = 0;
  // A number on standard output is the sign of success: without python3 the shell prints nothing
  // there and the scan fails.
  const bool ok = fscanf(f, "%lf", &ms) == 1;
  // pclose waits for the script to end, so the folder is not removed while it is being read.
  pclose(f);
  std::filesystem::remove_all(dir);
  return ok ? std::optional<double>(ms) : std::nullopt;
}

void BM_StoreGet50x200(benchmark::State& state) {
  const std::string dir = std::filesystem::temp_directory_path() / "tools_bench_memory";
  std::filesystem::create_directories(dir);
  tools::memory::Store store(dir + "/tool-settings.json");
  // Builds 50 hosts with 200 entries each, 10,000 in all, and writes them with a single Update;
  // the loop then only reads.
  pyjson::ObjectPtr hosts = pyjson::NewObject();
  for (int h = 0; h < 50; ++h) {
    pyjson::ListPtr list = pyjson::NewList();
    for (int i = 0; i < 200; ++i) {
      pyjson::ObjectPtr e = pyjson::NewObject();
      e->Set("ref", "IED" + std::to_string(h) + "LD0/GGIO1.Ind" + std::to_string(i) + ".stVal")
          .Set("fc", "ST")
          .Set("type", "boolean");
      list->emplace_back(std::move(e));
    }
    hosts->Set("10.0.0." + std::to_string(h) + ":102", pyjson::Value(std::move(list)));
  }
  pyjson::ObjectPtr changes = pyjson::NewObject();
  changes->Set("watch_by_host", pyjson::Value(hosts));
  store.Update("explorer", *changes);
  for (auto _ : state) benchmark::DoNotOptimize(store.Get());
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StoreGet50x200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // The summary uses only benchmarks that have a result, so a filtered run leaves out the trace
  // line and does not start Python.
  return bench::RunWithSummary(argc, argv, [](const bench::ComparisonReporter& r) {
    const double mb = static_cast<double>(kBigReply) / 1e6;
    std::printf("\n");
    r.PrintPair("16 MiB reply vs its decode", "worker", "BM_WorkerBigReply", "decode",
                "BM_DecodeBigReply", mb);
    auto ours = r.Millis("BM_ReadAllTrace");
    if (ours) {
      if (auto theirs = PythonCsvMillis()) {
        const double trace_mb = static_cast<double>(Trace().size()) / 1e6;
        // Megabytes over milliseconds times 1000 gives MB/s: 5 MB in 20 ms is 250 MB/s. The ratio
        // is Python's time over ours, so 40 ms against 20 ms prints 2.00x and more than 1 means
        // pycsv is faster.
        std::printf("%-28s pycsv %8.2f ms (%7.1f MB/s)  python3 csv %8.2f ms (%7.1f MB/s)  "
                    "ratio %.2fx\n",
                    "5 MB trace, strict", *ours, trace_mb / *ours * 1e3, *theirs,
                    trace_mb / *theirs * 1e3, *theirs / *ours);
      }
    }
  });
}
