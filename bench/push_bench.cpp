// The push channel's hot paths: rebuilding a keyed list of 10,000 rows into a delta frame under
// a burst of changed rows, and the latency from a change mark to the frame on 32 open streams.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "push/area.h"
#include "push/instance.h"

namespace {

using namespace std::chrono_literals;

constexpr int kRows = 10'000;

// A gateway-points-like answer whose rows at every (kRows / changed)-th position carry `version`.
std::string PointsBody(int changed, int version) {
  std::string out = "{\"points\":[";
  const int every = changed > 0 ? kRows / changed : kRows + 1;
  for (int i = 0; i < kRows; ++i) {
    if (i) out += ',';
    int value = i % every == 0 ? version : 0;
    out += "{\"id\":" + std::to_string(i) + ",\"name\":\"point " + std::to_string(i) +
           "\",\"value\":" + std::to_string(value) +
           ",\"quality\":\"good\",\"ts\":\"2024-06-01T12:00:00.000000+00:00\"}";
  }
  return out + "],\"protocol\":\"iec104\"}";
}

// Bodies that differ pairwise in exactly `changed` rows, cycled through by the getter.
struct Versions {
  explicit Versions(int changed) {
    for (int v = 1; v <= 4; ++v) bodies.push_back(PointsBody(changed, v));
  }
  push::Answer Next() { return {200, bodies[next++ % bodies.size()]}; }
  std::vector<std::string> bodies;
  size_t next = 0;
};

struct NullSink : push::detail::Sink {
  void Queue(std::shared_ptr<push::detail::Instance>) override {}
  void Publish(push::detail::Instance&, const push::Frame& frame, int64_t) override {
    bytes += frame->size();
    ++frames;
  }
  size_t bytes = 0;
  int64_t frames = 0;
};

std::shared_ptr<push::detail::Instance> PointsInstance(Versions& versions,
                                                       const std::shared_ptr<NullSink>& sink) {
  auto topic = std::make_shared<push::Topic>();
  topic->name = "gateway.points";
  topic->kind = 1;
  topic->list = "points";
  topic->key = "id";
  topic->get = [&versions](std::string_view, std::string) { return versions.Next(); };
  auto in = push::detail::Instance::Make(topic, "", std::make_shared<push::FakeClock>(), sink);
  in->Build();
  return in;
}

// One rebuild: the route's answer (a copy of the body), the row model, the delta and its frame.
void BM_KeyedListBuildDelta(benchmark::State& state) {
  Versions versions(static_cast<int>(state.range(0)));
  auto sink = std::make_shared<NullSink>();
  auto in = PointsInstance(versions, sink);
  sink->bytes = 0;
  sink->frames = 0;
  for (auto _ : state) in->Build();
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * versions.bodies[0].size()));
  state.counters["frame_bytes"] =
      benchmark::Counter(static_cast<double>(sink->bytes) / static_cast<double>(sink->frames));
  state.counters["body_bytes"] = static_cast<double>(versions.bodies[0].size());
  in->Close();
}
BENCHMARK(BM_KeyedListBuildDelta)
    ->Arg(1)
    ->Arg(10)
    ->Arg(100)
    ->Arg(1000)
    ->Unit(benchmark::kMicrosecond);

// The same, plus the full frame a newly attached client needs after the delta.
void BM_KeyedListBuildDeltaAndFull(benchmark::State& state) {
  Versions versions(static_cast<int>(state.range(0)));
  auto sink = std::make_shared<NullSink>();
  auto in = PointsInstance(versions, sink);
  for (auto _ : state) {
    in->Build();
    benchmark::DoNotOptimize(in->FullFrame());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * versions.bodies[0].size()));
  in->Close();
}
BENCHMARK(BM_KeyedListBuildDeltaAndFull)->Arg(10)->Unit(benchmark::kMicrosecond);

// Writes of one stream: remembers the highest revision of the watched topic seen so far.
class RevisionWriter : public httpapi::ResponseWriter {
 public:
  RevisionWriter(std::string topic, std::mutex& mu, std::condition_variable& cv)
      : prefix_("{\"t\":\"" + topic + "\",\"rev\":"), mu_(mu), cv_(cv) {}
  httpapi::Headers& Header() override { return headers_; }
  void WriteHeader(int) override {}
  bool Write(std::string_view bytes) override {
    for (size_t at = bytes.find(prefix_); at != std::string_view::npos;
         at = bytes.find(prefix_, at + 1)) {
      int64_t rev = std::atoll(std::string(bytes.substr(at + prefix_.size(), 20)).c_str());
      if (rev > rev_.load()) {
        std::lock_guard lock(mu_);
        rev_.store(rev);
        cv_.notify_all();
      }
    }
    return true;
  }
  bool Flush() override { return true; }
  int64_t rev() const { return rev_.load(); }

 private:
  httpapi::Headers headers_;
  std::string prefix_;
  std::mutex& mu_;
  std::condition_variable& cv_;
  std::atomic<int64_t> rev_{0};
};

// An area over the given topics with `clients` open streams, each following every topic.
class Streams {
 public:
  Streams(std::vector<push::TopicPtr> topics, int clients, const std::string& watched) {
    push::Options o;
    o.topics = topics;
    area_ = push::New(std::move(o));
    httpapi::Handler stream;
    for (const auto& r : area_->Routes()) {
      if (r.pattern == "/api/v1/push") stream = r.handler;
    }
    std::vector<push::Want> wants;
    for (const auto& t : topics) wants.push_back({t, nullptr});
    for (int i = 0; i < clients; ++i) {
      std::string id = "tab" + std::to_string(i);
      area_->Subscribe(id, wants, {});
      writers_.push_back(std::make_unique<RevisionWriter>(watched, mu_, cv_));
      threads_.emplace_back([this, stream, id, w = writers_.back().get()] {
        httpapi::Request r = httpapi::NewRequest("GET", "/api/v1/push?client=" + id);
        r.done = stop_.get_token();
        stream(*w, r);
      });
    }
  }
  ~Streams() {
    area_->Close();
    stop_.request_stop();
    threads_.clear();
  }
  push::Area& area() { return *area_; }
  // Waits until every stream has shown at least this revision of the watched topic.
  void WaitAll(int64_t rev) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      for (const auto& w : writers_) {
        if (w->rev() < rev) return false;
      }
      return true;
    });
  }

 private:
  std::shared_ptr<push::Area> area_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<RevisionWriter>> writers_;
  std::stop_source stop_;
  std::vector<std::jthread> threads_;
};

push::TopicPtr BenchTopic(const std::string& name, bool keyed, std::function<push::Answer()> get) {
  auto topic = std::make_shared<push::Topic>();
  topic->name = name;
  topic->triggers = {name};
  topic->gap = 1ms;
  if (keyed) {
    topic->kind = 1;
    topic->list = "points";
    topic->key = "id";
  }
  topic->get = [get = std::move(get)](std::string_view, std::string) { return get(); };
  return topic;
}

// From Changed to the frame written on all 32 streams: mark, throttle, build, publish, wake,
// drain and write. Arg 0: a small status document; arg 1: the 10,000-row list, 10 rows changed.
void BM_MarkToFrame32Clients(benchmark::State& state) {
  const bool keyed = state.range(0) == 1;
  Versions versions(10);
  std::atomic<int> version{0};
  auto topic = BenchTopic("bench", keyed, [&]() -> push::Answer {
    int v = version.load();
    if (keyed) return {200, versions.bodies[static_cast<size_t>(v) % versions.bodies.size()]};
    return {200, "{\"state\":\"running\",\"count\":" + std::to_string(v) + "}"};
  });
  Streams streams({topic}, 32, "bench");
  streams.WaitAll(1);
  int64_t rev = 1;
  for (auto _ : state) {
    std::this_thread::sleep_for(2ms);  // past the topic's gap: every mark builds at once
    version.fetch_add(1);
    auto start = std::chrono::steady_clock::now();
    streams.area().Changed("bench");
    streams.WaitAll(++rev);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_MarkToFrame32Clients)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMicrosecond);

// One build task serves every topic: a topic marked right after a slow one waits for it.
void BM_MarkToFrameBehindSlowGetter(benchmark::State& state) {
  const auto slow_for = std::chrono::milliseconds(state.range(0));
  std::atomic<int> version{0};
  auto slow = BenchTopic("slow", false, [&]() -> push::Answer {
    std::this_thread::sleep_for(slow_for);
    return {200, "{\"v\":" + std::to_string(version.load()) + "}"};
  });
  auto fast = BenchTopic("fast", false, [&]() -> push::Answer {
    return {200, "{\"v\":" + std::to_string(version.load()) + "}"};
  });
  Streams streams({slow, fast}, 1, "fast");
  streams.WaitAll(1);
  int64_t rev = 1;
  for (auto _ : state) {
    std::this_thread::sleep_for(slow_for + 2ms);  // the slow build of the last pass is over
    version.fetch_add(1);
    auto start = std::chrono::steady_clock::now();
    streams.area().Changed("slow");
    streams.area().Changed("fast");
    streams.WaitAll(++rev);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
}
BENCHMARK(BM_MarkToFrameBehindSlowGetter)->Arg(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
