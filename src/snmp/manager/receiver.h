// The trap and inform receiver of the SNMP engine worker: v1 traps, v2c traps and informs, v3
// traps and informs under the user-based security model, each turned into one `trap` event.
// It answers informs, v3 discovery and time-window problems.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netio/handle_set.h"
#include "netio/udp.h"
#include "snmp/model/model.h"
#include "snmp/proto/ber.h"
#include "snmp/proto/usm.h"

namespace snmp::manager {

// Writes one event (keys sorted); called from the receiving task.
using EmitEvent = std::function<void(nlohmann::json event)>;

class Receiver {
 public:
  // Localised key sets kept at most; the least recently used one goes first, so that v3 traps
  // claiming ever new engine IDs cannot grow memory.
  static constexpr size_t kMaxKeySets = 256;

  // Checks the address and users, binds ip:port and starts the receiving task. Throws
  // std::runtime_error "%q is not an IPv4 address", CheckUser's text or BindProblem's.
  static std::unique_ptr<Receiver> Listen(const std::string& ip, int64_t port,
                                          const std::vector<model::User>& users,
                                          const std::string& engine_id, EmitEvent emit);
  ~Receiver();
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // Ends the receiving task, then closes the socket. Idempotent.
  void Close();

  uint16_t port() const { return conn_.port(); }
  int32_t boots() const { return boots_; }
  size_t key_sets();

 private:
  Receiver() = default;
  void Serve();
  void Handle(std::span<const uint8_t> datagram, const netio::Endpoint& from);
  void HandleV3(proto::Message& m, const netio::Endpoint& from, nlohmann::json& event);
  std::optional<proto::Keys> KeysFor(const std::string& engine_id, const model::User& user);
  void AnswerReport(const proto::Message& m, const netio::Endpoint& from, const proto::OID& oid,
                    const proto::Keys* keys);
  void Answer(const proto::Message& m, const netio::Endpoint& from, uint8_t flags,
              const proto::PDU& pdu, const proto::Keys* keys);
  int32_t EngineTime() const;

  netio::UdpSocket conn_;
  netio::Wakeup wake_;
  std::thread task_;
  std::atomic<bool> closing_{false};
  EmitEvent emit_;
  std::string engine_id_;
  int32_t boots_ = 0;
  std::chrono::steady_clock::time_point started_{};

  std::mutex mu_;  // users_, cache_, keys_, lru_, salt_
  std::map<std::string, model::User> users_;
  proto::KeyCache cache_;
  struct KeySet {
    proto::Keys keys;
    std::list<std::string>::iterator use;
  };
  std::map<std::string, KeySet> keys_;
  std::list<std::string> lru_;  // most recent first
  uint64_t salt_ = 0;
};

}  // namespace snmp::manager
