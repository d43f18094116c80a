// The live worker's one read-only MMS association and the requests that use it: connect,
// close, identify (a short association of its own), read, discover and explore.
//
// Every handler that uses or changes the association holds the mutex for its whole run; the
// association stays from a successful connect until Close, also when the device drops it, so
// that a lost association still answers "Already connected" and fails its reads per reference.
// Handlers throw std::runtime_error with the reply's text, or the JSON library's errors for
// keys of the wrong kind.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "framechannel/request_envelope.h"
#include "iec61850/client/connection.h"

namespace tavrin_live {

// How long a read may go on starting references: past it the rest get no entry, so that the
// reply of a silent device beats the main program's 30 s wait for it.
inline constexpr std::chrono::milliseconds kReadBudget{20000};
inline constexpr size_t kMaxReadReferences = 2000;
// How long a device may keep the association's reader behind: the MMS client's own limit.
inline const std::chrono::milliseconds kOverrunLimit = mms::client::ClientOptions{}.overrun_limit;
// The "error" of a reference whose answer did not fit in the reply's budget (ReplyBudget of
// values.h); the answers before it stand.
inline constexpr char kNotReadError[] = "not_read";

class MmsClient {
 public:
  // `events` carries the "live_connection" events of the association; a "closed" one has an
  // "error" when this side ended the association for what the device did (it sent faster than
  // it could be read, or what cannot be decoded).
  explicit MmsClient(framechannel::FrameSink events,
                     std::chrono::milliseconds read_budget = kReadBudget,
                     std::chrono::milliseconds overrun_limit = kOverrunLimit);
  // Close().
  ~MmsClient();
  MmsClient(const MmsClient&) = delete;
  MmsClient& operator=(const MmsClient&) = delete;

  std::mutex& mutex() { return mu_; }
  // The association, or nullptr; with mutex() held.
  iec61850::client::IedConnection* association() { return association_.get(); }
  // The association with mutex() held; throws "Not connected" when there is none.
  iec61850::client::IedConnection& Required();

  nlohmann::json Connect(const nlohmann::json& request);
  // Ends the association (orderly release, the transport closed when that fails) and drops it;
  // every state change it causes is written before it returns. Harmless without one.
  void Close();
  nlohmann::json Read(const nlohmann::json& request);
  nlohmann::json Discover();
  nlohmann::json Explore(const nlohmann::json& request);

 private:
  framechannel::FrameSink events_;
  std::chrono::milliseconds read_budget_;
  std::chrono::milliseconds overrun_limit_;
  std::mutex mu_;
  std::unique_ptr<iec61850::client::IedConnection> association_;
};

// What an identity record holds of the device's list of logical devices: its first names, at
// most this many and this many octets of text, beside "devices_count", the whole list's length.
inline constexpr size_t kIdentifyNames = 100;
inline constexpr size_t kIdentifyNameBytes = 32 * 1024;

// The identity record of the device at "ip"/"port", over an association of its own that is
// closed before the answer; never touches the worker's association and writes no events.
nlohmann::json Identify(const nlohmann::json& request);

// Ends an association: the orderly release, and the transport closed when that fails.
void EndAssociation(iec61850::client::IedConnection& connection);

}  // namespace tavrin_live
