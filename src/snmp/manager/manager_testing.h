// Test support for the manager side: a scripted SNMP peer on loopback that records what it gets
// and answers through a function, and the sample agent of the agent tests.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "netio/handle_set.h"
#include "netio/udp.h"
#include "snmp/agent/agent_testing.h"
#include "snmp/proto/ber.h"

namespace snmp::manager::test_support {

using namespace agent::test_support;

// Answers each decoded message with the bytes the script returns (none: silence).
class ScriptedPeer {
 public:
  using Script = std::function<std::optional<std::vector<uint8_t>>(const proto::Message&,
                                                                   const netio::Endpoint&)>;
  explicit ScriptedPeer(Script script, const char* ip = "127.0.0.1")
      : socket_(netio::UdpSocket::Bind(netio::ParseEndpoint(ip, 0))),
        script_(std::move(script)),
        task_([this](std::stop_token stop) { Run(stop); }) {}
  ~ScriptedPeer() {
    task_.request_stop();
    wake_.Wake();
    task_.join();
  }
  uint16_t port() const { return socket_.port(); }
  std::vector<proto::Message> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  netio::UdpSocket& socket() { return socket_; }

 private:
  void Run(std::stop_token stop) {
    netio::HandleSet set;
    set.Add(socket_.fd());
    std::vector<uint8_t> buffer(65535);
    while (!stop.stop_requested()) {
      if (set.WaitReady(std::chrono::nanoseconds(-1), &wake_) <= 0) continue;
      netio::Endpoint from;
      const auto got = socket_.ReceiveFrom(buffer, &from);
      if (!got) continue;
      proto::Message m;
      try {
        m = proto::Decode(std::span<const uint8_t>(buffer.data(), *got));
      } catch (const std::exception&) {
        continue;
      }
      {
        std::lock_guard lock(mu_);
        seen_.push_back(m);
      }
      if (auto answer = script_(m, from)) socket_.SendTo(*answer, from);
    }
  }

  netio::UdpSocket socket_;
  netio::Wakeup wake_;
  Script script_;
  std::mutex mu_;
  std::vector<proto::Message> seen_;
  std::jthread task_;
};

// A community Response to `m` with the given bindings and status.
inline std::vector<uint8_t> Respond(const proto::Message& m, std::vector<proto::VarBind> binds,
                                    int64_t status = 0, int64_t index = 0) {
  proto::PDU pdu;
  pdu.type = proto::kResponse;
  pdu.request_id = m.pdu.request_id;
  pdu.error_status = status;
  pdu.error_index = index;
  pdu.varbinds = std::move(binds);
  return proto::EncodeCommunity(m.version, m.community, pdu);
}

// The header of an SNMPv3 answer to `m` from the engine `engine` at its `boots` and `time`,
// without flags.
inline proto::Header AnswerHeader(const proto::Message& m, const std::string& engine, int32_t boots,
                                  int32_t time) {
  proto::Header h;
  h.msg_id = m.header->msg_id;
  h.engine_id = engine;
  h.boots = boots;
  h.time = time;
  h.user_name = m.header->user_name;
  return h;
}

// The unauthenticated report that answers an engine discovery `m` with the engine of `h`.
inline std::vector<uint8_t> DiscoveryReport(const proto::Message& m, const proto::Header& h) {
  proto::PDU report;
  report.type = proto::kReport;
  report.request_id = m.pdu.request_id;
  report.varbinds = {
      {proto::kUsmStatsUnknownEngineIDs, proto::Value::Unsigned(proto::kCounter32, 1)}};
  return proto::EncodeV3(nullptr, 0, h, report);
}

inline proto::VarBind Bind(const char* oid, proto::Value v) {
  return {proto::ParseOID(oid), std::move(v)};
}

inline model::Target TargetAt(uint16_t port, const char* version = "v2c") {
  model::Target t;
  t.host = "127.0.0.1";
  t.port = port;
  t.version = version;
  t.community = "public";
  t.timeout_ms = 200;
  return t;
}

}  // namespace snmp::manager::test_support
