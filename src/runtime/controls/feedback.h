// The simulated feedback queue: every "control_applied" event of a simulated IED, whoever sent
// the control, is queued here, and one consumer task makes the diagram nodes bound to that
// control follow it. Items of an earlier run (older generation) are dropped when they come up.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/queue.h"
#include "pyjson/value.h"

namespace runtime {

inline constexpr size_t kFeedbackQueueItems = 10000;

class FeedbackQueue {
 public:
  struct Item {
    int64_t generation = 0;
    std::string ied_id;
    pyjson::ObjectPtr event;  // a private deep copy
    bool typed = false;       // "ctl_value" is no Boolean
  };
  using ProcessFunc = std::function<void(const Item& item)>;
  using EmitFunc = std::function<void(const std::string& kind, const pyjson::ObjectPtr& payload)>;

  // Starts the consumer, which hands every item to process in arrival order.
  FeedbackQueue(ProcessFunc process, EmitFunc emit, size_t capacity = kFeedbackQueueItems);
  ~FeedbackQueue();
  FeedbackQueue(const FeedbackQueue&) = delete;
  FeedbackQueue& operator=(const FeedbackQueue&) = delete;

  // Rebuilds the index from the diagram's "nodes" and raises the generation.
  void Reset(const pyjson::Object& diagram);
  // Raises the generation and empties the index.
  void Clear();
  // Queues a copy of the event; never blocks. A full queue drops it with an event.
  void Enqueue(const std::string& ied_id, const pyjson::ObjectPtr& event);
  // Clear, close the queue, join the consumer. Once; later calls return at once.
  void Close();

  // The nodes bound to the item's control, nullopt when the item is of an older generation.
  std::optional<std::vector<pyjson::ObjectPtr>> Nodes(const Item& item);
  bool Current(int64_t generation);

 private:
  void Run();

  ProcessFunc process_;
  EmitFunc emit_;
  std::mutex mu_;  // generation_, by_control_
  int64_t generation_ = 0;
  std::map<std::pair<std::string, std::string>, std::vector<pyjson::ObjectPtr>> by_control_;
  base::Queue<Item> queue_;
  std::once_flag closed_;
  std::thread consumer_;
};

}  // namespace runtime
