// The value change hub: tells subscribers which runtime values changed without ever making the
// announcer wait. Each subscriber has its own queue and delivery thread; a change still waiting
// is not queued twice, and a subscriber 4096 changes behind is told once that everything may
// have changed (the empty change).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

namespace runtime {

// One change notice: a signal of an IED; an empty ref means anything of the IED, both empty
// anything at all (a full refresh).
struct Change {
  std::string ied_id;
  std::string ref;
  bool operator==(const Change&) const = default;
};

inline constexpr size_t kHubQueueLimit = 4096;

class Hub {
 public:
  // Called on the subscriber's own delivery thread, one change at a time, never under a
  // runtime lock. An exception it throws is logged and delivery goes on.
  using Callback = std::function<void(const std::string& ied_id, const std::string& ref)>;
  // A line for the log; the default writes it to standard error with the date and time.
  using LogFunc = std::function<void(const std::string& line)>;

  explicit Hub(LogFunc log = {});
  // Cancels every subscriber and joins the delivery threads.
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Adds a subscriber and starts its delivery thread. The cancel function may be called any
  // number of times from any thread (also from the callback); after its first call returns,
  // no change reaches the callback any more, apart from one already running.
  std::function<void()> Subscribe(Callback callback);
  // Announces one change to every current subscriber. Never blocks on a subscriber, never
  // fails; safe under any lock.
  void Notify(std::string_view ied_id, std::string_view ref);
  // Announces changes of one IED in order, as Notify does one by one, reading the subscriber
  // list once and waking each subscriber at most once.
  void NotifyAll(std::string_view ied_id, const std::vector<std::string_view>& refs);

 private:
  struct Subscriber;
  using List = std::vector<std::shared_ptr<Subscriber>>;

  void Cancel(const std::shared_ptr<Subscriber>& s);
  void Run(Subscriber& s);

  LogFunc log_;
  std::mutex mu_;  // serialises Subscribe and Cancel
  std::atomic<std::shared_ptr<const List>> subs_;
  List all_;  // every subscriber with a thread to join
};

}  // namespace runtime
