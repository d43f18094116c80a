// The change journal at size: the items in force among 100,000 journal lines (half of them
// applied, half removed again), the late-result catch-up over 1,000 helper result files, and,
// in namespaces of its own (root), one run of the real network helper adding 64 addresses to a
// veth card (the programs of this build, or of the build TRV_BENCH_BIN names).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "bench/netns.h"
#include "netcfg/journal.h"
#include "platform/paths.h"
#include "pyjson/value.h"
#include "store/fileio/fileio.h"

namespace {

namespace fs = std::filesystem;

std::string IP(int k) {
  return "10." + std::to_string(1 + k / 65536) + "." + std::to_string((k / 256) % 256) + "." +
         std::to_string(k % 256);
}

pyjson::ObjectPtr Alias(const std::string& ip, int64_t index = 3, const std::string& guid = "{G}",
                        const std::string& name = "card0") {
  auto o = pyjson::NewObject();
  o->Set("kind", "alias").Set("adapter_guid", guid).Set("adapter_index", index);
  o->Set("adapter_name", name).Set("ip", ip).Set("prefix", int64_t{24}).Set("for", "IED1");
  o->Set("owned", true).Set("action", "add");
  return o;
}

netcfg::Journal::Now Clock() {
  return [] { return std::chrono::system_clock::now(); };
}

void BM_Outstanding100000Lines(benchmark::State& state) {
  const std::string dir = platform::MakeTempDir("journal-bench-");
  netcfg::Journal journal(netcfg::Journal::PathIn(dir), Clock());
  // Two records written by the journal itself show the line form; the rest are made from them.
  journal.Append("applied", Alias("10.0.0.1"), "fp", "");
  journal.Append("removed", Alias("10.0.0.1"), "fp", "");
  const std::string text = store::fileio::ReadIfExists(journal.Path()).value();
  const size_t cut = text.find("\r\n") + 2;
  const std::string applied = text.substr(0, cut), removed = text.substr(cut);
  const std::string ip = "\"10.0.0.1\"";
  {
    std::ofstream out(journal.Path(), std::ios::binary | std::ios::trunc);
    for (int k = 0; k < 50000; ++k) {
      const std::string quoted = "\"" + IP(k) + "\"";
      std::string a = applied, r = removed;
      a.replace(a.find(ip), ip.size(), quoted);
      r.replace(r.find(ip), ip.size(), quoted);
      out << a;
      if (k % 2 == 0)
        out << r;  // every other one removed again
      else
        out << a;  // the others applied twice
    }
  }
  size_t outstanding = 0;
  for (auto _ : state) outstanding = journal.Outstanding().size();
  state.counters["lines"] = 100000;
  state.counters["in_force"] = static_cast<double>(outstanding);
  fs::remove_all(dir);
}
BENCHMARK(BM_Outstanding100000Lines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CatchUp1000ResultFiles(benchmark::State& state) {
  size_t records = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::string dir = platform::MakeTempDir("catchup-bench-");
    const std::string requests = dir + "/network/requests";
    fs::create_directories(requests);
    for (int k = 0; k < 1000; ++k) {
      char name[32];
      std::snprintf(name, sizeof name, "apply-%04d", k);
      auto request = pyjson::NewObject();
      auto items = pyjson::NewList();
      items->push_back(Alias(IP(2 * k)));
      items->push_back(Alias(IP(2 * k + 1)));
      request->Set("action", "apply").Set("fingerprint", "fp" + std::to_string(k));
      request->Set("items", items);
      std::ofstream(requests + "/" + name + ".json") << pyjson::Dumps(request);
      std::ofstream(requests + "/" + name + ".result.json")
          << R"({"refused": false, "results": [{"key": "alias:{G}:)" << IP(2 * k)
          << R"(", "ok": true, "message": ""}, {"key": "alias:{G}:)" << IP(2 * k + 1)
          << R"(", "ok": true, "message": ""}]})";
    }
    netcfg::Journal journal(netcfg::Journal::PathIn(dir), Clock());
    netcfg::detail::ForgetSeenResults();
    state.ResumeTiming();
    netcfg::CatchUp(journal, requests);
    state.PauseTiming();
    records = journal.Records().size();
    fs::remove_all(dir);
    state.ResumeTiming();
  }
  state.counters["records"] = static_cast<double>(records);
}
BENCHMARK(BM_CatchUp1000ResultFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The folder of the programs: TRV_BENCH_BIN when set (another build's), else this build's.
std::string Bin() {
  const char* given = std::getenv("TRV_BENCH_BIN");
  return given && *given ? given : TRV_BIN_DIR;
}

// One run of `Trevalinor --network-helper`; its exit code.
int Helper(const std::string& dir, const std::string& name, const std::string& text) {
  const std::string path = dir + "/" + name + ".json";
  std::ofstream(path, std::ios::binary) << text;
  const std::string bin = Bin();
  const std::string command = "'" + bin + "/Trevalinor' --network-helper '" + path + "' " +
                              store::fileio::Sha256Hex(text) + " '" + bin +
                              "/native/tavrin_ied' >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_Helper64Aliases(benchmark::State& state) {
  if (!benchns::Inside()) {
    state.SkipWithError("needs root for a network namespace of its own");
    return;
  }
  if (!fs::exists(Bin() + "/Trevalinor") || !fs::exists(Bin() + "/native/tavrin_ied")) {
    state.SkipWithError("build Trevalinor and tavrin_ied first, or set TRV_BENCH_BIN");
    return;
  }
  std::system(
      "ip link set lo up; ip link add card0 type veth peer name far0; "
      "ip link set card0 up; ip link set far0 up");
  const int64_t index =
      std::stoll(store::fileio::ReadIfExists("/sys/class/net/card0/ifindex").value_or("0"));
  const std::string guid = "{63617264-3000-0000-0000-000000000000}";
  const std::string dir = platform::MakeTempDir("helper-bench-");
  auto request = [&](const std::string& action) {
    auto items = pyjson::NewList();
    for (int k = 0; k < 64; ++k) items->push_back(Alias(IP(300 + k), index, guid));
    auto r = pyjson::NewObject();
    r->Set("action", action).Set("fingerprint", "x").Set("items", items);
    return pyjson::Dumps(r);
  };
  int run = 0;
  for (auto _ : state) {
    const int code = Helper(dir, "apply-" + std::to_string(++run), request("apply"));
    state.PauseTiming();
    if (code != 0) state.SkipWithError("the helper failed");
    Helper(dir, "remove-" + std::to_string(run), request("remove"));
    state.ResumeTiming();
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_Helper64Aliases)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // Inside a namespace of its own when root; the journal benchmarks run there just as well.
  const int outer = benchns::RunInside(argc, argv);
  if (outer >= 0) return outer;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
