// "Propose from IEDs": the gateway's point proposal over the ticked IEDs, completed with their
// typed commands and the status point of every command, every point at a free address, either
// replacing the list (keeping the user's own points) or adding only the points not yet in it;
// with notes and a per-IED summary of what each IED offers. Nothing is saved here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "gateway/values.h"

namespace gateway::addpoints {

struct IEDSummary {
  std::string id, name, role;
  int64_t offered = 0;     // points the proposal offers for the IED
  int64_t new_points = 0;  // of them, those not in the current list
  bool ticked = false;
  ObjectPtr JSON() const;  // {id, name, role, offered, new, ticked}
};

struct SmartResult {
  ListPtr points;
  std::vector<std::string> notes;
  std::vector<IEDSummary> summary;
};

// ticked: the ids of the IEDs that take part, nullopt for all. add_new keeps the current list
// and appends the new points; otherwise the proposal replaces it, with the own points kept.
// Throws what Propose throws (the kind-1 protocol refusal, the Crash of a malformed IED).
SmartResult Smart(const List& ieds, std::string_view protocol, bool add_new,
                  const std::optional<std::unordered_set<std::string>>& ticked,
                  const Value& current);

}  // namespace gateway::addpoints
