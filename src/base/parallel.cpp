#include "base/parallel.h"

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

namespace base {
namespace {

// Counted once: the machine does not gain processors while the program runs.
size_t Processors() {
  static const size_t processors = std::max(1u, std::thread::hardware_concurrency());
  return processors;
}

}  // namespace

void EachInParallel(size_t count, const std::function<void(size_t)>& task, size_t limit) {
  const size_t threads = std::min(limit == 0 ? Processors() : limit, count);
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < count; i = next++) task(i);
  };
  std::vector<std::jthread> workers;
  workers.reserve(threads > 0 ? threads - 1 : 0);
  for (size_t i = 1; i < threads; ++i) workers.emplace_back(work);
  work();
}

}  // namespace base
