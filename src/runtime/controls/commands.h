// The runtime's command path to the simulated IEDs: the options of an equipment command (read
// from a request, stored in a diagram node), the command client that owns the one MMS control
// worker every control leaves through, and the memory of typed selections the engine holds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "apperr/error.h"
#include "base/clock.h"
#include "native/ied.h"
#include "pyjson/value.h"
#include "typedcmd/typedcmd.h"

namespace runtime {

// Options of an equipment operate or select request ("options"): the zero record and false for
// an absent or null value, else the record and true. Throws a kind-1 apperr::Error.
std::pair<typedcmd::Options, bool> CommandOptionsFrom(const pyjson::Value* value);
// {"test", "interlock_check", "synchro_check", "orcat", "orident"} in this order.
pyjson::ObjectPtr OptionsObject(const typedcmd::Options& options);
// The options stored under "command_options" of a node's data, read leniently.
typedcmd::Options StoredOptions(const pyjson::Object* data);
// {"command_options": ...} when the options were given and differ from the stored ones;
// nullptr otherwise.
pyjson::ObjectPtr OptionChanges(const pyjson::Object* data, const typedcmd::Options& options,
                                bool given);
bool SameOptions(const typedcmd::Options& a, const typedcmd::Options& b);

// The one failure of a Boolean command that got no answer in time: a kind-3 error, so that the
// areas answer it as a device that is unavailable.
const apperr::Error& CommandTimedOut();

// The engine's memory of its typed selections, keyed by IED id and control reference, with
// deadlines on the runtime's wall clock. Thread-safe; each call takes the mutex once.
class TypedSelects {
 public:
  explicit TypedSelects(const base::Clock* clock) : clock_(clock) {}

  void Remember(const std::string& ied_id, const std::string& ref, int64_t span_ms);
  struct Taken {
    bool found = false;
    bool expired = false;  // now had reached the deadline
    int64_t span_ms = 0;
  };
  // Removes the selection and tells what it was.
  Taken Take(const std::string& ied_id, const std::string& ref);
  void Forget(const std::string& ied_id, const std::string& ref);
  // Forgets every selection of the IED.
  void ForgetIed(const std::string& ied_id);
  void Clear();
  size_t Size();

 private:
  static std::string Key(const std::string& ied_id, const std::string& ref) {
    return ied_id + "|" + ref;
  }
  const base::Clock* clock_;
  std::mutex mu_;
  std::map<std::string, base::Clock::WallTime> until_;
  std::map<std::string, int64_t> span_;
};

// Time limits of the control worker's requests (shortened by tests).
struct CommandLimits {
  native::Duration hello = std::chrono::seconds(10);
  native::Duration canvas = std::chrono::seconds(15);
  native::Duration typed = std::chrono::seconds(30);
};

// Owns the runtime's MMS control worker: started on first need (or by Warm), replaced when it
// has exited, shared by every run, closed once by the runtime's Close. Thread-safe; commands
// run on the worker outside the client's mutex, so commands to different IEDs overlap.
class CommandClient {
 public:
  CommandClient(std::string executable, std::chrono::milliseconds keep, const base::Clock* clock,
                CommandLimits limits = {});
  ~CommandClient();
  CommandClient(const CommandClient&) = delete;
  CommandClient& operator=(const CommandClient&) = delete;

  // The running worker, started when needed (hello within the limit, "control_mux_v1"
  // required), and whether it serves typed commands. Throws kind 3 "Bundled MMS client is
  // unavailable" when it cannot be had, also after Close.
  std::pair<std::shared_ptr<native::Control>, bool> Client();
  // Starts the worker in the background so that the first command does not wait for it.
  void Warm();
  // One Boolean command by canvas_operate. ied is the project's IED, state the IED's run state.
  pyjson::ObjectPtr Operate(const pyjson::Object& ied, const std::string& state,
                            const std::string& ref, const pyjson::Value& value, int64_t port,
                            const std::string& host);
  // The worker for a typed command: kind 3 "The control program is outdated; rebuild the
  // native programs" when it serves none.
  std::shared_ptr<native::Control> TypedWorker();
  // op with the payload within the typed limit; the result object (empty when none).
  pyjson::ObjectPtr SendTyped(native::Control& worker, std::string_view op,
                              const pyjson::ObjectPtr& payload);
  // Waits for the warm-ups, then stops the worker (if any). Later calls to Client refuse.
  void Close();

  TypedSelects& selects() { return selects_; }
  const CommandLimits& limits() const { return limits_; }

 private:
  std::string executable_;
  std::chrono::milliseconds keep_;
  CommandLimits limits_;
  std::mutex mu_;  // process_, typed_ok_, closed_; held across a whole start
  std::shared_ptr<native::Control> process_;
  bool typed_ok_ = false;
  bool closed_ = false;
  std::mutex warm_mu_;
  std::vector<std::thread> warming_;
  TypedSelects selects_;
};

}  // namespace runtime
