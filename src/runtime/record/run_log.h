// The run log: every event the runtime emits during a run, one compact JSON line each, in the
// run's folder under the data folder's "logs" folder (segment files of at most 10 MiB, a
// manifest), with the runs' index runs.jsonl beside the run folders. Generator signal events
// are folded into one summary line per IED and second. One writer thread per open log owns
// the files; emitting waits only for room in a queue of 4096 records, never for the disk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/queue.h"
#include "pyjson/value.h"

namespace runtime {

inline constexpr size_t kRunLogQueue = 4096;
inline constexpr size_t kSegmentLimit = 10'485'760;

class RunLog {
 public:
  // Makes a new run id and the run folder root/<run id> (0755, parents too), writes
  // "run_started" to its manifest.jsonl and to root/runs.jsonl and starts the writer.
  // application "" is written as "unknown". Throws std::system_error when the folder cannot
  // be made (nothing is written then). The clock gives "at" and the one-second ticks' time.
  static std::unique_ptr<RunLog> Open(const std::string& root, const std::string& application,
                                      const base::Clock& clock = base::SystemClock());

  // Closes the log unless that has happened.
  ~RunLog();
  RunLog(const RunLog&) = delete;
  RunLog& operator=(const RunLog&) = delete;

  const std::string& RunID() const { return run_id_; }
  const std::string& Path() const { return path_; }

  // Queues one record (the bus record of an event); waits while 4096 are queued. Never after
  // Close. Thread-safe.
  void Write(pyjson::ObjectPtr record);
  // Writes out everything queued and the open summaries, then "run_closed", and returns when
  // the writer has finished. Once; no Write may follow.
  void Close();

 private:
  RunLog(std::string root, std::string run_id, const base::Clock& clock);
  void Run();

  std::string root_;
  std::string run_id_;
  std::string path_;
  const base::Clock& clock_;
  base::Queue<pyjson::ObjectPtr> records_;
  std::thread writer_;
};

// Appends the compact JSON line of the object (and a line feed) to the file in one write,
// creating it with mode 0644; every failure is ignored.
void AppendLine(const std::string& path, const pyjson::Object& line);

}  // namespace runtime
