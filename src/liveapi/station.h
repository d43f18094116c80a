// The station-wide views of the live area: the Sampled Values overview, the MMS clients of the
// simulated IEDs (the shell's handler) and station health as JSON, a refresh, a CSV file and an
// HTML report. With the run stopped the Sampled Values overview is built from the project alone.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "api/route.h"
#include "httpapi/http.h"
#include "pyjson/value.h"

namespace liveapi {

// What the station views read; every function may be called from any task.
struct Station {
  std::function<std::string()> run_state;      // the runtime's run state; "stopped" is stopped
  std::function<pyjson::ObjectPtr()> project;  // the current project document
  std::function<pyjson::ObjectPtr()> npcap;    // the capture driver status
  std::function<pyjson::ObjectPtr()> sv;       // the Sampled Values monitor's snapshot
  std::function<pyjson::ObjectPtr()> health;   // the station health (never throws)
  std::function<pyjson::ObjectPtr()> refresh;  // IED id -> failure text of a fresh health read
  std::function<std::string()> run_id;         // the run identity of the report
  std::string version;                         // the application's version
  httpapi::Handler mms_access;                 // the shell's MMS client view
  std::function<pyjson::ObjectPtr()> goose;         // the GOOSE monitor's snapshot
  std::function<pyjson::ObjectPtr()> goose_engine;  // the GOOSE engine's snapshot
};

namespace detail {
// The routes of the station views: mms/access and sv (routes 10 and 11 of the area), then the
// four health routes (15 to 18).
std::vector<api::Route> StationRoutes(const Station& station, size_t from, size_t to);
// The GOOSE overview (route 8) and the dataset members of every IED's GOOSE blocks (22).
api::Route GooseRoute(const Station& station);
api::Route MembersRoute(const Station& station);
}  // namespace detail

}  // namespace liveapi
