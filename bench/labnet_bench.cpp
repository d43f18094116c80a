// The lab-network service under load, in namespaces of its own (root): the real server with the
// Linux card operations on a port-less lab bridge, the main program's client. 50 clients at
// once each asking the card's status 20 times (the service answers one at a time; p50 and p99
// of one call's wall time), one request adding 256 lab addresses, then one removing them, and
// one request adding 40 or 256 addresses to a real card whose own address is in another network
// (so each is probed once on), with root asking for the card's status meanwhile.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/lab_card.h"
#include "bench/netns.h"
#include "labnet/client.h"
#include "labnet/handler.h"
#include "labnet/linux_ops.h"
#include "labnet/server.h"
#include "labnet/test_fakes.h"
#include "platform/paths.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using labnet::testing::SelfManager;

// The service in this process over a fresh lab bridge.
struct Service {
  Service() {
    ops_options.layout.param_dir = dir + "/params";
    benchns::FreshLabCard(ops_options.layout.param_dir);
    ops = std::make_unique<labnet::LinuxOps>(ops_options);
    labnet::Server::Options o;
    o.socket = dir + "/labnet.sock";
    o.handle = [this](const labnet::Request& r, labnet::Turn& turn) {
      return labnet::Handle(*ops, "3", r, turn);
    };
    server = std::make_unique<labnet::Server>(o);
    server->Listen();
    thread = std::jthread([this](std::stop_token stop) { server->Serve(stop); });
    client_options.socket = o.socket;
    client_options.manager = &manager;
    client_options.server_uid = geteuid();
  }
  ~Service() {
    thread.request_stop();
    thread.join();
    server.reset();
    std::filesystem::remove_all(dir);
  }

  std::string dir = platform::MakeTempDir("labnet-bench-");
  labnet::LinuxOptions ops_options;
  std::unique_ptr<labnet::LinuxOps> ops;
  std::unique_ptr<labnet::Server> server;
  std::jthread thread;
  SelfManager manager;
  labnet::Client::Options client_options;
};

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

void BM_StatusFrom50Clients(benchmark::State& state) {
  Service s;
  std::vector<double> all;
  for (auto _ : state) {
    std::vector<std::vector<double>> per(50);
    std::vector<std::thread> clients;
    for (int c = 0; c < 50; ++c) {
      clients.emplace_back([&s, &per, c] {
        const labnet::Client client(s.client_options);
        for (int k = 0; k < 20; ++k) {
          const auto start = Clock::now();
          const labnet::Reply r = client.Call(labnet::StatusRequest());
          per[c].push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
          if (!r.ok) std::fprintf(stderr, "status failed: %s\n", r.message.c_str());
        }
      });
    }
    for (auto& t : clients) t.join();
    for (const auto& p : per) all.insert(all.end(), p.begin(), p.end());
  }
  state.counters["p50_ms"] = Percentile(all, 0.50);
  state.counters["p99_ms"] = Percentile(all, 0.99);
  state.counters["calls"] = static_cast<double>(all.size());
}
BENCHMARK(BM_StatusFrom50Clients)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Batch256AddThenRemove(benchmark::State& state) {
  Service s;
  labnet::Request add;
  add.op = "add";
  add.ips_present = true;
  for (int k = 0; k < 256; ++k)
    add.ips.push_back("10.60." + std::to_string(k / 200) + "." + std::to_string(1 + k % 200));
  labnet::Request remove = add;
  remove.op = "remove";
  const labnet::Client client(s.client_options);
  double add_ms = 0, remove_ms = 0;
  int runs = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    labnet::Reply r = client.Call(add);
    add_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!r.ok || r.addresses.size() != 256) state.SkipWithError(r.message.c_str());
    start = Clock::now();
    r = client.Call(remove);
    remove_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!r.ok || !r.addresses.empty()) state.SkipWithError(r.message.c_str());
    ++runs;
  }
  state.counters["add_ms"] = add_ms / runs;
  state.counters["remove_ms"] = remove_ms / runs;
}
BENCHMARK(BM_Batch256AddThenRemove)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// A real card: a veth link whose own address is in another network than the approved ones, and
// whose far end (in this namespace) answers no ARP, so every probe waits its 300 ms.
std::string RealCard(const std::string& param_dir, const std::vector<std::string>& ips) {
  std::system(
      "ip link del bench0 2>/dev/null; ip link add bench0 type veth peer name benchfar0 && "
      "echo 8 > /proc/sys/net/ipv4/conf/benchfar0/arp_ignore && "
      "ip addr add 10.70.0.1/24 dev bench0 && ip link set benchfar0 up && ip link set bench0 up");
  for (int k = 0; k < 50; ++k) {
    std::FILE* f = std::fopen("/sys/class/net/bench0/carrier", "r");
    const int c = f ? std::fgetc(f) : 0;
    if (f) std::fclose(f);
    if (c == '1') break;
    std::this_thread::sleep_for(100ms);
  }
  std::string guid;
  for (const labnet::Adapter& a : labnet::ListAdapters()) {
    if (a.link == "bench0") guid = a.guid;
  }
  labnet::ParamStore params(param_dir);
  for (const std::string& ip : ips) params.Approve(labnet::ParamStore::Key(guid, ip), 16);
  return guid;
}

// A station of state.range(0) addresses (40 IEDs, or the 256 one request may carry).
void BM_RealCardAddWhileRootAsks(benchmark::State& state) {
  Service s;
  const int count = static_cast<int>(state.range(0));
  std::vector<std::string> ips;
  for (int k = 0; k < count; ++k)
    ips.push_back("10.71." + std::to_string(k / 200) + "." + std::to_string(1 + k % 200));
  labnet::Request add;
  add.op = "add";
  add.ips_present = true;
  add.ips = ips;
  add.card = RealCard(s.ops_options.layout.param_dir, ips);
  labnet::Request remove = add;
  remove.op = "remove";
  labnet::Request status;
  status.op = "status";
  status.card = add.card;
  const labnet::Client client(s.client_options);
  double add_ms = 0;
  std::vector<double> root;
  int runs = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::thread adding([&] {
      const labnet::Reply r = client.Call(add);
      add_ms += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (!r.ok || r.addresses.size() != ips.size() + 1) state.SkipWithError(r.message.c_str());
    });
    std::this_thread::sleep_for(20ms);
    for (int k = 0; k < 10; ++k) {
      const auto asked = Clock::now();
      client.Call(status);
      root.push_back(std::chrono::duration<double, std::milli>(Clock::now() - asked).count());
    }
    adding.join();
    client.Call(remove);
    ++runs;
  }
  state.counters["add_ms"] = add_ms / runs;
  state.counters["root_p50_ms"] = Percentile(root, 0.50);
  state.counters["root_max_ms"] = Percentile(root, 1.0);
  std::system("ip link del bench0 2>/dev/null");
}
BENCHMARK(BM_RealCardAddWhileRootAsks)
    ->Arg(40)
    ->Arg(256)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  const int outer = benchns::RunInside(argc, argv);
  if (outer == -1) {
    std::fprintf(stderr, "labnet_bench needs root for a network namespace of its own\n");
    return 0;
  }
  if (outer >= 0) return outer;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
