// The data attributes of a real IED that the project shows: those bound to the drawing (state
// mappings, relay statuses, measurements, point panels, tap changers) and those on the test
// panel, each followed by its quality and time-stamp companions, as read items {"ref", "fc"}.
// A session polls the ones that no reserved report block carries.
//
// Pure functions; inputs are never changed.
#pragma once

#include <vector>

#include "acquisition/deps.h"

namespace acquisition {

// At most this many read items per IED; the rest are dropped.
inline constexpr size_t kMaxWatched = 500;

// The point keys of one binding: "open" then "closed" for "contacts_to_dbpos", "source" for any
// other mode; none for a missing binding.
std::vector<PointKey> BindingKeys(const Object* binding);
// The read items of the IED's watched points, first occurrence first, at most kMaxWatched.
ListPtr WatchedPoints(const Object* project, const Object* ied);

}  // namespace acquisition
