// The manager side of the SNMP engine worker: one Session to a real device (v1, v2c or v3 with
// the user-based security model) for gets, sets, bulk walks and a poller, and the value entries
// by which read values travel.
//
// A Session is thread-safe: its lock serialises requests, retransmissions included. Failures
// are std::runtime_error with the sentence for the user.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "netio/address.h"
#include "netio/handle_set.h"
#include "netio/udp.h"
#include "snmp/model/model.h"
#include "snmp/proto/ber.h"
#include "snmp/proto/usm.h"

namespace snmp::manager {

// Value entries ({hex, oid, type, value}), one per binding in order.
nlohmann::json Points(const std::vector<proto::VarBind>& bindings);
// The value entry of one binding as compact JSON text, as a reply carries it.
std::string PointText(const proto::VarBind& binding);

// The most text a walk's value entries may come to, so that its reply, with the entries joined
// by commas, stays within one frame of the worker's channel.
inline constexpr size_t kMaxWalkText = model::kMaxReadText;

// What a walk may still bring: values, and text of their entries (PointText, one comma between
// two). The main program gives less than the whole when its table already holds values.
struct WalkRoom {
  size_t values = model::kMaxReadValues;
  size_t text = kMaxWalkText;
};

// OIDs of more than kMaxArcs arcs are no SNMP OIDs. An answer that names one ends the get, set
// or walk with "ADDRESS returned OID: the OID has more than 128 arcs" (a walk adds ", so the
// walk stopped" and keeps the values before it); the OID is cut after its first kMaxArcs + 1
// arcs ("... (N arcs)"), so that a device cannot make the text long.
inline constexpr size_t kMaxArcs = 128;
// The OID's text, cut after kMaxArcs + 1 arcs with "... (N arcs)": enough to show that it is too
// long.
std::string CutOID(const proto::OID& oid);

// Bindings gathered by a get or walk, with the failure that ended it early ("" when none).
struct Gathered {
  std::vector<proto::VarBind> values;
  std::string problem;
};

// Empty for error status 0, else "the device refused %s: %s" / "the device refused: %s".
std::string StatusError(const proto::PDU& pdu);

class Session {
 public:
  // Checks the target, opens the socket and for v3 discovers the engine. Throws the texts for
  // the user ("%q is not an IPv4 address such as 192.168.1.20", ...); nothing stays open then.
  static std::shared_ptr<Session> Open(const model::Target& target);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Ends a waiting exchange (it fails with "the session was closed") and closes the socket once
  // no exchange uses it. Idempotent; later requests fail too.
  void Close();

  // The learned engine ID; empty for v1 and v2c.
  std::string EngineID();
  // One request and its response PDU; the request id is filled in.
  proto::PDU Request(proto::PDU pdu);
  Gathered GetMany(const std::vector<proto::OID>& oids, size_t group);
  // The response's bindings; a refusal throws StatusError's text.
  std::vector<proto::VarBind> Set(const std::vector<proto::VarBind>& bindings);
  // Stops before the value that would pass room.values (model::ValueCapProblem) or whose entry
  // would take the entries' text (PointText, one comma between) past room.text
  // (model::TextCapProblem), and at an OID of more than kMaxArcs arcs, with the problem and the
  // values so far.
  Gathered Walk(const proto::OID& root, const std::function<void(size_t)>& progress,
                WalkRoom room = {});

  const std::string& peer_text() const { return peer_text_; }
  std::chrono::milliseconds timeout() const { return timeout_; }
  int retries() const { return retries_; }

 private:
  explicit Session(const model::Target& target);
  std::string Describe() const;
  // Sends `bytes` up to retries + 1 times and returns the first accepted message.
  proto::Message Exchange(const std::vector<uint8_t>& bytes,
                          const std::function<bool(const proto::Message&)>& accept);
  proto::Message ExchangeV3(proto::PDU& pdu);
  void Discover();
  proto::Header HeaderV3(int32_t msg_id, uint8_t flags) const;

  model::Target target_;
  netio::Endpoint peer_;
  std::string peer_text_;
  netio::UdpSocket conn_;
  netio::Wakeup wake_;
  std::atomic<bool> closed_{false};
  std::chrono::milliseconds timeout_{2000};
  int retries_ = 0;

  std::mutex mu_;  // one request at a time
  uint32_t next_id_ = 0;
  std::vector<uint8_t> buffer_;
  bool v3_ = false;
  proto::KeyCache cache_;
  std::string engine_id_;
  int32_t boots_ = 0;
  int32_t time_ = 0;
  std::chrono::steady_clock::time_point learned_{};
  proto::Keys keys_;
  uint64_t salt_ = 0;
};

// Called with the changed value entries and the round's problem text.
using Changed = std::function<void(nlohmann::json values, const std::string& problem)>;

// Polls a session's OIDs (20 per GET) every interval in a task of its own; the first round runs
// at once. Changes and problem changes are reported once each.
class Poller {
 public:
  Poller(std::shared_ptr<Session> session, std::vector<proto::OID> oids,
         std::chrono::milliseconds interval, Changed changed);
  ~Poller();
  // Waits for the round in progress and ends the task. Idempotent.
  void Stop();

 private:
  void Run(std::stop_token stop);

  std::shared_ptr<Session> session_;
  std::vector<proto::OID> oids_;
  std::chrono::milliseconds interval_;
  Changed changed_;
  std::mutex mu_;
  std::condition_variable_any tick_;
  std::jthread task_;
};

std::unique_ptr<Poller> StartPoller(std::shared_ptr<Session> session, std::vector<proto::OID> oids,
                                    std::chrono::milliseconds interval, Changed changed);

}  // namespace snmp::manager
