// The run log: every event the runtime emits during a run, one compact JSON line each, in the
// run's folder under the data folder's "logs" folder (segment files of at most 10 MiB, a
// manifest), with the runs' index runs.jsonl beside the run folders. Generator signal events
// are folded into one summary line per IED and second; worker events past a small share of
// each second are folded into counts, so that a peer that floods an IED with associations or
// requests writes a few lines a second. One writer thread per open log owns the files;
// emitting waits only for room in a queue of 4096 records, never for the disk.
//
// The logs keep a disk budget: a run keeps its newest 256 MiB of segments (the oldest segment
// files are removed), and all run folders together stay within 1 GiB and 1000 runs (the oldest
// runs are removed when a run starts). Every removal is written to the manifest and told to the
// user through the notice callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/queue.h"
#include "pyjson/value.h"

namespace runtime {

inline constexpr size_t kRunLogQueue = 4096;
inline constexpr size_t kSegmentLimit = 10'485'760;
// The event a notice of removed logs is published as.
inline constexpr std::string_view kRunLogTrimmedEvent = "run_log_trimmed";

// The disk budget of the run logs. The defaults are the engine's; tests make them small.
struct RunLogLimits {
  size_t segment_bytes = kSegmentLimit;
  // Segments and manifest of one run.
  size_t run_bytes = size_t{256} << 20;
  // Every run folder in the root, the new run's budget included.
  size_t all_bytes = size_t{1} << 30;
  size_t max_runs = 1000;
  // A manifest past this size is written again with only the lines of the segments kept.
  size_t manifest_bytes = size_t{1} << 20;
  // runs.jsonl past this size keeps only the lines of the runs still on disk.
  size_t index_bytes = size_t{1} << 20;
  // Worker events of one second written as lines of their own, in all, by bytes, and for one
  // IED and event name (and peer address, for connections); the rest are counted.
  size_t worker_lines = 512;
  size_t worker_bytes = size_t{512} << 10;
  size_t worker_lines_per_key = 32;
  // Count records of one second: one per IED, event and peer up to this many, then one for all.
  size_t worker_summaries = 256;
};

class RunLog {
 public:
  // Receives a notice for the user ({"run_id", "message", "removed", "bytes"}) when logs were
  // removed for the budget; called from the opening thread or the writer, never under a lock of
  // the log. Must not write into this log.
  using Notice = std::function<void(pyjson::ObjectPtr payload)>;
  // Where a record comes from: the runtime itself, or a worker (what a peer can make happen).
  enum class Source { kRuntime, kWorker };

  // Removes the oldest run folders of root past the budget, makes a new run id and the run
  // folder root/<run id> (0755, parents too), writes "run_started" to its manifest.jsonl and to
  // root/runs.jsonl and starts the writer. application "" is written as "unknown". Throws
  // std::system_error when the folder cannot be made (nothing is written then). The clock
  // gives "at" and the one-second ticks' time.
  static std::unique_ptr<RunLog> Open(const std::string& root, const std::string& application,
                                      const base::Clock& clock = base::SystemClock(),
                                      Notice notice = nullptr, RunLogLimits limits = {});

  // Closes the log unless that has happened.
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  const std::string& RunID() const { return run_id_; }
  const std::string& Path() const { return path_; }

  // Queues one record (the bus record of an event); waits while 4096 are queued. Never after
  // Close. Thread-safe.
  void Write(pyjson::ObjectPtr record, Source source = Source::kRuntime);
  // Writes out everything queued and the open summaries, then "run_closed", and returns when
  // the writer has finished. Once; no Write may follow.
  void Close();

 private:
  struct Queued {
    pyjson::ObjectPtr record;
    Source source = Source::kRuntime;
  };
  RunLog(std::string root, std::string run_id, const base::Clock& clock, Notice notice,
         const RunLogLimits& limits);
  void Run();

  std::string root_;
  std::string run_id_;
  std::string path_;
  const base::Clock& clock_;
  Notice notice_;
  RunLogLimits limits_;
  std::string started_line_;
  base::Queue<Queued> records_;
  std::thread writer_;
};

// Appends the compact JSON line of the object (and a line feed) to the file in one write,
// creating it with mode 0644; every failure is ignored.
void AppendLine(const std::string& path, const pyjson::Object& line);

}  // namespace runtime
