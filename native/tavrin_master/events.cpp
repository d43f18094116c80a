/*
 * Builds the JSON frames that report a master's state and hands each one to the sink. Link, value
 * and interrogation frames go straight there, while traffic lines pass through the limiter first,
 * so heavy traffic cannot use up the allowance of a state change or a value.
 */
#include "tavrin_master/events.h"

namespace tavrin_master {

using nlohmann::json;

void Events::EmitLink(const std::string& state, const std::string& reason) const {
  sink_(json{{"event", "master_link"}, {"state", state}, {"reason", reason}});
}

void Events::EmitValues(const json& values) const {
  if (values.is_null() || values.empty()) return;
  sink_(json{{"event", "master_values"}, {"values", values}});
}

void Events::EmitInterrogation(const std::string& state) const {
  sink_(json{{"event", "master_interrogation"}, {"state", state}});
}

void Events::EmitTraffic(const std::string& dir, const std::string& peer,
                         const std::string& text) const {
  scadacommon::EmitTraffic(limiter_, sink_, dir, peer, text);
}

std::string PeerName(const std::string& host, int64_t port) {
  return host + ":" + std::to_string(port);
}

// `value` and `time_ms` are JSON so that a number keeps its integer or floating type and a missing
// time can be null.
json ValueRecord(const std::string& group, const std::string& type, int64_t address,
                 const json& value, int quality, const json& time_ms, const std::string& cause) {
  return json{{"group", group},     {"type", type},       {"address", address}, {"value", value},
              {"quality", quality}, {"time_ms", time_ms}, {"cause", cause}};
}

}  // namespace tavrin_master
