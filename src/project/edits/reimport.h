// Re-importing one IED of a project from a changed SCL file: the IED of the same name from the
// new file takes the old one's place and keeps its settings, and everything in the project that
// points into the IED (drawing bindings, GOOSE links, signal sources, saved test controls,
// scenario steps) is checked against the new IED. What still fits stays; what no longer fits is
// cut and reported with a reason; gateway points that would no longer resolve are reported.
//
// Reimport never changes the project or the IED object it is given: the plan's project is new,
// with fresh copies of the sections it prunes and the other sections shared. Its reference
// lookups use an Index of their own, so the shared cache is never touched. No locks; safe from
// any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "project/document.h"

namespace project {

// One reference that the re-import cuts.
struct ReimportLost {
  std::string where;  // e.g. "SLD Feeder 1 position", "Signal source", "Scenario Trip"
  std::string ref;    // the binding's or entry's reference, a GOOSE link's gocb_ref, ...
  std::string why;    // e.g. "not in the new file"
};

struct ReimportPlan {
  ObjectPtr project;                 // the whole project after the re-import
  std::vector<ReimportLost> lost;    // in the order the pruning met them
  int64_t kept = 0;                  // references of the IED that passed their own check
  std::vector<std::string> gateway;  // "<protocol>: <ref>" of points that no longer resolve
};

// The plan for replacing the IED with the given id by new_ied. Throws FindIED's "Unknown IED",
// "The new file's IED is <new>, not <old>" (code "validation"), the settings check's error, or
// "The new file cannot keep this project consistent (<text>). Nothing was changed." when the
// pruned project still fails a section check.
ReimportPlan Reimport(const Object& project, std::string_view ied_id, const Object& new_ied);

// A deep copy of new_ied carrying the old IED's id, ip (""), port (102), state ("stopped"), its
// five run settings as normalised by the settings check, and scd_deadbands when that is true.
// Throws the settings check's error unchanged.
ObjectPtr ReimportedIED(const Object& old_ied, const Object& new_ied);

}  // namespace project
