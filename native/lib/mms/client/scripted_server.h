// Test helper: an MMS server on a loopback port whose answers a test scripts, down to raw bytes
// on the socket. It drives the ISO server association itself so that a script can also send
// what no well-behaved server would (garbage, cut packets, a sudden close).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "mms/iso/association.h"
#include "mms/pdu.h"
#include "netio/handle_set.h"
#include "netio/socket.h"

namespace mms::client::test {

// One accepted connection, used on the server's thread only (from a script or a Post).
class Peer {
 public:
  Peer(netio::TcpSocket socket, iso::AssociationOptions options);

  // One MMS PDU over the association.
  void Send(const Pdu& pdu);
  // MMS bytes that need not decode, over the association.
  void SendMms(const std::vector<uint8_t>& bytes);
  // Bytes straight onto the socket, below TPKT. A client that takes none of them for
  // kSendStall is given up: the peer drops the connection and stalled() says so, so that a
  // script cannot wait for ever on a client that neither reads nor closes.
  void SendRaw(const std::vector<uint8_t>& bytes);
  static constexpr std::chrono::seconds kSendStall{30};
  void Abort();
  // Closes the socket at once.
  void Drop();

  bool gone() const { return gone_; }
  bool stalled() const { return stalled_; }
  int fd() const { return socket_.fd(); }
  iso::ServerAssociation& association() { return association_; }
  const std::string& peer_text() const { return peer_text_; }

  // Reads what the socket holds and returns the association's events (kDisconnect at the end).
  std::vector<iso::Event> OnReadable();

 private:
  void Flush();

  netio::TcpSocket socket_;
  iso::ServerAssociation association_;
  std::string peer_text_;
  bool gone_ = false;
  bool stalled_ = false;
};

// A small variable table the default script serves: named variables and named variable lists
// per domain, with their types and values.
struct Table {
  struct Variable {
    TypeSpec type;
    Value value;
  };
  std::map<std::string, std::map<std::string, Variable>> variables;  // domain -> item -> var
  std::map<std::string, std::map<std::string, std::vector<ObjectName>>> lists;
  IdentifyResponse identity{"Trevalinor", "scripted", "1.0", {}};
  // Names per GetNameList answer, so that continue-after is exercised.
  size_t page_size = 3;
};

// The table's answer to a confirmed request (ConfirmedResponse or ConfirmedError).
Pdu AnswerFromTable(Table& table, const ConfirmedRequest& request);

class ScriptedServer {
 public:
  // Called for each MMS PDU a client sends after the association is made.
  using Script = std::function<void(Peer&, const Pdu&)>;

  struct Options {
    InitiateResponse initiate;  // the answer to Initiate
    // When set, sent as the Initiate answer instead (need not decode).
    std::optional<std::vector<uint8_t>> initiate_bytes;
    bool refuse = false;  // refuse every association with an Initiate error
    // Where it listens: several servers may share one port on different loopback addresses.
    std::string host = "127.0.0.1";
    uint16_t port = 0;
    // How long the Initiate and release answers wait (the server's one thread waits with them).
    std::chrono::milliseconds association_delay{0};
  };

  // A script that answers from `table` (Conclude too).
  static Script TableScript(std::shared_ptr<Table> table);
  // The Initiate answer of a typical server: PDUs up to 65000 octets, 5 requests outstanding.
  static InitiateResponse DefaultInitiate();

  explicit ScriptedServer(Script script);
  ScriptedServer(Script script, Options options);
  ~ScriptedServer();

  uint16_t port() const { return port_; }
  // Runs `action` on the server's thread for every live peer, and waits until it has run.
  void Post(std::function<void(Peer&)> action);
  // Connections accepted so far.
  int accepted() const;

  // From now on, between reading and answering its clients, the server sends `pdu` (an MMS PDU,
  // typically an InformationReport) to every associated client again and again, as fast as each
  // takes it, about `bytes_per_second` octets a second when not 0. An honest device that
  // floods: its answers go out between the reports. Empty stops the flood.
  void Flood(std::vector<uint8_t> pdu, size_t bytes_per_second = 0);
  // Octets of flood PDUs handed to the ISO layers so far.
  uint64_t flooded_bytes() const { return flooded_bytes_.load(); }

 private:
  void Run(std::stop_token stop);
  void Serve(Peer& peer);
  // One burst of the flood to every associated peer; false when there is no flood.
  bool FloodOnce(std::vector<std::unique_ptr<Peer>>& peers);

  Script script_;
  Options options_;
  netio::TcpListener listener_;
  uint16_t port_ = 0;
  netio::Wakeup wake_;
  mutable std::mutex mu_;
  std::condition_variable posts_cv_;
  std::vector<std::function<void(Peer&)>> posts_;
  uint64_t posts_done_ = 0, posts_queued_ = 0;
  int accepted_ = 0;
  std::vector<uint8_t> flood_;  // with mu_
  // The server's thread only: the octets on the wire of the PDU flood_wire_of_.
  std::vector<uint8_t> flood_wire_, flood_wire_of_;
  size_t flood_rate_ = 0;
  std::chrono::steady_clock::time_point flood_since_;
  uint64_t flood_since_bytes_ = 0;
  std::atomic<uint64_t> flooded_bytes_{0};
  std::jthread thread_;
};

}  // namespace mms::client::test
