// The tests' fake world of live mode: recording ports (events, value tables, equipment, IED
// states, run state, capture status) and a scriptable in-process live worker with per-operation
// replies, failures, requests that hang until the worker is killed or closed, events and Kill.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "acquisition/deps.h"
#include "acquisition/pyv/pyv.h"
#include "apperr/error.h"
#include "base/clock.h"
#include "base/latch.h"
#include "native/frame.h"
#include "native/test_frames.h"

namespace acquisition::testing {

inline std::string C(const Value& v) { return pyjson::Compact(v); }
inline Value J(std::string_view text) { return pyjson::Decode(text); }
inline ObjectPtr JO(std::string_view text) { return pyjson::Decode(text).AsObject(); }

// Everything the ports were told, in order, with a wait for a condition on it.
struct World : Emitter, Projects, Values, Equipment, IEDStates, RunState, Network {
  std::mutex mu;
  std::condition_variable changed;
  uint64_t version = 0;  // counts the changes, so that a wait sees one made while pred ran
  std::vector<std::pair<std::string, ObjectPtr>> events;
  std::vector<std::string> log;  // set_live, stale, equipment, state lines
  ObjectPtr project = pyjson::NewObject();
  std::set<std::string> tables;  // IEDs with a value table
  std::map<std::string, std::map<std::string, Value>> values;
  std::map<std::string, std::map<std::string, std::string>> live_state;
  std::string run_state = "running";
  ObjectPtr npcap = pyv::O({"installed", true});

  void Note(std::string line) {
    {
      std::lock_guard lock(mu);
      log.push_back(std::move(line));
      ++version;
    }
    changed.notify_all();
  }
  void Emit(std::string_view name, const ObjectPtr& payload) override {
    {
      std::lock_guard lock(mu);
      events.emplace_back(std::string(name), payload);
      ++version;
    }
    changed.notify_all();
  }
  ObjectPtr Current() override {
    std::lock_guard lock(mu);
    return project;
  }
  void SaveReach(const Value&, const std::string&, const std::string&) override {}
  bool Has(const std::string& id) override {
    std::lock_guard lock(mu);
    return tables.count(id) > 0;
  }
  std::optional<Stored> Get(const std::string& id, const std::string& ref) override {
    std::lock_guard lock(mu);
    auto t = values.find(id);
    if (t == values.end()) return std::nullopt;
    auto v = t->second.find(ref);
    if (v == t->second.end()) return std::nullopt;
    return Stored{v->second, Value(live_state[id][ref])};
  }
  void SetLive(const std::string& id, const std::vector<RefValue>& writes) override {
    std::string line = "set_live " + id;
    {
      std::lock_guard lock(mu);
      for (const RefValue& w : writes) {
        values[id][w.Ref] = w.Value;
        live_state[id][w.Ref] = "fresh";
        line += " " + w.Ref + "=" + C(w.Value);
      }
    }
    Note(line);
  }
  void MarkStale(const std::string& id) override {
    {
      std::lock_guard lock(mu);
      for (auto& [ref, state] : live_state[id]) state = "stale";
    }
    Note("stale " + id);
  }
  void PublishChanged(const std::vector<PointKey>& points) override {
    std::string line = "equipment";
    for (const PointKey& p : points) line += " " + p.IED + ":" + p.Ref;
    Note(line);
  }
  void SetState(const std::string& id, const std::string& state) override {
    Note("state " + id + " " + state);
  }
  std::string State() override {
    std::lock_guard lock(mu);
    return run_state;
  }
  ListPtr Adapters() override { return pyjson::NewList(); }
  ObjectPtr Npcap() override { return npcap; }

  // Events of the name, as compact texts of their payloads.
  std::vector<std::string> Named(const std::string& name) {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& [n, p] : events) {
      if (n == name) out.push_back(C(Value(p)));
    }
    return out;
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu);
    return log;
  }
  // The "state: message" of every live_status event.
  std::vector<std::string> States() {
    std::vector<std::string> out;
    std::lock_guard lock(mu);
    for (const auto& [n, p] : events) {
      if (n == "live_status") {
        out.push_back(pyv::GetStr(p, "state") + ": " + pyv::GetStr(p, "message"));
      }
    }
    return out;
  }
  // Waits (real time, bounded) until pred holds on the world.
  // pred runs without the lock; a change it did not see wakes the wait at once, so that a
  // change made while it ran is never waited out to the limit.
  bool Await(const std::function<bool()>& pred,
             std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mu);
    for (;;) {
      const uint64_t seen = version;
      lock.unlock();
      if (pred()) return true;
      lock.lock();
      if (!changed.wait_until(lock, deadline, [&] { return version != seen; })) {
        lock.unlock();
        return pred();
      }
    }
  }
  size_t CountStates(const std::string& state) {
    size_t n = 0;
    for (const std::string& s : States()) n += s.rfind(state + ":", 0) == 0;
    return n;
  }
};

// One scripted reply of an operation.
struct Reply {
  Reply() = default;
  Reply(Value r) : result(std::move(r)) {}  // NOLINT: scripts read best without the type
  Reply(Value r, std::optional<std::string> e, bool h = false)
      : result(std::move(r)), error(std::move(e)), hang(h) {}
  Value result;
  std::optional<std::string> error;  // the request fails with this text (kind 3)
  bool hang = false;                 // waits until the worker is killed or closed
  std::vector<ObjectPtr> events;     // sent to the event callback before the reply
  // The result as the text of a frame, read anew for every request as the worker client reads
  // a frame: within the worker's device budget, the lease going with the reply.
  std::shared_ptr<const std::string> frame;
};

class FakeWorker final : public Worker, public Killer {
 public:
  // The reply to an operation of the worker whose device is `peer` ("" before SetPeer).
  using Lookup =
      std::function<std::optional<Reply>(const std::string& op, const std::string& peer)>;
  FakeWorker(Lookup lookup, EventFunc on_event, std::function<void(const std::string&)> note)
      : lookup_(std::move(lookup)), on_event_(std::move(on_event)), note_(std::move(note)) {}
  FakeWorker(std::map<std::string, Reply> script, EventFunc on_event,
             std::function<void(const std::string&)> note)
      : FakeWorker(
            [script = std::move(script)](const std::string& op,
                                         const std::string&) -> std::optional<Reply> {
              auto it = script.find(op);
              if (it == script.end()) return std::nullopt;
              return it->second;
            },
            std::move(on_event), std::move(note)) {}

  Value Request(std::string_view op, std::chrono::milliseconds timeout,
                const ObjectPtr& payload) override {
    native::Lease lease;
    return RequestKept(op, timeout, payload, lease);
  }
  Value RequestKept(std::string_view op, std::chrono::milliseconds, const ObjectPtr& payload,
                    native::Lease& kept) override {
    kept.Reset();
    const std::string name(op);
    note_("request " + name + " " + C(Value(payload ? payload : pyjson::NewObject())));
    if (ended_.IsSet()) throw apperr::RuntimeError("Native worker exited: -1");
    Reply r = lookup_(name, Peer()).value_or(Reply());
    for (const ObjectPtr& e : r.events) on_event_(e);
    if (r.hang) {
      ended_.Wait();
      throw apperr::RuntimeError("Native worker exited: -1");
    }
    if (r.error) throw apperr::RuntimeError(*r.error);
    if (r.frame) {
      native::testing::FrameText reader(*r.frame);
      try {
        return native::ReadFrame(reader, budget_.get(), kept);
      } catch (const native::DeviceBudgetError& e) {
        throw apperr::RuntimeError(e.what());
      }
    }
    return r.result;
  }
  void SetBudget(std::shared_ptr<native::DeviceBudget> budget) override {
    budget_ = std::move(budget);
  }
  void Close() override {
    note_("close");
    ended_.Set();
  }
  void Kill() override {
    note_("kill");
    ended_.Set();
  }
  void SetPeer(const std::string& peer) override {
    {
      std::lock_guard lock(mu_);
      peer_ = peer;
    }
    note_("peer " + peer);
  }
  std::string Peer() {
    std::lock_guard lock(mu_);
    return peer_;
  }
  void Event(const ObjectPtr& e) { on_event_(e); }

 private:
  std::mutex mu_;
  std::string peer_;
  Lookup lookup_;
  EventFunc on_event_;
  std::function<void(const std::string&)> note_;
  base::Latch ended_;
  std::shared_ptr<native::DeviceBudget> budget_;  // set before the first request
};

// The default script of a live worker that answers every operation of an attempt.
inline std::map<std::string, Reply> GoodScript() {
  return {
      {"hello",
       {J(R"({"capabilities":["live_discover","live_reports","live_poll","read_only_client"]})")}},
      {"connect", {J(R"({"connected":true})")}},
      {"discover", {J(R"({"devices":[]})")}},
      {"rcb_status", {J(R"({"blocks":[]})")}},
      {"rcb_reserve", {J(R"({"reserved":true})")}},
      {"read", {J(R"({"values":[]})")}},
      {"disconnect", {Value(true)}},
  };
}

// The reference of ModelText's leaf i (of ST): "LD/GGIO1.ST.D(i).x", `pad` octets longer.
inline std::string ModelRef(size_t i, size_t pad = 0) {
  return "LD/GGIO1.ST.D(" + std::to_string(i) + ")" + std::string(pad, 'p') + ".x";
}

// A discovery reply of at most `octets` octets: {"ok", "devices": [one device, one node,
// `leaves` leaves]}, none of which an SCD knows unless it lists their ModelRef. Padded
// references make fewer leaves of the same octets.
inline std::string ModelText(size_t octets, size_t* leaves, size_t pad = 0) {
  std::string text = R"({"ok":true,"devices":[{"name":"LD","nodes":[{"name":"GGIO1",)"
                     R"("variables":[],"objects":[],"datasets":[],"dataset_members":{},)"
                     R"("buffered_reports":[],"unbuffered_reports":[],"leaves":[)";
  const std::string end = "]}]}]}";
  *leaves = 0;
  for (;;) {
    const std::string leaf = std::string(*leaves == 0 ? "" : ",") +
                             R"({"fc":"ST","mms_type":3,"ref":")" + ModelRef(*leaves, pad) +
                             R"("})";
    if (text.size() + leaf.size() + end.size() > octets) break;
    text += leaf;
    ++*leaves;
  }
  return text + end;
}

// Starts fake workers from a script that a test may change between attempts.
struct Starter {
  std::mutex mu;
  std::map<std::string, Reply> script = GoodScript();
  // Results made afresh for every request of the operation (as a real worker's reply is decoded
  // anew), before the script.
  std::map<std::string, std::function<Value()>> made;
  // Replies of the workers of one device (by its address), before everything else.
  std::map<std::string, std::map<std::string, Reply>> by_peer;
  std::optional<std::string> start_error;
  std::vector<std::shared_ptr<FakeWorker>> started;
  World* world = nullptr;

  StartWorker Func() {
    return [this](const std::string&, EventFunc on_event) -> WorkerPtr {
      std::lock_guard lock(mu);
      if (start_error) throw std::runtime_error(*start_error);
      auto w = std::make_shared<FakeWorker>(
          [this](const std::string& op, const std::string& peer) -> std::optional<Reply> {
            std::function<Value()> make;
            {
              std::lock_guard lock(mu);
              if (auto d = by_peer.find(peer); d != by_peer.end()) {
                if (auto r = d->second.find(op); r != d->second.end()) return r->second;
              }
              if (auto m = made.find(op); m != made.end()) make = m->second;
            }
            if (make) return Reply(make());
            std::lock_guard lock(mu);
            auto it = script.find(op);
            if (it == script.end()) return std::nullopt;
            return it->second;
          },
          std::move(on_event), [this](const std::string& l) { world->Note(l); });
      started.push_back(w);
      world->Note("start");
      return w;
    };
  }
  void Set(const std::string& op, Reply r) {
    std::lock_guard lock(mu);
    script[op] = std::move(r);
  }
  std::shared_ptr<FakeWorker> Last() {
    std::lock_guard lock(mu);
    return started.empty() ? nullptr : started.back();
  }
};

// Deps over the world, the starter and a fake clock.
inline Deps MakeDeps(const std::shared_ptr<World>& world, Starter& starter,
                     const std::shared_ptr<base::FakeClock>& clock,
                     std::string executable = "/bin/sh") {
  starter.world = world.get();
  Deps d;
  d.LiveExecutable = std::move(executable);
  d.Start = starter.Func();
  d.Events = world;
  d.Projects = world;
  d.Values = world;
  d.Network = world;
  d.Runtime = world;
  d.Equipment = world;
  d.States = world;
  d.Time = clock;
  return d;
}

}  // namespace acquisition::testing
