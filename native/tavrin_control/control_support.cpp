#include "tavrin_control/control_support.h"

#include <fmt/format.h>

#include <algorithm>
#include <stdexcept>

#include "mms/client/error.h"

namespace tavrin_control {

using iec61850::client::ControlObject;
using iec61850::client::IedConnection;

namespace {

template <size_t N>
std::string_view Named(const std::array<std::string_view, N>& names, int64_t index) {
  return index >= 0 && index < static_cast<int64_t>(N) ? names[static_cast<size_t>(index)]
                                                       : std::string_view("unknown");
}

}  // namespace

std::string_view AddCauseText(int64_t add_cause) { return Named(kAddCauseTexts, add_cause); }
std::string_view ControlModelName(int64_t model) { return Named(kControlModelNames, model); }
std::string_view TypedModelName(int64_t model) { return Named(kTypedModelNames, model); }

std::string ConnectionKey(const std::string& ip, int64_t port, const std::string& local) {
  std::string key = local.empty() ? std::string() : local + ">";
  return key + ip + ":" + std::to_string(port);
}

std::unique_ptr<IedConnection> Connect(const std::string& ip, int64_t port,
                                       const mms::client::ClientOptions& options) {
  auto fail = [&](const mms::client::ClientError& e) {
    return std::runtime_error(fmt::format("Could not connect to {}:{} (MMS error {}: {})", ip, port,
                                          e.number(), mms::client::ErrorWords(e)));
  };
  // A port that does not fit is never cut to another device's.
  if (port < 0 || port > 65535) {
    throw fail(mms::client::ClientError(
        mms::client::ErrorCode::kUnknown,
        fmt::format("connect to {}:{}: unknown-error (the port is out of range)", ip, port)));
  }
  auto connection = std::make_unique<IedConnection>();
  try {
    connection->Connect(ip, static_cast<uint16_t>(port), options);
  } catch (const mms::client::ClientError& e) {
    throw fail(e);
  }
  return connection;
}

mms::client::ClientOptions CachedConnectionOptions(const std::string& local) {
  mms::client::ClientOptions options;
  options.connect_timeout = std::chrono::milliseconds(5000);
  options.request_timeout = std::chrono::milliseconds(10000);
  options.local_address = local;
  options.local_port = 0;
  return options;
}

void TerminationWait::Settle(int state, int32_t add_cause) {
  {
    std::lock_guard lock(mutex_);
    state_ = state;
    add_cause_ = add_cause;
  }
  settled_.notify_all();
}

int TerminationWait::WaitUntil(Clock::time_point until) {
  std::unique_lock lock(mutex_);
  settled_.wait_until(lock, until, [this] { return state_ != 0; });
  return state_;
}

int32_t TerminationWait::add_cause() const {
  std::lock_guard lock(mutex_);
  return add_cause_;
}

ControlObject::TerminationHandler TerminationWait::Handler(bool strict) {
  return [this, strict](ControlObject& control) {
    const iec61850::client::LastApplError e = control.last_appl_error();
    const bool positive = e.error == 0 && (!strict || e.add_cause == 0);
    Settle(positive ? 1 : -1, e.add_cause);
  };
}

namespace {

void AddRefusalOf(nlohmann::json& result, std::string_view step, int32_t add_cause,
                  int client_error) {
  result["add_cause"] = add_cause;
  result["add_cause_text"] = AddCauseText(add_cause);
  result["client_error"] = client_error;
  std::string error =
      fmt::format("{} refused by the device: {}", step, mms::client::ErrorText(client_error));
  if (add_cause != 0) error += fmt::format(" ({})", AddCauseText(add_cause));
  result["error"] = std::move(error);
}

}  // namespace

void AddRefusal(nlohmann::json& result, std::string_view step, const ControlObject& control) {
  AddRefusalOf(result, step, control.last_appl_error().add_cause,
               static_cast<int>(control.last_error()));
}

void AddLateRefusal(nlohmann::json& result, std::string_view step) {
  AddRefusalOf(result, step, 0, static_cast<int>(mms::client::ErrorCode::kTimeout));
}

Clock::time_point WaitEnd(int64_t ms, Clock::time_point limit) {
  const Clock::time_point now = Clock::now();
  if (ms <= 0) return now;
  // Far beyond any limit: no overflow of the clock's range.
  const int64_t capped = std::min<int64_t>(ms, int64_t{1} << 40);
  return std::min(now + std::chrono::milliseconds(capped), limit);
}

}  // namespace tavrin_control
