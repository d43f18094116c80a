// Benchmark helper: what the kernel counted for the child processes of this process that carry
// a given program name (from /proc/PID/stat and /proc/PID/task/*/status).
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <utility>

namespace bench {

// Calls `each` with the /proc folder of every child of `parent` (ours by default) whose command
// is `name`.
inline void ForEachChild(const std::string& name,
                         const std::function<void(const std::string&)>& each,
                         pid_t parent = ::getpid()) {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (dirent* entry = ::readdir(proc)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string dir = std::string("/proc/") + entry->d_name;
    std::ifstream in(dir + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // pid (comm) state ppid ...
    const size_t open = text.find('(');
    const size_t close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (text.substr(open + 1, close - open - 1) != name) continue;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    if (ppid == parent) each(dir);
  }
  ::closedir(proc);
}

// The number of those children and the sum of their resident memory (VmRSS) in MiB.
inline std::pair<size_t, double> ChildResident(const std::string& name,
                                               pid_t parent = ::getpid()) {
  size_t count = 0;
  double kib = 0;
  ForEachChild(
      name,
      [&](const std::string& dir) {
        std::ifstream status(dir + "/status");
        for (std::string line; std::getline(status, line);) {
          if (line.rfind("VmRSS:", 0) == 0) {
            ++count;
            kib += std::stod(line.substr(6));
          }
        }
      },
      parent);
  return {count, kib / 1024.0};
}

// User plus system clock ticks of those children.
inline uint64_t ChildTicks(const std::string& name) {
  uint64_t ticks = 0;
  ForEachChild(name, [&](const std::string& dir) {
    std::ifstream in(dir + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string skip;
    for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt; field 14 is utime
    uint64_t utime = 0, stime = 0;
    fields >> utime >> stime;
    ticks += utime + stime;
  });
  return ticks;
}

// Voluntary plus involuntary context switches of every thread of those children: each wake-up
// of a sleeping thread counts one.
inline uint64_t ChildWakeups(const std::string& name) {
  uint64_t switches = 0;
  ForEachChild(name, [&](const std::string& dir) {
    DIR* tasks = ::opendir((dir + "/task").c_str());
    if (tasks == nullptr) return;
    while (dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] < '0' || task->d_name[0] > '9') continue;
      std::ifstream status(dir + "/task/" + task->d_name + "/status");
      std::string line;
      while (std::getline(status, line)) {
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
            line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
          switches += std::stoull(line.substr(line.find(':') + 1));
        }
      }
    }
    ::closedir(tasks);
  });
  return switches;
}

}  // namespace bench
