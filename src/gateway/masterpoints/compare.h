// The SCADA master's list beside what the device sent: a state and a plain reason per list
// point (received, wrong type, missing, waiting, command), the received values that no point
// took, counts, and the check of a copied point's value against the IED behind the gateway.
// Pure functions, safe from any thread.
#pragma once

#include <string_view>

#include "gateway/masterpoints/points.h"
#include "gateway/masterpoints/records.h"

namespace gateway::masterpoints {

// The most received rows that not_in_list shows: a device may send up to the received table's
// 65,536 rows, and the comparison answers in one page. counts.not_in_list counts them all.
inline constexpr size_t kMaxNotInList = 5000;

// {rows, not_in_list, counts, asked, connected} of the list against the received rows;
// not_in_list holds the first kMaxNotInList untaken rows.
ObjectPtr Compare(std::string_view protocol, const List& points, const List& received,
                  const Link& link);

// {ok, text, source} of a comparison row whose point has a from link, against what the
// gateway serves there; null when the point has no link.
ObjectPtr CheckAgainstIED(std::string_view protocol, const Object& row, const Mapped& mapped);

}  // namespace gateway::masterpoints
