// The start warmer: after project changes (and a quiet time) it computes the SCL-derived data
// that a run's start requests need for every IED whose SCL source changed, so that the SCL
// caches hold them before Run, and then calls its after-warm action (the shell refills the
// spare pool there). The shell adapts it to its own warmer interface.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>

#include "pyjson/value.h"

namespace runtime {

class StartWarmer {
 public:
  using ProjectFunc = std::function<pyjson::ObjectPtr()>;
  // Computes the data of one IED object; the default fills the SCL caches with its typed
  // controls and writable deadbands (failures ignored).
  using WarmFunc = std::function<void(const pyjson::Object& ied)>;

  StartWarmer(ProjectFunc project, std::chrono::milliseconds delay, WarmFunc warm = {});

  // A project change: wakes the warmer without waiting; a pending change absorbs it, so a
  // burst leads to one warm-up. Thread-safe.
  void Signal();
  // Called after each completed warm-up (before Run, or from Run's thread).
  void SetAfterWarm(std::function<void()> after);
  // Waits for changes, settles for `delay` after the last one, warms, until stop.
  void Run(std::stop_token stop);

 private:
  // Waits for `delay` without a further change; false when stop came first.
  bool Settle(std::stop_token stop);
  void Warm(std::stop_token stop, const pyjson::ObjectPtr& project);

  const ProjectFunc project_;
  const std::chrono::milliseconds delay_;
  const WarmFunc warm_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool changed_ = false;
  std::function<void()> after_warm_;
  // (id, name) -> the SCL source last warmed; the Run thread's own. A source that the project
  // holds as a shared text is remembered as that same text, never copied: every IED of one
  // station file holds one text of up to 100 MB.
  std::map<std::pair<std::string, std::string>, pyjson::SharedText> warmed_;
};

}  // namespace runtime
