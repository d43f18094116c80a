// The SNMP area: the HTTP face of the SNMP service under /api/v1/tools/snmp. Its routes read a
// body, a path value or a query argument, call the service (or its MIB store) and answer the
// result as JSON or a CSV download. The area keeps no state of its own; every route may run on
// any number of request tasks at once.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "api/route.h"
#include "httpapi/http.h"
#include "pyjson/value.h"
#include "snmp/service/service.h"

namespace snmpapi {

inline constexpr std::string_view kPrefix = "/api/v1/tools/snmp";
// The largest body the routes that take a walk or a device's points read, inclusive (64 MiB:
// a walk file of the 50 MB import limit in a JSON text); the MIB upload takes a MIB file of 5 MB
// in a JSON text (escapes may double it), the other routes the default of httpapi::Route.
inline constexpr int64_t kMaxBody = int64_t{64} << 20;
// The most JSON values (objects, lists, keys' values and list items) a body may hold: a device
// of 100,000 points of nine fields each, with room to spare. The reader stops at the next one,
// so that a body of many small values never grows a tree many times its own size.
inline constexpr size_t kMaxBodyValues = 1200000;
// The most bytes of rows one page of the reader's values holds.
inline constexpr size_t kValuesPage = 16'000'000;
// The most bytes of rows one page of a device's points holds (GET /devices/{id}/points, polled,
// ?after=<the last page's next>): about 19,000 points, so that a page builds a few tens of MB
// however large the device.
inline constexpr size_t kPointsPage = 4'000'000;
// What the routes that read every device's points (the settings, a device's actions, its CSV)
// or build a page of them or of the reader's values may build, for the server's intake: each
// of their requests is taken as a large body of this size, so that many at once are answered a
// few at a time rather than all building at once. A whole reading of a device of 100,000 points
// builds about 100 MB, a page about six times its own size.
inline constexpr int64_t kLargeWork = int64_t{64} << 20;
inline constexpr int64_t kMaxMIBBody = int64_t{12} << 20;
// The most log entries one page holds.
inline constexpr size_t kLogPage = 500;

// A result sent as a file.
struct Download {
  std::string body;
  std::string filename;
};
// An answer already written in the answer style of WriteJSON.
struct Encoded {
  std::shared_ptr<const std::string> json;
};
using Result = std::variant<pyjson::Value, Download, Encoded>;
using RouteFunc = std::function<Result(httpapi::Request&)>;

class Area : public api::Area {
 public:
  // The service must outlive every route handler.
  explicit Area(std::shared_ptr<snmp::service::Service> service) : service_(std::move(service)) {}
  // The 34 routes: the tool routes, the device routes, the reader and trap routes, the MIB
  // routes, in that order.
  std::vector<api::Route> Routes() override;

 private:
  std::shared_ptr<snmp::service::Service> service_;
};

// The body as one JSON value with every object key in lower case (record fields match keys
// without regard to letter case); null for an empty body or the literal null. The value under
// the key path `skip` (lower-case keys of nested objects from the top, e.g. {"device",
// "points"}) is checked as JSON but neither built nor counted. Throws HTTPError 413 above
// 64 MiB, 400 when the body cannot be read, and a kind-1 apperr::Error
// "The request was not understood: ..." for text that is not one JSON value.
nlohmann::json DecodeBody(httpapi::Request& request,
                          const std::vector<std::string_view>& skip = {});
// Reads the decoded body into a record with `read` (the strict readers of snmp::model); a
// misfit becomes the kind-1 "The request was not understood: ..." error.
template <typename Read>
auto Decode(httpapi::Request& request, Read read, const std::vector<std::string_view>& skip = {});
// The first `after` query argument read as a JSON integer; 0 for anything else.
int64_t After(const httpapi::Request& request);
// The OID a page of points or values starts after: the `after` query argument, empty for the
// first page. A text that is no OID is refused (kind 1, showing its first 64 characters) rather
// than read as the first page.
std::string PageAfter(const httpapi::Request& request);
// A service error as the answer mapping knows it: apperr::Error and HTTPError stay, any other
// failure becomes a kind-1 error with its text.
std::exception_ptr UserError(const std::exception_ptr& error);
// The route function as a handler: a thrown failure through UserError, a Download as a CSV
// attachment, an Encoded answer as it is, any other value as JSON; status 200.
httpapi::Handler Handle(RouteFunc fn);

namespace detail {
// Wraps a reader's failure into the "not understood" error.
[[noreturn]] void NotUnderstood(const std::exception& e);
}  // namespace detail

template <typename Read>
auto Decode(httpapi::Request& request, Read read, const std::vector<std::string_view>& skip) {
  // Not const: a reader may take a large text out of the body instead of copying it.
  nlohmann::json body = DecodeBody(request, skip);
  try {
    return read(body);
  } catch (const std::exception& e) {
    detail::NotUnderstood(e);
  }
}

}  // namespace snmpapi
