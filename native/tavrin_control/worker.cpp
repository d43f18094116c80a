#include "tavrin_control/worker.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace tavrin_control {

using framechannel::Next;
using nlohmann::json;

namespace {

constexpr std::array<std::string_view, 5> kCapabilities = {
    "control_operate", "control_models_all", "control_mux_v1", "typed_commands", "typed_local"};

const framechannel::EnvelopeRules& Rules() {
  static const framechannel::EnvelopeRules rules{
      .boolean_version = true,
      .unknown_operation = [](const std::string& op) { return "Unknown operation " + op; }};
  return rules;
}

}  // namespace

Worker::Worker(framechannel::FrameSink replies, WorkerOptions options)
    : replies_(std::move(replies)), options_(options), canvas_(replies_, options.canvas_budget) {}

Worker::~Worker() {
  typed_.Close();
  canvas_.StopAll();
  operate_.CloseAll();
}

Next Worker::Handle(const json& request) {
  const Clock::time_point arrival = Clock::now();
  const Clock::time_point deadline = arrival + options_.command_budget;
  return framechannel::HandleRequest(
      request, Rules(),
      [&](const json& r, const std::string& id, const std::string& op) -> std::optional<Next> {
        if (op == "canvas_operate") {
          canvas_.Enqueue(r, arrival);
          return Next::kContinue;
        }
        if (op == "stop") {
          canvas_.StopAll();
          operate_.CloseAll();
          typed_.Close();
          replies_(framechannel::DoneReply(id));
          return Next::kStop;
        }
        json result;
        if (op == "hello") {
          result = json{{"capabilities", kCapabilities}};
        } else if (op == "operate") {
          result = OperateControl(operate_, r, deadline);
        } else if (op == "typed_select") {
          result = typed_.Select(r, deadline);
        } else if (op == "typed_operate") {
          result = typed_.Operate(r, deadline);
        } else if (op == "typed_cancel") {
          result = typed_.Cancel(r, deadline);
        } else if (op == "close_all") {
          operate_.CloseAll();
          typed_.Close();
          result = true;
        } else {
          return std::nullopt;
        }
        replies_(framechannel::ResultReply(id, std::move(result)));
        return Next::kContinue;
      },
      replies_);
}

int RunWorker(const std::function<bool(json&)>& read, const framechannel::FrameSink& replies,
              std::FILE* errors, WorkerOptions options) {
  Worker worker(replies, options);
  return framechannel::RunRequestLoop(
      read, [&worker](const json& request) { return worker.Handle(request); }, errors);
}

}  // namespace tavrin_control
