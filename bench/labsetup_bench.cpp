// The lab set-up at station size: the lab page's status of 500 simulated IEDs with a lab journal
// of 100,000 records (the service off, so the status reads the journal for what it left on the
// card), the release of 500 outstanding addresses over that journal, and putting the 256
// addresses of a run on the lab card in one request. The journal is folded once and then read
// on from where it was; the cold status shows the first whole read. The lab-network service is the
// tests' in-process fake, so the figures are the main program's own work.
#include <benchmark/benchmark.h>

#include <fstream>

#include "labsetup/test_fakes.h"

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

}  // namespace

BENCHMARK_MAIN();
