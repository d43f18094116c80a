// The deadband table of one IED: per measured value, what its SCD configuration says about the
// deadbands (db, zeroDb, rangeC), the bands that follow, whether a client may change them and a
// sentence on their effect. Built from the project's IED object alone; no run is needed.
#pragma once

#include <string>
#include <vector>

#include "pyjson/value.h"

namespace deadband {

// The table {enabled, points, applied, without_range} of the IED: one point per measured value
// of its `signals` whose data object has a ".db" signal, sorted by reference. writable holds the
// references of the deadband attributes a client may set; enabled is the IED's deadband switch.
// Never fails.
pyjson::ObjectPtr Points(const pyjson::Object& ied, const std::vector<std::string>& writable,
                         bool enabled);

}  // namespace deadband
