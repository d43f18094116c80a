// The outstation stack: a database of points with static and event reads, event buffers,
// unsolicited reporting, select-before-operate and the command handler the caller implements.
//
//   OutstationConfig config;
//   config.database.Add(PointType::kAnalog, 5, {30, 5, 32, 7, 2});  // g30v5 / g32v7, class 2
//   auto outstation = channel->AddOutstation(config, handler);
//   outstation->Enable();
//   outstation->Apply(UpdateSet().Update(PointType::kAnalog, 5, 1.5, kFlagOnline, time));
//
// Everything runs on the manager's I/O thread; Enable and Apply may be called from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "dnp3/names.h"
#include "dnp3/objects.h"

namespace dnp3 {

namespace detail {
class OutstationImpl;
}

enum class PointType : uint8_t {
  kBinary = 0,
  kDoubleBinary = 1,
  kAnalog = 2,
  kCounter = 3,
  kFrozenCounter = 4,
  kBinaryOutputStatus = 5,
  kAnalogOutputStatus = 6,
};
inline constexpr size_t kPointTypes = 7;

// The static and event groups of a point type (g1/g2, g3/g4, g30/g32, g20/g22, g21/g23,
// g10/g11, g40/g42).
uint8_t StaticGroup(PointType type);
uint8_t EventGroup(PointType type);

struct PointConfig {
  uint8_t static_variation = 0;  // 0: the type's usual one
  uint8_t event_variation = 0;
  uint8_t event_class = 1;  // 1..3; 0 for no events
  double deadband = 0;      // analogs: an event needs a change above it
};

struct DatabaseConfig {
  std::array<std::map<uint16_t, PointConfig>, kPointTypes> points;
  // Adds or replaces the point at `index`.
  void Add(PointType type, uint16_t index, const PointConfig& config) {
    points[static_cast<size_t>(type)][index] = config;
  }
};

struct OutstationConfig {
  uint16_t local_address = 10;  // ours
  uint16_t remote_address = 1;  // the master's; frames from any other source are dropped
  bool allow_unsolicited = true;
  uint32_t select_timeout_ms = 10000;
  uint32_t solicited_confirm_timeout_ms = 5000;
  uint32_t unsolicited_confirm_timeout_ms = 5000;
  uint32_t link_timeout_ms = 1000;
  uint32_t keep_alive_ms = 60000;
  uint32_t need_time_ms = 60000;  // IIN1.4 comes back this long after the last time write
  size_t max_fragment = 2048;
  size_t event_buffer_size = 1000;  // per point type
  DatabaseConfig database;
};

enum class TimeQuality : uint8_t { kSynchronized, kUnsynchronized, kInvalid };

struct DnpTime {
  uint64_t ms = 0;  // since 1970-01-01 UTC
  TimeQuality quality = TimeQuality::kInvalid;
};

struct PointUpdate {
  PointType type = PointType::kBinary;
  uint16_t index = 0;
  double value = 0;  // binaries 0/1, double-bit 0..3, the number otherwise
  uint8_t flags = kFlagOnline;
  DnpTime time;
};

// Updates applied together: Detect mode, an event only where value or flags differ.
class UpdateSet {
 public:
  UpdateSet& Update(PointType type, uint16_t index, double value, uint8_t flags,
                    DnpTime time = {}) {
    updates_.push_back({type, index, value, flags, time});
    return *this;
  }
  const std::vector<PointUpdate>& updates() const { return updates_; }
  bool empty() const { return updates_.empty(); }

 private:
  std::vector<PointUpdate> updates_;
};

// Output status changes that a command handler makes while it operates; applied at once.
class UpdateHandler {
 public:
  virtual ~UpdateHandler() = default;
  virtual void Update(const PointUpdate& update) = 0;
};

enum class OperateType : uint8_t {
  kSelectBeforeOperate,
  kDirectOperate,
  kDirectOperateNoAck,
};

// An analog output command (g41): the variation tells the form (1 int32, 2 int16, 3 float32,
// 4 double64).
struct AnalogOutput {
  uint8_t variation = 1;
  double value = 0;
};

// The controls a master sends; called on the I/O thread, which waits for each answer. The
// returned status is echoed for that object.
class CommandHandler {
 public:
  virtual ~CommandHandler() = default;
  virtual void Begin() {}
  virtual void End() {}
  virtual CommandStatus Select(const Crob& command, uint16_t index) = 0;
  virtual CommandStatus Operate(const Crob& command, uint16_t index, UpdateHandler& updates,
                                OperateType type) = 0;
  virtual CommandStatus Select(const AnalogOutput& command, uint16_t index) = 0;
  virtual CommandStatus Operate(const AnalogOutput& command, uint16_t index, UpdateHandler& updates,
                                OperateType type) = 0;
};

class Outstation {
 public:
  explicit Outstation(std::shared_ptr<detail::OutstationImpl> impl);
  ~Outstation();

  // Starts answering the master (a disabled outstation ignores what it receives).
  void Enable();
  void Disable();
  // Applies the set atomically on the I/O thread.
  void Apply(const UpdateSet& updates);

 private:
  std::shared_ptr<detail::OutstationImpl> impl_;
};

}  // namespace dnp3
