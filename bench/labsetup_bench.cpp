// The lab set-up at station size: the lab page's status of 500 simulated IEDs with a lab journal
// of 100,000 records (the service off, so the status reads the journal for what it left on the
// card), the release of 500 outstanding addresses over that journal, and putting the 256
// addresses of a run on the lab card in one request. The journal is folded once and then read
// on from where it was; the cold status shows the first whole read. There the lab-network service
// is the tests' in-process fake, so the figures are the main program's own work. The run's 256
// addresses are also put on and taken off a real lab bridge (root: network and mount namespaces
// of the benchmark's own, tmpfs over /run and /var/lib) through the real service program and the
// main program's client, which is what a lab-mode run waits for.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <thread>

#include "bench/lab_card.h"
#include "bench/netns.h"
#include "labnet/client.h"
#include "labnet/manager.h"
#include "labsetup/test_fakes.h"
#include "netcfg/adapters.h"
#include "platform/process.h"

namespace {

using namespace labsetup::testing;

std::string Address(int k) {
  return "10.9." + std::to_string(k / 200) + "." + std::to_string(20 + k % 200);
}

// 500 IEDs on the lab card, each address on it; the journal holds 100,000 records, after which
// every address is outstanding.
struct Station {
  Bench b;
  explicit Station(int ieds, bool on_card) {
    std::vector<labsetup::IED> list;
    for (int k = 0; k < ieds; ++k) {
      list.push_back({"ied" + std::to_string(k), "IED " + std::to_string(k), "", Address(k)});
      if (on_card) b.win.Put(kLab, Address(k));
    }
    b.Lab(std::move(list));
    // One real record as the journal writes it, repeated with other addresses and events.
    b.Record("applied", "lab_address", "10.8.0.1");
    std::string line;
    std::getline(std::ifstream(b.journal->Path()), line);
    std::ofstream out(b.journal->Path(), std::ios::app | std::ios::binary);
    const size_t at = line.find("10.8.0.1");
    const size_t event = line.find("\"applied\"");
    for (int k = 1; k < 100000; ++k) {
      std::string copy = line;
      const bool last = k >= 100000 - ieds;
      copy.replace(at, 8,
                   last ? Address(k - (100000 - ieds)) : "10.8." + std::to_string(k % 250) + ".1");
      if (!last && k % 2 == 1) copy.replace(event, 9, "\"removed\"");
      out << copy << "\n";
    }
  }
};

void BM_Status500IEDsWith100kJournal(benchmark::State& state) {
  Station st(500, true);
  st.b.win.running = false;  // the problem sentence lists what the journal says is left
  for (auto _ : state) benchmark::DoNotOptimize(st.b.s.GetStatus());
}
BENCHMARK(BM_Status500IEDsWith100kJournal)->Unit(benchmark::kMillisecond)->UseRealTime();

// The first status after a start: the whole journal is read and folded.
void BM_Status500IEDsWith100kJournalCold(benchmark::State& state) {
  Station st(500, true);
  st.b.win.running = false;
  for (auto _ : state) {
    labsetup::Service fresh;
    fresh.projects = st.b.s.projects;
    fresh.runtime = st.b.s.runtime;
    fresh.windows = st.b.s.windows;
    fresh.asker = st.b.s.asker;
    fresh.journal = st.b.s.journal;
    benchmark::DoNotOptimize(fresh.GetStatus());
  }
}
BENCHMARK(BM_Status500IEDsWith100kJournalCold)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Release500Over100kJournal(benchmark::State& state) {
  Station st(500, true);
  st.b.s.GetStatus();  // the engine's start-up release has read the journal once
  for (auto _ : state) {
    st.b.s.Release();
    state.PauseTiming();
    std::vector<netcfg::Journal::Entry> again;
    for (int k = 0; k < 500; ++k) {
      st.b.win.Put(kLab, Address(k));
      auto item = pyjson::NewObject();
      item->Set("kind", "lab_address").Set("card", kLab).Set("ip", Address(k));
      again.push_back({"applied", item, "", pyjson::Value("")});
    }
    st.b.journal->AppendAll(again);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Release500Over100kJournal)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_EnsureForRun256InOneBatch(benchmark::State& state) {
  Station st(256, false);
  std::vector<std::string> ids;
  for (int k = 0; k < 256; ++k) ids.push_back("ied" + std::to_string(k));
  st.b.s.EnsureForRun(kLab, {});  // nothing wanted: learns the service's version
  for (auto _ : state) {
    st.b.s.EnsureForRun(kLab, ids);
    state.PauseTiming();
    st.b.win.Find(kLab)->addresses.clear();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_EnsureForRun256InOneBatch)->Unit(benchmark::kMillisecond)->UseRealTime();

// The service program started by this benchmark, as the client's check must find it.
class ChildManager final : public labnet::ServiceManager {
 public:
  explicit ChildManager(uint32_t pid) : pid_(pid) {}
  State Query() override { return {true, true}; }
  uint32_t MainPID() override { return pid_; }
  void Install(const std::string&) override {}
  void Start() override {}
  void Stop(std::chrono::milliseconds) override {}
  void Remove() override {}

 private:
  uint32_t pid_;
};

// `trevalinor_labsvc service` over a fresh lab bridge, in the default places (the namespace's
// own tmpfs), until the end of the case.
struct RealService {
  const labnet::Layout layout;
  std::string card;
  std::unique_ptr<platform::ChildProcess> child;
  std::unique_ptr<ChildManager> manager;
  std::unique_ptr<labnet::Client> client;

  // "" when the service answers, else why not.
  std::string Start(const std::string& program) {
    card = benchns::FreshLabCard(layout.param_dir);
    child = platform::ChildProcess::Start({program, "service"});
    manager = std::make_unique<ChildManager>(static_cast<uint32_t>(child->PID()));
    labnet::Client::Options o;
    o.socket = layout.Socket();
    o.param_dir = layout.param_dir;
    o.manager = manager.get();
    o.server_uid = 0;
    client = std::make_unique<labnet::Client>(std::move(o));
    std::string why = "the service did not answer";
    for (int k = 0; k < 50 && !child->Exited(); ++k) {
      try {
        const labnet::Reply r = client->Call(labnet::StatusRequest());
        if (r.ok) return "";
        why = r.message;
      } catch (const std::exception& e) {
        why = e.what();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return child->Exited() ? "the service program ended at its start" : why;
  }
  ~RealService() {
    if (!child) return;
    kill(child->PID(), SIGTERM);
    child->Wait();
  }
};

void BM_EnsureForRun256InOneBatchThroughTheService(benchmark::State& state) {
  if (!benchns::Inside()) {
    state.SkipWithError("needs root for network and mount namespaces of its own");
    return;
  }
  const std::string program = std::string(TRV_BIN_DIR) + "/native/trevalinor_labsvc";
  if (access(program.c_str(), X_OK) != 0) {
    state.SkipWithError((program + " is missing; build the target trevalinor_labsvc").c_str());
    return;
  }
  RealService service;
  if (const std::string why = service.Start(program); !why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  Bench b;
  std::vector<labsetup::IED> list;
  std::vector<std::string> ids;
  for (int k = 0; k < 256; ++k) {
    list.push_back({"ied" + std::to_string(k), "IED " + std::to_string(k), "", Address(k)});
    ids.push_back(list.back().id);
  }
  b.Lab(std::move(list));
  b.projects->guid = service.card;
  labnet::Client& client = *service.client;
  labsetup::Windows& w = b.s.windows;
  w.adapters = [] { return netcfg::SystemAdapters().List(); };
  w.state = [&client] {
    const auto st = client.ServiceState();
    return std::pair{st.installed, st.running};
  };
  w.card = [] { return labnet::CardGUID(); };
  w.call = [&client](const labsetup::Request& r) { return client.Call(r); };
  w.ping = [](const std::string& address, uint32_t ms) { return labnet::Ping(address, ms); };
  w.ours = nullptr;
  w.free_ours = nullptr;
  w.approved = nullptr;

  // Adds the step's wall time to `ms`; false (the case skipped) when the bridge then holds
  // other than `want` addresses, as `ip` would show them.
  auto step = [&](const std::function<void()>& fn, double& ms, size_t want, const char* what) {
    const auto start = std::chrono::steady_clock::now();
    fn();
    ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
              .count();
    state.PauseTiming();
    const size_t on = netcfg::AddressesOn(service.card).size();
    state.ResumeTiming();
    if (on == want) return true;
    state.SkipWithError((std::string(what) + ": the card holds " + std::to_string(on) +
                         " addresses, not " + std::to_string(want))
                            .c_str());
    return false;
  };
  double ensure_ms = 0, release_ms = 0;
  int runs = 0;
  try {
    b.s.EnsureForRun(service.card, {});  // nothing wanted: learns the service's version
    for (auto _ : state) {
      if (!step([&] { b.s.EnsureForRun(service.card, ids); }, ensure_ms, 256, "EnsureForRun") ||
          !step([&] { b.s.Release(); }, release_ms, 0, "Release")) {
        break;
      }
      ++runs;
    }
  } catch (const std::exception& e) {
    state.SkipWithError(e.what());
    return;
  }
  if (runs == 0) return;
  state.counters["ensure_ms"] = ensure_ms / runs;
  state.counters["release_ms"] = release_ms / runs;
}
BENCHMARK(BM_EnsureForRun256InOneBatchThroughTheService)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

}  // namespace

int main(int argc, char** argv) {
  // As root the whole benchmark runs again in namespaces of its own; otherwise the cases over
  // the fakes run here and the one through the real service says why it cannot.
  const int outer =
      benchns::RunInside(argc, argv, "mount -t tmpfs none /run && mount -t tmpfs none /var/lib");
  if (outer >= 0) return outer;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
