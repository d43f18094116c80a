// `canvas_operate`: Boolean commands of the substation diagram, carried out by one thread per
// device endpoint ("ip:port" as received) in arrival order, each endpoint keeping its connection
// open for a while between commands when asked to.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "framechannel/request_envelope.h"
#include "iec61850/client/connection.h"
#include "tavrin_control/control_support.h"

namespace tavrin_control {

class CanvasRegistry {
 public:
  // Replies go through `replies` from the endpoint threads. A command that has waited until
  // `budget` after its arrival starts no command write and is answered {"ok": false}.
  explicit CanvasRegistry(framechannel::FrameSink replies, Clock::duration budget = kCanvasBudget);
  ~CanvasRegistry() { StopAll(); }
  CanvasRegistry(const CanvasRegistry&) = delete;
  CanvasRegistry& operator=(const CanvasRegistry&) = delete;

  // Queues the request at its endpoint, starting the endpoint's thread when the key is new.
  // Throws for a missing or ill-typed ip or port, and with the system's text when the thread
  // cannot start (the endpoint is then forgotten). Main thread.
  void Enqueue(const nlohmann::json& request, Clock::time_point arrival);
  // Lets every endpoint carry out and answer what is queued, then ends and joins the threads.
  void StopAll();

 private:
  struct Queued {
    nlohmann::json request;
    Clock::time_point arrival;
  };
  struct Endpoint {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Queued> queue;  // guarded by mutex
    bool stopping = false;     // guarded by mutex
    std::jthread thread;
  };

  void EndpointLoop(Endpoint& endpoint, std::string ip, int64_t port);
  // Carries out one command on the endpoint's connection; the reply, or throws.
  nlohmann::json Command(std::unique_ptr<iec61850::client::IedConnection>& connection,
                         Clock::time_point& keep_until, const std::string& ip, int64_t port,
                         const Queued& queued);

  framechannel::FrameSink replies_;
  const Clock::duration budget_;
  std::mutex mutex_;  // the map; held by Enqueue and the whole of StopAll
  std::map<std::string, std::unique_ptr<Endpoint>> endpoints_;
};

// One Boolean command on an open connection: false when there is no control object, its
// ctlVal is not Boolean (nothing is sent), a select or the operate is refused, the enhanced
// models get no positive termination within 2 s, or `deadline` passes before a write.
bool CanvasCommand(iec61850::client::IedConnection& connection, const std::string& ref, bool value,
                   Clock::time_point deadline);

}  // namespace tavrin_control
