// Modbus/TCP throughput of the gateway and poll time of the master.
//
// 1. FC3 of 125 registers from a 5000-point table, 4 masters polling at once for 3 s: requests
//    per second and p99 latency, beside a libmodbus server answering the same requests in the
//    same run (when libmodbus is available). The ratio is the figure that counts on a shared
//    machine; the target is at least 0.5.
// 2. A master poll of 20 ranges of 125 registers against the gateway (target < 50 ms).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <vector>

#include "netio/address.h"
#include "netio/socket.h"
#include "tavrin_gateway/command_router.h"
#include "tavrin_gateway/modbus_server.h"
#include "tavrin_gateway/point_table.h"
#include "tavrin_master/events.h"
#include "tavrin_master/modbus_client.h"

#ifdef TRV_HAVE_LIBMODBUS
#include <modbus.h>
#include <sys/select.h>
#endif

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
constexpr int kMasters = 4;
constexpr auto kRun = std::chrono::seconds(3);

uint16_t FreePort() {
  return netio::TcpListener::Listen(netio::ParseEndpoint("127.0.0.1", 0)).local().port();
}

struct Figures {
  double rate = 0;
  double p99_us = 0;
};

// Each master sends FC3 of 125 registers over the table, one request at a time.
Figures Hammer(uint16_t port, int points) {
  std::vector<std::vector<double>> latencies(kMasters);
  std::atomic<long> total{0};
  std::vector<std::thread> masters;
  const auto end = Clock::now() + kRun;
  for (int m = 0; m < kMasters; ++m) {
    masters.emplace_back([&, m] {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(port);
      sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
      uint16_t tid = 0;
      uint8_t answer[512];
      while (Clock::now() < end) {
        const int start = (tid * 250) % (2 * points - 125);
        ++tid;
        const uint8_t req[12] = {
            static_cast<uint8_t>(tid >> 8),   static_cast<uint8_t>(tid),   0, 0,  0, 6, 1, 3,
            static_cast<uint8_t>(start >> 8), static_cast<uint8_t>(start), 0, 125};
        const auto t0 = Clock::now();
        if (::send(fd, req, sizeof req, MSG_NOSIGNAL) != sizeof req) break;
        size_t got = 0;
        while (got < 9 + 250) {
          const ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
          if (n <= 0) break;
          got += static_cast<size_t>(n);
        }
        if (got < 9 + 250) break;
        latencies[m].push_back(
            std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        ++total;
      }
      ::close(fd);
    });
  }
  for (std::thread& t : masters) t.join();
  std::vector<double> all;
  for (auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  Figures f;
  f.rate = static_cast<double>(total) / std::chrono::duration<double>(kRun).count();
  if (!all.empty()) f.p99_us = all[all.size() * 99 / 100];
  return f;
}

#ifdef TRV_HAVE_LIBMODBUS
// The usual select loop of a libmodbus server with several masters.
Figures LibmodbusFigures(int points) {
  const uint16_t port = FreePort();
  modbus_t* ctx = modbus_new_tcp("127.0.0.1", port);
  modbus_mapping_t* map = modbus_mapping_new(0, 0, 2 * points, 0);
  const int server = modbus_tcp_listen(ctx, kMasters);
  std::atomic<bool> stop{false};
  std::thread loop([&] {
    fd_set all;
    FD_ZERO(&all);
    FD_SET(server, &all);
    int highest = server;
    uint8_t query[MODBUS_TCP_MAX_ADU_LENGTH];
    while (!stop) {
      fd_set ready = all;
      timeval tv{0, 100000};
      if (::select(highest + 1, &ready, nullptr, nullptr, &tv) <= 0) continue;
      for (int fd = 0; fd <= highest; ++fd) {
        if (!FD_ISSET(fd, &ready)) continue;
        if (fd == server) {
          const int c = ::accept(server, nullptr, nullptr);
          if (c >= 0) {
            FD_SET(c, &all);
            highest = std::max(highest, c);
          }
          continue;
        }
        modbus_set_socket(ctx, fd);
        const int rc = modbus_receive(ctx, query);
        if (rc > 0) {
          modbus_reply(ctx, query, rc, map);
        } else if (rc == -1) {
          ::close(fd);
          FD_CLR(fd, &all);
        }
      }
    }
  });
  const Figures f = Hammer(port, points);
  stop = true;
  loop.join();
  ::close(server);
  modbus_mapping_free(map);
  modbus_free(ctx);
  return f;
}
#endif

}  // namespace

int main() {
  constexpr int kPoints = 5000;
  json points = json::array();
  json values = json::array();
  for (int i = 0; i < kPoints; ++i) {
    std::string id = "p";
    id += std::to_string(i);
    points.push_back(json{{"id", id}, {"kind", "float"}, {"address", 2 * i}});
    values.push_back(json{{"id", id}, {"value", i * 0.5}});
  }
  tavrin_gateway::PointTable table;
  table.Replace(points);
  table.ApplyValues(values);
  tavrin_gateway::CommandRouter router([](const json&) {});
  const uint16_t port = FreePort();
  auto server = tavrin_gateway::MakeModbusServer(table, router);
  server->Start(json{{"port", port}});

  const Figures ours = Hammer(port, kPoints);
  std::printf("gateway FC3 x125, %d points, %d masters: %.0f requests/s, p99 %.0f us\n", kPoints,
              kMasters, ours.rate, ours.p99_us);
#ifdef TRV_HAVE_LIBMODBUS
  const Figures theirs = LibmodbusFigures(kPoints);
  std::printf(
      "libmodbus FC3 x125, same load: %.0f requests/s, p99 %.0f us; ratio %.2f (target "
      ">= 0.5)\n",
      theirs.rate, theirs.p99_us, theirs.rate > 0 ? ours.rate / theirs.rate : 0.0);
#else
  std::printf("libmodbus not found at build time: no comparison\n");
#endif

  tavrin_master::Events events([](const json&) {});
  auto client = tavrin_master::MakeModbusClient(events);
  client->Connect(json{{"host", "127.0.0.1"}, {"port", port}});
  json ranges = json::array();
  for (int r = 0; r < 20; ++r) {
    ranges.push_back(json{{"table", "holding_registers"}, {"start", r * 125}, {"count", 125}});
  }
  std::vector<double> times;
  for (int i = 0; i < 20; ++i) {
    const auto t0 = Clock::now();
    client->Poll(json{{"ranges", ranges}});
    times.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(times.begin(), times.end());
  std::printf(
      "master poll of 20 ranges x 125 registers: median %.2f ms, worst %.2f ms (target < "
      "50 ms)\n",
      times[times.size() / 2], times.back());
  client->Disconnect();
  server->Stop();
  return 0;
}
