// The master worker's request loop: one device link at a time, the probe thread for the
// register finding, and the operations hello, connect, interrogate, poll, probe, probe_stop,
// command, disconnect and stop.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>

#include "framechannel/request_envelope.h"
#include "tavrin_master/events.h"
#include "tavrin_master/protocol_client.h"

namespace tavrin_master {

ClientFactories BuiltInClients();

class Worker {
 public:
  Worker(framechannel::FrameSink frames, ClientFactories factories);
  // Joins the probe, then destroys the client without its Disconnect.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Handles one request. Throws, without replying, for a frame that is not an object or whose
  // "id" is not a text.
  framechannel::Next Handle(const nlohmann::json& request);

 private:
  void StopAndJoinProbe();
  void LaunchProbe(const std::string& id, const nlohmann::json& request);
  void DropClient();
  ProtocolClient& Current();

  framechannel::FrameSink frames_;
  Events events_;
  ClientFactories factories_;
  std::unique_ptr<ProtocolClient> client_;
  std::thread probe_;
};

int RunWorker(const std::function<bool(nlohmann::json&)>& read,
              const framechannel::FrameSink& frames, std::FILE* errors,
              ClientFactories factories = BuiltInClients());

}  // namespace tavrin_master
