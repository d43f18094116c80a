// A measure of how long a loaded machine kept a test's threads from running.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <system_error>

namespace peertest {

// How long the machine has kept this process's threads from running since the meter was made:
// the most that any one of them has waited for a CPU while it could run (the kernel's
// schedstat). A bound on a server's reaction, checked on a loaded machine, allows for this time
// on top, the server's threads being among them; on an idle machine it is nearly nothing.
class StallMeter {
 public:
  StallMeter() : start_(WaitsNs()) {}
  std::chrono::milliseconds stalled() const {
    uint64_t most = 0;
    for (const auto& [tid, ns] : WaitsNs()) {
      const auto it = start_.find(tid);
      const uint64_t before = it == start_.end() ? 0 : std::min(it->second, ns);
      most = std::max(most, ns - before);
    }
    return std::chrono::milliseconds(most / 1'000'000);
  }

 private:
  // Each thread's time spent runnable but waiting for a CPU, by thread id.
  static std::map<std::string, uint64_t> WaitsNs() {
    std::map<std::string, uint64_t> waits;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
      std::ifstream in(task.path() / "schedstat");
      uint64_t running = 0;
      uint64_t waiting = 0;
      if (in >> running >> waiting) waits[task.path().filename().string()] = waiting;
    }
    return waits;
  }
  const std::map<std::string, uint64_t> start_;
};

}  // namespace peertest
