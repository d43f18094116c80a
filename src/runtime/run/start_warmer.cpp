/*
 * Precomputes SCL data on one thread, so that a later start finds it cached. Signal only sets a
 * flag under the mutex and wakes Run, which lets Settle wait for quiet, fetches the project,
 * passes it to Warm and then calls the after-warm action. The flag and that action are shared
 * under the mutex; the record of warmed sources belongs to the thread in Run and has no lock.
 */
#include "runtime/run/start_warmer.h"

#include "memtrim/memtrim.h"
#include "runtime/pyval/pyval.h"
#include "runtime/values/ied_model.h"
#include "scl/cache.h"

namespace runtime {
namespace {

// Two separate try blocks, so that unreadable controls do not keep the deadband writes from being
// cached.
void WarmCaches(const pyjson::Object& ied) {
  try {
    scl::CachedExtendedControls(ied);
  } catch (const std::exception&) {
    // An IED whose controls cannot be read starts with none; nothing to report here.
  }
  try {
    scl::CachedDeadbandWrites(ied);
  } catch (const std::exception&) {
  }
}

}  // namespace

StartWarmer::StartWarmer(ProjectFunc project, std::chrono::milliseconds delay, WarmFunc warm)
    : project_(std::move(project)), delay_(delay), warm_(warm ? std::move(warm) : WarmCaches) {}

void StartWarmer::Signal() {
  {
    std::lock_guard lock(mu_);
    changed_ = true;
  }
  cv_.notify_all();
}

void StartWarmer::SetAfterWarm(std::function<void()> after) {
  std::lock_guard lock(mu_);
  after_warm_ = std::move(after);
}

// With a delay of 1500 ms and changes at 0 and 1000 ms, it returns true at about 2500 ms.
bool StartWarmer::Settle(std::stop_token stop) {
  std::unique_lock lock(mu_);
  auto deadline = std::chrono::steady_clock::now() + delay_;
  for (;;) {
    if (!cv_.wait_until(lock, stop, deadline, [&] { return changed_; })) {
      return !stop.stop_requested();  // quiet for the whole delay
    }
    changed_ = false;
    deadline = std::chrono::steady_clock::now() + delay_;  // a further change: start again
  }
}

void StartWarmer::Run(std::stop_token stop) {
  while (!stop.stop_requested()) {
    {
      std::unique_lock lock(mu_);
      if (!cv_.wait(lock, stop, [&] { return changed_; })) return;
      changed_ = false;
    }
    if (!Settle(stop)) return;
    // Fetched only after the quiet time and without mu_ held, so the project function may take its
    // own locks.
    Warm(stop, project_ ? project_() : nullptr);
    std::function<void()> after;
    {
      std::lock_guard lock(mu_);
      // Copied out so that the action runs without mu_ and may itself call Signal or SetAfterWarm.
      after = after_warm_;
    }
    if (after && !stop.stop_requested()) after();
  }
}

void StartWarmer::Warm(std::stop_token stop, const pyjson::ObjectPtr& project) {
  if (!project) return;
  // Built afresh from the current project, so entries of removed or renamed IEDs disappear with
  // the swap at the end.
  std::map<std::pair<std::string, std::string>, pyjson::SharedText> next;
  bool computed = false;
  for (const auto& ied : ProjectIeds(*project)) {
    if (stop.stop_requested()) return;  // `warmed_` stays as it was
    std::pair<std::string, std::string> key{pyval::Str(ied, "id"), pyval::Str(ied, "name")};
    const std::string& source = pyval::Str(ied, "source");
    const pyjson::Value* held = ied->Find("source");
    pyjson::SharedText text = held != nullptr ? held->SharedString() : nullptr;
    auto it = warmed_.find(key);
    // The pointer comparison comes first, as it spares comparing two large texts character by
    // character.
    const bool same =
        it != warmed_.end() && ((text && it->second == text) || *it->second == source);
    if (!source.empty() && !same) {
      warm_(*ied);
      computed = true;
    }
    if (!text) {
      // An unshared source is copied only when it is new or changed; otherwise the copy already
      // held is used again.
      text = same ? it->second : std::make_shared<const std::string>(source);
    }
    next[std::move(key)] = std::move(text);
  }
  warmed_ = std::move(next);
  if (computed) memtrim::Soon();
}

}  // namespace runtime
