// The project's `gateway` section: the role of the PC (station gateway, SCADA master or
// protocol converter), the served protocol with its settings and point lists, the listening
// choice and address filters, and under `master` the SCADA master's own section. EmptyGateway
// gives a new project's section; NormalizeGateway turns a stored section into a clean one,
// keeping only known keys, filling every setting from its fallback and stopping at the first
// problem with one message (a kind-1 apperr::Error; value-rule errors, project::pyval::Error,
// pass through unchanged).
//
// Functions keep no state and may run on any thread. NormalizeGateway takes over the stored
// gateway point lists and adds an `id` to a stored point that lacks one, in place: the caller
// must own the section it passes in.
#pragma once

#include <string>
#include <string_view>

#include "pyjson/value.h"

namespace project::gateway {

using pyjson::ListPtr;
using pyjson::ObjectPtr;
using pyjson::Value;

// The SCADA master's own point-list check, which belongs to the gateway point model: given a
// protocol ("iec104", "dnp3" or "modbus") and a stored point list, it returns the clean list or
// throws a kind-1 apperr::Error whose text NormalizeMaster puts behind its own prefix.
class MasterPoints {
 public:
  virtual ~MasterPoints() = default;
  virtual Value Validate(std::string_view protocol, const Value& points) const = 0;
};

// The default sections of a new project.
ObjectPtr EmptyGateway();
ObjectPtr EmptyMaster();

// A clean gateway (master) section from a stored one; null gives the default section.
ObjectPtr NormalizeGateway(const Value& value, const MasterPoints& points);
ObjectPtr NormalizeMaster(const Value& value, const MasterPoints& points);

// "this_pc" gives "127.0.0.1", "network" gives "0.0.0.0".
std::string ListenAddress(const Value& value);
// The trimmed host text: 1 to 253 ASCII letters, digits, dots and hyphens, beginning and ending
// with a letter or digit.
std::string ValidateHost(const Value& value);
// Clean Modbus read ranges {table, start, count, data_type, word_order}, at most 20.
ListPtr ValidateRanges(const Value& value);
// Clean converter command routes {upstream, upstream_kind, kind, address, select}, at most 500.
ListPtr ValidateRoutes(const Value& value);
// The id of a gateway point: the three parts joined by ":", each its text or its printed form.
std::string PointID(const Value& ied, const Value& ref, const Value& kind);

}  // namespace project::gateway
