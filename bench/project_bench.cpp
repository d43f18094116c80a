// The project document's hot paths: the compaction of a 500-IED project whose IEDs come from a
// few multi-megabyte SCL files, on a memo hit (same IED list), on a miss with known texts (new
// list, shared IED objects), after one IED was edited (one new text storage) and cold; and the
// check of 50,000 signal sources against 500 IEDs.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "project/document.h"
#include "project/pyval/pyval.h"
#include "project/sources.h"
#include "project/stored.h"

namespace {

using project::List;
using project::ListPtr;
using project::Object;
using project::ObjectPtr;
using project::Value;

constexpr int kIEDs = 500;
constexpr int kTexts = 4;
constexpr size_t kTextBytes = 2 << 20;  // 2 MB each
constexpr int kSignalsPerIED = 100;

std::string HexID(int n) {
  std::string s = std::to_string(n);
  return std::string(32 - s.size(), 'a') + s;
}

std::string SCLText(int n) {
  std::string text = "<SCL file=\"" + std::to_string(n) + "\">";
  std::string line = "<DAI name=\"stVal\"><Val>" + std::to_string(n) + "</Val></DAI>\n";
  while (text.size() < kTextBytes) text += line;
  return text + "</SCL>";
}

// An imported IED: its settings, its SCL text (a copy of one of the file texts, as the import
// gives each IED object its own) and a signal list.
ObjectPtr MakeIED(int i, const std::string& text) {
  ListPtr signals = pyjson::NewList();
  for (int s = 0; s < kSignalsPerIED; ++s) {
    ObjectPtr sig = pyjson::NewObjectSize(5);
    sig->Set("ref", "LD0/MMXU1.A.phs" + std::to_string(s) + ".mag.f")
        .Set("fc", "MX")
        .Set("kind", "FLOAT32")
        .Set("writable", true)
        .Set("value", 0.0);
    signals->push_back(Value(sig));
  }
  ObjectPtr ied = pyjson::NewObject();
  ied->Set("id", HexID(i))
      .Set("name", "IED" + std::to_string(i))
      .Set("filename", "station" + std::to_string(i % kTexts) + ".scd")
      .Set("source", text)
      .Set("cfg", "model")
      .Set("signals", Value(signals))
      .Set("ip", "127.50.0." + std::to_string(2 + i % 250))
      .Set("port", 102)
      .Set("role", "simulated")
      .Set("live",
           Value(pyjson::Decode(R"({"ip":"","port":102,"access":"auto_reports","poll_ms":1000})")))
      .Set("lab_ip", "")
      .Set("goose_publish", true)
      .Set("test_mode", Value(pyjson::Decode(R"({"devices":{},"simulation":false})")))
      .Set("state", "stopped");
  return ied;
}

const ObjectPtr& BigProject() {
  static const ObjectPtr project = [] {
    std::vector<std::string> texts;
    for (int t = 0; t < kTexts; ++t) texts.push_back(SCLText(t));
    ObjectPtr p = project::NewProject(HexID(0));
    ListPtr ieds = pyjson::NewList();
    for (int i = 0; i < kIEDs; ++i) ieds->push_back(Value(MakeIED(i, texts[i % kTexts])));
    p->Set("ieds", Value(ieds));
    return p;
  }();
  return project;
}

// A new document over a new `ieds` list; with edit, IED 7 is a copy with another port.
ObjectPtr NextCommit(const Object& from, bool edit) {
  ObjectPtr doc = project::pyval::CopyShallow(from);
  ListPtr ieds = pyjson::NewList(*from.Find("ieds")->AsList());
  if (edit) {
    ObjectPtr ied = project::pyval::CopyShallow(*(*ieds)[7].AsObject());
    ied->Set("port", 1000 + static_cast<int>(ieds->size()));
    (*ieds)[7] = Value(ied);
  }
  doc->Set("ieds", Value(ieds));
  return doc;
}

void BM_CompactorHit(benchmark::State& state) {
  const ObjectPtr& p = BigProject();
  project::Compactor compactor;
  compactor.Compact(*p);
  for (auto _ : state) benchmark::DoNotOptimize(compactor.Compact(*p));
}
BENCHMARK(BM_CompactorHit)->Unit(benchmark::kMicrosecond);

void BM_CompactorMissKnownTexts(benchmark::State& state) {
  const ObjectPtr& p = BigProject();
  project::Compactor compactor;
  compactor.Compact(*p);
  for (auto _ : state) {
    state.PauseTiming();
    ObjectPtr next = NextCommit(*p, false);
    state.ResumeTiming();
    benchmark::DoNotOptimize(compactor.Compact(*next));
  }
}
BENCHMARK(BM_CompactorMissKnownTexts)->Unit(benchmark::kMicrosecond);

void BM_CompactorEditOneIED(benchmark::State& state) {
  const ObjectPtr& p = BigProject();
  project::Compactor compactor;
  compactor.Compact(*p);
  for (auto _ : state) {
    state.PauseTiming();
    ObjectPtr next = NextCommit(*p, true);  // IED 7's copy holds a new copy of its text
    state.ResumeTiming();
    benchmark::DoNotOptimize(compactor.Compact(*next));
  }
}
BENCHMARK(BM_CompactorEditOneIED)->Unit(benchmark::kMillisecond);

void BM_CompactCold(benchmark::State& state) {
  const ObjectPtr& p = BigProject();
  for (auto _ : state) benchmark::DoNotOptimize(project::Compact(*p));
  state.SetBytesProcessed(state.iterations() * int64_t{kIEDs} * int64_t{kTextBytes});
}
BENCHMARK(BM_CompactCold)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ValidateSources50k(benchmark::State& state) {
  const ObjectPtr& p = BigProject();
  const List& ieds = *p->Find("ieds")->AsList();
  ListPtr sources = pyjson::NewList();
  for (int i = 0; i < kIEDs; ++i) {
    for (int s = 0; s < kSignalsPerIED; ++s) {
      ObjectPtr src = pyjson::NewObjectSize(3);
      src->Set("ied_id", HexID(i))
          .Set("ref", "LD0/MMXU1.A.phs" + std::to_string(s) + ".mag.f")
          .Set("spec", Value(pyjson::Decode(s % 2 ? R"({"mode":"sine","amplitude":2,"period":5})"
                                                  : R"({"mode":"manual","offset":"1.5"})")));
      sources->push_back(Value(src));
    }
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(project::ValidateSources(Value(sources), ieds));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(sources->size()));
}
BENCHMARK(BM_ValidateSources50k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
