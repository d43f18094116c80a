// The command client: the runtime's one MMS control worker and the Boolean command through it;
// the typed selections the engine remembers.
#include "runtime/controls/commands.h"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "runtime/values/fixed_tables.h"
#include "runtime/values/ied_model.h"

namespace runtime {

const apperr::Error& CommandTimedOut() {
  static const apperr::Error kTimedOut = apperr::RuntimeError(std::string(kCommandTimedOutText));
  return kTimedOut;
}

CommandClient::CommandClient(std::string executable, std::chrono::milliseconds keep,
                             const base::Clock* clock, CommandLimits limits)
    : executable_(std::move(executable)),
      keep_(keep),
      limits_(limits),
      selects_(clock ? clock : &base::SystemClock()) {}

CommandClient::~CommandClient() { Close(); }

namespace {

apperr::Error Unavailable() { return apperr::RuntimeError("Bundled MMS client is unavailable"); }

}  // namespace

std::pair<std::shared_ptr<native::Control>, bool> CommandClient::Client() {
  std::lock_guard lock(mu_);
  if (closed_) throw Unavailable();
  if (process_) {
    if (!process_->Exited().first) return {process_, typed_ok_};
    process_.reset();
    typed_ok_ = false;
  }
  std::error_code ec;
  if (!std::filesystem::is_regular_file(executable_, ec) || ec) throw Unavailable();
  std::shared_ptr<native::Control> worker;
  try {
    worker = native::StartControl(executable_);
  } catch (const std::exception&) {
    throw Unavailable();
  }
  bool typed = false;
  try {
    std::optional<pyjson::Value> reply = worker->Request("hello", limits_.hello);
    const pyjson::Object* result = reply ? reply->GetObject() : nullptr;
    if (!result || !native::HasCapabilities(*result, {"control_mux_v1"})) throw Unavailable();
    typed = native::HasCapabilities(*result, {"typed_commands"});
  } catch (const std::exception&) {
    worker->Close();
    throw Unavailable();
  }
  process_ = std::move(worker);
  typed_ok_ = typed;
  return {process_, typed_ok_};
}

void CommandClient::Warm() {
  std::lock_guard lock(warm_mu_);
  warming_.emplace_back([this] {
    try {
      Client();
    } catch (...) {
      // The next command reports the failure.
    }
  });
}

pyjson::ObjectPtr CommandClient::Operate(const pyjson::Object& ied, const std::string& state,
                                         const std::string& ref, const pyjson::Value& value,
                                         int64_t port, const std::string& host) {
  if (!value.IsBool()) throw apperr::ValueError("Control value must be boolean");
  if (!ControlOf(ied, ref)) throw apperr::ValueError("Unknown control object");
  if (state != "running") throw apperr::ValueError("IED must be running to operate equipment");
  auto worker = Client().first;
  const apperr::Error failed = apperr::RuntimeError(fmt::format(
      "MMS control failed or command termination was not received from {}:{}", host, port));
  pyjson::ObjectPtr result;
  try {
    result = worker->CanvasOperate(host, static_cast<int>(port), ref, value.AsBool(), keep_,
                                   limits_.canvas);
  } catch (const native::TimeoutError&) {
    throw CommandTimedOut();
  } catch (const std::exception&) {
    throw failed;
  }
  const pyjson::Value* ok = result->Find("ok");
  if (!ok || !ok->IsBool() || !ok->AsBool()) throw failed;
  return result;
}

std::shared_ptr<native::Control> CommandClient::TypedWorker() {
  auto [worker, typed] = Client();
  if (!typed) {
    throw apperr::RuntimeError("The control program is outdated; rebuild the native programs");
  }
  return worker;
}

pyjson::ObjectPtr CommandClient::SendTyped(native::Control& worker, std::string_view op,
                                           const pyjson::ObjectPtr& payload) {
  std::optional<pyjson::Value> reply = worker.Request(op, limits_.typed, payload);
  if (reply && reply->IsObject()) return reply->AsObject();
  return pyjson::NewObject();
}

void CommandClient::Close() {
  std::vector<std::thread> warming;
  {
    std::lock_guard lock(warm_mu_);
    warming.swap(warming_);
  }
  for (auto& t : warming) t.join();
  std::shared_ptr<native::Control> worker;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    worker.swap(process_);
  }
  if (worker) worker->Close();
}

}  // namespace runtime
