// The own (made-up) points' values while the gateway runs, and the texts of their table rows.
// Thread-safe; the store's lock is held only for one map read or write.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "gateway/service/service.h"

namespace gateway::service {

class OwnStore {
 public:
  // One entry per own status point of the list (its saved value, time 0); later ids win.
  void Reset(const List& points);
  // Replaces a held value; false (and nothing changed) for an id the store does not hold.
  bool Set(const std::string& id, const Value& value, int64_t time_ms);
  // The served sample: source_ok exactly when the id is held; value 0 for none or null.
  Sample Get(const std::string& id) const;
  // As Get for a held id; else the fallback (0 for null). source_ok in both cases.
  Sample Current(const std::string& id, const Value& fallback) const;

 private:
  struct Held {
    Value value;
    int64_t time_ms = 0;
  };
  mutable std::mutex mu_;
  std::map<std::string, Held> values_;
};

// The value text of an own command point from its saved last command.
std::string CommandText(const std::string& kind, const Value& value);

}  // namespace gateway::service
