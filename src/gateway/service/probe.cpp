#include "apperr/error.h"
#include "gateway/service/master.h"
#include "gateway/values.h"

namespace gateway::service {

ObjectPtr Probe::Start(std::shared_ptr<tools::worker::Process> process, const std::string& table,
                       int64_t start, int64_t end, Done done) {
  std::lock_guard serial(start_mu_);
  auto refuse = [this] {
    std::lock_guard lock(mu_);
    return current_ && Text(current_, "state") == "running";
  };
  if (refuse()) throw apperr::Error(apperr::Kind::kInvalid, "Find registers is already running");
  // The last run has recorded its outcome; its task ends with its completion call.
  if (run_.joinable()) run_.join();
  {
    std::lock_guard lock(mu_);
    current_ = pyjson::NewObject();
    current_->Set("state", "running")
        .Set("table", table)
        .Set("start", start)
        .Set("end", end)
        .Set("requests", int64_t{0})
        .Set("address", start)
        .Set("found", pyjson::NewList())
        .Set("message", "");
    process_ = process;
  }
  auto args = pyjson::NewObject();
  args->Set("table", table).Set("start", start).Set("end", end);
  run_ = std::thread([this, process, args, done = std::move(done)] { Run(process, args, done); });
  return Snapshot();
}

void Probe::Run(std::shared_ptr<tools::worker::Process> process, ObjectPtr args, Done done) {
  Value reply;
  std::string failure;
  bool failed = false;
  try {
    reply = process->Request("probe", kProbeTimeout, args.get());
  } catch (const std::exception& e) {
    failed = true;
    failure = e.what();
  }
  {
    std::lock_guard lock(mu_);
    if (failed) {
      current_->Set("state", "failed").Set("message", failure);
    } else {
      const Object* r = reply.IsObject() ? reply.AsObject().get() : nullptr;
      Value found = r ? r->Get("found").value_or(Value()) : Value();
      Value requests = r ? r->Get("requests").value_or(Value()) : Value();
      const Value* stopped = r ? r->Find("stopped") : nullptr;
      current_->Set("found", found).Set("requests", requests);
      if (stopped && stopped->IsBool() && stopped->AsBool()) {
        int64_t n = requests.IsInt() ? requests.AsInt() : 0;
        current_->Set("state", "stopped")
            .Set("message", "Stopped by you after " + std::to_string(n) + " requests.");
      } else {
        current_->Set("state", "done");
      }
    }
  }
  if (done) done(Snapshot());
}

ObjectPtr Probe::Stop() {
  bool running;
  std::shared_ptr<tools::worker::Process> process;
  {
    std::lock_guard lock(mu_);
    running = current_ && Text(current_, "state") == "running";
    process = process_;
  }
  if (running && process) process->Request("probe_stop", kMasterHelloTimeout, nullptr);
  return Snapshot();
}

ObjectPtr Probe::Snapshot() {
  std::lock_guard lock(mu_);
  if (!current_) {
    auto idle = pyjson::NewObject();
    idle->Set("state", "idle");
    return idle;
  }
  return CopyObject(*current_);
}

bool Probe::Running() { return Text(Snapshot(), "state") == "running"; }

void Probe::Progress(const Object& event) {
  std::lock_guard lock(mu_);
  if (!current_ || Text(current_, "state") != "running") return;
  current_->Set("requests", event.Get("requests").value_or(Value(int64_t{0})))
      .Set("address", event.Get("address").value_or(Value(int64_t{0})));
}

void Probe::Close() {
  std::lock_guard serial(start_mu_);
  if (run_.joinable()) run_.join();
}

}  // namespace gateway::service
