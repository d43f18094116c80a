// What the route groups of the tools area share: the route adder, key readers, the copy-and-set
// step through which every save changes a stored object, the log reader, the protocol checks of
// the gateway routes and the answer shapes of new points. Internal to the area.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/route.h"
#include "gateway/addpoints/results.h"
#include "toolsapi/area.h"

namespace toolsapi::detail {

using pyjson::Object;
using RouteList = std::vector<api::Route>;
using DepsPtr = std::shared_ptr<const Deps>;

// Appends the route under "/api/v1" + path, framed, taking a body of at most max_body. The
// default of a few MiB holds the area's largest JSON bodies: a point list or a pasted or CSV
// table of 5,000 points (its text at most 2 MB, escaped in JSON), and a workbook in base 64 (a
// workbook of 5,000 points is well under 1 MB).
// work_bytes: what the route's own work builds beyond its body, for the intake (see
// httpapi::Route).
void Add(RouteList& out, std::string_view method, std::string_view path, Operation op,
         bool polled = false, int64_t max_body = httpapi::kDefaultRouteBodyBytes,
         int64_t work_bytes = 0);

// What reading an uploaded workbook may unpack: its sheet and the shared strings it draws on, up
// to the workbook reader's limit on a part's texts, however small the upload. Each upload is
// taken as a large body of this size.
inline constexpr int64_t kWorkbookWork = int64_t{32} << 20;

// The value under the key, or fallback when the key is missing.
Value Member(const Object& o, std::string_view key, Value fallback = Value());
// The text under the key, or fallback when missing or no text.
std::string TextOr(const Object& o, std::string_view key, std::string fallback = "");
// The object under the key, or an empty one when it is missing or no object.
const Object& ObjectAt(const Object& o, std::string_view key);
// The text under the key, its printed form when it is another value, "" when missing.
std::string TextOrRepr(const Object& o, std::string_view key);

// The number of characters (code points) of a UTF-8 text.
size_t CodePoints(std::string_view text);

// The gateway section's roles, which the role switch and the activity feed's locks know.
inline constexpr std::array<std::string_view, 3> kRoles = {"gateway", "master", "converter"};
// Why the gateway section may not switch from role `current` to `next` while the gateway runs
// or the master is connected (busy); empty when it may. Gateway and master swap at any time;
// the converter needs both idle, to enter and to leave it.
std::string_view RoleLock(std::string_view current, std::string_view next, bool busy);

// A new object with every key of o in order and the values shared, then key set to value: in
// place when o has it, else appended. o is never changed.
ObjectPtr CopyWith(const Object& o, std::string_view key, Value value);
// The log's entries above the request's "after" (kind-1 error for a bad one), at most limit.
ObjectPtr After(const httpapi::Request& request, const tools::numlog::Log& log, size_t limit);

// GET base + "/traffic" (newest 300) and base + "/commands" (newest 200), both polled, over the
// service's two logs; the service is kept alive by d.
template <typename Service>
void AddLogRoutes(RouteList& out, const std::string& base, Service* s, const DepsPtr& d) {
  Add(
      out, "GET", base + "/traffic",
      [s, d](httpapi::Request& r) -> Result { return After(r, s->Traffic(), 300); }, true);
  Add(
      out, "GET", base + "/commands",
      [s, d](httpapi::Request& r) -> Result { return After(r, s->Commands(), 200); }, true);
}

// The protocol text when it is one of "iec104", "modbus" and "dnp3", else the kind-1 refusal.
std::string CheckProtocol(const Value* protocol);
// The query "protocol", checked.
std::string ProtocolQuery(const httpapi::Request& request);
// The body with its checked "protocol".
std::pair<ObjectPtr, std::string> GatewayBody(httpapi::Request& request);

// Copies of the points with "ied_name" and "monitor_only" set from the project's IEDs.
ListPtr Named(const List& points, const List& ieds);
// {"rows", "points" (all of them only when every row is good), "ok"}, with "columns" when given.
ObjectPtr RowsAnswer(const std::vector<gateway::addpoints::Result>& rows,
                     const std::vector<std::string>* columns = nullptr);

// The groups of the gateway and master pages, in the order Routes() joins them.
void GatewayRoutes(RouteList& out, const DepsPtr& d);
void PointRoutes(RouteList& out, const DepsPtr& d);
void OwnPointRoutes(RouteList& out, const DepsPtr& d);
void AddPointRoutes(RouteList& out, const DepsPtr& d);
void MasterRoutes(RouteList& out, const DepsPtr& d);
void MasterPointRoutes(RouteList& out, const DepsPtr& d);
// The master list group followed by the list-file group.
void MasterListRoutes(RouteList& out, const DepsPtr& d);
void NetworkRoutes(RouteList& out, const DepsPtr& d);

}  // namespace toolsapi::detail
