// The simulated SNMP agents of one worker: an Engine holds every running Device by id; each
// device answers SNMPv1 and SNMPv2c requests on its UDP socket (and on a second, local address
// when it has one) from its value store, and reports requests and writes as events.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "netio/address.h"
#include "netio/handle_set.h"
#include "netio/udp.h"
#include "snmp/agent/store.h"
#include "snmp/model/model.h"
#include "snmp/proto/usm.h"

namespace snmp::agent {

// Sends one event object; must be safe to call from several threads at once.
using Emit = std::function<void(nlohmann::ordered_json)>;
// The monotonic clock of stores, limiters and engine time; tests supply their own.
using Clock = std::function<Instant()>;
Instant SteadyNow();

// The outcome of one device start.
struct Started {
  std::string id;
  bool ok = false;
  std::string error;  // omitted when empty
};
nlohmann::ordered_json ToJson(const Started& started);

// The user's explanation of a failed bind of ip:port (`sys_errno` from the socket call,
// `error` the socket error's text for any other errno).
std::string BindProblem(const std::string& ip, int64_t port, int sys_errno,
                        const std::string& error);

// The request log's rate limit: 20 lines per one-second window; refused lines are counted and
// ride on the next allowed line as `held`. Thread-safe.
class Limiter {
 public:
  explicit Limiter(Clock now) : now_(std::move(now)) {}
  // Whether a line may be emitted; when it may, *held gets the lines refused before it.
  bool Allow(int64_t* held);

 private:
  std::mutex mu_;
  Clock now_;
  Instant window_{};
  int used_ = 0;
  int64_t dropped_ = 0;
};

// A trap's request data: the notification OID text and its bindings (only oid, type, value and
// hex of each point are used).
struct Trap {
  std::string notification;
  std::vector<model::Point> varbinds;
};

// The outcome of one trap target: "%s:%d (%s)" of host, port and version; ok only for a sent
// trap or an acknowledged inform.
struct Result {
  std::string target;
  bool ok = false;
  std::string text;
};
nlohmann::ordered_json ToJson(const Result& result);

// The SNMPv1 Trap PDU of a notification (the SNMPv2-to-v1 mapping): generic trap 0 to 5 for
// snmpTraps.1 to .6 with `enterprise`, else enterprise-specific with the notification's last arc
// and the notification without it (and without a 0 before it) as enterprise.
proto::PDU TrapV1(const proto::OID& notification, const proto::OID& enterprise,
                  const std::array<uint8_t, 4>& agent_addr, uint32_t uptime,
                  std::vector<proto::VarBind> bindings);

class Device {
 public:
  // Starts one device (engine ID, store, users' keys, sockets, receive loops); throws
  // std::runtime_error with the text for the user, prefixed by the device's name. Nothing stays
  // open after a failure.
  static std::shared_ptr<Device> Start(int32_t boots, Clock now, Emit emit,
                                       const model::Device& cfg);
  ~Device();
  Device(const Device&) = delete;
  Device& operator=(const Device&) = delete;

  // Ends the receive loops, then closes the sockets. Idempotent.
  void Close();
  // The points with their current values, in OID order.
  std::vector<model::Point> Points();
  // Writes a value without a writability check; throws std::runtime_error for an unreadable
  // OID or value and "%s has no point %s".
  model::Point SetValue(const std::string& oid, const std::string& value, bool hex);
  // (engine boots, engine time): whole seconds since this start, from an instant of its own
  // that writes to uptime points do not move.
  std::pair<int32_t, int32_t> EngineClock() const;

  // Sends the notification to every trap target at once, one task each, and returns their
  // results in target order. Throws std::runtime_error "notification: %v", "value %s: %v" and
  // "%s has no trap targets; add one under Traps" before anything is sent.
  std::vector<Result> SendTrap(const std::string& notification,
                               const std::vector<model::Point>& varbinds);
  // How long an inform or discovery waits for an answer per try (tests shorten it).
  void set_answer_wait(std::chrono::milliseconds wait) { answer_wait_ = wait; }

  const model::Device& config() const { return cfg_; }
  // The bound port of the main socket (0 when closed).
  uint16_t port() const { return main_ ? main_->socket.port() : 0; }

 private:
  Device(int32_t boots, Clock now, Emit emit, const model::Device& cfg);
  struct Loop {
    netio::UdpSocket socket;
    netio::Wakeup wake;
    std::thread thread;
  };
  void Serve(Loop& loop);
  void Handle(netio::UdpSocket& socket, std::span<const uint8_t> datagram,
              const netio::Endpoint& from);
  void HandleCommunity(netio::UdpSocket& socket, const proto::Message& m,
                       const netio::Endpoint& from);
  // SNMPv3 requests under the user-based security model.
  void HandleV3(netio::UdpSocket& socket, proto::Message& m, const netio::Endpoint& from);
  void Report(netio::UdpSocket& socket, const proto::Message& m, const netio::Endpoint& from,
              const proto::Keys* keys, const proto::OID& counter, const std::string& text);
  std::vector<uint8_t> EncodeV3(const proto::Header& request, const proto::Keys* keys,
                                uint8_t flags, proto::PDU& answer, uint8_t request_type,
                                std::optional<size_t> limit);
  uint64_t NextSalt();
  int32_t NextID();

  // Notifications: one target, the sockets they leave by, and the waits for answers.
  Result SendTo(const model::TrapTarget& target, const proto::OID& notification,
                const std::vector<proto::VarBind>& bindings);
  Result Fire(Result r, const netio::Endpoint& to,
              const std::function<std::vector<uint8_t>()>& encode);
  netio::UdpSocket& SocketFor(const netio::Endpoint& to);
  // Sends the encoding up to three times and waits for an answer to `id` from the target's
  // address; throws std::runtime_error "not sent: %v", "no answer after 3 tries" or the
  // encoder's error.
  proto::Message Exchange(const netio::Endpoint& to, int32_t id,
                          const std::function<std::vector<uint8_t>()>& encode);
  Result SendV3(Result r, const model::TrapTarget& target, const netio::Endpoint& to,
                proto::PDU pdu);
  struct Remote {
    std::string engine_id;
    int32_t boots = 0;
    int32_t time = 0;
  };
  Remote Discover(const netio::Endpoint& to);
  // Answers to this device's own informs and discoveries, from the receive loop.
  bool Awaiting(const proto::Message& m);
  void Deliver(proto::Message m, const netio::Endpoint& from);

  struct Slot {
    std::string host;  // only answers from this address count
    std::optional<proto::Message> answer;
  };

  void EmitWritten(const std::string& peer, nlohmann::ordered_json points);
  void Log(const std::string& peer, const std::string& version, const std::string& op, size_t count,
           const std::string& oid, const std::string& result);
  void StartLoop(std::unique_ptr<Loop>& loop);

  model::Device cfg_;
  Clock now_;
  Emit emit_;
  int32_t boots_;
  Instant started_;
  std::string engine_id_;
  Limiter log_;

  std::mutex mu_;  // guards store_, keys_, users_ and the counters
  std::unique_ptr<Store> store_;
  std::map<std::string, proto::Keys> keys_;
  std::map<std::string, model::User> users_;
  uint64_t salt_ = 0;
  int32_t next_id_ = 0;
  std::map<std::string, uint64_t> stats_;  // usmStats counters by OID text
  std::map<int32_t, std::shared_ptr<Slot>> pending_;
  std::condition_variable answered_;  // with mu_, for pending_
  std::chrono::milliseconds answer_wait_{1500};

  std::unique_ptr<Loop> main_;
  std::unique_ptr<Loop> local_;
  std::atomic<bool> closing_{false};
  std::mutex close_mu_;
  // Notifications being sent: Close waits for them before it closes the sockets they use.
  std::mutex send_mu_;
  std::condition_variable send_done_;
  int sending_ = 0;
};

class Engine {
 public:
  // `emit` may be empty (no events); `now` defaults to the steady clock. Engine boots start at
  // the whole seconds since 2020-01-01 00:00:00 UTC (wall clock).
  explicit Engine(Emit emit, Clock now = SteadyNow);
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Stops every device, then starts the given ones in order.
  std::vector<Started> Start(const std::vector<model::Device>& devices);
  void Stop();
  // (Re)starts one device; a failed restart leaves it stopped.
  Started StartOne(const model::Device& device);
  void StopOne(const std::string& id);

  // Throw std::runtime_error ("the device is not running; press Start first", ...).
  std::vector<model::Point> Points(const std::string& id);
  model::Point SetValue(const std::string& id, const std::string& oid, const std::string& value,
                        bool hex);
  std::vector<Result> SendTrap(const std::string& id, const Trap& trap);
  // The running device, or throws "the device is not running; press Start first".
  std::shared_ptr<Device> Lookup(const std::string& id);

 private:
  Started StartLocked(const model::Device& device);

  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Device>> devices_;
  Emit emit_;
  Clock now_;
  int32_t boots_;
};

}  // namespace snmp::agent
