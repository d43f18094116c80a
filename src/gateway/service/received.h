// The master's table of received values as readers see it: a table that is never changed once
// published. A merge copies the current table (its rows are shared, not copied), merges the
// batch into the copy outside the lock (a changed row is replaced by a changed copy) and
// publishes it with one pointer swap, so the converter's samples, the status and the display
// rows wait for a swap only, never for a whole batch; they read the snapshot they took with no
// lock held.
#pragma once

#include <mutex>
#include <utility>

#include "pyjson/value.h"

namespace gateway::service {

class ReceivedTable {
 public:
  struct Snapshot {
    std::shared_ptr<const pyjson::Object> table;  // never null
    pyjson::ListPtr device;  // [protocol, host, port] of the connection that filled it, or null
  };

  ReceivedTable();

  // Merges a batch of received values (gateway::Merge); a malformed element stops the merge of
  // its batch and the elements before it stay merged.
  void Merge(const pyjson::List& batch);
  // Makes device the table's device; the table starts empty when it was another one. Whether
  // the table was emptied.
  bool ForDevice(const pyjson::ListPtr& device);
  Snapshot Take() const;

 private:
  std::mutex writer_;     // one merge or device change at a time; taken before mu_
  mutable std::mutex mu_;  // the published pointers only
  std::shared_ptr<const pyjson::Object> table_;
  pyjson::ListPtr device_;
};

}  // namespace gateway::service
