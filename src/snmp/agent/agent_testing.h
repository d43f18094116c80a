// Test support for the simulated agents: events and a movable clock, a sample device and a
// small community client.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <optional>

#include "snmp/agent/engine.h"

namespace snmp::agent::test_support {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using proto::OID;
using proto::PDU;
using proto::Value;

// A UDP port on 127.0.0.1 that was free a moment ago.
inline uint16_t FreePort() {
  netio::UdpSocket s = netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", 0));
  return s.port();
}

// Events as they come, and a clock that only moves when told.
struct Harness {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ordered_json> events;
  std::atomic<int64_t> offset_ms{0};
  Instant base = SteadyNow();

  Emit emit() {
    return [this](ordered_json e) {
      std::lock_guard lock(mu);
      events.push_back(std::move(e));
      cv.notify_all();
    };
  }
  Clock clock() {
    return [this] { return base + std::chrono::milliseconds(offset_ms.load()); };
  }
  // The request-log lines seen so far (waits up to 2 s for at least `n`).
  std::vector<ordered_json> Lines(size_t n, const char* name = "agent_request") {
    std::unique_lock lock(mu);
    std::vector<ordered_json> out;
    cv.wait_for(lock, 2s, [&] {
      out.clear();
      for (const auto& e : events) {
        if (e["event"] == name) out.push_back(e);
      }
      return out.size() >= n;
    });
    return out;
  }
};

inline model::Device Dev(uint16_t port) {
  model::Device d;
  d.id = "snmp1";
  d.name = "Feeder RTU";
  d.ip = "127.0.0.1";
  d.port = port;
  d.v1 = d.v2c = true;
  d.read_community = "public";
  d.write_community = "private";
  d.engine_id = "8000000001";
  model::Point name;
  name.oid = "1.3.6.1.2.1.1.5.0";
  name.type = "octets";
  name.value = "rtu";
  name.writable = true;
  d.points = {name};
  return d;
}

// Sends one datagram to 127.0.0.1:`port` and returns the decoded answer, or nullopt after
// `wait`.
inline std::optional<proto::Message> AskBytes(uint16_t port, const std::vector<uint8_t>& bytes,
                                              std::chrono::milliseconds wait = 2000ms) {
  netio::UdpSocket client = netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", 0));
  client.SendTo(bytes, netio::ParseEndpoint("127.0.0.1", port));
  netio::HandleSet set;
  set.Add(client.fd());
  if (set.WaitReady(static_cast<int>(wait.count())) <= 0) return std::nullopt;
  std::vector<uint8_t> buffer(70000);
  const auto got = client.ReceiveFrom(buffer);
  if (!got) return std::nullopt;
  return proto::Decode(std::span<const uint8_t>(buffer.data(), *got));
}

// Sends one community request and returns the answer, or nullopt after `wait`.
inline std::optional<PDU> Ask(uint16_t port, int64_t version, const std::string& community, PDU pdu,
                              std::chrono::milliseconds wait = 2000ms) {
  auto m = AskBytes(port, proto::EncodeCommunity(version, community, pdu), wait);
  if (!m) return std::nullopt;
  return m->pdu;
}

inline PDU Get(uint8_t type, const char* oid) {
  PDU pdu;
  pdu.type = type;
  pdu.request_id = 5;
  pdu.varbinds = {{proto::ParseOID(oid), Value::Tag(proto::kNull)}};
  return pdu;
}

}  // namespace snmp::agent::test_support
