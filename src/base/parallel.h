// A bounded parallel loop for work that splits into independent items.
#pragma once

#include <cstddef>
#include <functional>

namespace base {

// Runs task(0) ... task(count - 1), each once, on as many threads as the machine has logical
// processors (at most `limit` when it is not 0), never more than count, the calling thread being
// one of them. Returns when every task has finished. A task must not throw.
void EachInParallel(size_t count, const std::function<void(size_t)>& task, size_t limit = 0);

}  // namespace base
