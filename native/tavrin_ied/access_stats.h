// Per-client access statistics of one simulated IED, sent as "mms_access" events at most once a
// second and only when something changed.
//
// Peers are the client texts "address:port" ("[address]:port" for IPv6). The table holds at most
// 32 peers; what unknown peers do beyond that is not counted. Each peer counts its reads per
// logical node (at most 64 keys, the rest under "(other)"), its operate requests per control
// reference (at most 64) and the report blocks it holds enabled. A peer that has disconnected is
// reported once more and then forgotten.
//
// Thread safety: every member may be called from any thread. The statistics mutex is never held
// while a frame is written.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "tavrin_ied/event_sink.h"

namespace tavrin_ied {

class AccessStats {
 public:
  static constexpr size_t kMaxPeers = 32;
  static constexpr size_t kMaxKeys = 64;

  // `sink` receives the "mms_access" events; it must outlive the object.
  explicit AccessStats(FrameSink sink) : sink_(std::move(sink)) {}
  // Stops the thread (with its last flush).
  ~AccessStats();
  AccessStats(const AccessStats&) = delete;
  AccessStats& operator=(const AccessStats&) = delete;

  void NoteConnection(const std::string& peer, bool connected);
  // A read of `item` in `domain`, counted under "domain/" + the item up to its first "$".
  void NoteRead(std::string_view domain, std::string_view item, const std::string& peer);
  // Report-control event `kind` on the block "LN.name": 4 (enabled) adds it to the peer's
  // blocks, 2 (reservation ended) and 5 (disabled) remove it; other kinds are ignored.
  void NoteReportBlock(const std::string& peer, const std::string& key, int kind);
  // An operate request of a client on a control.
  void NoteWrite(const std::string& peer, const std::string& control_ref);

  // Sends "mms_access" when anything changed since the last flush; clears the counts of the
  // interval and forgets disconnected peers.
  void Flush();

  // The thread that flushes every second. Start while running does nothing. Stop ends it after
  // one last flush and then empties the table.
  void Start();
  void Stop();

 private:
  struct PeerAccess {
    bool connected = false;
    uint64_t total_reads = 0;
    std::map<std::string, uint64_t> reads;
    std::map<std::string, uint64_t> writes;
    std::set<std::string> rcbs;
  };

  // The peer's entry, made when the table has room; nullptr otherwise. Caller holds mutex_.
  PeerAccess* Entry(const std::string& peer);
  void Run();

  FrameSink sink_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::map<std::string, PeerAccess> peers_;
  bool dirty_ = false;
  bool running_ = false;
  std::thread thread_;
};

}  // namespace tavrin_ied
