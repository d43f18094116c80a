// The master's table of received values as readers see it: a table that is never changed once
// a reader holds it. A batch is merged in place while no reader holds the table (a changed row
// is replaced by a changed copy, so a table keeps its rows for whoever took it); while one does,
// the table is copied once (its rows are shared, not copied), the batch merged into the copy
// outside the lock and the copy published with one pointer swap, and the next batches go into
// that copy in place. A table is so copied at most once for each Take, never once per batch,
// and the converter's samples, the status and the display rows wait for one batch at most.
#pragma once

#include <cstdint>
#include <memory>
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
  // How many batches were merged into a copy of the table (a reader held it).
  uint64_t Copies() const;

 private:
  std::mutex writer_;                      // one merge or device change at a time; taken before mu_
  mutable std::mutex mu_;                  // the published pointers only
  std::shared_ptr<pyjson::Object> table_;  // handed out as const only
  pyjson::ListPtr device_;
  uint64_t copies_ = 0;  // under mu_
};

}  // namespace gateway::service
