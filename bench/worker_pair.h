// The gateway and master workers in one process, spoken to through their request handlers as
// the main program would: the master's values are counted (and kept by address), and every
// command the gateway forwards is answered at once, ok, from a thread of its own.
#pragma once

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "tavrin_gateway/worker.h"
#include "tavrin_master/worker.h"

namespace bench {

class WorkerPair {
 public:
  using Clock = std::chrono::steady_clock;
  using json = nlohmann::json;

  // `ready` sees every master event; WaitReady returns once it said yes.
  explicit WorkerPair(std::function<bool(const json&)> ready = {}) : ready_(std::move(ready)) {}
  ~WorkerPair() {
    try {
      Request(master_, {{"op", "disconnect"}});
    } catch (const std::exception&) {
    }
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
  }

  // Sends a request and returns its reply's result; throws on an error reply.
  json Request(tavrin_gateway::Worker& w, json request) {
    return Call(&w, nullptr, std::move(request));
  }
  json Request(tavrin_master::Worker& w, json request) {
    return Call(nullptr, &w, std::move(request));
  }
  tavrin_gateway::Worker& gateway() { return gateway_; }
  tavrin_master::Worker& master() { return master_; }

  bool WaitReady(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, wait, [&] { return ready_seen_; });
  }

  // Waits until `objects` values arrived, or until none came for `quiet`; the count and the
  // time of the last.
  std::pair<int64_t, Clock::time_point> WaitValues(int64_t objects,
                                                   std::chrono::milliseconds quiet) {
    std::unique_lock lock(mu_);
    while (objects_ < objects) {
      const int64_t before = objects_;
      if (!cv_.wait_for(lock, quiet, [&] { return objects_ != before; })) break;
    }
    return {objects_, last_values_};
  }
  // Waits until `done` holds for the latest value of every address (or `wait` passed); the
  // time of the values that made it hold.
  std::optional<Clock::time_point> WaitLatest(
      const std::function<bool(const std::map<int64_t, double>&)>& done,
      std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, wait, [&] { return done(latest_); })) return std::nullopt;
    return last_values_;
  }
  void ResetValues() {
    std::lock_guard lock(mu_);
    objects_ = 0;
    counts_.clear();
  }
  // Values received per cause since the last reset.
  std::map<std::string, int64_t> Counts() {
    std::lock_guard lock(mu_);
    return counts_;
  }

 private:
  json Call(tavrin_gateway::Worker* g, tavrin_master::Worker* m, json request) {
    request["version"] = 1;
    request["id"] = "b";
    {
      std::lock_guard lock(mu_);
      reply_ = json();
    }
    if (g) g->Handle(request);
    if (m) m->Handle(request);
    std::lock_guard lock(mu_);
    if (!reply_.value("ok", false)) throw std::runtime_error(reply_.dump());
    return reply_.value("result", json());
  }

  void OnMasterFrame(const json& frame) {
    std::lock_guard lock(mu_);
    const std::string event = frame.value("event", "");
    if (event.empty()) {
      reply_ = frame;
    } else if (event == "master_values") {
      for (const json& v : frame["values"]) {
        latest_[v.value("address", int64_t{0})] = v.value("value", 0.0);
        ++counts_[v.value("cause", std::string())];
      }
      objects_ += static_cast<int64_t>(frame["values"].size());
      last_values_ = Clock::now();
    }
    if (!event.empty() && ready_ && ready_(frame)) ready_seen_ = true;
    cv_.notify_all();
  }
  void OnGatewayFrame(const json& frame) {
    std::lock_guard lock(mu_);
    if (frame.value("event", "") == "gw_command") {
      tokens_.push_back(frame["token"]);
    } else if (!frame.contains("event") && frame.value("id", "") == "b") {
      reply_ = frame;
    }
    cv_.notify_all();
  }
  // The router holds its lock while it writes gw_command, so the answer comes from here rather
  // than from the frame sink.
  void Answer() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return stopping_ || !tokens_.empty(); });
      if (stopping_) return;
      const json token = tokens_.front();
      tokens_.pop_front();
      lock.unlock();
      gateway_.Handle(json{
          {"version", 1}, {"id", "r"}, {"op", "command_result"}, {"token", token}, {"ok", true}});
      lock.lock();
    }
  }

  std::function<bool(const json&)> ready_;
  std::mutex mu_;
  std::condition_variable cv_;
  json reply_;
  int64_t objects_ = 0;
  std::map<int64_t, double> latest_;
  std::map<std::string, int64_t> counts_;
  Clock::time_point last_values_{};
  bool ready_seen_ = false;
  bool stopping_ = false;
  std::deque<json> tokens_;
  tavrin_gateway::Worker gateway_{[this](const json& f) { OnGatewayFrame(f); },
                                  tavrin_gateway::BuiltInServers()};
  std::jthread answerer_{[this] { Answer(); }};
  tavrin_master::Worker master_{[this](const json& f) { OnMasterFrame(f); },
                                tavrin_master::BuiltInClients()};
};

// Each iteration: an `interrogate` of the master, timed to the master_values that brought the
// `points`-th value (the count per iteration becomes the counter "objects").
inline void TimeInterrogations(benchmark::State& state, WorkerPair& w, int64_t points) {
  int64_t objects = 0;
  for (auto _ : state) {
    w.ResetValues();
    const auto start = WorkerPair::Clock::now();
    w.Request(w.master(), {{"op", "interrogate"}});
    const auto [got, last] = w.WaitValues(points, std::chrono::seconds(5));
    if (got < points) {
      state.SkipWithError("values missing");
      break;
    }
    objects += got;
    state.SetIterationTime(std::chrono::duration<double>(last - start).count());
  }
  state.counters["objects"] =
      static_cast<double>(objects) / static_cast<double>(state.iterations());
}

}  // namespace bench
