// The polled GOOSE views at station size. The link map of 200 IEDs and 2000 links (each IED
// publishes 5 blocks of 8 members; each block goes to the next two IEDs with 4 inputs each),
// built and overlaid with the listener's 1000 watch entries as one request does it (target
// under 50 ms per request). The message view of one IED with 50 blocks of 100 members (three
// leaves each) while running, with a value for every leaf (target under 10 ms).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "acquisition/goosedom/linkmap.h"
#include "acquisition/pyv/pyv.h"
#include "goosemsg/goosemsg.h"

namespace {

using acquisition::pyv::O;
using pyjson::List;
using pyjson::NewList;
using pyjson::NewObject;
using pyjson::ObjectPtr;
using pyjson::Value;

constexpr int kIEDs = 200;
constexpr int kBlocksEach = 5;
constexpr int kSubscribersEach = 2;

std::string IEDName(int i) { return fmt::format("IED{:03}", i % kIEDs); }
std::string GocbRef(int i, int b) { return fmt::format("{}LD0/LLN0$GO$gcb{}", IEDName(i), b); }

struct Station {
  acquisition::goosedom::Declarations declarations;
  List project_ieds;
  List watches;
};

Station MakeStation() {
  Station s;
  ObjectPtr ieds = NewObject(), subscriptions = NewObject(), problems = NewObject(),
            remote = NewObject();
  for (int i = 0; i < kIEDs; ++i) {
    ieds->Set(IEDName(i), O({"desc", fmt::format("Bay {}", i), "manufacturer", "M"}));
    subscriptions->Set(IEDName(i), NewList());
    s.project_ieds.push_back(O({"id", fmt::format("id{}", i), "name", IEDName(i), "role",
                                i % 10 == 0 ? "real" : "simulated"}));
  }
  for (int i = 0; i < kIEDs; ++i) {
    for (int b = 0; b < kBlocksEach; ++b) {
      auto fcdas = NewList();
      for (int m = 0; m < 8; ++m) {
        fcdas->push_back(O({"ldInst", "LD0", "lnClass", "GGIO", "lnInst", "1", "doName",
                            fmt::format("Ind{}", m), "daName", "stVal", "fc", "ST"}));
      }
      const int n = i * kBlocksEach + b;
      const std::string name = fmt::format("gcb{}", b);
      ObjectPtr block = O({"publisher", IEDName(i), "ld_inst", "LD0", "name", name, "gocb_ref",
                           GocbRef(i, b), "dataset_ref", fmt::format("{}LD0/LLN0$DS{}", IEDName(i), b),
                           "app_id", 0x1000 + n, "mac",
                           fmt::format("01-0C-CD-01-{:02X}-{:02X}", n / 256, n % 256), "status",
                           n % 97 == 0 ? "no_dataset" : "sendable", "fcdas", fcdas});
      s.declarations.Blocks.push_back({{IEDName(i), "LD0", name}, block});
      for (int k = 1; k <= kSubscribersEach; ++k) {
        auto inputs = NewList();
        for (int m = 0; m < 4; ++m) {
          inputs->push_back(O({"match", "named", "int_addr", fmt::format("in{}", m), "desc",
                               fmt::format("Input {}", m), "source", "s"}));
        }
        subscriptions->Find(IEDName(i + k))
            ->GetList()
            ->push_back(O({"publisher", IEDName(i), "name", name, "gocb_ref", GocbRef(i, b),
                           "status", "sendable", "inputs", inputs}));
      }
      static const char* kStates[] = {"receiving", "waiting", "timeout", "problem"};
      s.watches.push_back(O({"gocb_ref", GocbRef(i, b), "state", kStates[n % 4], "problem",
                             n % 4 == 3 ? "st_num jumped" : "", "st_num", 4, "sq_num", n % 50,
                             "observed_at", "2024-05-01T10:00:00+00:00", "frames", 100 + n}));
    }
  }
  s.declarations.IEDs = ieds;
  s.declarations.Subscriptions = subscriptions;
  s.declarations.Problems = problems;
  s.declarations.Remote = remote;
  return s;
}

// One request of the link map: built from the declarations, then overlaid (running or not);
// with the second argument 1 also written as the answer's JSON text.
void BM_LinkMapRequest(benchmark::State& state) {
  const Station s = MakeStation();
  const bool running = state.range(0) != 0;
  const bool text = state.range(1) != 0;
  size_t links = 0, bytes = 0;
  for (auto _ : state) {
    ObjectPtr map = acquisition::goosedom::BuildLinkMap(s.declarations, s.project_ieds);
    ObjectPtr live = acquisition::goosedom::WithLive(*map, running ? s.watches : List{}, running);
    links = acquisition::pyv::GetList(live, "links").size();
    if (text) bytes = pyjson::Compact(Value(live)).size();
    benchmark::DoNotOptimize(live);
  }
  state.counters["links"] = static_cast<double>(links);
  if (text) state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.SetLabel(std::string(running ? "running" : "stopped") + (text ? ", JSON text" : ""));
}
BENCHMARK(BM_LinkMapRequest)
    ->Args({1, 0})
    ->Args({0, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

constexpr int kBlocks = 50;
constexpr int kMembers = 100;

// The publishing IED: block b's member m is the data object LD0/GGIO<b>.Ind<m> with stVal, q
// and t leaves.
ObjectPtr Publisher() {
  auto signals = NewList(), datasets = NewList(), publishes = NewList();
  for (int b = 0; b < kBlocks; ++b) {
    auto fcda_refs = NewList(), members = NewList();
    for (int m = 0; m < kMembers; ++m) {
      const std::string object = fmt::format("LD0/GGIO{}.Ind{}", b, m);
      signals->push_back(O({"ref", object + ".stVal", "kind", "BOOLEAN", "fc", "ST", "writable",
                            true, "description", "Indication"}));
      signals->push_back(O({"ref", object + ".q", "kind", "Quality", "fc", "ST"}));
      signals->push_back(O({"ref", object + ".t", "kind", "Timestamp", "fc", "ST"}));
      fcda_refs->push_back(object);
      members->push_back(fmt::format("GGIO{}$ST$Ind{}", b, m));
    }
    const std::string dataset = fmt::format("LD0/LLN0$DS{}", b);
    datasets->push_back(O({"ref", dataset, "fcda_refs", fcda_refs}));
    publishes->push_back(O({"gocb_ref", fmt::format("LD0/LLN0$GO$gcb{}", b), "name",
                            fmt::format("gcb{}", b), "dataset_ref", dataset, "go_id",
                            fmt::format("G{}", b), "app_id", 0x1000 + b, "conf_rev", 1,
                            "members", members}));
  }
  return O({"id", "p", "name", "Feeder", "role", "simulated", "signals", signals, "datasets",
            datasets, "goose", O({"publishes", publishes})});
}

std::vector<goosemsg::Partner> Partners() {
  std::vector<goosemsg::Partner> out;
  for (int b = 0; b < kBlocks; ++b) {
    for (int k = 0; k < 3; ++k) {
      out.push_back({fmt::format("LD0/LLN0$GO$gcb{}", b), "Feeder", fmt::format("Bay {}", k),
                     fmt::format("gcb{}", b), "ok"});
    }
  }
  for (int k = 0; k < 10; ++k) {
    out.push_back({fmt::format("X{}LD0/LLN0$GO$g", k), fmt::format("Other {}", k), "Feeder", "g",
                   k % 2 ? "ok" : "missing"});
  }
  return out;
}

// The message view of the IED: with the catalogue cached (first argument 1, as goosemsg::For
// keeps it) or built afresh in the request (0); with the second argument 1 also written as the
// answer's JSON text.
void BM_Messages(benchmark::State& state) {
  const ObjectPtr ied = Publisher();
  const std::vector<goosemsg::Partner> partners = Partners();
  const goosemsg::ValueReader reader = [](const std::string& ref) -> std::optional<Value> {
    if (ref.ends_with(".stVal")) return Value(true);
    return std::nullopt;
  };
  const bool cached = state.range(0) != 0;
  const bool text = state.range(1) != 0;
  size_t members = 0, bytes = 0;
  for (auto _ : state) {
    auto catalog = cached ? goosemsg::For(ied) : goosemsg::Build(*ied);
    ObjectPtr view = goosemsg::Messages(*catalog, "simulated", partners, &reader, true, "");
    members = 0;
    for (const Value& m : acquisition::pyv::GetList(view, "messages")) {
      members += acquisition::pyv::GetList(m.GetObject(), "members").size();
    }
    if (text) bytes = pyjson::Compact(Value(view)).size();
    benchmark::DoNotOptimize(view);
  }
  state.counters["members"] = static_cast<double>(members);
  if (text) state.counters["answer_bytes"] = static_cast<double>(bytes);
  state.SetLabel(std::string(cached ? "cached catalogue" : "catalogue built") +
                 (text ? ", JSON text" : ""));
}
BENCHMARK(BM_Messages)->Args({1, 0})->Args({0, 0})->Args({1, 1})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
