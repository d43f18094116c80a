/*
 * Passes value changes from any notifying thread to subscribers, each served by a thread of its
 * own, so a slow callback holds up neither the notifier nor the others. Notify walks an immutable
 * snapshot of the subscriber list and puts the change in each queue; Run swaps the queue out and
 * calls back with no lock held. A change already waiting is not queued twice, and a full queue
 * collapses into one call with empty strings. Cancelled subscribers stay in all_ until their
 * threads are joined.
 */
#include "runtime/record/hub.h"

#include <fmt/chrono.h>
#include <fmt/core.h>

#include <chrono>
#include <cstdio>
#include <ctime>

namespace runtime {

namespace {

// A change looked up without making its strings: a repeat of a waiting change costs no
// allocation.
struct ChangeView {
  std::string_view ied_id;
  std::string_view ref;
};

struct ChangeHash {
  using is_transparent = void;
  size_t operator()(const ChangeView& c) const {
    const size_t a = std::hash<std::string_view>()(c.ied_id);
    // The shifts make the result depend on which part is which. A plain XOR would give 0 for every
    // change whose two strings are equal.
    return a ^ (std::hash<std::string_view>()(c.ref) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
  }
  // Goes through the view, because a stored change and a view of the same strings must hash alike
  // for the lookup to work.
  size_t operator()(const Change& c) const { return (*this)(ChangeView{c.ied_id, c.ref}); }
};

struct ChangeEqual {
  using is_transparent = void;
  static ChangeView View(const Change& c) { return {c.ied_id, c.ref}; }
  static ChangeView View(const ChangeView& c) { return c; }
  template <typename A, typename B>
  bool operator()(const A& a, const B& b) const {
    return View(a).ied_id == View(b).ied_id && View(a).ref == View(b).ref;
  }
};

constexpr size_t kInitialCapacity = 64;

void LogToStderr(const std::string& line) {
  const std::time_t now = std::time(nullptr);
  // localtime_r fills a local buffer, which matters because several subscriber threads may log at
  // once.
  std::tm local{};
  localtime_r(&now, &local);
  fmt::print(stderr, "{:%Y/%m/%d %H:%M:%S} {}\n", local, line);
}

}  // namespace

struct Hub::Subscriber {
  Callback notify;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Change> queue;
  std::unordered_set<Change, ChangeHash, ChangeEqual> pending;
  bool resync = false;
  bool wake = false;
  bool stop = false;
  std::once_flag once;
  std::atomic<bool> stopped{false};
  std::atomic<bool> finished{false};
  std::thread thread;

  // Queues one change; true when the queue was empty before (a wake-up is due).
  bool Offer(std::string_view ied_id, std::string_view ref) {
    std::lock_guard lock(mu);
    // A pending resync already covers this change, so nothing more is queued until Run picks it
    // up.
    if (resync) return false;
    // Tested before the limit, so a repeat of a waiting change does not overflow a full queue.
    if (pending.find(ChangeView{ied_id, ref}) != pending.end()) return false;
    if (queue.size() >= kHubQueueLimit) {
      resync = true;
      queue.clear();
      pending.clear();
      return false;
    }
    const bool was_empty = queue.empty();
    Change c{std::string(ied_id), std::string(ref)};
    pending.insert(c);
    queue.push_back(std::move(c));
    // Of three changes queued before Run wakes, only the first returns true; the wake flag covers
    // the rest.
    if (was_empty && !wake) {
      wake = true;
      return true;
    }
    return false;
  }
};

Hub::Hub(LogFunc log) : log_(log ? std::move(log) : LogFunc(LogToStderr)) {}

Hub::~Hub() {
  List all;
  {
    std::lock_guard lock(mu_);
    // Copied because Cancel takes mu_ itself. All are cancelled before the first join, so the
    // threads wind down side by side.
    all = all_;
  }
  for (auto& s : all) Cancel(s);
  for (auto& s : all) {
    if (s->thread.joinable()) s->thread.join();
  }
}

std::function<void()> Hub::Subscribe(Callback callback) {
  auto s = std::make_shared<Subscriber>();
  s->notify = std::move(callback);
  s->queue.reserve(kInitialCapacity);
  s->pending.reserve(kInitialCapacity);
  {
    std::lock_guard lock(mu_);
    // Threads of subscribers cancelled earlier have ended or end soon: join them now.
    for (auto it = all_.begin(); it != all_.end();) {
      // finished is the last thing a thread sets, so this join is short even with mu_ held.
      if ((*it)->finished) {
        (*it)->thread.join();
        it = all_.erase(it);
      } else {
        ++it;
      }
    }
    auto next = std::make_shared<List>();
    if (auto current = subs_.load()) *next = *current;
    next->push_back(s);
    subs_.store(std::move(next));
    all_.push_back(s);
    // The thread holds a raw pointer; all_ keeps the subscriber alive until it is joined. Changes
    // offered before the thread starts are not lost, since Run tests wake before it sleeps.
    s->thread = std::thread([this, raw = s.get()] { Run(*raw); });
  }
  // Held weakly, so a cancel function called after the hub is gone does nothing.
  std::weak_ptr<Subscriber> weak = s;
  return [this, weak] {
    if (auto sub = weak.lock()) Cancel(sub);
  };
}

void Hub::Cancel(const std::shared_ptr<Subscriber>& s) {
  std::call_once(s->once, [&] {
    // Set first so that Run drops the rest of its batch. Cancel does not wait for a callback
    // already running.
    s->stopped = true;
    {
      std::lock_guard lock(mu_);
      // The list is replaced, not edited, because a Notify may still be walking the old one.
      auto next = std::make_shared<List>();
      if (auto current = subs_.load()) {
        for (const auto& other : *current) {
          if (other != s) next->push_back(other);
        }
      }
      subs_.store(std::move(next));
    }
    {
      std::lock_guard lock(s->mu);
      // Set under the subscriber's lock so the stop can't slip in between Run's test and its
      // sleep.
      s->stop = true;
    }
    s->cv.notify_all();
  });
}

void Hub::Notify(std::string_view ied_id, std::string_view ref) {
  const std::shared_ptr<const List> subs = subs_.load();
  if (!subs) return;
  for (const auto& s : *subs) {
    if (s->Offer(ied_id, ref)) s->cv.notify_one();
  }
}

void Hub::NotifyAll(std::string_view ied_id, const std::vector<std::string_view>& refs) {
  if (refs.empty()) return;
  const std::shared_ptr<const List> subs = subs_.load();
  if (!subs) return;
  for (const auto& s : *subs) {
    bool wake = false;
    // Offer must stand left of the ||; the other way round, the refs after the first true would be
    // skipped.
    for (std::string_view ref : refs) wake = s->Offer(ied_id, ref) || wake;
    if (wake) s->cv.notify_one();
  }
}

void Hub::Run(Subscriber& s) {
  // The two buffers trade places at every pass, so neither is ever copied or reallocated anew.
  std::vector<Change> batch;
  batch.reserve(kInitialCapacity);
  for (;;) {
    bool resync;
    {
      std::unique_lock lock(s.mu);
      s.cv.wait(lock, [&] { return s.wake || s.stop; });
      // A stop wins over waiting changes, which are dropped.
      if (s.stop) break;
      s.wake = false;
      batch.swap(s.queue);
      resync = s.resync;
      s.resync = false;
      // From here the same change can be queued again, so one that arrives during delivery is not
      // lost.
      s.pending.clear();
    }
    auto deliver = [&](const std::string& ied_id, const std::string& ref) {
      if (s.stopped) return;
      try {
        // Exceptions are caught for each call: one that escaped the thread would end the process,
        // and the rest of the batch still has to go out.
        s.notify(ied_id, ref);
      } catch (const std::exception& e) {
        log_(fmt::format("value hub subscriber failed: {}", e.what()));
      } catch (...) {
        log_("value hub subscriber failed: unknown exception");
      }
    };
    if (resync) {
      deliver(std::string(), std::string());
    } else {
      for (const Change& c : batch) {
        if (s.stopped) break;
        deliver(c.ied_id, c.ref);
      }
    }
    // Emptied but with its capacity kept, since the next swap makes this buffer the queue.
    batch.clear();
  }
  s.finished = true;
}

}  // namespace runtime
