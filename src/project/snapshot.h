// The copy of a committed project that the front end receives: a deep copy without the gateway
// and SNMP sections, the IEDs' SCL texts, compiled models and signal lists, and the CSV texts
// and points of sources, with the upgrade notice, the session id and the revision added.
#pragma once

#include <cstdint>
#include <string_view>

#include "project/document.h"

namespace project {

// Keys in order: every document key but ieds, sources, gateway and snmp (deep copies); then
// sources (specs summarised), ieds (without source, cfg and signals, with signal_count),
// migration_notice (only for a truthy notice), session_id and revision. Never fails; reads the
// document only, so it may run on a committed document without a lock.
ObjectPtr Snapshot(const Object& project, const Value& notice, std::string_view session_id,
                   int64_t revision);

}  // namespace project
