#include "tavrin_live/worker.h"

#include <array>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "tavrin_live/adapters.h"

namespace tavrin_live {

using framechannel::Next;
using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 9> kCapabilities = {
    "live_discover", "live_reports",     "live_poll", "goose_listen", "goose_inbox",
    "sv_listen",     "read_only_client", "explore",   "identify"};

const framechannel::EnvelopeRules& Rules() {
  static const framechannel::EnvelopeRules rules{
      .boolean_version = true,
      .unknown_operation = [](const std::string& op) { return "Unknown operation " + op; }};
  return rules;
}

}  // namespace

Worker::Worker(framechannel::FrameSink frames, WorkerOptions options)
    : frames_(std::move(frames)),
      client_(frames_, options.read_budget, options.overrun_limit),
      reports_(client_, frames_),
      goose_(frames_),
      sv_(frames_) {
  ops_ = {
      {"hello",
       [](const json&) {
         return json{{"capabilities", kCapabilities}};
       }},
      {"npcap_status", [](const json&) { return CaptureStatus(); }},
      {"adapters", [](const json&) { return Adapters(); }},
      {"goose_start", [this](const json& r) { return goose_.Start(r); }},
      {"goose_stop",
       [this](const json&) {
         goose_.Stop();
         return json(true);
       }},
      {"sv_start", [this](const json& r) { return sv_.Start(r); }},
      {"sv_stop",
       [this](const json&) {
         sv_.Stop();
         return json(true);
       }},
      {"connect", [this](const json& r) { return client_.Connect(r); }},
      {"discover", [this](const json&) { return client_.Discover(); }},
      {"explore", [this](const json& r) { return client_.Explore(r); }},
      {"identify", [](const json& r) { return Identify(r); }},
      {"read", [this](const json& r) { return client_.Read(r); }},
      {"rcb_status", [this](const json& r) { return reports_.Status(r); }},
      {"rcb_reserve", [this](const json& r) { return reports_.Reserve(r); }},
      {"rcb_release", [this](const json& r) { return reports_.Release(r); }},
      {"disconnect",
       [this](const json&) {
         reports_.ReleaseAll();
         client_.Close();
         return json(true);
       }},
  };
}

Worker::~Worker() = default;

void Worker::StopAll() {
  goose_.Stop();
  sv_.Stop();
  reports_.ReleaseAll();
  client_.Close();
}

Next Worker::Handle(const json& request) {
  return framechannel::HandleRequest(
      request, Rules(),
      [&](const json& r, const std::string& id, const std::string& op) -> std::optional<Next> {
        if (op == "stop") {
          StopAll();
          frames_(framechannel::DoneReply(id));
          return Next::kStop;
        }
        const auto found = ops_.find(op);
        if (found == ops_.end()) return std::nullopt;
        frames_(framechannel::ResultReply(id, found->second(r)));
        return Next::kContinue;
      },
      frames_);
}

int RunWorker(const std::function<bool(json&)>& read, const framechannel::FrameSink& frames,
              std::FILE* errors, WorkerOptions options) {
  Worker worker(frames, options);
  return framechannel::RunRequestLoop(
      read, [&](const json& request) { return worker.Handle(request); }, errors);
}

}  // namespace tavrin_live
