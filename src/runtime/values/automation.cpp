// The automation: the run's source table loaded from the project, and one pass per cycle that
// evaluates every automatic source and writes the values, the IEDs in parallel on reused
// threads.
#include <condition_variable>
#include <deque>
#include <thread>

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
    if (!srcs_.contains(key)) src_order_.push_back(key);
    srcs_[key] = SignalSource{std::move(spec), overridden};
  }
}

void Coordinator::SourceFailed(const std::string& ied_id, const std::vector<SampleItem>& items,
                               const std::string& message) {
  for (const SampleItem& item : items) {
    {
      std::lock_guard lock(mu_);
      auto it = srcs_.find(SourceKey(ied_id, item.ref));
      if (it != srcs_.end()) it->second.overridden = true;
    }
    Emit("source_failed", pyval::Obj({"ied_id", ied_id, "ref", item.ref, "message", message}));
  }
}

void Coordinator::Automate(double elapsed) {
  std::vector<SourceKey> order;
  {
    std::lock_guard lock(mu_);
    order = src_order_;
  }
  struct Planned {
    std::string ied_id;
    std::vector<SampleItem> points;
  };
  std::vector<Planned> planned;
  // The model of the IED of the sources in hand: sources come grouped by IED, and a pass of
  // thousands of sources reads each signal's kind without copying the signal.
  std::string modelled;
  std::shared_ptr<const IedModel> model;
  for (const SourceKey& key : order) {
    pyjson::ObjectPtr spec;
    {
      std::lock_guard lock(mu_);
      auto it = srcs_.find(key);
      if (it == srcs_.end() || !it->second.spec || IsManual(it->second.spec) ||
          it->second.overridden) {
        continue;
      }
      spec = it->second.spec;
    }
    const auto& [ied_id, ref] = key;
    pyjson::Value value;
    try {
      value = signal::ValueAt(*spec, elapsed);
      if (!model || modelled != ied_id) {
        model = ModelFor(ied_id).model;
        modelled = ied_id;
      }
      const auto [sig, found] = model->Lookup(ref);
      if (!found) throw apperr::ValueError("Unknown signal reference");
      if (sig.kind.starts_with("INT")) value = pyval::ToInt(value);
    } catch (const std::exception& e) {
      SourceFailed(ied_id, {SampleItem{ref, pyjson::Value(), pyjson::Value()}}, e.what());
      continue;
    }
    auto it = std::find_if(planned.begin(), planned.end(),
                           [&](const Planned& p) { return p.ied_id == ied_id; });
    if (it == planned.end()) it = planned.insert(planned.end(), Planned{ied_id, {}});
    it->points.push_back({ref, std::move(value), pyjson::Value()});
  }
  if (planned.empty()) return;

  std::vector<std::function<void()>> tasks;
  tasks.reserve(planned.size());
  for (const Planned& p : planned) {
    tasks.emplace_back([this, &p] {
      for (size_t at = 0; at < p.points.size(); at += kChunk) {
        {
          std::lock_guard lock(mu_);
          if (state_ != "running") return;
        }
        const size_t end = std::min(p.points.size(), at + kChunk);
        std::vector<SampleItem> chunk(p.points.begin() + at, p.points.begin() + end);
        WriteChunk(p.ied_id, std::move(chunk));
      }
    });
  }
  if (!automation_pool_) automation_pool_ = std::make_shared<WorkPool>();
  automation_pool_->RunAll(std::move(tasks));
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
