// The automation: the run's source table loaded from the project, and one pass per cycle that
// evaluates every automatic source and writes the values, the IEDs in parallel on reused
// threads.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "runtime/coordinator.h"
#include "runtime/equipment/tap_changer.h"
#include "runtime/pyval/pyval.h"
#include "runtime/schedule/scenarios.h"
#include "runtime/values/sample_writer.h"

namespace runtime {

// Threads kept from pass to pass; a pass of n tasks runs them all at once on n threads (the
// pool grows to the most tasks a pass has had, since each task mostly waits for its IED).
class WorkPool {
 public:
  WorkPool() = default;
  ~WorkPool() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
  }
  WorkPool(const WorkPool&) = delete;
  WorkPool& operator=(const WorkPool&) = delete;

  // Runs the tasks (which must not throw) and returns once all have ended.
  void RunAll(std::vector<std::function<void()>> tasks) {
    if (tasks.empty()) return;
    size_t left = tasks.size();
    std::condition_variable done;
    std::unique_lock lock(mu_);
    while (threads_.size() < tasks.size()) threads_.emplace_back([this] { Serve(); });
    for (auto& task : tasks) {
      queue_.push_back([&, task = std::move(task)] {
        task();
        std::lock_guard l(mu_);
        if (--left == 0) done.notify_all();
      });
    }
    wake_.notify_all();
    done.wait(lock, [&] { return left == 0; });
  }

 private:
  void Serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) return;
      auto job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      job();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  bool stop_ = false;
};

namespace {

constexpr size_t kChunk = 80;

bool IsManual(const pyjson::ObjectPtr& spec) { return pyval::Str(spec, "mode") == "manual"; }

}  // namespace

void Coordinator::LoadSourcesLocked(const pyjson::Object& project,
                                    const std::set<std::string>& ied_ids,
                                    const pyjson::Value& start) {
  for (const pyjson::Value& entry : pyval::ListOf(&project, "sources")) {
    const pyjson::Object* o = entry.GetObject();
    if (o == nullptr || !ied_ids.contains(pyval::Str(o, "ied_id"))) continue;
    // A description that is no object cannot describe a source.
    auto given = pyval::Map(o, "spec");
    if (!given) continue;
    auto spec = pyval::Copy(pyjson::Value(given)).AsObject();
    if (!start.IsNull()) spec->Set("start_elapsed", start);
    const bool overridden = pyval::Truthy(spec->Get("overridden").value_or(pyjson::Value()));
    SourceKey key(pyval::Str(o, "ied_id"), pyval::Str(o, "ref"));
    if (!srcs_.contains(key)) {
      src_order_.push_back(key);
      ++src_generation_;
    }
    srcs_[key] = SignalSource{std::move(spec), overridden};
  }
}

void Coordinator::SourceFailed(const std::string& ied_id, const std::vector<SampleItem>& items,
                               const std::string& message) {
  for (const SampleItem& item : items) {
    {
      std::lock_guard lock(mu_);
      auto it = srcs_.find(SourceView(ied_id, item.ref));
      if (it != srcs_.end()) it->second.overridden = true;
    }
    Emit("source_failed", pyval::Obj({"ied_id", ied_id, "ref", item.ref, "message", message}));
  }
}

void Coordinator::Automate(double elapsed) {
  // The due sources by IED, in the order of the source table, taken in one critical section.
  // Each IED's values are worked out by a task of its own; the failures are then reported in
  // source order before any value is written, and one task per IED writes its values.
  struct Due {
    size_t seq;  // the source's place among all due sources
    std::string ref;
    pyjson::ObjectPtr spec;
    const SignalSource* source;  // stays put: sources leave the table only under the life lock
  };
  struct Failure {
    size_t seq;
    const std::string* ied_id;
    std::string ref;
    std::string message;
  };
  struct Planned {
    std::string ied_id;
    std::vector<Due> due;
    std::vector<SampleItem> points;
    std::vector<Failure> failures;
  };
  std::vector<Planned> planned;
  {
    std::lock_guard lock(mu_);
    // Sources come grouped by IED, so the last IED is tried first; the keys stay put while
    // the lock is held.
    std::unordered_map<std::string_view, size_t> by_ied;
    size_t seq = 0;
    // The table's entries in source order, found once while no source came or went (an entry
    // stays put in the map until it is erased).
    if (planned_generation_ != src_generation_) {
      planned_order_.clear();
      planned_order_.reserve(src_order_.size());
      for (const SourceKey& key : src_order_) {
        auto it = srcs_.find(key);
        planned_order_.push_back(it == srcs_.end() ? nullptr : &*it);
      }
      planned_generation_ = src_generation_;
    }
    for (auto* entry : planned_order_) {
      if (entry == nullptr || !entry->second.spec || IsManual(entry->second.spec) ||
          entry->second.overridden) {
        continue;
      }
      const SourceKey& key = entry->first;
      size_t at = planned.size() - 1;
      if (planned.empty() || planned[at].ied_id != key.first) {
        auto [slot, fresh] = by_ied.try_emplace(key.first, planned.size());
        if (fresh) planned.push_back(Planned{key.first, {}, {}, {}});
        at = slot->second;
      }
      planned[at].due.push_back({seq++, key.second, entry->second.spec, &entry->second});
    }
  }
  if (planned.empty()) return;
  if (!automation_pool_) automation_pool_ = std::make_shared<WorkPool>();

  std::vector<std::function<void()>> evaluations;
  evaluations.reserve(planned.size());
  for (Planned& p : planned) {
    evaluations.emplace_back([this, &p, elapsed] {
      // The IED's model is read once, and each signal's kind without copying the signal.
      std::shared_ptr<const IedModel> model;
      p.points.reserve(p.due.size());
      for (Due& due : p.due) {
        pyjson::Value value;
        int32_t pos = -1;
        try {
          value = signal::ValueAt(*due.spec, elapsed);
          if (!model) model = ModelFor(p.ied_id).model;
          pos = model->Position(due.ref);
          if (pos < 0) throw apperr::ValueError("Unknown signal reference");
          if (model->signals()[static_cast<size_t>(pos)].kind.starts_with("INT")) {
            value = pyval::ToInt(value);
          }
        } catch (const std::exception& e) {
          p.failures.push_back({due.seq, &p.ied_id, std::move(due.ref), e.what()});
          continue;
        }
        p.points.push_back(
            {std::move(due.ref), std::move(value), pyjson::Value(), pos, due.source});
      }
    });
  }
  automation_pool_->RunAll(std::move(evaluations));

  std::vector<const Failure*> failures;
  for (const Planned& p : planned) {
    for (const Failure& f : p.failures) failures.push_back(&f);
  }
  std::sort(failures.begin(), failures.end(),
            [](const Failure* a, const Failure* b) { return a->seq < b->seq; });
  for (const Failure* f : failures) {
    SourceFailed(*f->ied_id, {SampleItem{f->ref, pyjson::Value(), pyjson::Value()}}, f->message);
  }

  std::vector<std::function<void()>> writes;
  writes.reserve(planned.size());
  for (Planned& p : planned) {
    if (p.points.empty()) continue;
    writes.emplace_back([this, &p] {
      for (size_t at = 0; at < p.points.size(); at += kChunk) {
        {
          std::lock_guard lock(mu_);
          if (state_ != "running") return;
        }
        const size_t end = std::min(p.points.size(), at + kChunk);
        std::vector<SampleItem> chunk(std::make_move_iterator(p.points.begin() + at),
                                      std::make_move_iterator(p.points.begin() + end));
        WriteChunk(p.ied_id, std::move(chunk));
      }
    });
  }
  automation_pool_->RunAll(std::move(writes));
}

// One chunk of generator values. A value the writer refuses before sending fails its own
// source alone and the rest is written again; any other failure fails the whole chunk.
void Coordinator::WriteChunk(const std::string& ied_id, std::vector<SampleItem> chunk) {
  while (!chunk.empty()) {
    try {
      Apply(ied_id, chunk, "generator");
      return;
    } catch (const writer::ItemRefused& e) {
      if (e.index() >= chunk.size()) {
        SourceFailed(ied_id, chunk, e.message());
        return;
      }
      SourceFailed(ied_id, {chunk[e.index()]}, e.message());
      chunk.erase(chunk.begin() + static_cast<std::ptrdiff_t>(e.index()));
    } catch (const std::exception& e) {
      SourceFailed(ied_id, chunk, e.what());
      return;
    }
  }
}

void Coordinator::Advance(double run_time) {
  seams_.scenarios.runner->Advance(run_time);
  Automate(run_time);
  taps().Advance(run_time);
  if (seams_.work) seams_.work(run_time);
}

}  // namespace runtime
