// The protocol converter: the master's shown rows and the user's command routes become a
// gateway point list of the gateway's own protocol (each value at its device address where
// that is free upstream, moved otherwise), a table row becomes the value sample of its point,
// and a routed on/off command becomes the value sent to the device. Pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "gateway/values.h"

namespace gateway {

struct MappedPoints {
  ListPtr points;                     // value points, their command points, then route points
  std::vector<std::string> problems;  // moved or unserved rows, refused routes
};
// The converter points of the ticked rows and of the routes (numbered from 1). A route keeps its
// exact upstream address or is refused. Throws the Crash of a malformed row or route, an
// unknown group or an unknown protocol.
MappedPoints MapPoints(const List& rows, std::string_view protocol, const List& routes);

// The sample {id, value, quality, time_ms, source_ok} of a converter point from its table row
// (null when there is none). Throws the Crash or kind-1 error of a point without id or kind
// or of a value that the point's conversion refuses.
ObjectPtr RemoteSample(const Value& point, const Value& row, bool good, bool link_open);

// The value sent to the device for an on/off command of a route: 2 and 1 for a "double"
// route, 1 and 0 for any other.
int64_t DeviceValue(const Value& route, bool on);

}  // namespace gateway
