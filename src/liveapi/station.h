// The station-wide views of the live area: the GOOSE overview, link map, messages and dataset
// members, the GOOSE share policy, the Sampled Values overview, the MMS clients of the simulated
// IEDs (the shell's handler) and station health as JSON, a refresh, a CSV file and an HTML
// report. With the run stopped the GOOSE and Sampled Values views are built from the project
// alone.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "acquisition/deps.h"
#include "acquisition/goosedom/goosedom.h"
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
  std::function<pyjson::ListPtr()> goose_watches;   // copies of the GOOSE monitor's watches
  // The project's GOOSE declarations; throws the reading's failure.
  std::function<acquisition::goosedom::Declarations(const pyjson::Object& project)> declarations;
  // The GOOSE share policy: the preview of a project, and the answers to an apply and a choose
  // request; each throws its refusal.
  std::function<pyjson::ObjectPtr(const pyjson::Object& project)> share_preview;
  std::function<pyjson::ObjectPtr(const pyjson::Object& body)> share_apply;
  std::function<pyjson::Value(const pyjson::Object& body)> share_choose;
  // The IED of the current project (throws kind 0 "not_found" "Unknown IED") and the runtime's
  // value tables (null: no IED has one), for the GOOSE messages.
  std::function<pyjson::ObjectPtr(const std::string& id)> find_ied;
  std::shared_ptr<acquisition::Values> values;
};

namespace detail {
// The routes of the station views: mms/access and sv (routes 10 and 11 of the area), then the
// four health routes (15 to 18).
std::vector<api::Route> StationRoutes(const Station& station, size_t from, size_t to);
// The GOOSE overview (route 8) and the dataset members of every IED's GOOSE blocks (22).
api::Route GooseRoute(const Station& station);
api::Route MembersRoute(const Station& station);
// The GOOSE link map with live state (route 9), the share preview, apply and choose (12 to 14)
// and one IED's GOOSE messages by path and by query (21 and 23).
api::Route LinksRoute(const Station& station);
std::vector<api::Route> ShareRoutes(const Station& station);
api::Route MessagesRoute(const Station& station);
api::Route MessagesByQueryRoute(const Station& station);
// Whether the run counts as running: any state but exactly "stopped".
bool Running(const Station& station);
// The current project; an empty object when there is none.
pyjson::ObjectPtr ProjectOf(const Station& station);
// Runs the handler and answers whatever it throws through the area's error mapping.
httpapi::Handler Guarded(std::function<void(httpapi::ResponseWriter&, httpapi::Request&)> fn);
}  // namespace detail

}  // namespace liveapi
