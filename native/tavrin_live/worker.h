// The live worker's request loop: its long-lived parts (the MMS association, the report
// blocks, the GOOSE and Sampled Values listeners), the operation table and the ways the worker
// ends.
//
// Requests run on the main thread one at a time and are answered in order; the association's
// receive thread and the GOOSE threads write their events between replies. `stop` stops the
// listeners, gives every report block back and closes the association before its answer; the
// end of input does the same without one.
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>

#include "framechannel/request_envelope.h"
#include "tavrin_live/goose_listener.h"
#include "tavrin_live/mms_client.h"
#include "tavrin_live/report_table.h"
#include "tavrin_live/sv_listener.h"

namespace tavrin_live {

struct WorkerOptions {
  std::chrono::milliseconds read_budget = kReadBudget;
  // How long a device may keep the association's reader behind before the association ends.
  std::chrono::milliseconds overrun_limit = kOverrunLimit;
};

class Worker {
 public:
  explicit Worker(framechannel::FrameSink frames, WorkerOptions options = {});
  ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // Handles one request. Throws, without replying, for a frame that is not an object or whose
  // "id" is not a text.
  framechannel::Next Handle(const nlohmann::json& request);

 private:
  using Handler = std::function<nlohmann::json(const nlohmann::json& request)>;

  void StopAll();

  framechannel::FrameSink frames_;
  MmsClient client_;
  ReportTable reports_;
  GooseListener goose_;
  SvListener sv_;
  std::map<std::string, Handler> ops_;
};

// The program: reads requests with `read` until the end of input or `stop` (status 0) or a
// frame that cannot be served (status 1, one line on `errors`).
int RunWorker(const std::function<bool(nlohmann::json&)>& read,
              const framechannel::FrameSink& frames, std::FILE* errors, WorkerOptions options = {});

}  // namespace tavrin_live
