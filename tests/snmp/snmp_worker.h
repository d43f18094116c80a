// Test support for the SNMP engine worker: the program under ied_test::IedWorker, devices on
// free loopback ports, and a small SNMP client made of our codec.
#pragma once

#include <chrono>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "../support/ied_worker.h"
#include "netio/address.h"
#include "netio/handle_set.h"
#include "netio/udp.h"
#include "snmp/model/model.h"
#include "snmp/proto/ber.h"

namespace snmp_test {

using nlohmann::json;
using std::chrono::milliseconds;

inline std::string WorkerPath() { return std::string(TRV_BIN_DIR) + "/native/tavrin_snmp"; }

// A UDP port on 127.0.0.1 that was free a moment ago.
inline uint16_t FreePort() {
  netio::UdpSocket s = netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", 0));
  return s.port();
}

// A v1/v2c device on 127.0.0.1:`port` with communities "public" and "private" and a few points
// of several types: sysDescr, sysObjectID, sysUpTime (uptime), sysName (writable), an
// ifInOctets counter32, a Counter64, an IpAddress and a writable integer.
inline snmp::model::Device SampleDevice(uint16_t port, const std::string& id = "snmp1") {
  snmp::model::Device d;
  d.id = id;
  d.name = "Feeder " + id;
  d.ip = "127.0.0.1";
  d.port = port;
  d.v1 = d.v2c = true;
  d.read_community = "public";
  d.write_community = "private";
  d.engine_id = "80001f8880aabbccdd";
  auto point = [&](const char* oid, const char* type, const char* value, const char* behaviour = "",
                   bool writable = false) {
    snmp::model::Point p;
    p.oid = oid;
    p.type = type;
    p.value = value;
    p.behaviour = behaviour;
    p.writable = writable;
    d.points.push_back(p);
  };
  point("1.3.6.1.2.1.1.1.0", "octets", "Feeder protection relay");
  point("1.3.6.1.2.1.1.2.0", "oid", "1.3.6.1.4.1.99999.1");
  point("1.3.6.1.2.1.1.3.0", "timeticks", "0", "uptime");
  point("1.3.6.1.2.1.1.5.0", "octets", "feeder-1", "", true);
  point("1.3.6.1.2.1.2.2.1.10.1", "counter32", "1000");
  point("1.3.6.1.2.1.31.1.1.1.6.1", "counter64", "12345678901234");
  point("1.3.6.1.2.1.4.20.1.1.127.0.0.1", "ipaddress", "127.0.0.1");
  point("1.3.6.1.4.1.99999.2.1.0", "integer", "5", "", true);
  return d;
}

inline json DeviceJson(const snmp::model::Device& d) {
  return json::parse(snmp::model::ToJson(d).dump());
}

// Sends one community request to 127.0.0.1:`port` and returns the answer's PDU, or nullopt when
// none comes within `wait`.
inline std::optional<snmp::proto::PDU> Ask(uint16_t port, int64_t version,
                                           const std::string& community,
                                           const snmp::proto::PDU& pdu,
                                           milliseconds wait = milliseconds(2000)) {
  netio::UdpSocket client = netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", 0));
  client.SendTo(snmp::proto::EncodeCommunity(version, community, pdu),
                netio::ParseEndpoint("127.0.0.1", port));
  netio::HandleSet set;
  set.Add(client.fd());
  if (set.WaitReady(static_cast<int>(wait.count())) <= 0) return std::nullopt;
  std::vector<uint8_t> buffer(65536);
  const auto got = client.ReceiveFrom(buffer);
  if (!got) return std::nullopt;
  return snmp::proto::Decode(std::span<const uint8_t>(buffer.data(), *got)).pdu;
}

inline snmp::proto::PDU Request(uint8_t type, const std::vector<std::string>& oids) {
  snmp::proto::PDU pdu;
  pdu.type = type;
  pdu.request_id = 1;
  for (const std::string& o : oids) {
    pdu.varbinds.push_back({snmp::proto::ParseOID(o), snmp::proto::Value::Tag(snmp::proto::kNull)});
  }
  return pdu;
}

}  // namespace snmp_test
