// Commit latency of the project store on a 500-IED project: a one-field edit through Edit
// (the IED list stays shared) and through Update (every IED object is copied for the edit),
// with SCL texts of growing size, with the journal on disk and in manual-save mode (no disk).
// The compactor's digest memo and the encoder's memo should keep the cost independent of the
// size of the SCL texts.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "platform/paths.h"
#include "project/service/persist/persist.h"
#include "project/service/service.h"

namespace {

using pyjson::NewList;
using pyjson::NewObject;
using pyjson::ObjectPtr;
using pyjson::Value;

// 500 IEDs in 50 SCL files of text_bytes each (ten IEDs per file), 100 signals per IED. The IEDs
// of one file share its text, as the SCL import leaves them.
pyjson::ListPtr IEDs(size_t text_bytes) {
  std::vector<Value> texts;
  for (int f = 0; f < 50; ++f) {
    std::string text = "<SCL file='" + std::to_string(f) + "'>";
    while (text.size() < text_bytes) {
      text += "<DAI name=\"stVal\"><Val>" + std::to_string(text.size()) + "</Val></DAI>\n";
    }
    texts.push_back(Value::Shared(std::make_shared<const std::string>(std::move(text))));
  }
  auto ieds = NewList();
  for (int i = 0; i < 500; ++i) {
    auto signals = NewList();
    for (int s = 0; s < 100; ++s) {
      auto sig = NewObject();
      sig->Set("ref", "IED" + std::to_string(i) + "LD0/MMXU1.TotW.mag.f" + std::to_string(s))
          .Set("kind", "FLOAT32")
          .Set("fc", "MX");
      signals->push_back(sig);
    }
    char id[33];
    std::snprintf(id, sizeof id, "%032x", i + 1);
    auto ied = NewObject();
    ied->Set("id", std::string(id))
        .Set("name", "IED" + std::to_string(i))
        .Set("filename", "f" + std::to_string(i / 10) + ".scd")
        .Set("source", texts[i / 10])
        .Set("cfg", "model")
        .Set("signals", signals)
        .Set("ip", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1))
        .Set("port", 102);
    ieds->push_back(ied);
  }
  return ieds;
}

struct Store {
  explicit Store(size_t text_bytes, bool manual) : dir(platform::MakeTempDir("trv-bench-")) {
    project::service::Config c;
    c.data_dir = dir;
    project::service::persist::UseAutosave(c);
    service = project::service::Service::New(std::move(c));
    service->SetAutoSave(!manual);
    pyjson::ListPtr ieds = IEDs(text_bytes);
    service->Edit([&](const project::service::State& s) {
      ObjectPtr next = NewObject();
      for (const auto& e : s.project->entries()) next->Set(e.key, e.value);
      next->Set("ieds", ieds);
      return next;
    });
  }
  ~Store() {
    service->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::string dir;
  std::unique_ptr<project::service::Service> service;
};

void Args(benchmark::internal::Benchmark* b) {
  for (int kb : {10, 1000}) {
    for (int manual : {0, 1}) b->Args({kb, manual});
  }
  b->ArgNames({"text_kB", "manual"})->Unit(benchmark::kMillisecond);
}

void BM_CommitNameThroughEdit(benchmark::State& state) {
  Store store(static_cast<size_t>(state.range(0)) * 1000, state.range(1) != 0);
  int n = 0;
  for (auto _ : state) {
    store.service->Edit([&](const project::service::State& s) {
      ObjectPtr next = NewObject();
      for (const auto& e : s.project->entries()) next->Set(e.key, e.value);
      next->Set("name", "Station " + std::to_string(++n));
      return next;
    });
  }
}
BENCHMARK(BM_CommitNameThroughEdit)->Apply(Args);

void BM_CommitOneIEDFieldThroughUpdate(benchmark::State& state) {
  Store store(static_cast<size_t>(state.range(0)) * 1000, state.range(1) != 0);
  int n = 0;
  for (auto _ : state) {
    store.service->Update([&](pyjson::Object& draft) {
      pyjson::Object& ied = *(*draft.Find("ieds")->GetList())[7].GetObject();
      ied.Set("port", 1000 + (++n % 1000));
      return Value(nullptr);
    });
  }
}
BENCHMARK(BM_CommitOneIEDFieldThroughUpdate)->Apply(Args);

}  // namespace

BENCHMARK_MAIN();
