// The live area: the HTTP routes of live mode that deal with one IED. The session list, the
// comparison of a real IED with its SCL model (JSON and CSV), its command check, reads of chosen
// points, direct and typed commands to real IEDs, the signal search of any IED with its current
// values, and the test mode of a simulated IED. Every failure is answered by the area's own
// error mapping. The area keeps no state of its own beyond its signal-index cache; handlers may
// run on any number of request and push tasks at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "acquisition/deps.h"
#include "api/route.h"
#include "httpapi/http.h"
#include "liveapi/station.h"
#include "pyjson/value.h"

namespace realcmd {
class Service;
}

namespace liveapi {

using pyjson::List;
using pyjson::ObjectPtr;
using pyjson::Value;

// One real-IED session as the area reads it.
class Session {
 public:
  virtual ~Session() = default;
  // A copy of the status object (its "comparison" is the SCL-versus-device comparison).
  virtual ObjectPtr Status() = 0;
  // The last command check; null before the first.
  virtual ObjectPtr Controls() = 0;
  // One read of the items ({ref, fc}) applied under the source; {.., "errors"}. Throws the
  // session's refusal or the device's failure.
  virtual ObjectPtr Read(const List& items, const std::string& source) = 0;
};

// The live manager as the area reads it.
class Live {
 public:
  virtual ~Live() = default;
  // {"sessions", "goose"}.
  virtual ObjectPtr Status() = 0;
  // Throws kind 1 "This IED is not connected as a real device. ..." for an IED without one.
  virtual std::shared_ptr<Session> SessionOf(const std::string& id) = 0;
};

// The runtime's value tables: the live manager's port.
using Values = acquisition::Values;

struct Deps {
  std::shared_ptr<Live> live;
  // The project's IED; throws kind 0 "not_found" "Unknown IED".
  std::function<ObjectPtr(const std::string& id)> find_ied;
  std::shared_ptr<Values> values;  // null: no IED has a value table
  std::shared_ptr<realcmd::Service> commands;
  // Stores (and applies) a test mode; {"test_mode", "written"}.
  std::function<ObjectPtr(const std::string& id, const Value& request)> test_mode;
  // The data-class map of an IED's SCL by its id, name and source (may throw; the search then
  // goes without it). The same map object for an unchanged IED keeps the kind codes cached.
  std::function<ObjectPtr(const pyjson::Object& ied)> data_classes;
  // The station views (GOOSE, share, Sampled Values, MMS access, health); null: not served by
  // the area.
  std::shared_ptr<Station> station;
};

class Area : public api::Area {
 public:
  explicit Area(Deps deps);
  // The area's route records under "/api/v1", in the order of the live route list; the routes
  // of the GOOSE and station views only with a Station.
  std::vector<api::Route> Routes() override;

 private:
  class Handlers;
  std::shared_ptr<Handlers> handlers_;
};

// The frame every handler shares (exposed for tests).
namespace detail {
// The area's mapping of a failure to an answer: kind 0 as 409 ("conflict") or 400 with code,
// details and error; kind 3 as 503; other kinds as 400; anything else as 500.
void WriteError(httpapi::ResponseWriter& w, const std::exception_ptr& error);
// A JSON body of a JSON media type, UTF-8 only; nullopt for anything else (and for null).
std::optional<Value> SilentJSON(httpapi::Request& request);
// The request object: false-like bodies give a new empty object; a true-like non-object throws
// a plain error (answered 500).
ObjectPtr Body(httpapi::Request& request);
// Content-Disposition, then 200 with "<type>; charset=utf-8" and the text.
void WriteDownload(httpapi::ResponseWriter& w, std::string_view content_type,
                   const std::string& disposition, std::string_view text);
}  // namespace detail

}  // namespace liveapi
