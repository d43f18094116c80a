// The bounded pool on which the IEDs of one file are compiled.
#include <atomic>

#include "base/parallel.h"
#include "scl/import_run.h"

namespace scl::detail {
namespace {

std::atomic<size_t> thread_limit{0};

}  // namespace

void SetThreadLimit(size_t limit) { thread_limit = limit; }

void EachInParallel(size_t count, const std::function<void(size_t)>& task) {
  base::EachInParallel(count, task, thread_limit.load());
}

}  // namespace scl::detail
