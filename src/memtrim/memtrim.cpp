#include "memtrim/memtrim.h"

#include <pthread.h>

#include <atomic>
#include <memory>

#include "platform/allocator.h"
#include "platform/paths.h"

namespace memtrim {

Trimmer::Trimmer(std::chrono::milliseconds delay, std::function<void()> release)
    : delay_(delay), release_(std::move(release)) {}

Trimmer::~Trimmer() {
  timer_.request_stop();
  if (timer_.joinable()) timer_.join();
}

void Trimmer::Soon() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
    if (!prompt_) deadline_ = std::chrono::steady_clock::now() + delay_;
    if (!timer_.joinable()) {
      timer_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    }
  }
  cv_.notify_all();
}

void Trimmer::Prompt() {
  {
    std::lock_guard lock(mu_);
    pending_ = true;
    prompt_ = true;
    deadline_ = std::chrono::steady_clock::now();
    if (!timer_.joinable()) {
      timer_ = std::jthread([this](std::stop_token stop) { Run(stop); });
    }
  }
  cv_.notify_all();
}

void Trimmer::Now() {
  int holds = 0;
  {
    std::lock_guard lock(mu_);
    holds = holds_;
  }
  if (holds <= 0) release_();
}

std::function<void()> Trimmer::Hold() {
  {
    std::lock_guard lock(mu_);
    holds_++;
  }
  auto released = std::make_shared<std::atomic<bool>>(false);
  return [this, released] {
    if (released->exchange(true)) return;
    {
      std::lock_guard lock(mu_);
      holds_--;
    }
    Soon();
  };
}

void Trimmer::Run(std::stop_token stop) {
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    if (!pending_) {
      cv_.wait(lock, stop, [this] { return pending_; });
      continue;
    }
    // A Soon while waiting moves the deadline; wake up and wait for the new one.
    auto deadline = deadline_;
    if (cv_.wait_until(lock, stop, deadline, [&] { return deadline_ != deadline; })) continue;
    if (stop.stop_requested()) return;
    pending_ = false;
    prompt_ = false;
    int holds = holds_;
    lock.unlock();
    // A hold that is still out wins: nothing now, its release arms the timer again.
    if (holds <= 0) release_();
    lock.lock();
  }
}

namespace {

Trimmer* NewProcessTrimmer() {
  return new Trimmer(std::chrono::seconds(2), platform::ReturnFreedMemory);
}

// The process's trimmer, never destroyed (its timer thread may be trimming while the program
// ends). A child of fork has none of the parent's threads, and may have been made while the
// parent's timer thread held the trimmer's locks: it starts with a trimmer of its own, and the
// parent's copy, whose thread it does not have, is left alone.
std::atomic<Trimmer*> process_trimmer{nullptr};
Trimmer* forked_away = nullptr;

Trimmer& ProcessTrimmer() {
  static Trimmer* const first = [] {
    Trimmer* t = NewProcessTrimmer();
    process_trimmer = t;
    pthread_atfork(nullptr, nullptr,
                   [] { forked_away = process_trimmer.exchange(NewProcessTrimmer()); });
    return t;
  }();
  (void)first;
  return *process_trimmer.load();
}

}  // namespace

void Soon() { ProcessTrimmer().Soon(); }
void Prompt() { ProcessTrimmer().Prompt(); }
void Now() { ProcessTrimmer().Now(); }
std::function<void()> Hold() { return ProcessTrimmer().Hold(); }

void LimitArenas() { platform::LimitAllocatorArenas(kArenas); }

}  // namespace memtrim
