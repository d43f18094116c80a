// Whether the simulated IEDs' GOOSE stays inside the PC or is shared on one real adapter, and
// the answer to a conflict with a real device: previews the choice, saves it, sends it to the
// GOOSE engine at Run and after each change while a run is on.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "acquisition/deps.h"
#include "acquisition/goose_engine.h"

namespace acquisition {

// What the share service needs of the GOOSE engine driver.
class ShareEngine {
 public:
  virtual ~ShareEngine() = default;
  virtual bool Running() = 0;
  virtual ObjectPtr Snapshot() = 0;
  virtual ObjectPtr Stats() = 0;
  virtual ObjectPtr Uplink(const std::string& adapter_guid, bool share, bool confirm_real) = 0;
  virtual Value Gate(const std::string& ied_id, const std::string& choice) = 0;
};

// The driver itself as a ShareEngine (the driver must outlive the result).
std::shared_ptr<ShareEngine> ShareEngineOf(GooseEngine& engine);

class GooseShare {
 public:
  GooseShare(Deps deps, std::shared_ptr<ShareEngine> engine);

  ObjectPtr Preview(const Object& project);
  ObjectPtr Apply(const Object& body);
  void Start(const Object& project);
  std::pair<std::string, std::string> Status(const Object& project);
  Value Choose(const Object& body);

  // True while any watched GOOSE stream waits or has timed out; may stay empty.
  std::function<bool()> Waiting;

 private:
  std::pair<ListPtr, ObjectPtr> Resolve(const Object* network);
  bool Installed();
  bool HeardRealGoose();
  ObjectPtr Save(const Value& reach, const std::string& uplink_guid, const std::string& share_guid);
  bool NobodyThere(const std::string& state);

  Deps deps_;
  std::shared_ptr<ShareEngine> engine_;
  std::mutex mu_;
  ObjectPtr uplink_;
  std::string hold_state_, hold_;
  std::chrono::system_clock::time_point since_{};
};

}  // namespace acquisition
