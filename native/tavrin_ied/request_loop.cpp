#include "tavrin_ied/request_loop.h"

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "tavrin_ied/platform.h"

namespace tavrin_ied {
namespace {

using nlohmann::json;

using Handler = json (*)(IedContext&, const json&);

struct Operation {
  std::string_view name;
  Handler handler;
};

// A batch of at most this many attributes leaves too little behind to be worth giving back:
// trimming after each one of a tick's small batches costs the worker more than it writes.
constexpr size_t kTrimBatch = 1024;

// The attributes a batch request carries in either form (0 when it is malformed).
size_t BatchLength(const json& request) {
  for (const char* key : {"updates", "refs"}) {
    auto it = request.find(key);
    if (it != request.end()) return it->is_array() ? it->size() : 0;
  }
  return 0;
}

// "stop" is handled by the loop itself: its reply has no result.
constexpr std::array<Operation, 9> kOperations = {{
    {"hello",
     [](IedContext&, const json&) {
       return json{{"ready", true}};
     }},
    {"start", [](IedContext& c, const json& r) { return c.Start(r); }},
    {"read", [](IedContext& c, const json& r) { return c.Read(r); }},
    {"read_versioned", [](IedContext& c, const json& r) { return c.ReadVersioned(r); }},
    {"update", [](IedContext& c, const json& r) { return c.Update(r); }},
    {"update_batch", [](IedContext& c, const json& r) { return c.UpdateBatch(r); }},
    {"update_guarded", [](IedContext& c, const json& r) { return c.UpdateGuarded(r); }},
    {"block", [](IedContext& c, const json& r) { return c.Block(r); }},
    {"control_checks", [](IedContext& c, const json& r) { return c.ControlChecks(r); }},
}};

}  // namespace

Next HandleRequest(IedContext& context, const json& request, const FrameSink& replies) {
  // The loop's own unknown-operation text names no operation.
  static const framechannel::EnvelopeRules rules{
      .boolean_version = false,
      .unknown_operation = [](const std::string&) { return std::string("Unknown operation"); }};
  return framechannel::HandleRequest(
      request, rules,
      [&](const json& r, const std::string& id, const std::string& op) -> std::optional<Next> {
        if (op == "stop") {
          context.Stop();
          replies(framechannel::DoneReply(id));
          return Next::kStop;
        }
        for (const Operation& operation : kOperations) {
          if (operation.name == op) {
            replies(framechannel::ResultReply(id, operation.handler(context, r)));
            return Next::kContinue;
          }
        }
        return std::nullopt;
      },
      replies);
}

int RunRequestLoop(IedContext& context, const std::function<bool(json&)>& read,
                   const FrameSink& replies, std::FILE* errors) {
  // After a start or a large update batch, once the loop has dropped the request, the memory that
  // it and its handling took is given back before the worker waits for the next one.
  bool large = false;
  return framechannel::RunRequestLoop(
      [&](json& request) {
        if (large) ReleaseFreeMemory();
        return read(request);
      },
      [&](const json& request) {
        const auto op = request.is_object() ? request.find("op") : request.end();
        large = op != request.end() && op->is_string() &&
                (*op == "start" || ((*op == "update_batch" || *op == "update_guarded") &&
                                    BatchLength(request) > kTrimBatch));
        return HandleRequest(context, request, replies);
      },
      errors);
}

}  // namespace tavrin_ied
