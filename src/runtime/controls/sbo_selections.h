// The selections the engine holds for diagram equipment and point panels between a Select and
// its Operate or Cancel, each with a local window that runs out a little before the device's
// own. Thread-safe: every call takes the store's mutex once.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "pyjson/value.h"
#include "typedcmd/typedcmd.h"

namespace runtime {

struct Selection {
  std::string ied_id;
  std::string ref;  // control object reference
  std::string action;
  pyjson::Value value;  // the command value
  typedcmd::Options options;
  std::string model;  // the model name the select answered
  int64_t window_ms = 0;
  base::Clock::WallTime expires;
};

// The local window of a device selection of e ms: 0 for none, 9/10 of it up to 6 s, 3 s less
// above that.
int64_t LocalWindow(int64_t expires_ms);

class SelectionStore {
 public:
  explicit SelectionStore(const base::Clock* clock) : clock_(clock) {}

  enum class State { kNone = 0, kHeld = 1, kRunOut = 2 };
  // Stores the selection under (node, point) with expires = now + window_ms, replacing any.
  Selection Hold(const std::string& node, const std::string& point, Selection selection);
  // The held selection and its state; one that has run out is removed and returned.
  std::pair<std::optional<Selection>, State> Peek(const std::string& node,
                                                  const std::string& point);
  std::optional<Selection> Drop(const std::string& node, const std::string& point);
  void Clear();

 private:
  const base::Clock* clock_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Selection> items_;
};

}  // namespace runtime
