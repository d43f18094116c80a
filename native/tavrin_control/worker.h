// The control worker's request loop: the operation table, the worker state (operate
// connections, typed session, canvas endpoints) and the ways the worker ends.
//
// Every request is answered on the main thread except `canvas_operate`, which its endpoint's
// thread answers later. `stop` lets the canvas endpoints answer what they hold, closes every
// connection and is answered last.
#pragma once

#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>

#include "framechannel/request_envelope.h"
#include "tavrin_control/canvas.h"
#include "tavrin_control/control_support.h"
#include "tavrin_control/operate.h"
#include "tavrin_control/typed.h"

namespace tavrin_control {

struct WorkerOptions {
  // How long after its arrival an `operate` or typed request, and a `canvas_operate`, may still
  // start a command write.
  Clock::duration command_budget = kCommandBudget;
  Clock::duration canvas_budget = kCanvasBudget;
};

class Worker {
 public:
  explicit Worker(framechannel::FrameSink replies, WorkerOptions options = {});
  // The clean-up of the end of input: the typed session, then the canvas endpoints (which still
  // answer what they hold), then the operate connections.
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Handles one request as it arrives. Throws, without replying, for a frame that is not an
  // object or whose "id" is not a text.
  framechannel::Next Handle(const nlohmann::json& request);

 private:
  framechannel::FrameSink replies_;
  WorkerOptions options_;
  TypedSession typed_;
  OperateConnections operate_;
  CanvasRegistry canvas_;
};

// The program: reads requests with `read` until the end of input or `stop` (status 0) or a
// frame that cannot be served (status 1, one line on `errors`).
int RunWorker(const std::function<bool(nlohmann::json&)>& read,
              const framechannel::FrameSink& replies, std::FILE* errors,
              WorkerOptions options = {});

}  // namespace tavrin_control
