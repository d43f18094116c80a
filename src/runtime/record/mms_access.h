// The MMS access view: per simulated IED, one row per connected MMS client (address, time
// connected, whether it reads now, its most-read data nodes, writes, report control blocks and
// whether it is the program's own control client), folded from the workers' "mms_access"
// reports. Thread-safe: one mutex guards the whole view; events are published after it is
// released.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pyjson/value.h"

namespace runtime {

inline constexpr double kOwnMarkSeconds = 20;
inline constexpr double kReadingSeconds = 5;
inline constexpr size_t kTopReads = 12;

class MmsAccess {
 public:
  // now: the runtime's clock in seconds; publish: puts an event (name, payload) on the event
  // bus directly (never into the run log).
  using NowFunc = std::function<double()>;
  using PublishFunc = std::function<void(std::string_view name, const pyjson::ObjectPtr& payload)>;

  MmsAccess(NowFunc now, PublishFunc publish)
      : now_(std::move(now)), publish_(std::move(publish)) {}

  // Forgets everything.
  void Reset();
  // Forgets the IEDs, then publishes "mms_access" with an empty "clients" list for each, in
  // the given order.
  void Forget(const std::vector<std::string>& ied_ids);
  // A command of the program on (IED, control reference) counts as its own for 20 s.
  void MarkOwn(const std::string& ied_id, const std::string& ref);
  // For a "control_applied" event: true when the control came from an outside client. Uses up
  // the own mark of (IED, "ref"); a control within it makes the peer the program's own client.
  bool Control(const std::string& ied_id, const pyjson::Object& event);
  // Folds an "mms_access" report in and publishes the IED's rows.
  void Update(const std::string& ied_id, const pyjson::Object& event);
  // The whole view: IED id (ascending) -> rows.
  pyjson::ObjectPtr View();

 private:
  struct Client {
    std::string peer;
    std::string ip;
    double first_seen = 0;
    std::optional<double> last_read;
    std::map<std::string, int64_t, std::less<>> reads;
    std::map<std::string, int64_t, std::less<>> writes;
    std::vector<std::string> read_order;
    int64_t total_reads = 0;
    pyjson::ListPtr rcbs = pyjson::NewList();
    bool own = false;
  };
  struct Ied {
    std::map<std::string, Client, std::less<>> clients;
    std::vector<std::string> order;
  };

  Client& Entry(Ied& ied, const std::string& peer, bool own, double now);
  pyjson::ListPtr Rows(const Ied& ied, double now) const;

  NowFunc now_;
  PublishFunc publish_;
  std::mutex mu_;
  std::map<std::string, Ied, std::less<>> ieds_;
  std::map<std::pair<std::string, std::string>, double> owned_;
};

}  // namespace runtime
