// The unbounded first-in first-out queue between a worker's readers and its dispatcher (and
// the runtime's control feedback): Push never blocks and never refuses, also after Close; Pop
// hands out what is queued, then nullopt once closed. One consumer per queue.
#pragma once

#include "base/queue.h"

namespace native {

template <typename T>
class Fifo : public base::Queue<T> {
 public:
  Fifo() : base::Queue<T>(0, base::AfterClose::kKeepPushes) {}
};

}  // namespace native
