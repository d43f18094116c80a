#include "gateway/service/received.h"

#include <exception>

#include "gateway/master.h"
#include "tools/pytext/pytext.h"

namespace gateway::service {

ReceivedTable::ReceivedTable() : table_(std::make_shared<const pyjson::Object>()) {}

void ReceivedTable::Merge(const pyjson::List& batch) {
  std::lock_guard writer(writer_);
  std::shared_ptr<const pyjson::Object> current;
  {
    std::lock_guard lock(mu_);
    current = table_;
  }
  // Only this writer publishes, so the copy starts from the table readers see now.
  std::vector<pyjson::Object::Entry> entries = current->entries();
  pyjson::ObjectPtr next = pyjson::Object::FromEntries(std::move(entries));
  try {
    gateway::Merge(*next, batch);
  } catch (const std::exception&) {
    // A malformed row stops the merge of its batch; the rows before it stay merged.
  }
  std::lock_guard lock(mu_);
  table_ = std::move(next);
}

bool ReceivedTable::ForDevice(const pyjson::ListPtr& device) {
  std::lock_guard writer(writer_);
  std::lock_guard lock(mu_);
  if (device_ && tools::pytext::Equal(pyjson::Value(device_), pyjson::Value(device))) return false;
  table_ = std::make_shared<const pyjson::Object>();
  device_ = device;
  return true;
}

ReceivedTable::Snapshot ReceivedTable::Take() const {
  std::lock_guard lock(mu_);
  return {table_, device_};
}

}  // namespace gateway::service
