// Test helpers for the server: an IedServer driven on its own thread the way the worker drives
// it, an MMS client that collects decoded reports, and a recorder of report events.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "iec61850/report_format.h"
#include "iec61850/server.h"
#include "mms/client/connection.h"
#include "netio/clock.h"
#include "netio/handle_set.h"

namespace iec61850::testing {

inline constexpr std::chrono::milliseconds kWait{5000};

// A device "WIDELD0" whose GGIO1 holds `members` statuses (stVal, q, t), whose LLN0 holds the
// dataset "Wide" of them all and, on it, `unbuffered` report blocks "urcbW01", "urcbW02", ...
// and `buffered` blocks "brcbW01", ... (TrgOps 0, IntgPd 0: a client sets them).
inline std::string WideReportModel(int members, int unbuffered, int buffered) {
  auto number = [](int i, int width) {
    std::string text = std::to_string(i);
    return std::string(static_cast<size_t>(std::max(0, width - static_cast<int>(text.size()))),
                       '0') +
           text;
  };
  std::string text = "MODEL(WIDE){\nLD(LD0){\nLN(LLN0){\nDO(Mod 0){\nDA(stVal 0 12 0 1 0)=1;\n}\n";
  text += "DS(Wide){\n";
  for (int i = 0; i < members; ++i) text += "DE(GGIO1$ST$Ind" + number(i, 4) + ");\n";
  text += "}\n";
  for (int i = 1; i <= unbuffered; ++i) {
    text += "RC(urcbW" + number(i, 2) + " W" + number(i, 2) + "u 0 Wide 1 0 0 0 0);\n";
  }
  for (int i = 1; i <= buffered; ++i) {
    text += "RC(brcbW" + number(i, 2) + " W" + number(i, 2) + "b 1 Wide 1 0 0 0 0);\n";
  }
  text += "}\nLN(GGIO1){\n";
  for (int i = 0; i < members; ++i) {
    text += "DO(Ind" + number(i, 4) +
            " 0){\nDA(stVal 0 0 0 1 0);\nDA(q 0 23 0 2 0);\nDA(t 0 22 0 0 0);\n}\n";
  }
  return text + "}\n}\n}\n";
}

// One report event, with the peer text ("" without a connection).
struct RecordedEvent {
  std::string block;
  ReportEventKind kind;
  std::string parameter;
  mms::DataAccessError error;
  std::string peer;
  bool enabled;
};

// An IedServer on a loopback port, served by its own thread: wait, process, run periodic tasks;
// Stop on that thread when the runner goes.
class IedRunner {
 public:
  // `setup` runs before the server listens (handlers go there).
  explicit IedRunner(std::unique_ptr<Model> model, IedServerOptions options = {},
                     const std::function<void(IedServer&)>& setup = {})
      : server_(std::make_unique<IedServer>(std::move(model), std::move(options))) {
    server_->SetReportEventHandler([this](const ReportEvent& e) {
      std::lock_guard lock(mu_);
      events_.push_back(RecordedEvent{e.block.name, e.kind, std::string(e.parameter), e.error,
                                      e.connection ? e.connection->peer : std::string(),
                                      e.enabled});
      cv_.notify_all();
    });
    if (setup) setup(*server_);
    server_->Start("127.0.0.1", 0);
    port_ = server_->mms_server().local_endpoint().port();
    thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  }
  ~IedRunner() {
    thread_.request_stop();
    wake_.Wake();
    thread_.join();
  }
  IedRunner(const IedRunner&) = delete;
  IedRunner& operator=(const IedRunner&) = delete;

  IedServer& server() { return *server_; }
  Model& model() { return server_->model(); }
  uint16_t port() const { return port_; }
  void Wake() { wake_.Wake(); }

  DataAttribute& Attribute(const std::string& reference) {
    DataAttribute* attribute = model().FindAttribute(reference);
    if (attribute == nullptr) throw std::invalid_argument("no attribute " + reference);
    return *attribute;
  }
  // One locked batch, then a wake as the worker does.
  void Update(std::vector<std::pair<std::string, mms::Value>> updates) {
    std::vector<AttributeUpdate> batch;
    for (auto& [reference, value] : updates) {
      batch.push_back(AttributeUpdate{&Attribute(reference), std::move(value)});
    }
    server_->UpdateMany(batch);
    Wake();
  }

  // Runs fn() on the server thread between two passes.
  template <typename F>
  auto Call(F&& fn) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    std::packaged_task<R()> task(std::forward<F>(fn));
    std::future<R> result = task.get_future();
    {
      std::lock_guard lock(mu_);
      calls_.emplace_back([&task] { task(); });
    }
    wake_.Wake();
    return result.get();
  }

  std::vector<RecordedEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  void ClearEvents() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  // Waits until an event of `kind` for `block` has been recorded.
  bool WaitEvent(const std::string& block, ReportEventKind kind) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      return std::any_of(events_.begin(), events_.end(), [&](const RecordedEvent& e) {
        return e.block == block && e.kind == kind;
      });
    });
  }

 private:
  void Loop(const std::stop_token& stop) {
    mms::server::Server& mms = server_->mms_server();
    while (!stop.stop_requested()) {
      const uint64_t now = netio::NowMs();
      const uint64_t due = mms.NextDueMs(now);
      const uint64_t wait = due <= now ? 0 : std::min<uint64_t>(due - now, 50);
      mms.WaitReady(std::chrono::milliseconds(wait), &wake_);
      mms.ProcessIncoming();
      RunCalls();
      mms.RunPeriodicTasks(netio::NowMs());
    }
    server_->Stop();
    RunCalls();
  }
  void RunCalls() {
    std::deque<std::function<void()>> calls;
    {
      std::lock_guard lock(mu_);
      calls.swap(calls_);
    }
    for (auto& call : calls) call();
  }

  std::unique_ptr<IedServer> server_;
  uint16_t port_ = 0;
  netio::Wakeup wake_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> calls_;
  std::vector<RecordedEvent> events_;
  std::jthread thread_;
};

// An MMS client association that decodes every report it receives.
class ReportClient {
 public:
  explicit ReportClient(uint16_t port) {
    Collect();
    connection.Connect("127.0.0.1", port);
  }
  ReportClient(uint16_t port, const mms::client::ClientOptions& options) {
    Collect();
    connection.Connect("127.0.0.1", port, options);
  }

  // The next report; throws when none arrives in time.
  Report Next(std::chrono::milliseconds timeout = kWait) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, timeout, [&] { return !reports_.empty(); })) {
      throw std::runtime_error("no report arrived");
    }
    Report report = std::move(reports_.front());
    reports_.pop_front();
    return report;
  }
  // Whether a report arrives within `wait`.
  bool Quiet(std::chrono::milliseconds wait) {
    std::unique_lock lock(mu_);
    return !cv_.wait_for(lock, wait, [&] { return !reports_.empty(); });
  }
  std::vector<std::string> Malformed() {
    std::lock_guard lock(mu_);
    return malformed_;
  }

  // Writes and returns the item's result instead of throwing.
  mms::DataAccessError Write(const std::string& domain, const std::string& item,
                             const mms::Value& value) {
    const std::vector<mms::ObjectName> names{mms::ObjectName::Domain(domain, item)};
    return connection.Write(names, std::vector<mms::Value>{value}).front();
  }
  mms::Value Read(const std::string& domain, const std::string& item) {
    return connection.Read(mms::ObjectName::Domain(domain, item));
  }

 private:
  void Collect() {
    connection.SetReportHandler([this](const mms::InformationReport& pdu) {
      std::lock_guard lock(mu_);
      try {
        reports_.push_back(ParseReport(pdu));
      } catch (const ReportFormatError& e) {
        malformed_.push_back(e.what());
      }
      cv_.notify_all();
    });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Report> reports_;
  std::vector<std::string> malformed_;

 public:
  // Last, so that its receive thread ends before the members its handler uses.
  mms::client::Connection connection;
};

}  // namespace iec61850::testing
