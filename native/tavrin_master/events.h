// The master worker's events: link states, values, interrogation progress and traffic lines.
// Every helper writes one whole frame through the sink and may be called from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "framechannel/request_envelope.h"
#include "scadacommon/traffic.h"

namespace tavrin_master {

class Events {
 public:
  explicit Events(framechannel::FrameSink sink,
                  scadacommon::TrafficLimiter& limiter = scadacommon::ProcessTrafficLimiter())
      : sink_(std::move(sink)), limiter_(limiter) {}

  void EmitLink(const std::string& state, const std::string& reason) const;
  // Writes nothing for a null or empty list.
  void EmitValues(const nlohmann::json& values) const;
  void EmitInterrogation(const std::string& state) const;
  // Under the process's traffic limit.
  void EmitTraffic(const std::string& dir, const std::string& peer, const std::string& text) const;
  void Emit(const nlohmann::json& frame) const { sink_(frame); }

 private:
  framechannel::FrameSink sink_;
  scadacommon::TrafficLimiter& limiter_;
};

// "host:port", the host as given.
std::string PeerName(const std::string& host, int64_t port);

// One value record of `master_values`.
nlohmann::json ValueRecord(const std::string& group, const std::string& type, int64_t address,
                           const nlohmann::json& value, int quality, const nlohmann::json& time_ms,
                           const std::string& cause);

}  // namespace tavrin_master
