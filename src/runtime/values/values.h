// The run index of value tables as live mode reaches it: the tables of the IEDs of the current
// (or last) run, by IED id. A plain handle on the Coordinator; thread-safe like the tables.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/values/value_table.h"

namespace runtime {

class Coordinator;

class Values {
 public:
  explicit Values(Coordinator& c) : c_(&c) {}

  // Whether the run index holds a table for the IED.
  bool Has(const std::string& ied_id) const;
  // The value and live state of the reference; nullopt when the IED has no table or its model
  // does not know the reference.
  std::optional<ValueTable::Live> Get(const std::string& ied_id, const std::string& ref) const;
  // Stores the known references' values as "fresh" in one step; nothing without a table.
  void SetLive(const std::string& ied_id, const std::vector<RefValue>& items) const;
  // The IED's "fresh" values become "stale"; nothing without a table.
  void MarkStale(const std::string& ied_id) const;

 private:
  Coordinator* c_;
};

}  // namespace runtime
