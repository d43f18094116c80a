// The IED search at its limits, in a network namespace of its own (run as root): 256 hosts
// that never answer in one range (64 probes at once, each giving up after 500 ms), 4,096 such
// hosts over sixteen networks (256 at once), and 4,096 closed loopback ports. Without the right
// to make a namespace only the loopback case runs.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tools/scan/service.h"

namespace {

using namespace std::chrono_literals;

bool g_namespace = false;
std::string g_exe;

void WaitDone(tools::scan::Service& s) {
  while (s.Scanning()) std::this_thread::sleep_for(5ms);
}

void BM_SilentRange(benchmark::State& state) {
  if (!g_namespace) {
    state.SkipWithError("needs a network namespace (root)");
    return;
  }
  for (auto _ : state) {
    tools::scan::Service s(g_exe, nullptr);
    s.Start("10.231.1.0-10.231.1.255", 102);
    WaitDone(s);
  }
}
BENCHMARK(BM_SilentRange)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

std::vector<tools::scan::Group> Groups(const std::string& prefix, int networks) {
  std::vector<tools::scan::Group> groups;
  for (int n = 0; n < networks; ++n) {
    tools::scan::Group g{"g" + std::to_string(n), "c", "Card", prefix, "", {}};
    for (int h = 0; h < 256; ++h) {
      g.hosts.push_back(prefix + std::to_string(n) + "." + std::to_string(h));
    }
    groups.push_back(std::move(g));
  }
  return groups;
}

void BM_SilentNetworks(benchmark::State& state) {
  if (!g_namespace) {
    state.SkipWithError("needs a network namespace (root)");
    return;
  }
  const auto groups = Groups("10.232.", 16);
  for (auto _ : state) {
    tools::scan::Service s(g_exe, nullptr, nullptr, nullptr, nullptr,
                           [] { return std::set<std::string>{}; });
    s.StartGroups("range", "16 networks", groups, 102);
    WaitDone(s);
  }
}
BENCHMARK(BM_SilentNetworks)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ClosedLoopback(benchmark::State& state) {
  const auto groups = Groups("127.51.", 16);
  for (auto _ : state) {
    tools::scan::Service s(g_exe, nullptr, nullptr, nullptr, nullptr,
                           [] { return std::set<std::string>{}; });
    s.StartGroups("range", "16 networks", groups, 102);
    WaitDone(s);
  }
}
BENCHMARK(BM_ClosedLoopback)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Any existing file serves as the live client: nothing answers, so none is asked.
  g_exe = (std::filesystem::temp_directory_path() / "scan_bench_live").string();
  std::ofstream(g_exe) << "";
  // Silent hosts: addresses on a veth pair of our own namespace that no neighbour answers.
  if (::geteuid() == 0 && ::unshare(CLONE_NEWNET) == 0 &&
      std::system("ip link set lo up && ip link add sbA type veth peer name sbB && "
                  "ip link set sbA up && ip link set sbB up && "
                  "ip addr add 10.231.0.254/16 dev sbA && ip addr add 10.232.255.254/16 dev sbA") ==
          0) {
    g_namespace = true;
  } else if (::geteuid() == 0) {
    std::system("ip link set lo up >/dev/null 2>&1");
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::filesystem::remove(g_exe);
  return 0;
}
