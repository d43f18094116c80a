// Test helper: the far end of a DNP3 connection, scripted by the test on our codec. It speaks
// link frames and transport segments over a connected socket and hands back whole fragments
// and link service frames, with generous time-outs for loaded machines.
#pragma once

#include <chrono>
#include <deque>
#include <initializer_list>
#include <optional>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dnp3/app.h"
#include "dnp3/link.h"
#include "dnp3/objects.h"
#include "dnp3/transport.h"
#include "netio/handle_set.h"
#include "netio/socket.h"

namespace dnp3::testing {

inline constexpr auto kWait = std::chrono::seconds(10);

class ScriptedPeer {
 public:
  // `master` decides the DIR bit of what we send; `local` is our link address.
  ScriptedPeer(netio::TcpSocket socket, bool master, uint16_t local, uint16_t remote)
      : socket_(std::move(socket)), master_(master), local_(local), remote_(remote) {}

  static ScriptedPeer Connect(const netio::Endpoint& to, bool master, uint16_t local,
                              uint16_t remote, const netio::Endpoint* from = nullptr) {
    return ScriptedPeer(netio::TcpSocket::Connect(to, std::chrono::milliseconds(5000), from),
                        master, local, remote);
  }

  netio::TcpSocket& socket() { return socket_; }

  void SendRaw(std::span<const uint8_t> bytes) {
    size_t done = 0;
    const auto until = std::chrono::steady_clock::now() + kWait;
    while (done < bytes.size()) {
      const ssize_t n = socket_.Write(bytes.subspan(done));
      if (n < 0) throw std::runtime_error("the connection is closed");
      done += static_cast<size_t>(n);
      if (n == 0) {
        if (std::chrono::steady_clock::now() > until) throw std::runtime_error("send stuck");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  }

  LinkHeader Header(LinkFunction function, bool primary = true, bool fcb = false,
                    bool fcv = false) const {
    return {LinkControl(master_, primary, fcb, fcv, function), remote_, local_};
  }

  void SendLink(LinkFunction function, bool primary = true, bool fcb = false, bool fcv = false) {
    SendRaw(EncodeLinkFrame(Header(function, primary, fcb, fcv)));
  }

  // Sends a fragment as unconfirmed user data (or in frames with `link` as their header).
  void SendFragment(std::span<const uint8_t> fragment, std::optional<LinkHeader> link = {}) {
    std::vector<uint8_t> out;
    AppendFragmentFrames(out, fragment, link ? *link : Header(LinkFunction::kUnconfirmedUserData),
                         &transport_seq_);
    SendRaw(out);
  }

  // A request or response: the application header and objects.
  void Send(const AppHeader& header, std::span<const uint8_t> objects = {}) {
    std::vector<uint8_t> fragment;
    AppendAppHeader(fragment, header);
    fragment.insert(fragment.end(), objects.begin(), objects.end());
    SendFragment(fragment);
  }

  // The next link frame that carries no user data (a link service answer), or nullopt.
  std::optional<LinkFrame> NextServiceFrame(std::chrono::milliseconds wait = kWait) {
    if (!Pump([this] { return !service_.empty(); }, wait)) return std::nullopt;
    LinkFrame frame = std::move(service_.front());
    service_.pop_front();
    return frame;
  }

  // The next whole fragment, or nullopt when none arrives in time.
  std::optional<std::vector<uint8_t>> NextFragment(std::chrono::milliseconds wait = kWait) {
    if (!Pump([this] { return !fragments_.empty(); }, wait)) return std::nullopt;
    std::vector<uint8_t> fragment = std::move(fragments_.front());
    fragments_.pop_front();
    return fragment;
  }

  // Whether the other end closed the connection within `wait`.
  bool WaitClosed(std::chrono::milliseconds wait = kWait) {
    return Pump([this] { return closed_; }, wait);
  }

  bool closed() const { return closed_; }
  const std::vector<LinkHeader>& headers() const { return headers_; }

 private:
  template <typename Done>
  bool Pump(Done done, std::chrono::milliseconds wait) {
    const auto until = std::chrono::steady_clock::now() + wait;
    while (!done()) {
      if (closed_) return false;
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::nanoseconds(0)) return false;
      netio::HandleSet set;
      set.Add(socket_);
      set.WaitReady(std::min<std::chrono::nanoseconds>(left, std::chrono::milliseconds(50)),
                    nullptr);
      uint8_t buffer[4096];
      while (true) {
        const ssize_t n = socket_.Read(buffer);
        if (n == 0) break;
        if (n < 0) {
          closed_ = true;
          break;
        }
        parser_.Feed(std::span(buffer, static_cast<size_t>(n)));
      }
      while (auto frame = parser_.Next()) {
        headers_.push_back(frame->header);
        if (frame->user_data.empty()) {
          service_.push_back(std::move(*frame));
        } else if (reassembler_.Push(frame->user_data) == Reassembler::Result::kFragment) {
          fragments_.emplace_back(reassembler_.fragment().begin(), reassembler_.fragment().end());
        }
      }
    }
    return true;
  }

  netio::TcpSocket socket_;
  bool master_;
  uint16_t local_;
  uint16_t remote_;
  uint8_t transport_seq_ = 0;
  LinkParser parser_;
  Reassembler reassembler_;
  std::deque<LinkFrame> service_;
  std::deque<std::vector<uint8_t>> fragments_;
  std::vector<LinkHeader> headers_;
  bool closed_ = false;
};

// --- building and reading fragments

struct Response {
  AppHeader header;
  ParsedObjects objects;
  std::vector<uint8_t> fragment;
};

inline Response Decode(const std::vector<uint8_t>& fragment) {
  Response r;
  r.fragment = fragment;
  auto header = ParseAppHeader(fragment);
  if (!header) throw std::runtime_error("no application header");
  r.header = *header;
  r.objects = ParseObjects(std::span(fragment).subspan(header->size()), true);
  return r;
}

inline AppHeader Req(FunctionCode function, uint8_t seq) {
  AppHeader h;
  h.function = function;
  h.seq = seq;
  return h;
}

inline std::vector<uint8_t> Headers(std::initializer_list<ObjectHeader> headers) {
  std::vector<uint8_t> out;
  for (const ObjectHeader& h : headers) AppendHeader(out, h);
  return out;
}

inline std::vector<uint8_t> CrobObjects(uint16_t index, OperationType op) {
  ObjectValue v;
  v.index = index;
  v.crob.operation = op;
  v.crob.count = 1;
  v.crob.on_ms = 100;
  v.crob.off_ms = 100;
  std::vector<uint8_t> out;
  AppendObjects(out, IndexedHeader(12, 1, 1), std::vector<ObjectValue>{v});
  return out;
}

}  // namespace dnp3::testing
