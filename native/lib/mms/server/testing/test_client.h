// Test helper: a minimal synchronous MMS client straight on the ISO client connection and the
// PDU coder, for tests that need to say exactly what goes on the wire. Not thread-safe; every
// wait is bounded and throws std::runtime_error when the time runs out.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "mms/iso/connection.h"
#include "mms/iso/error.h"
#include "mms/pdu.h"
#include "netio/address.h"
#include "netio/clock.h"

namespace mms::server::testing {

inline constexpr std::chrono::milliseconds kClientTimeout{5000};

class TestClient {
 public:
  // What a typical IEC 61850 client proposes: PDUs of 65000 octets, 5 requests outstanding each
  // way, nesting 10, the usual parameter CBBs and services.
  static InitiateRequest DefaultInitiate() {
    InitiateRequest r;
    r.local_detail = 65000;
    r.max_serv_outstanding_calling = 5;
    r.max_serv_outstanding_called = 5;
    r.data_structure_nesting_level = 10;
    r.parameter_cbb = asn1::BitString::OfSize(parameter_cbb::kSize);
    for (uint32_t bit : {parameter_cbb::kStr1, parameter_cbb::kStr2, parameter_cbb::kVnam,
                         parameter_cbb::kValt, parameter_cbb::kVlis}) {
      r.parameter_cbb.Set(bit, true);
    }
    r.services_supported = asn1::BitString::OfSize(service_bit::kSize);
    for (uint32_t bit : {service_bit::kGetNameList, service_bit::kIdentify, service_bit::kRead,
                         service_bit::kWrite, service_bit::kGetVariableAccessAttributes,
                         service_bit::kGetNamedVariableListAttributes,
                         service_bit::kInformationReport, service_bit::kConclude}) {
      r.services_supported.Set(bit, true);
    }
    return r;
  }

  // Connects and associates. Throws netio::Error or iso::IsoError (kRefused: the server's PDU is
  // in refusal()), and std::runtime_error when the answer is no Initiate response.
  InitiateResponse Connect(const netio::Endpoint& server,
                           const InitiateRequest& initiate = DefaultInitiate(),
                           const iso::ClientOptions& options = {}) {
    std::vector<uint8_t> answer = iso_.Connect(server, Encode(initiate), options);
    Pdu pdu = Decode(answer);
    auto* response = std::get_if<InitiateResponse>(&pdu);
    if (!response) throw std::runtime_error("the server answered Initiate with another PDU");
    return *response;
  }
  // The server's PDU of a refused association, decoded.
  Pdu refusal() const { return Decode(iso_.refusal_pdu()); }

  // Sends a confirmed request with the next invoke id and returns the answer carrying that id
  // (a response, a confirmed error or a reject). PDUs arriving meanwhile wait for NextPdu.
  Pdu Request(RequestService service, std::chrono::milliseconds timeout = kClientTimeout) {
    const uint32_t id = ++invoke_id_;
    Send(ConfirmedRequest{id, std::move(service)});
    return AwaitAnswer(id, timeout);
  }
  // The same, for the response of type T; throws std::runtime_error for any other answer.
  template <typename T>
  T Call(RequestService service, std::chrono::milliseconds timeout = kClientTimeout) {
    Pdu answer = Request(std::move(service), timeout);
    if (auto* r = std::get_if<ConfirmedResponse>(&answer)) {
      if (auto* t = std::get_if<T>(&r->service)) return std::move(*t);
    }
    throw std::runtime_error("unexpected answer (PDU kind " + std::to_string(answer.index()) + ")");
  }
  // The answer to invoke id `id` (for requests sent with SendBytes).
  Pdu AwaitAnswer(uint32_t id, std::chrono::milliseconds timeout = kClientTimeout) {
    const uint64_t deadline = netio::MonotonicMs() + static_cast<uint64_t>(timeout.count());
    for (;;) {
      for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
        if (AnswerId(*it) == id) {
          Pdu pdu = std::move(*it);
          inbox_.erase(it);
          return pdu;
        }
      }
      Pump(deadline, "an answer");
    }
  }

  void Send(const Pdu& pdu) { iso_.Send(Encode(pdu)); }
  // Sends octets as one MMS PDU, whatever they are.
  void SendBytes(std::span<const uint8_t> bytes) { iso_.Send(bytes); }
  uint32_t last_invoke_id() const { return invoke_id_; }

  // The next PDU that no request has taken (information reports, unsolicited rejects).
  Pdu NextPdu(std::chrono::milliseconds timeout = kClientTimeout) {
    const uint64_t deadline = netio::MonotonicMs() + static_cast<uint64_t>(timeout.count());
    while (inbox_.empty()) Pump(deadline, "a PDU");
    Pdu pdu = std::move(inbox_.front());
    inbox_.pop_front();
    return pdu;
  }

  // Concludes (the request as data) and releases the association.
  void ConcludeAndRelease(std::chrono::milliseconds timeout = kClientTimeout) {
    const uint64_t deadline = netio::MonotonicMs() + static_cast<uint64_t>(timeout.count());
    Send(ConcludeRequest{});
    for (;;) {
      for (auto it = inbox_.begin(); it != inbox_.end(); ++it) {
        if (std::holds_alternative<ConcludeResponse>(*it)) {
          inbox_.erase(it);
          iso_.Release();
          while (!end_) Pump(deadline, "the release");
          return;
        }
      }
      Pump(deadline, "the conclude response");
    }
  }

  // Waits until the server ends the connection (abort, release or close); false at the time-out.
  bool WaitEnd(std::chrono::milliseconds timeout = kClientTimeout) {
    const uint64_t deadline = netio::MonotonicMs() + static_cast<uint64_t>(timeout.count());
    while (!end_) {
      if (netio::MonotonicMs() >= deadline) return false;
      try {
        Pump(deadline, "the end");
      } catch (const std::runtime_error&) {
        if (!end_) return false;
      }
    }
    return true;
  }
  // How the connection ended (kAbort, kDisconnect, kReleaseConfirm), once it has.
  std::optional<iso::EventType> end() const { return end_; }

  iso::ClientConnection& iso() { return iso_; }

 private:
  static std::optional<uint32_t> AnswerId(const Pdu& pdu) {
    if (auto* r = std::get_if<ConfirmedResponse>(&pdu)) return r->invoke_id;
    if (auto* e = std::get_if<ConfirmedError>(&pdu)) return e->invoke_id;
    if (auto* j = std::get_if<Reject>(&pdu)) return j->invoke_id;
    return std::nullopt;
  }

  // Receives once (at most until `deadline`), filing what arrives.
  void Pump(uint64_t deadline, const char* what) {
    const uint64_t now = netio::MonotonicMs();
    if (end_ || now >= deadline) {
      throw std::runtime_error(std::string("no ") + what + " from the server" +
                               (end_ ? " (the connection ended)" : " in time"));
    }
    for (iso::Event& e : iso_.Receive(std::chrono::milliseconds(deadline - now))) {
      switch (e.type) {
        case iso::EventType::kData:
          inbox_.push_back(Decode(e.data));
          break;
        case iso::EventType::kAbort:
        case iso::EventType::kDisconnect:
        case iso::EventType::kReleaseConfirm:
          if (!end_) end_ = e.type;
          break;
        default:
          break;
      }
    }
  }

  iso::ClientConnection iso_;
  std::deque<Pdu> inbox_;
  uint32_t invoke_id_ = 0;
  std::optional<iso::EventType> end_;
};

}  // namespace mms::server::testing
