#include "tavrin_gateway/point_table.h"

#include <array>
#include <stdexcept>
#include <string_view>

#include "framechannel/request_envelope.h"

namespace tavrin_gateway {
namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 9> kPointKinds = {
    "single",         "double",         "float",        "integer",         "step_position",
    "command_single", "command_double", "command_step", "command_setpoint"};

bool IsPointKind(const std::string& kind) {
  for (std::string_view k : kPointKinds) {
    if (k == kind) return true;
  }
  return false;
}

// A list's entries; null has none.
const json& EntriesOf(const json& list) {
  static const json kNone = json::array();
  return list.is_null() ? kNone : list;
}

}  // namespace

bool IsCommandKind(const std::string& kind) { return kind.rfind("command_", 0) == 0; }

std::string AddressSpaceOf(const std::string& kind) {
  if (kind == "command_setpoint") return "setpoint";
  if (IsCommandKind(kind)) return "command";
  return kind;
}

void PointTable::Replace(const json& points) {
  std::map<std::string, GatewayPoint> new_points;
  std::map<std::pair<std::string, int32_t>, std::string> new_index;
  for (const json& entry : EntriesOf(points)) {
    GatewayPoint p;
    p.id = entry.at("id").get<std::string>();
    p.kind = entry.at("kind").get<std::string>();
    // A float address loses its fraction and a Boolean counts 1 or 0, as the main program's
    // numbers have always been read.
    p.address = static_cast<int32_t>(framechannel::TruncatedInt64OrBoolean(entry.at("address")));
    p.monitor_only = entry.value("monitor_only", false);
    p.scale = entry.value("scale", 1.0);
    p.format = entry.value("format", std::string());
    p.low_first = entry.value("word_order", std::string()) == "low_first";
    if (!IsPointKind(p.kind)) throw std::runtime_error("Unknown point kind " + p.kind);
    const std::string space = AddressSpaceOf(p.kind);
    if (!new_index.emplace(std::pair(space, p.address), p.id).second) {
      throw std::runtime_error("Two points use address " + std::to_string(p.address) + " (" +
                               space + ")");
    }
    // A repeated id would leave its first address mapped to the second point's fields.
    if (new_points.count(p.id) != 0) throw std::runtime_error("Two points use id " + p.id);
    std::string id = p.id;
    new_points.emplace(std::move(id), std::move(p));
  }
  std::lock_guard lock(mu_);
  points_.swap(new_points);
  by_address_.swap(new_index);
}

std::vector<std::string> PointTable::ApplyValues(const json& values) {
  std::vector<std::string> changed;
  std::lock_guard lock(mu_);
  for (const json& entry : EntriesOf(values)) {
    const std::string id = entry.at("id").get<std::string>();
    auto it = points_.find(id);
    if (it == points_.end()) continue;
    const json& sample = entry.at("value");
    const double value =
        sample.is_boolean() ? (sample.get<bool>() ? 1.0 : 0.0) : sample.get<double>();
    const int32_t quality = entry.value("quality", int32_t{0});
    const bool source_ok = entry.value("source_ok", true);
    GatewayPoint& p = it->second;
    if (value == p.value && quality == p.quality && source_ok == p.source_ok) continue;
    p.time_ms = entry.value("time_ms", int64_t{0});
    p.value = value;
    p.quality = quality;
    p.source_ok = source_ok;
    changed.push_back(id);
  }
  return changed;
}

std::vector<GatewayPoint> PointTable::Snapshot() const {
  std::lock_guard lock(mu_);
  std::vector<GatewayPoint> all;
  all.reserve(points_.size());
  for (const auto& [id, p] : points_) all.push_back(p);
  return all;
}

std::optional<GatewayPoint> PointTable::FindByAddress(const std::string& space,
                                                      int32_t address) const {
  std::lock_guard lock(mu_);
  auto it = by_address_.find(std::pair(space, address));
  if (it == by_address_.end()) return std::nullopt;
  auto point = points_.find(it->second);
  if (point == points_.end()) return std::nullopt;
  return point->second;
}

std::vector<GatewayPoint> PointTable::InAddressRange(const std::string& space, int32_t first,
                                                     int32_t last) const {
  std::vector<GatewayPoint> found;
  std::lock_guard lock(mu_);
  for (auto it = by_address_.lower_bound(std::pair(space, first));
       it != by_address_.end() && it->first.first == space && it->first.second <= last; ++it) {
    auto point = points_.find(it->second);
    if (point != points_.end()) found.push_back(point->second);
  }
  return found;
}

std::optional<GatewayPoint> PointTable::FindById(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = points_.find(id);
  if (it == points_.end()) return std::nullopt;
  return it->second;
}

}  // namespace tavrin_gateway
