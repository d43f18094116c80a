// The gateway worker's request loop: the point table, the command router, the current protocol
// server and the operations hello, start, update, command_result, halt and stop.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>

#include "framechannel/request_envelope.h"
#include "tavrin_gateway/command_router.h"
#include "tavrin_gateway/point_table.h"
#include "tavrin_gateway/protocol_server.h"

namespace tavrin_gateway {

// The servers this program is built with.
ServerFactories BuiltInServers();

class Worker {
 public:
  Worker(framechannel::FrameSink frames, ServerFactories factories);
  // Stops the waiting commands, then destroys the server before the router and the table.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Handles one request. Throws, without replying, for a frame that is not an object or whose
  // "id" is not a text.
  framechannel::Next Handle(const nlohmann::json& request);

 private:
  nlohmann::json Start(const nlohmann::json& request);
  nlohmann::json Update(const nlohmann::json& request);
  void Halt();

  framechannel::FrameSink frames_;
  PointTable table_;
  CommandRouter router_;
  std::unique_ptr<ProtocolServer> server_;
  ServerFactories factories_;
};

int RunWorker(const std::function<bool(nlohmann::json&)>& read,
              const framechannel::FrameSink& frames, std::FILE* errors,
              ServerFactories factories = BuiltInServers());

}  // namespace tavrin_gateway
