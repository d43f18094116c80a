// The points the gateway serves and their latest values. The main thread replaces the table on
// `start` and applies `update`; the protocol threads read copies, by id or by protocol address.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavrin_gateway {

struct GatewayPoint {
  std::string id;
  std::string kind;
  int32_t address = 0;
  bool monitor_only = false;
  double scale = 1.0;
  double value = 0;
  int32_t quality = 0;
  bool source_ok = false;
  int64_t time_ms = 0;
  std::string format;
  bool low_first = false;

  // The value's source is gone, or the two validity bits say invalid (2).
  bool is_invalid() const { return !source_ok || (quality & 3) == 2; }
  bool is_questionable() const { return (quality & 3) == 3; }
};

// Kinds whose name begins with "command_".
bool IsCommandKind(const std::string& kind);
// "setpoint" for "command_setpoint", "command" for the other command kinds, else the kind.
std::string AddressSpaceOf(const std::string& kind);

class PointTable {
 public:
  // Installs the `points` list of `start` as a whole; throws (the JSON library's errors, an
  // unknown kind, an address or id used twice) and leaves the table as it was.
  void Replace(const nlohmann::json& points);
  // Applies the `values` list of `update`; returns the ids it changed, in request order, one
  // entry per change. Throws on a faulty entry; the entries before it stay applied.
  std::vector<std::string> ApplyValues(const nlohmann::json& values);

  std::vector<GatewayPoint> Snapshot() const;
  std::optional<GatewayPoint> FindByAddress(const std::string& space, int32_t address) const;
  std::optional<GatewayPoint> FindById(const std::string& id) const;
  // Copies of the points of one address space with first <= address <= last, by address.
  std::vector<GatewayPoint> InAddressRange(const std::string& space, int32_t first,
                                           int32_t last) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, GatewayPoint> points_;
  std::map<std::pair<std::string, int32_t>, std::string> by_address_;
};

}  // namespace tavrin_gateway
