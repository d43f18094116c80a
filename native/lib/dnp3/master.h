// The master stack: start-up tasks, class scans, confirmations, controls with per-point
// results, and a measurement handler that sees every object of every response fragment.
//
//   auto master = client_channel->AddMaster(MasterConfig{}, values);
//   master->AddClassScan(kClass1 | kClass2 | kClass3, 5000);
//   master->Enable();
//   master->ScanClasses(kClass0 | kClass1 | kClass2 | kClass3, callback);
//   master->SelectAndOperate(crob, 3, [](const CommandResult& r) { ... });
//
// Tasks run one at a time in priority order on the manager's I/O thread; every callback comes
// from there. The public calls may come from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "dnp3/names.h"
#include "dnp3/objects.h"
#include "dnp3/outstation.h"

namespace dnp3 {

namespace detail {
class MasterImpl;
}

// Class masks.
inline constexpr uint8_t kClass0 = 0x01;
inline constexpr uint8_t kClass1 = 0x02;
inline constexpr uint8_t kClass2 = 0x04;
inline constexpr uint8_t kClass3 = 0x08;
inline constexpr uint8_t kEventClasses = kClass1 | kClass2 | kClass3;
inline constexpr uint8_t kAllClasses = kClass0 | kEventClasses;

struct MasterConfig {
  uint16_t local_address = 1;    // ours
  uint16_t remote_address = 10;  // the outstation's; frames from any other source are dropped
  uint32_t response_timeout_ms = 5000;
  bool disable_unsolicited_at_startup = true;
  uint8_t unsolicited_classes = 0;        // enabled at start-up (event classes only)
  uint8_t startup_integrity_classes = 0;  // a scan of these at start-up; 0 for none
  bool ignore_restart_iin = false;        // else IIN1.7 makes us clear it (WRITE g80v1 index 7)
  bool integrity_on_overflow = true;      // IIN2.3 makes us read classes 0..3
  uint32_t task_retry_ms = 5000;          // a failed start-up task again after this, doubling
  uint32_t max_task_retry_ms = 60000;
  uint32_t task_start_timeout_ms = 10000;  // a task that cannot start by then fails
  size_t max_fragment = 2048;
  uint32_t link_timeout_ms = 1000;
  uint32_t keep_alive_ms = 60000;
};

struct ResponseInfo {
  bool unsolicited = false;
  bool fir = true;
  bool fin = true;
};

struct HeaderInfo {
  uint8_t group = 0;
  uint8_t variation = 0;
  bool is_event = false;
  std::string_view name;  // the variation's display name
  Qualifier qualifier = Qualifier::kAll;
};

// Receives every object header of every response fragment (solicited and unsolicited). The
// kinds binary to analog output status carry measurements; the others (time, CTO, octet
// strings, time and interval, command events, ...) come too and may be ignored. Relative times
// are already resolved through their CTO.
class MeasurementHandler {
 public:
  virtual ~MeasurementHandler() = default;
  virtual void BeginFragment(const ResponseInfo&) {}
  virtual void Process(const HeaderInfo& header, ObjectKind kind,
                       std::span<const ObjectValue> values) = 0;
  virtual void EndFragment(const ResponseInfo&) {}
};

// A task's life for the caller: started, completed with a result, then released.
class TaskCallback {
 public:
  virtual ~TaskCallback() = default;
  virtual void OnStart() {}
  virtual void OnComplete(TaskCompletion) {}
  virtual void OnDestroyed() {}
};

struct CommandPointResult {
  uint16_t index = 0;
  CommandPointState state = CommandPointState::kInit;
  CommandStatus status = CommandStatus::kSuccess;
};

struct CommandResult {
  TaskCompletion summary = TaskCompletion::kSuccess;
  std::vector<CommandPointResult> points;
};

using CommandCallback = std::function<void(const CommandResult&)>;

class Master {
 public:
  explicit Master(std::shared_ptr<detail::MasterImpl> impl);
  ~Master();

  // Starts the stack: start-up tasks run whenever the channel opens.
  void Enable();
  // A scan of `classes` every `period_ms` while the link is up (the first one at start-up).
  void AddClassScan(uint8_t classes, uint32_t period_ms,
                    std::shared_ptr<TaskCallback> callback = nullptr);
  // One scan of `classes`, as soon as the tasks before it are done.
  void ScanClasses(uint8_t classes, std::shared_ptr<TaskCallback> callback = nullptr);

  // Controls of one point, always with 2-octet indexes. The callback runs once; at shutdown a
  // pending control ends with FAILURE_NO_COMMS.
  void SelectAndOperate(const Crob& command, uint16_t index, CommandCallback callback);
  void DirectOperate(const Crob& command, uint16_t index, CommandCallback callback);
  // An analog output: variation 1 int32, 2 int16, 3 float32, 4 double64.
  void SelectAndOperate(const AnalogOutput& command, uint16_t index, CommandCallback callback);
  void DirectOperate(const AnalogOutput& command, uint16_t index, CommandCallback callback);

 private:
  std::shared_ptr<detail::MasterImpl> impl_;
};

}  // namespace dnp3
