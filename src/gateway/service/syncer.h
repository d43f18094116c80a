// The value syncer of one gateway run: listens to the runtime's change notices, marks the
// points a change touches and, at most once per 100 ms, sends the samples that really changed
// to the worker in `update` requests of at most 500 values. Passes run on a timer queue (the
// Manager's thread, or RunDue in tests); marking may come from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/timers.h"
#include "gateway/service/service.h"
#include "tools/worker/worker.h"

namespace gateway::service {

inline constexpr auto kPassSpacing = std::chrono::milliseconds(100);
inline constexpr size_t kUpdateSlice = 500;
inline constexpr auto kUpdateTimeout = std::chrono::milliseconds(10'000);

// What a pass asks of its Manager.
struct SyncSource {
  Runtime* runtime = nullptr;
  std::function<Converter*()> converter;                   // may give null
  std::function<Sample(const std::string& id)> own;        // the own-value store's sample
  std::function<std::map<std::string, ObjectPtr>()> ieds;  // project IEDs by id
  std::function<void(const std::string& message)> set_message;
};

class Syncer : public std::enable_shared_from_this<Syncer> {
 public:
  // points: the list served to the worker; command points are not monitored. clock and timers
  // must outlive the syncer.
  Syncer(SyncSource source, std::shared_ptr<tools::worker::Process> process, const List& points,
         const base::Clock& clock, base::TimerQueue& timers);

  // Subscribes to the runtime and schedules the first (full) pass 100 ms from now.
  void Start();
  void Notify(const Change& change);
  void MarkAll();
  void MarkRemote();
  void MarkOwn(const std::vector<std::string>& ids);
  // Ends the subscription and the passes without waiting; any number of times.
  void Halt();
  // Halt, then waits at most 5 s for a pass that is running.
  void Close();

  // One pass: the number of samples sent. A failed update ends the pass with its error; the
  // samples of the failed and the unsent slices go back into the dirty set for the next pass.
  size_t Flush();

 private:
  struct Monitored {
    ObjectPtr point;
    std::string id, ied, ref;
    bool remote = false, own = false;
  };
  void Wake();  // schedules a pass unless one is pending
  void Pass();  // the timer's body
  void RebuildDeps();

  const SyncSource source_;
  const std::shared_ptr<tools::worker::Process> process_;
  const base::Clock& clock_;
  base::TimerQueue& timers_;
  std::vector<Monitored> points_;
  std::map<std::string, std::vector<size_t>> by_ied_;
  std::vector<size_t> remote_;
  std::map<std::string, size_t> own_at_;
  std::map<std::string, Sample> sent_;  // pass thread only

  std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> deps_;
  std::set<size_t> dirty_;
  bool all_ = true, rebuild_ = true;
  bool halted_ = false, scheduled_ = false, running_ = false;
  base::TimerQueue::Id timer_ = 0;
  base::Clock::MonoTime last_start_{};
  std::function<void()> cancel_;
};

}  // namespace gateway::service
