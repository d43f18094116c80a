// The MIB library and the point imports: the first built-in library, a rebuild after one load,
// naming and looking up OIDs, and reading 100,000-point CSV and walk texts.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "snmp/mib/mib.h"
#include "snmp/snmpfile/snmpfile.h"

namespace {

// Runs first, so it measures the one real load of the built-in set (parse and resolve).
void BM_FirstStandard(benchmark::State& state) {
  for (auto _ : state) {
    auto s = snmp::mib::Standard();
    benchmark::DoNotOptimize(s.library);
  }
}
// One iteration, because a second call would find the set already loaded. Benchmarks run in the
// order they are registered, so this one has to stay above the others that call Standard().
BENCHMARK(BM_FirstStandard)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LoadRebuild(benchmark::State& state) {
  const std::string text =
      "BENCH-MIB DEFINITIONS ::= BEGIN\n"
      "IMPORTS enterprises, OBJECT-TYPE, Integer32 FROM SNMPv2-SMI;\n"
      "bench OBJECT IDENTIFIER ::= { enterprises 99999 }\n"
      "benchValue OBJECT-TYPE SYNTAX Integer32 MAX-ACCESS read-only STATUS current\n"
      "  DESCRIPTION \"a value\" ::= { bench 1 }\n"
      "END\n";
  for (auto _ : state) {
    // Fetching the library is kept out of the timing, which leaves Load and, at the end of the
    // body, the release of lib.
    state.PauseTiming();
    auto lib = snmp::mib::Standard().library;
    state.ResumeTiming();
    lib->Load("bench.mib", text, false);
  }
}
BENCHMARK(BM_LoadRebuild)->Unit(benchmark::kMillisecond);

std::vector<std::string> SomeOIDs(const snmp::mib::Library& lib, size_t n) {
  std::vector<std::string> known;
  std::vector<snmp::mib::Node> stack = lib.Roots();
  while (!stack.empty()) {
    // Moved out before pop_back, because the pushes below may reallocate the stack and a reference
    // into it would dangle.
    auto node = std::move(stack.back());
    stack.pop_back();
    known.push_back(node.oid);
    for (auto& c : lib.Children(node.oid)) stack.push_back(std::move(c));
  }
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; out.size() < n; ++i) {
    // Starts over when the known OIDs run out. The library must have at least one node, or the
    // modulo would divide by zero.
    const std::string& base = known[i % known.size()];
    // A third of the OIDs are exact nodes; the others get an extra arc, as instances have.
    // Example: i = 4 appends ".4" to known[4], while i = 3 takes known[3] unchanged.
    out.push_back(i % 3 == 0 ? base : fmt::format("{}.{}", base, i % 50));
  }
  return out;
}

void BM_NameAndLookup200k(benchmark::State& state) {
  auto lib = snmp::mib::Standard().library;
  const auto oids = SomeOIDs(*lib, 200000);
  for (auto _ : state) {
    // Summing the lengths uses every result, so the compiler cannot drop the calls.
    size_t total = 0;
    for (const auto& oid : oids) {
      total += lib->Name(oid).size();
      total += lib->Lookup(oid).rest.size();
    }
    benchmark::DoNotOptimize(total);
  }
}
BENCHMARK(BM_NameAndLookup200k)->Unit(benchmark::kMillisecond);

void BM_ParseCSV100k(benchmark::State& state) {
  auto lib = snmp::mib::Standard().library;
  std::string text = "oid,name,type,value,hex,behaviour,rate,writable,label\n";
  for (int i = 0; i < 100000; ++i) {
    // Every row has the header's nine columns, so the commas must stay at eight. Only the
    // enterprise rows name a type; the other three forms leave it empty. The quoted text and the
    // hex address take their own paths through the parser.
    switch (i % 4) {
      case 0:
        text += fmt::format("1.3.6.1.2.1.2.2.1.10.{},,,{},,counter,1.5,,port {}\n", i, i, i);
        break;
      case 1:
        text += fmt::format("1.3.6.1.2.1.2.2.1.2.{},,,\"eth {}\",,,,true,\n", i, i);
        break;
      case 2:
        text += fmt::format("1.3.6.1.4.1.99999.{},,integer,{},,,,,\n", i, -i);
        break;
      default:
        // The last octet is padded to two digits: i = 259 gives "03". The walk text below writes
        // the same kind of address unpadded.
        text += fmt::format("1.3.6.1.2.1.2.2.1.6.{},,,00:1a:2b:3c:4d:{:02x},,,,,\n", i, i % 256);
    }
  }
  for (auto _ : state) {
    auto r = snmp::snmpfile::ParseCSV(text, lib.get());
    benchmark::DoNotOptimize(r.points.data());
  }
}
BENCHMARK(BM_ParseCSV100k)->Unit(benchmark::kMillisecond);

void BM_ParseWalk100k(benchmark::State& state) {
  auto lib = snmp::mib::Standard().library;
  std::string text;
  for (int i = 0; i < 100000; ++i) {
    // Mixes the forms a walk can print: names with their module, and a numeric OID with a leading
    // dot whose integer is written as a label with its number, "up(1)".
    switch (i % 4) {
      case 0:
        text += fmt::format("IF-MIB::ifInOctets.{} = Counter32: {}\n", i, i * 7);
        break;
      case 1:
        text += fmt::format("IF-MIB::ifDescr.{} = STRING: \"port {}\"\n", i, i);
        break;
      case 2:
        text += fmt::format(".1.3.6.1.2.1.2.2.1.7.{} = INTEGER: up(1)\n", i);
        break;
      default:
        // Octets without leading zeros, as net-snmp prints them with a display hint: i = 259 ends
        // in ":3".
        text += fmt::format("IF-MIB::ifPhysAddress.{} = STRING: 0:1a:2b:3c:4d:{:x}\n", i, i % 256);
    }
  }
  for (auto _ : state) {
    auto r = snmp::snmpfile::ParseWalk(text, lib.get());
    benchmark::DoNotOptimize(r.points.data());
  }
}
BENCHMARK(BM_ParseWalk100k)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
