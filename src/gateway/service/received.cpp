#include "gateway/service/received.h"

#include <atomic>
#include <exception>

#include "gateway/master.h"
#include "tools/pytext/pytext.h"

namespace gateway::service {

ReceivedTable::ReceivedTable() : table_(std::make_shared<pyjson::Object>()) {}

namespace {

void MergeBatch(pyjson::Object& table, const pyjson::List& batch) {
  try {
    gateway::Merge(table, batch);
  } catch (const std::exception&) {
    // A malformed row stops the merge of its batch; the rows before it stay merged.
  }
}

}  // namespace

void ReceivedTable::Merge(const pyjson::List& batch) {
  std::lock_guard writer(writer_);
  std::shared_ptr<const pyjson::Object> current;
  {
    std::lock_guard lock(mu_);
    // Only Take hands the table out, under this lock: with no other holder now, none can appear
    // before the merge ends, and a holder that lets go meanwhile only lowers the count.
    if (table_.use_count() == 1) {
      // The count is read relaxed: the fence orders this merge after the last holder's reads,
      // which its release of the table published.
      std::atomic_thread_fence(std::memory_order_acquire);
      MergeBatch(*table_, batch);
      return;
    }
    current = table_;
    ++copies_;
  }
  // A reader holds the table: the batch goes into a copy that only this writer publishes.
  pyjson::ObjectPtr next = pyjson::Object::FromEntries(current->entries());
  current.reset();
  MergeBatch(*next, batch);
  std::lock_guard lock(mu_);
  table_ = std::move(next);
}

bool ReceivedTable::ForDevice(const pyjson::ListPtr& device) {
  std::lock_guard writer(writer_);
  std::lock_guard lock(mu_);
  if (device_ && tools::pytext::Equal(pyjson::Value(device_), pyjson::Value(device))) return false;
  table_ = std::make_shared<pyjson::Object>();
  device_ = device;
  return true;
}

ReceivedTable::Snapshot ReceivedTable::Take() const {
  std::lock_guard lock(mu_);
  return {table_, device_};
}

uint64_t ReceivedTable::Copies() const {
  std::lock_guard lock(mu_);
  return copies_;
}

}  // namespace gateway::service
