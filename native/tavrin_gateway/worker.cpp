#include "tavrin_gateway/worker.h"

#include <array>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "scadacommon/envelope.h"
#include "tavrin_gateway/dnp3_outstation.h"
#include "tavrin_gateway/iec104_server.h"
#include "tavrin_gateway/modbus_server.h"

namespace tavrin_gateway {

using framechannel::Next;
using nlohmann::json;

namespace {

json BuiltCapabilities(const ServerFactories& factories) {
  return scadacommon::Capabilities(
      "gateway_", {"iec104", "modbus", "dnp3"},
      [&](std::string_view p) { return factories.count(std::string(p)) != 0; },
      {"commands_via_backend", "typed_commands"});
}

}  // namespace

ServerFactories BuiltInServers() {
  return {{"iec104",
           [](PointTable& table, CommandRouter& router) { return MakeIec104Server(table, router); }},
          {"modbus", [](PointTable& table, CommandRouter& router) {
             return MakeModbusServer(table, router);
           }},
          {"dnp3", [](PointTable& table, CommandRouter& router) {
             return MakeDnp3Outstation(table, router);
           }}};
}

Worker::Worker(framechannel::FrameSink frames, ServerFactories factories)
    : frames_(std::move(frames)), router_(frames_), factories_(std::move(factories)) {}

Worker::~Worker() {
  router_.StopCommands();
  factories_.clear();
  server_.reset();
}

Next Worker::Handle(const json& request) {
  return framechannel::HandleRequest(
      request, scadacommon::ProtocolWorkerRules(),
      [&](const json& r, const std::string& id, const std::string& op) -> std::optional<Next> {
        if (op == "stop") {
          router_.StopCommands();
          if (server_) server_->Stop();
          frames_(framechannel::DoneReply(id));
          return Next::kStop;
        }
        json result;
        if (op == "hello") {
          result = BuiltCapabilities(factories_);
        } else if (op == "start") {
          result = Start(r);
        } else if (op == "update") {
          result = Update(r);
        } else if (op == "command_result") {
          router_.DeliverResult(r);
          result = true;
        } else if (op == "halt") {
          Halt();
          result = true;
        } else {
          return std::nullopt;
        }
        frames_(framechannel::ResultReply(id, std::move(result)));
        return Next::kContinue;
      },
      frames_);
}

json Worker::Start(const json& request) {
  if (server_) throw std::runtime_error("The gateway is already running");
  const std::string protocol = request.at("protocol").get<std::string>();
  auto factory = factories_.find(protocol);
  if (factory == factories_.end()) throw std::runtime_error("Unknown gateway protocol");
  table_.Replace(request.at("points"));
  router_.set_typed(request.value("typed_commands", false));
  router_.Reset();
  std::unique_ptr<ProtocolServer> server = factory->second(table_, router_);
  json result =
      server->Start(request.contains("settings") ? request.at("settings") : json::object());
  server_ = std::move(server);
  return result;
}

json Worker::Update(const json& request) {
  const std::vector<std::string> changed = table_.ApplyValues(request.at("values"));
  if (server_ && !changed.empty()) {
    std::vector<GatewayPoint> points;
    points.reserve(changed.size());
    for (const std::string& id : changed) {
      if (std::optional<GatewayPoint> p = table_.FindById(id)) points.push_back(std::move(*p));
    }
    server_->ValuesChanged(points);
  }
  return json{{"changed", changed.size()}};
}

void Worker::Halt() {
  router_.StopCommands();
  if (server_) {
    server_->Stop();
    server_.reset();
  }
}

int RunWorker(const std::function<bool(json&)>& read, const framechannel::FrameSink& frames,
              std::FILE* errors, ServerFactories factories) {
  Worker worker(frames, std::move(factories));
  return framechannel::RunRequestLoop(
      read, [&worker](const json& request) { return worker.Handle(request); }, errors);
}

}  // namespace tavrin_gateway
