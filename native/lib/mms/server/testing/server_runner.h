// Test helper: an MMS server driven on its own thread the way a worker drives it (wait, process,
// periodic tasks), listening on a free loopback port.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>

#include "mms/server/server.h"
#include "netio/address.h"
#include "netio/clock.h"
#include "netio/handle_set.h"

namespace mms::server::testing {

class ServerRunner {
 public:
  // `setup` runs before the server listens (install handlers and tasks there).
  explicit ServerRunner(Vmd& vmd, ServerOptions options = {},
                        const std::function<void(Server&)>& setup = {})
      : server_(vmd, std::move(options)) {
    if (setup) setup(server_);
    server_.Start(netio::ParseEndpoint("127.0.0.1", 0));
    endpoint_ = server_.local_endpoint();
    thread_ = std::jthread([this](std::stop_token stop) { Loop(stop); });
  }
  // Stops the server on its thread (the connection handlers see the closes), then joins.
  ~ServerRunner() {
    thread_.request_stop();
    wake_.Wake();
  }
  ServerRunner(const ServerRunner&) = delete;
  ServerRunner& operator=(const ServerRunner&) = delete;

  const netio::Endpoint& endpoint() const { return endpoint_; }

  // Runs fn(server) on the server thread between two passes and returns its result.
  template <typename F>
  auto Call(F&& fn) -> std::invoke_result_t<F, Server&> {
    using R = std::invoke_result_t<F, Server&>;
    std::packaged_task<R()> task([&] { return fn(server_); });
    std::future<R> result = task.get_future();
    {
      std::lock_guard lock(mu_);
      calls_.emplace_back([&task] { task(); });
    }
    wake_.Wake();
    return result.get();
  }

 private:
  void Loop(const std::stop_token& stop) {
    using std::chrono::milliseconds;
    while (!stop.stop_requested()) {
      const uint64_t now = netio::NowMs();
      const uint64_t due = server_.NextDueMs(now);
      const uint64_t wait = due <= now ? 0 : std::min<uint64_t>(due - now, 50);
      server_.WaitReady(milliseconds(wait), &wake_);
      server_.ProcessIncoming();
      RunCalls();
      server_.RunPeriodicTasks(netio::NowMs());
    }
    server_.Stop();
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

  Server server_;
  netio::Endpoint endpoint_;
  netio::Wakeup wake_;
  std::mutex mu_;
  std::deque<std::function<void()>> calls_;
  std::jthread thread_;  // last: joined before the members it uses go
};

}  // namespace mms::server::testing
