// The GOOSE engine: gives every simulated IED a source address, forwards each frame of the bus
// to the listener's inbox and, while sharing, to the real network; forwards GOOSE heard on the
// uplink adapter to the inbox unless it clashes with a simulated IED; holds sharing back once a
// real device is heard until the user confirms; runs the share states ("off", "checking",
// "sharing", "real_hold"), raises the engine's events and counts everything.
//
// Thread-safe. Lock order: the engine's lock before the guard's and before the event writer's;
// the engine never holds its lock while it waits for a port's thread.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "goose/publisher.h"
#include "netio/address.h"
#include "tavrin_goose/bus.h"
#include "tavrin_goose/guard.h"
#include "tavrin_goose/uplink.h"

namespace tavrin_goose {

struct IED {
  std::string id;
  std::vector<std::string> gocb_refs;
};

struct EngineOptions {
  const goose::Clock* clock = &goose::SystemClock();
  // Whether a bus datagram's sender may put frames on the bus; a SenderCheck when empty.
  std::function<bool(const netio::Endpoint& from, uint64_t now_ns)> accept_sender;
  // The share tick runs on a thread of its own; tests that call Tick themselves turn it off.
  bool tick_thread = true;
};

class Engine {
 public:
  using Emit = std::function<void(const nlohmann::json& event)>;

  static constexpr int kRatePerSecond = 1000;
  static constexpr uint64_t kShareDelayNs = 3'000'000'000;
  static constexpr uint64_t kStormEventNs = 5'000'000'000;

  Engine(Emit emit, PortFactory new_port, EngineOptions options = {});
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // {"port", "sources": {id: MAC text}} for these IEDs; opens the bus at the first call. Throws
  // std::runtime_error ("every IED needs an id", or the socket's text).
  nlohmann::json Open(const std::vector<IED>& ieds);
  // Throws "open the engine before setting the inbox" or "inbox port is out of range".
  void Deliver(int64_t port);
  // {"adapter_guid", "uplink", "message", "share"}.
  nlohmann::json SetUplink(const std::string& guid, bool share, bool confirm_real);
  Gate Choose(const std::string& ied, const std::string& choice) {
    return guard_.Choose(ied, choice);
  }
  nlohmann::json Stats();
  nlohmann::json Status();
  // Ends the tick, closes the port (waiting for it) and the bus. Idempotent.
  void Close();

  // The frame paths (the bus thread's and the port thread's); a failure inside costs only the
  // frame, counted as "panic". The bus hands over what was waiting together; the inbox
  // datagrams of one batch leave together.
  void FromBus(std::vector<Bus::Datagram>& batch);
  void FromBus(std::vector<uint8_t> frame, const netio::Endpoint& from);
  void FromWire(std::vector<uint8_t> frame);
  // One tick: starts sharing when it is pending and the port has been open 3 s.
  void Tick();

 private:
  struct Link {
    std::shared_ptr<Port> port;
    std::string adapter;
    bool share = false;
    bool confirm_real = false;
    std::string state;
    std::string message;
  };
  struct Counters {
    std::atomic<uint64_t> bus_frames{0}, bus_rejected{0}, delivered_app{0}, no_inbox{0},
        wire_frames{0}, delivered_wire{0}, real_frames{0}, sent{0};
    std::mutex mu;
    std::map<std::string, uint64_t> refused;
  };

  // The bus steps of one frame before and after its inbox delivery; false: rejected.
  bool AcceptBus(const Bus::Datagram& datagram, uint64_t now_ns, Info& info);
  void ForwardBus(std::span<const uint8_t> frame, const Info& info);
  template <typename Step>
  void Survive(const char* path, size_t length, Step&& step);
  void HandleWire(std::vector<uint8_t>& frame);
  void Refuse(const std::string& reason);
  void NoteReal(const Mac& src);
  void Storm(const Info& info);
  void StopSharing();        // with mu_ held
  bool SharePending();       // with mu_ held
  bool RealHeld();           // with mu_ held
  std::string ShareState();  // with mu_ held
  nlohmann::json StatusLocked();
  void UplinkState(const std::string& guid, const std::string& state, const std::string& message);
  void ApplyUplinkState(const std::string& guid, const std::string& state,
                        const std::string& message);
  std::shared_ptr<Bus> CurrentBus();
  void Poke();
  void TickLoop();

  Emit emit_;
  PortFactory new_port_;
  const goose::Clock& clock_;
  std::function<bool(const netio::Endpoint&, uint64_t)> accept_sender_;
  Guard guard_{kRatePerSecond};
  Counters counts_;
  std::atomic<bool> sharing_{false};
  std::atomic<bool> real_seen_{false};

  std::mutex mu_;
  std::shared_ptr<Bus> bus_;
  std::thread bus_thread_;
  uint8_t prefix_[2] = {};
  uint32_t next_ = 0;
  std::map<std::string, Mac> sources_;
  std::map<Mac, std::string> ied_by_mac_;
  Link link_;
  std::map<std::string, uint64_t> storms_;
  // State reports that a port gives while it is being created, applied once mu_ is released.
  std::atomic<std::thread::id> creating_thread_{};
  // Used by the bus thread only.
  std::vector<Info> infos_;
  std::vector<size_t> accepted_;
  std::vector<std::span<const uint8_t>> outgoing_;
  std::vector<bool> delivered_;
  std::vector<std::array<std::string, 3>> deferred_;

  std::mutex tick_mu_;
  std::condition_variable tick_cv_;
  bool woken_ = false;
  bool stop_tick_ = false;
  std::thread tick_thread_;
  std::once_flag closed_;
};

}  // namespace tavrin_goose
