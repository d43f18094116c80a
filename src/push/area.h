// The push area: the engine side of the push channel. It owns the topic instances and the
// clients (one per front-end tab), turns reported changes into rebuilds, runs every build on
// one task, hands new frames to the clients that follow an instance, and serves the routes
// GET /api/v1/capabilities, GET /api/v1/push and PUT /api/v1/push/topics.
//
// Lock order: the area lock, then a client lock, then an instance lock; the area lock, then a
// throttle lock, then the build-queue lock. Builds hold no area lock while reading a route.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/route.h"
#include "events/bus.h"
#include "push/clock.h"
#include "push/instance.h"
#include "push/topic.h"
#include "pyjson/value.h"

namespace push {

// A runtime value change: IED id and data reference.
using ValueCallback = std::function<void(const std::string& ied_id, const std::string& ref)>;
// The runtime value feed: subscribes the callback and gives back the function that cancels
// the subscription. The feed must deliver on a task of its own (never inside the subscribe or
// cancel call), because both are called with the area lock held.
using Values = std::function<std::function<void()>(ValueCallback callback)>;
// Called with every bus event other than "signal", on the bus reader task.
using Listener = std::function<void(const events::Event& event)>;

struct Options {
  // May be absent: then no bus event reaches the area and streams carry frames only.
  std::shared_ptr<events::Bus> bus;
  // May be absent: then "signal" events of the bus stand for value changes.
  Values values;
  std::vector<TopicPtr> topics;
  Listener listen;
  // Empty values take the defaults: a wall clock of the area's own, 10 s, 16 ms, 1 ms, 30 s,
  // 32 clients and a fresh random epoch.
  std::shared_ptr<Clock> clock;
  std::chrono::milliseconds beat{0};
  std::chrono::milliseconds gather{0};
  std::chrono::milliseconds settle{0};
  std::chrono::milliseconds grace{0};
  int clients = 0;
  std::string epoch;
};

// One requested subscription: a topic and its parameters (may be null).
struct Want {
  TopicPtr topic;
  pyjson::ObjectPtr params;
};

namespace detail {

struct Client;

// A wake-up channel with room for one token. Signal never blocks.
class Wake {
 public:
  void Signal();
  // Consumes a waiting token and returns at once; otherwise calls wait with a stop token that
  // is stopped when a token arrives, and consumes that token.
  void Wait(const std::function<void(std::stop_token)>& wait);

 private:
  std::mutex mu_;
  bool token_ = false;
  std::stop_source* waiting_ = nullptr;
};

// The member's value when it is a text, else null.
const std::string* StringMember(const pyjson::Object& object, std::string_view key);

}  // namespace detail

class Area final : public api::Area,
                   public detail::Sink,
                   public std::enable_shared_from_this<Area> {
 public:
  // Use New.
  explicit Area(Options options);
  // Closes the area.
  ~Area() override;
  Area(const Area&) = delete;
  Area& operator=(const Area&) = delete;

  // Ends both tasks and drops every client (which ends every open stream). The first call
  // does the work; every call returns once both tasks have ended.
  void Close();
  // Marks the instances that a change kind (a bus event kind or a service's topic name)
  // concerns. Safe from any task; never blocks on a build.
  void Changed(std::string_view kind);
  // Marks the instances that a runtime value change concerns; an empty IED id concerns all.
  void ValueChanged(const std::string& ied_id, const std::string& ref);
  const std::string& Epoch() const { return epoch_; }
  // The push routes, each answering its failures through the engine's error writer. The
  // handlers hold the area.
  std::vector<api::Route> Routes() override;

  // What the routes use; public for tests.
  struct Attachment {
    std::shared_ptr<detail::Client> client;
    int64_t attached = 0;
    std::shared_ptr<detail::Wake> wake;
  };
  // Starts a stream for the client (made when unknown). Throws the kind-3 error of the client
  // limit.
  Attachment Attach(const std::string& id);
  void Detach(const std::shared_ptr<detail::Client>& client, int64_t attached);
  // Appends what the client's stream has to send; false when `attached` is no longer the
  // client's stream (replaced, or the client dropped).
  bool Drain(detail::Client& client, int64_t attached, std::vector<Frame>& out);
  // Replaces the client's subscriptions with `wants`; resync names get a full frame and a fresh
  // read. Throws the kind-3 error of the client limit.
  void Subscribe(const std::string& id, const std::vector<Want>& wants,
                 const std::vector<std::string>& resync);
  // The topic of that name, or null.
  TopicPtr FindTopic(std::string_view name) const;
  // Waits until no build is queued or running (tests and benchmarks use it to settle).
  void WaitIdle();

  // detail::Sink.
  void Queue(std::shared_ptr<detail::Instance> instance) override;
  void Publish(detail::Instance& instance, const Frame& frame, int64_t revision) override;

 private:
  friend std::shared_ptr<Area> New(Options options);
  using ClientPtr = std::shared_ptr<detail::Client>;
  using InstancePtr = std::shared_ptr<detail::Instance>;

  void Start();
  void ReadBus(int64_t cursor, std::stop_token stop);
  void BuildLoop(std::stop_token stop);
  ClientPtr ClientLocked(const std::string& id);
  void ArmExpiryLocked(const ClientPtr& client, int64_t streams);  // client lock held
  void Expire(const ClientPtr& client, int64_t streams);
  void DropLocked(const ClientPtr& client);
  InstancePtr AcquireLocked(const TopicPtr& topic, std::string query, detail::Client& client);
  void ReleaseLocked(const InstancePtr& instance, detail::Client& client);

  void Capabilities(httpapi::ResponseWriter& w, httpapi::Request& r);
  void PutTopics(httpapi::ResponseWriter& w, httpapi::Request& r);
  void Stream(httpapi::ResponseWriter& w, httpapi::Request& r);

  const std::shared_ptr<events::Bus> bus_;
  const Values values_;
  const Listener listen_;
  const std::shared_ptr<Clock> clock_;
  const std::map<std::string, TopicPtr, std::less<>> topics_;
  const std::vector<std::string> names_;
  const std::string epoch_;
  const std::chrono::milliseconds beat_, gather_, settle_, grace_;
  const size_t clients_;
  // The capabilities answer, fixed at New.
  pyjson::ObjectPtr capabilities_;

  // An instance with the clients that follow it.
  struct Held {
    InstancePtr instance;
    std::set<detail::Client*> subs;
  };

  std::mutex mu_;
  std::map<std::string, ClientPtr, std::less<>> by_id_;
  std::map<std::string, Held, std::less<>> instances_;
  int value_users_ = 0;
  std::function<void()> cancel_values_;

  std::mutex build_mu_;
  std::condition_variable_any build_wake_;
  std::vector<InstancePtr> builds_;
  bool building_ = false;
  std::condition_variable idle_;

  std::stop_source stop_;
  std::once_flag closing_;
  std::jthread build_task_;
  std::jthread bus_task_;
};

// Makes the area and starts its build task and bus reader.
std::shared_ptr<Area> New(Options options);

// A client id: 1 to 64 bytes of letters, digits, "-", "_" and ".". Throws the kind-1 error
// "Send the tab id as client" otherwise.
std::string ClientID(std::string_view text);

}  // namespace push
