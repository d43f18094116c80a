/*
 * Finds signals by text directly in the compact table. PendingSignals hands out that table, the
 * SignalIndex constructor hashes its records into slots, and Find repeats the same probe. Slots
 * hold record numbers only and KeyOf rereads the text, so the table must not change while the
 * index is used.
 */
#include "gateway/iedsignals.h"

#include <functional>

#include "tools/pytext/pytext.h"

namespace gateway {

std::shared_ptr<const scl::SignalTable> PendingSignals(const Value& signals) {
  const pyjson::LazyListPtr& lazy = signals.LazyListOf();
  if (!lazy) return nullptr;
  return std::dynamic_pointer_cast<const scl::SignalTable>(lazy->Pending());
}

std::string_view DataObjectOf(std::string_view ref) {
  const size_t first = ref.find('.');
  if (first == std::string_view::npos) return ref;
  // With a single "." the second find gives npos and the whole text stays; "LD0/XCBR1.Pos.stVal"
  // is cut to "LD0/XCBR1.Pos".
  return ref.substr(0, ref.find('.', first + 1));
}

SignalIndex::SignalIndex(const scl::SignalTable& table, bool by_data_object)
    : table_(&table), by_data_object_(by_data_object) {
  std::vector<uint32_t> records;
  for (size_t i = 0; i < table.size(); ++i) {
    const scl::SignalTable::Record& r = table[i];
    if (r.ref.empty() || (by_data_object && tools::pytext::Trim(*r.description).empty())) continue;
    records.push_back(static_cast<uint32_t>(i));
  }
  // A power of two lets the mask wrap the probe, and at least half the slots stay free, so both
  // probe loops end: 9 records get 32 slots.
  size_t size = 16;
  while (size < 2 * records.size()) size *= 2;
  slots_.assign(size, 0);
  const size_t mask = size - 1;
  for (uint32_t i : records) {
    const std::string_view key = KeyOf(i);
    for (size_t at = std::hash<std::string_view>()(key) & mask;; at = (at + 1) & mask) {
      uint32_t& slot = slots_[at];
      if (slot == 0) {
        slot = i + 1;
        break;
      }
      if (KeyOf(slot - 1) == key) {
        if (!by_data_object) slot = i + 1;  // the last signal of a reference, the first described
        break;
      }
    }
  }
}

std::optional<size_t> SignalIndex::Find(std::string_view text) const {
  const size_t mask = slots_.size() - 1;
  for (size_t at = std::hash<std::string_view>()(text) & mask;; at = (at + 1) & mask) {
    const uint32_t slot = slots_[at];
    // Slots are never emptied, so a free one proves the text absent.
    if (slot == 0) return std::nullopt;
    if (KeyOf(slot - 1) == text) return slot - 1;
  }
}

std::string_view SignalIndex::KeyOf(size_t record) const {
  const std::string_view ref = (*table_)[record].ref;
  return by_data_object_ ? DataObjectOf(ref) : ref;
}

}  // namespace gateway
