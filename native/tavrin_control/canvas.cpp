#include "tavrin_control/canvas.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "mms/client/error.h"
#include "tavrin_control/arguments.h"

namespace tavrin_control {

using iec61850::client::ControlObject;
using iec61850::client::IedConnection;
using nlohmann::json;

namespace {

constexpr std::chrono::milliseconds kCanvasTerminationWait{2000};

}  // namespace

bool CanvasCommand(IedConnection& connection, const std::string& ref, bool value,
                   Clock::time_point deadline) {
  TerminationWait wait;  // outlives the control object, whose handler points at it
  std::unique_ptr<ControlObject> control;
  try {
    control = ControlObject::Create(connection, ref);
  } catch (const mms::client::ClientError&) {
    return false;
  }
  if (control->ctl_val_type() != mms::Type::kBoolean) return false;
  control->SetCommandTerminationHandler(wait.Handler(/*strict=*/true));
  control->SetOriginator("Trevalinor", 3);
  const mms::Value ctl_val = mms::Value::Boolean(value);
  const int32_t model = control->control_model();
  if (model == iec61850::client::kSboNormal || model == iec61850::client::kSboEnhanced) {
    if (!InTime(deadline)) return false;
    const bool selected = model == iec61850::client::kSboNormal ? control->Select()
                                                                : control->SelectWithValue(ctl_val);
    if (!selected) return false;
  }
  if (!InTime(deadline)) return false;
  if (!control->Operate(ctl_val, 0)) return false;
  if (model != iec61850::client::kDirectEnhanced && model != iec61850::client::kSboEnhanced) {
    return true;
  }
  return wait.WaitUntil(Clock::now() + kCanvasTerminationWait) == 1;
}

CanvasRegistry::CanvasRegistry(framechannel::FrameSink replies, Clock::duration budget)
    : replies_(std::move(replies)), budget_(budget) {}

void CanvasRegistry::Enqueue(const json& request, Clock::time_point arrival) {
  const std::string ip = RequiredText(request, "ip");
  const int64_t port = OptionalNumber(request, "port", 102);
  const std::string key = ip + ":" + std::to_string(port);
  std::lock_guard lock(mutex_);
  auto it = endpoints_.find(key);
  if (it == endpoints_.end()) {
    it = endpoints_.emplace(key, std::make_unique<Endpoint>()).first;
    Endpoint& endpoint = *it->second;
    try {
      endpoint.thread =
          std::jthread([this, &endpoint, ip, port] { EndpointLoop(endpoint, ip, port); });
    } catch (const std::exception&) {
      endpoints_.erase(it);
      throw;
    }
  }
  Endpoint& endpoint = *it->second;
  {
    std::lock_guard endpoint_lock(endpoint.mutex);
    endpoint.queue.push_back(Queued{request, arrival});
  }
  endpoint.changed.notify_one();
}

void CanvasRegistry::StopAll() {
  std::lock_guard lock(mutex_);
  for (auto& [key, endpoint] : endpoints_) {
    {
      std::lock_guard endpoint_lock(endpoint->mutex);
      endpoint->stopping = true;
    }
    endpoint->changed.notify_one();
  }
  for (auto& [key, endpoint] : endpoints_) {
    if (endpoint->thread.joinable()) endpoint->thread.join();
  }
  endpoints_.clear();
}

void CanvasRegistry::EndpointLoop(Endpoint& endpoint, std::string ip, int64_t port) {
  std::unique_ptr<IedConnection> connection;
  Clock::time_point keep_until{};
  for (;;) {
    Queued queued;
    {
      std::unique_lock lock(endpoint.mutex);
      while (endpoint.queue.empty()) {
        if (endpoint.stopping) {
          lock.unlock();
          connection.reset();
          return;
        }
        if (!connection) {
          endpoint.changed.wait(lock);
        } else if (Clock::now() >= keep_until) {
          lock.unlock();
          connection.reset();
          lock.lock();
        } else {
          endpoint.changed.wait_until(lock, keep_until);
        }
      }
      queued = std::move(endpoint.queue.front());
      endpoint.queue.pop_front();
    }
    const std::string id = framechannel::RequestId(queued.request);
    if (Clock::now() >= queued.arrival + budget_) {
      // Its caller has given up: nothing of it reaches the device.
      replies_(framechannel::ResultReply(id, json{{"ok", false}}));
      continue;
    }
    try {
      json result = Command(connection, keep_until, ip, port, queued);
      replies_(framechannel::ResultReply(id, std::move(result)));
    } catch (const std::exception& e) {
      connection.reset();
      replies_(framechannel::ErrorReply(id, e.what()));
    }
  }
}

json CanvasRegistry::Command(std::unique_ptr<IedConnection>& connection,
                             Clock::time_point& keep_until, const std::string& ip, int64_t port,
                             const Queued& queued) {
  if (connection && !connection->is_connected()) connection.reset();
  // The library's default time-outs and no local address.
  if (!connection) connection = Connect(ip, port, mms::client::ClientOptions{});
  const json& request = queued.request;
  const bool value = RequiredBool(request, "value");
  const std::string ref = RequiredText(request, "ref");
  const int64_t keep_ms = OptionalNumber(request, "keep_ms", 0);
  const bool outcome = CanvasCommand(*connection, ref, value, queued.arrival + budget_);
  if (keep_ms > 0) {
    keep_until =
        Clock::now() + std::chrono::milliseconds(std::min<int64_t>(keep_ms, int64_t{1} << 40));
  } else {
    connection.reset();
  }
  return json{{"ok", outcome}};
}

}  // namespace tavrin_control
