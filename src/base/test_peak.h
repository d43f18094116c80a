// Test helper: how a piece of work ended in a child process, and by how much the child's peak
// resident memory rose above its size when the work began: a figure of this work alone,
// whatever ran before in the test binary (the kernel's peak is reset in the child, whose size at
// the start is the parent's).
#pragma once

#include <malloc.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

// AddressSanitizer keeps up to 256 MB of freed blocks before it reuses them, which a peak would
// count as the work's own; a binary that measures peaks keeps a small quarantine instead, so the
// figure stays the work's (a sanitizer build still pays for its red zones and shadow).
#if defined(__SANITIZE_ADDRESS__)
#define TRV_TEST_PEAK_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TRV_TEST_PEAK_ASAN 1
#endif
#endif
#ifdef TRV_TEST_PEAK_ASAN
extern "C" __attribute__((used)) inline const char* __asan_default_options() {
  return "quarantine_size_mb=16";
}
#endif

namespace base::testing {

// The resident size ("VmRSS") or its peak ("VmHWM") of this process, in KiB.
inline long StatusKiB(const char* field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return -1;
  char line[256];
  long kib = -1;
  const size_t n = std::strlen(field);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, field, n) == 0 && line[n] == ':') kib = std::atol(line + n + 1);
  }
  std::fclose(f);
  return kib;
}

// What a bound on growth is multiplied by in this build: a sanitizer build's heap costs about
// twice what the shipped allocator's does for the same objects (red zones, shadow, a heap per
// size class), so a bound set for the program as shipped is checked at twice its size there.
#ifdef TRV_TEST_PEAK_ASAN
inline constexpr long kHeapFactor = 2;
#else
inline constexpr long kHeapFactor = 1;
#endif

struct Outcome {
  char how;  // as `work` returned it ('a' when it returned normally), 'x' for any exception
  long grown_mib;
};

// Runs `work` in a forked child; `work` returns a letter that says how it ended. `how` is 'x'
// and grown_mib -1 when the child could not report.
inline Outcome InChild(const std::function<char()>& work) {
  int fds[2];
  if (pipe(fds) != 0) return {'x', -1};
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    malloc_trim(0);  // what the parent freed and the allocator kept would hide the work's growth
    // "5" sets the peak to the present size; where that is refused, the peak counts from the
    // start of the child, which getrusage reports.
    long before = -1;
    if (FILE* f = std::fopen("/proc/self/clear_refs", "w")) {
      if (std::fputs("5", f) >= 0 && std::fclose(f) == 0) before = StatusKiB("VmRSS");
    }
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    if (before < 0) before = usage.ru_maxrss;
    char how = 'x';
    try {
      how = work();
    } catch (...) {
    }
    getrusage(RUSAGE_SELF, &usage);
    const long peak =
        std::max(StatusKiB("VmHWM"), before == usage.ru_maxrss ? usage.ru_maxrss : 0L);
    char msg[64];
    const int n = std::snprintf(msg, sizeof msg, "%c %ld", how, (peak - before) / 1024);
    if (write(fds[1], msg, static_cast<size_t>(n)) != n) _exit(2);
    _exit(0);
  }
  close(fds[1]);
  char msg[64] = {};
  const ssize_t got = ::read(fds[0], msg, sizeof msg - 1);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome out{'x', -1};
  if (got > 0) std::sscanf(msg, "%c %ld", &out.how, &out.grown_mib);
  return out;
}

}  // namespace base::testing
