// The supervision of the project's Sampled Values streams during a run: one tavrin_live process
// of its own whose listener captures the watched streams on the lab adapter; its reports become
// a state and problems per stream, an "sv_status" event when a stream's verdict changes, and the
// list of streams heard but not configured.
//
// Thread-safe: one mutex guards the process, the watches and the status, and is never held
// across a worker request, start, close or an emit. The status object is never changed once
// stored (each change stores a new one); Snapshot hands out copies of the watch entries.
#pragma once

#include <memory>
#include <mutex>

#include "acquisition/deps.h"
#include "acquisition/manager.h"

namespace acquisition {

class LiveSvMonitor final : public SvMonitor,
                            public std::enable_shared_from_this<LiveSvMonitor> {
 public:
  explicit LiveSvMonitor(Deps deps);
  ~LiveSvMonitor() override;

  // A second Start without a Stop first stops the earlier process as Stop does.
  void Start(const ObjectPtr& project, bool capture_installed) override;
  void Stop() override;
  ObjectPtr Snapshot() override;
  void SetStatus(ObjectPtr status) override;

  // Every event of the monitor's worker (and its "worker_failed").
  void OnEvent(const ObjectPtr& event);

 private:
  void OnReport(const ObjectPtr& event);

  const Deps deps_;
  std::mutex mu_;
  WorkerPtr process_;
  ObjectPtr watches_;                    // key -> watch entry, in watch order
  std::vector<ObjectPtr> not_supervised_;
  ObjectPtr status_;
};

std::shared_ptr<LiveSvMonitor> NewSvMonitor(Deps deps);

}  // namespace acquisition
