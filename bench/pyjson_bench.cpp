// The document model against nlohmann-json and RapidJSON on one project-like text of some 20+ MB:
// parse, and write in each of the three forms. Ends with a summary of the pairs and their ratios.
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <string>

#include "comparison.h"
#include "pyjson/measure.h"
#include "pyjson/value.h"

namespace {

// 500 device objects with 20 members each (long texts, nested settings, lists of integers and
// floats), a point table and a long list of samples, as a project file holds them.
std::string MakeDocument() {
  // The fixed seed repeats the same engine output on every run, so runs of one build measure the
  // same text. Another standard library may give other samples, since the algorithm of
  // normal_distribution is left to the implementation.
  std::mt19937_64 rng(7);
  auto text = [&](size_t n) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJ0123456789 _-./";
    std::string s;
    s.reserve(n);
    // The - 1 leaves out the terminating NUL of kChars. None of its characters has to be escaped
    // in JSON, so the escapes come from the quotes, backslashes, newline and tab in the fixed
    // strings below.
    for (size_t i = 0; i < n; ++i) s.push_back(kChars[rng() % (sizeof kChars - 1)]);
    return s;
  };
  auto ieds = pyjson::NewList();
  for (int i = 0; i < 500; ++i) {
    auto ied = pyjson::NewObject();
    ied->Set("name", "IED_" + std::to_string(i))
        .Set("description", text(300))
        .Set("manufacturer", "Vendor \"Q\" \xc3\xa9lectrique")
        .Set("type", text(12))
        .Set("ip", "10.0." + std::to_string(i / 250) + "." + std::to_string(i % 250))
        .Set("port", 102)
        .Set("enabled", i % 3 != 0)
        .Set("ap", "S1")
        .Set("lab_ip", nullptr)
        .Set("scl_path", "C:\\projects\\station\\" + text(20) + ".scd")
        .Set("revision", static_cast<int64_t>(rng() >> 20))
        .Set("scale", 0.001 * static_cast<double>(i))
        .Set("notes", text(2000) + "\n\t" + text(500));
    auto settings = pyjson::NewObject();
    // Even k gives a float with a whole value (2 gives 3.0), odd k one with a half (3 gives 4.5).
    for (int k = 0; k < 20; ++k) settings->Set("setting_" + std::to_string(k), k * 1.5);
    ied->Set("settings", settings);
    auto points = pyjson::NewList();
    for (int p = 0; p < 60; ++p) {
      auto point = pyjson::NewObject();
      // The value of t has a millisecond fraction: a draw of 123456 adds 123.456 to 1.7e9.
      point->Set("ref", "LD0/GGIO1.Ind" + std::to_string(p) + ".stVal")
          .Set("fc", "ST")
          .Set("value", static_cast<int64_t>(rng() % 100000))
          .Set("q", 0)
          .Set("t", 1.7e9 + static_cast<double>(rng() % 1000000) / 1000.0);
      points->push_back(point);
    }
    ied->Set("points", points);
    auto ints = pyjson::NewList();
    // Gives -1000000 to 999999. The cast comes before the subtraction so that small draws turn
    // negative instead of wrapping round as unsigned.
    for (int k = 0; k < 1500; ++k) ints->push_back(static_cast<int64_t>(rng() % 2000000) - 1000000);
    ied->Set("counters", ints);
    auto floats = pyjson::NewList();
    // These draws have long fractions, which makes reading and writing floats a real part of the
    // load.
    std::normal_distribution<double> nd(0, 1000);
    for (int k = 0; k < 1500; ++k) floats->push_back(nd(rng));
    ied->Set("samples", floats);
    ied->Set("tags", pyjson::NewList({"bay", "feeder", text(8)}));
    // An empty object, so that the writers and parsers also meet a container without members.
    ied->Set("z_last", pyjson::NewObject());
    ieds->push_back(ied);
  }
  auto doc = pyjson::NewObject();
  doc->Set("format", "trevalinor-project").Set("version", 3).Set("ieds", ieds);
  // Every library parses exactly these bytes, as written by pyjson's own compact writer.
  return pyjson::Compact(pyjson::Value(doc));
}

const std::string& Document() {
  // Built on the first call and kept until the process ends, so the returned reference stays valid
  // for all benchmarks.
  static const std::string doc = MakeDocument();
  return doc;
}

void SetBytes(benchmark::State& state) {
  // Called after the timing loop, when the iteration count is final. The writers count the source
  // document's size too, not their own output's, so rates compare across forms of different
  // length.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(Document().size()));
}

void BM_Decode_pyjson(benchmark::State& state) {
  // The decoded value is a temporary that dies within the iteration, so freeing the tree is timed
  // along with building it.
  for (auto _ : state) benchmark::DoNotOptimize(pyjson::Decode(Document()));
  SetBytes(state);
}

void BM_Decode_nlohmann(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::json::parse(Document()));
  SetBytes(state);
}

void BM_Decode_nlohmann_ordered(benchmark::State& state) {
  // ordered_json keeps an object's members in a vector and searches it linearly for a key, where
  // the default json uses a sorted map.
  for (auto _ : state) benchmark::DoNotOptimize(nlohmann::ordered_json::parse(Document()));
  SetBytes(state);
}

void BM_Compact_pyjson(benchmark::State& state) {
  // Decoded before the loop, so only the writing is timed.
  pyjson::Value v = pyjson::Decode(Document());
  for (auto _ : state) benchmark::DoNotOptimize(pyjson::Compact(v));
  SetBytes(state);
}

void BM_Dumps_pyjson(benchmark::State& state) {
  pyjson::Value v = pyjson::Decode(Document());
  for (auto _ : state) benchmark::DoNotOptimize(pyjson::Dumps(v));
  SetBytes(state);
}

// What the decode of a value's text builds, known from the value (what a save checks against
// the decode budget of opening): beside BM_Dumps_pyjson, its cost against writing the text.
void BM_Measure_pyjson(benchmark::State& state) {
  pyjson::Value v = pyjson::Decode(Document());
  // The rate is still based on the text's size, not on the number that Bytes() returns, which
  // keeps it comparable with the writers.
  for (auto _ : state) benchmark::DoNotOptimize(pyjson::Measure::Of(v).Bytes());
  SetBytes(state);
}

void BM_Answer_pyjson(benchmark::State& state) {
  pyjson::Value v = pyjson::Decode(Document());
  for (auto _ : state) benchmark::DoNotOptimize(pyjson::Answer(v));
  SetBytes(state);
}

// nlohmann's json keeps keys sorted (like Answer); ordered_json keeps insertion order (like
// Compact).
void BM_Dump_nlohmann(benchmark::State& state) {
  auto j = nlohmann::json::parse(Document());
  // Without an indent argument dump() writes everything on one line.
  for (auto _ : state) benchmark::DoNotOptimize(j.dump());
  SetBytes(state);
}

void BM_Dump_nlohmann_ordered(benchmark::State& state) {
  auto j = nlohmann::ordered_json::parse(Document());
  for (auto _ : state) benchmark::DoNotOptimize(j.dump());
  SetBytes(state);
}

// RapidJSON's DOM parse with its default number reading, and with full-precision floats (which
// pyjson always gives); its compact writer.
void BM_Decode_rapidjson(benchmark::State& state) {
  for (auto _ : state) {
    // A new document for each pass starts with an empty allocator, and its destruction is timed as
    // with the other libraries.
    rapidjson::Document d;
    // This form of Parse takes a length and leaves the source untouched, so the shared text can be
    // parsed again.
    d.Parse(Document().data(), Document().size());
    benchmark::DoNotOptimize(d.HasParseError());
  }
  SetBytes(state);
}

void BM_Decode_rapidjson_full_precision(benchmark::State& state) {
  for (auto _ : state) {
    rapidjson::Document d;
    d.Parse<rapidjson::kParseFullPrecisionFlag>(Document().data(), Document().size());
    benchmark::DoNotOptimize(d.HasParseError());
  }
  SetBytes(state);
}

void BM_Write_rapidjson(benchmark::State& state) {
  rapidjson::Document d;
  // Full precision makes the writer start from the exact doubles of the text; the default reading
  // may be off in the last digits and so change what is written.
  d.Parse<rapidjson::kParseFullPrecisionFlag>(Document().data(), Document().size());
  for (auto _ : state) {
    // A new buffer for each pass includes the cost of growing it, as the other writers also build
    // a new string each time.
    rapidjson::StringBuffer buffer;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
    d.Accept(writer);
    benchmark::DoNotOptimize(buffer.GetString());
  }
  SetBytes(state);
}

// Wall time, not CPU time, sets the iteration count and the rates.
BENCHMARK(BM_Decode_pyjson)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode_nlohmann)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode_nlohmann_ordered)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Compact_pyjson)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dumps_pyjson)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Measure_pyjson)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Answer_pyjson)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dump_nlohmann)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Dump_nlohmann_ordered)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode_rapidjson)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Decode_rapidjson_full_precision)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Write_rapidjson)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  // Closes with our figure against the other library's for each pair; a ratio above 1 means we
  // are faster.
  return bench::RunWithSummary(argc, argv, [](const bench::ComparisonReporter& r) {
    // Megabytes of 10^6 bytes, not 2^20.
    double mb = static_cast<double>(Document().size()) / 1e6;
    std::printf("\nDocument: %.1f MB\n", mb);
    // The pairs name benchmarks by string, so renaming a function above means changing its name
    // here too. The single BM_Decode_pyjson result serves four pairs.
    r.PrintPair("Decode vs parse (sorted)", "pyjson", "BM_Decode_pyjson", "nlohmann",
                "BM_Decode_nlohmann", mb);
    r.PrintPair("Decode vs parse (ordered)", "pyjson", "BM_Decode_pyjson", "nlohmann",
                "BM_Decode_nlohmann_ordered", mb);
    r.PrintPair("Compact vs dump (ordered)", "pyjson", "BM_Compact_pyjson", "nlohmann",
                "BM_Dump_nlohmann_ordered", mb);
    r.PrintPair("Dumps vs dump (ordered)", "pyjson", "BM_Dumps_pyjson", "nlohmann",
                "BM_Dump_nlohmann_ordered", mb);
    r.PrintPair("Answer vs dump (sorted)", "pyjson", "BM_Answer_pyjson", "nlohmann",
                "BM_Dump_nlohmann", mb);
    r.PrintPair("Decode vs DOM parse", "pyjson", "BM_Decode_pyjson", "rapidjson",
                "BM_Decode_rapidjson", mb);
    // The closer match of the two RapidJSON parses, as both sides read floats at full precision.
    r.PrintPair("Decode vs DOM (full prec.)", "pyjson", "BM_Decode_pyjson", "rapidjson",
                "BM_Decode_rapidjson_full_precision", mb);
    r.PrintPair("Compact vs writer", "pyjson", "BM_Compact_pyjson", "rapidjson",
                "BM_Write_rapidjson", mb);
  });
}
