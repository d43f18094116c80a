#include "tavrin_ied/request_loop.h"

#include <array>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tavrin_ied/values.h"

namespace tavrin_ied {
namespace {

using nlohmann::json;

using Handler = json (*)(IedContext&, const json&);

struct Operation {
  std::string_view name;
  Handler handler;
};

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
  const std::string id = request.value("id", std::string());
  try {
    const int64_t version = request.contains("version") ? TruncatedInt64(request.at("version")) : 0;
    if (version != 1) throw std::runtime_error("Protocol version must be 1");
    const std::string op = request.at("op").get<std::string>();
    if (op == "stop") {
      context.Stop();
      replies(json{{"id", id}, {"ok", true}});
      return Next::kStop;
    }
    for (const Operation& operation : kOperations) {
      if (operation.name == op) {
        json result = operation.handler(context, request);
        replies(json{{"id", id}, {"ok", true}, {"result", std::move(result)}});
        return Next::kContinue;
      }
    }
    throw std::runtime_error("Unknown operation");
  } catch (const std::exception& e) {
    replies(json{{"error", e.what()}, {"id", id}, {"ok", false}});
  }
  return Next::kContinue;
}

int RunRequestLoop(IedContext& context, const std::function<bool(json&)>& read,
                   const FrameSink& replies, std::FILE* errors) {
  for (;;) {
    try {
      json request;
      if (!read(request)) return 0;
      if (HandleRequest(context, request, replies) == Next::kStop) return 0;
    } catch (const std::exception& e) {
      std::fprintf(errors, "%s\n", e.what());
      std::fflush(errors);
      return 1;
    }
  }
}

}  // namespace tavrin_ied
