/*
 * Keeps the worker's copy of the served points in step with their sources. Change notices and
 * marks collect under mu_ as point indexes, or as a request for everything; Wake turns them into
 * one pending timer, and Pass runs Flush on it. Flush samples the marked points, drops those equal
 * to what was last sent and passes the rest on slice by slice. Start needs an object already held
 * by a shared_ptr, because the callbacks reach it through weak references.
 */
#include "gateway/service/syncer.h"

#include <algorithm>

#include "gateway/points.h"

namespace gateway::service {

Syncer::Syncer(SyncSource source, std::shared_ptr<tools::worker::Process> process,
               const List& points, const base::Clock& clock, base::TimerQueue& timers)
    : source_(std::move(source)), process_(std::move(process)), clock_(clock), timers_(timers) {
  // The position in points_ is the key that dirty_, deps_ and the per-source tables hold. points_
  // does not change after construction, so those indexes stay valid and the list is read without
  // mu_.
  for (const Value& v : points) {
    if (!v.IsObject()) continue;
    const ObjectPtr& p = v.AsObject();
    if (Text(p, "kind").starts_with("command_")) continue;
    Monitored m{p, Text(p, "id"), Text(p, "ied"), Text(p, "ref")};
    m.remote = Text(p, "source") == "remote";
    m.own = !m.remote && IsOwn(v);
    size_t i = points_.size();
    if (m.remote) {
      remote_.push_back(i);
    } else if (m.own) {
      own_at_[m.id] = i;
    } else {
      by_ied_[m.ied].push_back(i);
    }
    points_.push_back(std::move(m));
  }
}

void Syncer::Start() {
  // The weak reference keeps the subscription from holding the syncer alive; a notice after its
  // end does nothing.
  std::weak_ptr<Syncer> weak = weak_from_this();
  auto cancel = source_.runtime->Subscribe([weak](const Change& c) {
    if (auto self = weak.lock()) self->Notify(c);
  });
  {
    std::lock_guard lock(mu_);
    cancel_ = std::move(cancel);
    // No pass has run yet, but counting from now makes the first one wait the full spacing.
    last_start_ = clock_.Monotonic();
  }
  Wake();
}

void Syncer::Notify(const Change& change) {
  bool woke = false;
  {
    std::lock_guard lock(mu_);
    if (change.ied_id.empty()) {
      // The quality and time references may be different ones now, so the dependency table is
      // rebuilt as well.
      all_ = rebuild_ = woke = true;
    } else if (change.ref.empty()) {
      if (auto it = by_ied_.find(change.ied_id); it != by_ied_.end() && !it->second.empty()) {
        dirty_.insert(it->second.begin(), it->second.end());
        woke = true;
      }
    } else if (auto it = deps_.find({change.ied_id, change.ref});
               it != deps_.end() && !it->second.empty()) {
      dirty_.insert(it->second.begin(), it->second.end());
      woke = true;
    }
  }
  // Wake locks mu_ itself, so it may only be called after the block above has released it.
  if (woke) Wake();
}

void Syncer::MarkAll() {
  {
    std::lock_guard lock(mu_);
    all_ = rebuild_ = true;
  }
  Wake();
}

void Syncer::MarkRemote() {
  if (remote_.empty()) return;
  {
    std::lock_guard lock(mu_);
    dirty_.insert(remote_.begin(), remote_.end());
  }
  Wake();
}

void Syncer::MarkOwn(const std::vector<std::string>& ids) {
  bool found = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& id : ids) {
      if (auto it = own_at_.find(id); it != own_at_.end()) {
        dirty_.insert(it->second);
        found = true;
      }
    }
  }
  if (found) Wake();
}

void Syncer::Wake() {
  std::lock_guard lock(mu_);
  if (halted_ || scheduled_) return;
  scheduled_ = true;
  // With the last pass begun at 1000 ms, a mark at 1030 ms waits 70 ms and one at 1250 ms runs
  // without delay.
  auto due = last_start_ + kPassSpacing;
  auto now = clock_.Monotonic();
  auto delay = due > now ? due - now : base::Clock::MonoTime::duration::zero();
  std::weak_ptr<Syncer> weak = weak_from_this();
  timer_ = timers_.After(delay, [weak] {
    if (auto self = weak.lock()) self->Pass();
  });
}

void Syncer::Pass() {
  {
    std::lock_guard lock(mu_);
    // Cleared before Flush, so that a mark arriving during the pass can schedule the next one.
    scheduled_ = false;
    if (halted_) return;
    running_ = true;
    last_start_ = clock_.Monotonic();
  }
  try {
    Flush();
  } catch (const std::exception& e) {
    source_.set_message(std::string("Values could not be sent: ") + e.what());
  }
  bool again;
  {
    std::lock_guard lock(mu_);
    running_ = false;
    again = !dirty_.empty() || all_;
    idle_.notify_all();
  }
  // Marks put back by a failed pass are tried again after the spacing.
  if (again) Wake();
}

void Syncer::Halt() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(mu_);
    if (halted_) return;
    halted_ = true;
    // Moved out to be called after mu_ is released: Notify takes the same lock, and the runtime's
    // code should not run under it.
    cancel = std::move(cancel_);
    if (scheduled_) timers_.Cancel(timer_);
  }
  if (cancel) cancel();
}

void Syncer::Close() {
  Halt();
  std::unique_lock lock(mu_);
  idle_.wait_for(lock, std::chrono::seconds(5), [&] { return !running_; });
}

void Syncer::RebuildDeps() {
  // Filled without the lock, since GetSignal calls into the runtime, then swapped in whole. A
  // point with value r0, quality q0 and time t0 is entered under all three references.
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> deps;
  for (size_t i = 0; i < points_.size(); ++i) {
    const Monitored& m = points_[i];
    if (m.remote || m.own) continue;
    deps[{m.ied, m.ref}].push_back(i);
    if (auto sig = source_.runtime->GetSignal(m.ied, m.ref)) {
      for (const std::string* r : {&sig->quality_ref, &sig->timestamp_ref})
        if (!r->empty() && *r != m.ref) deps[{m.ied, *r}].push_back(i);
    }
  }
  std::lock_guard lock(mu_);
  deps_ = std::move(deps);
}

size_t Syncer::Flush() {
  std::set<size_t> dirty;
  bool all, rebuild;
  {
    std::lock_guard lock(mu_);
    // Marks set from here on belong to the next pass.
    dirty.swap(dirty_);
    all = all_;
    rebuild = rebuild_;
    all_ = rebuild_ = false;
  }
  std::vector<size_t> chosen;
  if (all) {
    if (rebuild) RebuildDeps();
    for (size_t i = 0; i < points_.size(); ++i) chosen.push_back(i);
  } else {
    chosen.assign(dirty.begin(), dirty.end());
  }
  if (chosen.empty()) return 0;

  // Run state, IEDs and converter are fetched once, so one pass judges its points by the same
  // state.
  std::string run_state = source_.runtime->RunState();
  auto ieds = source_.ieds();
  Converter* converter = source_.converter ? source_.converter() : nullptr;
  std::vector<std::pair<size_t, Sample>> out;
  std::string sample_error;
  for (size_t i : chosen) {
    const Monitored& m = points_[i];
    Sample s;
    if (m.own) {
      s = source_.own(m.id);
    } else if (m.remote) {
      // Without a converter the point is left out, and the worker keeps what it had.
      if (!converter) continue;
      try {
        s = converter->SampleOf(*m.point);
      } catch (const std::exception& e) {
        // One unreadable converter row must not hold back every other value.
        if (sample_error.empty()) sample_error = e.what();
        continue;
      }
    } else {
      auto it = ieds.find(m.ied);
      s = SampleOf(m.id, m.ied, m.ref, it == ieds.end() ? nullptr : it->second.get(), run_state,
                   *source_.runtime);
    }
    if (auto it = sent_.find(m.id); it != sent_.end() && it->second.Same(s)) continue;
    out.emplace_back(i, std::move(s));
  }
  if (!sample_error.empty()) source_.set_message("Values could not be sent: " + sample_error);

  size_t done = 0;
  for (size_t from = 0; from < out.size(); from += kUpdateSlice) {
    size_t to = std::min(out.size(), from + kUpdateSlice);
    auto values = pyjson::NewList();
    for (size_t k = from; k < to; ++k) values->push_back(out[k].second.ToObject());
    Object args;
    args.Set("values", values);
    try {
      process_->Request("update", kUpdateTimeout, &args);
    } catch (...) {
      // SCADA still holds the old values of this slice and the rest: send them next time.
      {
        std::lock_guard lock(mu_);
        for (size_t k = from; k < out.size(); ++k) dirty_.insert(out[k].first);
      }
      throw;
    }
    // Recorded only once the worker has accepted the slice; otherwise a retry would find the
    // sample unchanged and drop it.
    for (size_t k = from; k < to; ++k) sent_[out[k].second.id] = out[k].second;
    done = to;
  }
  return done;
}

}  // namespace gateway::service
