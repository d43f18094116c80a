// Encoding a large project: cold, and again after a one-field edit (the memo and the cached
// segments make the second cost little more than the changed key), plus the size check that
// every commit makes.
#include <benchmark/benchmark.h>

#include <string>

#include "store/archive/encoder.h"

namespace {

using pyjson::NewList;
using pyjson::NewObject;
using pyjson::ObjectPtr;

// 500 IEDs of 200 signals each and 50 SCL sources of 200 kB.
ObjectPtr BigProject() {
  auto ieds = NewList();
  for (int i = 0; i < 500; ++i) {
    auto signals = NewList();
    for (int s = 0; s < 200; ++s) {
      auto sig = NewObject();
      sig->Set("ref", "IED" + std::to_string(i) + "LD0/MMXU1.TotW.mag.f" + std::to_string(s))
          .Set("kind", "FLOAT32")
          .Set("fc", "MX")
          .Set("value", s * 0.5);
      signals->push_back(sig);
    }
    auto ied = NewObject();
    ied->Set("id", std::to_string(i))
        .Set("name", "IED" + std::to_string(i))
        .Set("source_id", std::string(64, 'a'))
        .Set("signals", signals);
    ieds->push_back(ied);
  }
  auto sources = NewObject();
  for (int s = 0; s < 50; ++s) {
    std::string text;
    while (text.size() < 200'000)
      text += "<DAI name=\"stVal\"><Val>" + std::to_string(text.size()) + "</Val></DAI>\n";
    sources->Set("src" + std::to_string(s), text);
  }
  auto doc = NewObject();
  doc->Set("format", 15).Set("name", "Substation").Set("ieds", ieds).Set("scl_sources", sources);
  return doc;
}

ObjectPtr WithName(const ObjectPtr& doc, int n) {
  auto next = NewObject();
  for (const auto& e : doc->entries()) next->Set(e.key, e.value);
  next->Set("name", "Substation " + std::to_string(n));
  return next;
}

void BM_EncodeCold(benchmark::State& state) {
  const ObjectPtr doc = BigProject();
  for (auto _ : state) {
    store::archive::Encoder enc;
    benchmark::DoNotOptimize(enc.Encode(*doc));
  }
}
BENCHMARK(BM_EncodeCold)->Unit(benchmark::kMillisecond);

void BM_EncodeAfterOneEdit(benchmark::State& state) {
  ObjectPtr doc = BigProject();
  store::archive::Encoder enc;
  enc.Encode(*doc);
  int n = 0;
  for (auto _ : state) {
    doc = WithName(doc, ++n);
    benchmark::DoNotOptimize(enc.Encode(*doc));
  }
}
BENCHMARK(BM_EncodeAfterOneEdit)->Unit(benchmark::kMillisecond);

void BM_SizeCheckAfterOneEdit(benchmark::State& state) {
  ObjectPtr doc = BigProject();
  store::archive::Encoder enc;
  enc.Sum(*doc);
  int n = 0;
  for (auto _ : state) {
    doc = WithName(doc, ++n);
    benchmark::DoNotOptimize(enc.Sum(*doc));
  }
}
BENCHMARK(BM_SizeCheckAfterOneEdit)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
