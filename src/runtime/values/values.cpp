#include "runtime/values/values.h"

#include "runtime/coordinator.h"

namespace runtime {

bool Values::Has(const std::string& ied_id) const { return c_->IndexTable(ied_id) != nullptr; }

std::optional<ValueTable::Live> Values::Get(const std::string& ied_id,
                                            const std::string& ref) const {
  auto table = c_->IndexTable(ied_id);
  if (!table) return std::nullopt;
  return table->GetLive(ref);
}

void Values::SetLive(const std::string& ied_id, const std::vector<RefValue>& items) const {
  if (auto table = c_->IndexTable(ied_id)) table->SetLive(items);
}

void Values::MarkStale(const std::string& ied_id) const {
  if (auto table = c_->IndexTable(ied_id)) table->MarkStale();
}

}  // namespace runtime
