#include "tavrin_master/worker.h"

#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "scadacommon/envelope.h"
#include "tavrin_master/dnp3_client.h"
#include "tavrin_master/iec104_client.h"
#include "tavrin_master/modbus_client.h"

namespace tavrin_master {

using framechannel::Next;
using nlohmann::json;

namespace {

json BuiltCapabilities(const ClientFactories& factories) {
  return scadacommon::Capabilities(
      "master_", {"iec104", "dnp3", "modbus"},
      [&](std::string_view p) { return factories.count(std::string(p)) != 0; });
}

constexpr const char* kNotConnected = "Not connected to the device; press Connect first";

}  // namespace

ClientFactories BuiltInClients() {
  return {{"iec104", [](const Events& events) { return MakeIec104Client(events); }},
          {"dnp3", [](const Events& events) { return MakeDnp3Client(events); }},
          {"modbus", [](const Events& events) { return MakeModbusClient(events); }}};
}

Worker::Worker(framechannel::FrameSink frames, ClientFactories factories)
    : frames_(std::move(frames)), events_(frames_), factories_(std::move(factories)) {}

Worker::~Worker() {
  StopAndJoinProbe();
  client_.reset();
}

void Worker::StopAndJoinProbe() {
  if (client_) client_->StopProbe();
  if (probe_.joinable()) probe_.join();
}

void Worker::DropClient() {
  StopAndJoinProbe();
  if (client_) {
    client_->Disconnect();
    client_.reset();
  }
}

ProtocolClient& Worker::Current() {
  if (!client_) throw std::runtime_error(kNotConnected);
  return *client_;
}

void Worker::LaunchProbe(const std::string& id, const json& request) {
  ProtocolClient& client = Current();
  if (probe_.joinable()) probe_.join();
  probe_ = std::thread([this, &client, id, request] {
    try {
      frames_(framechannel::ResultReply(id, client.Probe(request)));
    } catch (const std::exception& e) {
      frames_(framechannel::ErrorReply(id, e.what()));
    }
  });
}

Next Worker::Handle(const json& request) {
  return framechannel::HandleRequest(
      request, scadacommon::ProtocolWorkerRules(),
      [&](const json& r, const std::string& id, const std::string& op) -> std::optional<Next> {
        if (op == "stop") {
          DropClient();
          frames_(framechannel::DoneReply(id));
          return Next::kStop;
        }
        if (op == "probe") {
          LaunchProbe(id, r);
          return Next::kContinue;
        }
        json result;
        if (op == "hello") {
          result = BuiltCapabilities(factories_);
        } else if (op == "connect") {
          if (client_) throw std::runtime_error("Already connected; disconnect first");
          auto factory = factories_.find(r.at("protocol").get<std::string>());
          if (factory == factories_.end()) {
            throw std::runtime_error("This protocol is not available as master yet");
          }
          std::unique_ptr<ProtocolClient> client = factory->second(events_);
          result = client->Connect(r.at("settings"));
          client_ = std::move(client);
        } else if (op == "interrogate") {
          result = Current().Interrogate(r);
        } else if (op == "poll") {
          result = Current().Poll(r);
        } else if (op == "command") {
          result = Current().Command(r);
        } else if (op == "probe_stop") {
          if (client_) client_->StopProbe();
          result = true;
        } else if (op == "disconnect") {
          DropClient();
          result = true;
        } else {
          return std::nullopt;
        }
        frames_(framechannel::ResultReply(id, std::move(result)));
        return Next::kContinue;
      },
      frames_);
}

int RunWorker(const std::function<bool(json&)>& read, const framechannel::FrameSink& frames,
              std::FILE* errors, ClientFactories factories) {
  Worker worker(frames, std::move(factories));
  return framechannel::RunRequestLoop(
      read, [&worker](const json& request) { return worker.Handle(request); }, errors);
}

}  // namespace tavrin_master
