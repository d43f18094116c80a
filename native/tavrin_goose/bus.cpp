#include "tavrin_goose/bus.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "netio/error.h"
#include "tavrin_goose/log.h"

namespace tavrin_goose {
namespace {

constexpr int kBufferBytes = 4 * 1024 * 1024;
constexpr uint64_t kVerdictNs = 5'000'000'000;
constexpr size_t kMaxCached = 4096;

}  // namespace

SenderCheck::SenderCheck(std::string proc_net_udp, uid_t uid)
    : path_(std::move(proc_net_udp)), uid_(uid) {}

bool SenderCheck::Lookup(uint32_t address, uint16_t port) const {
  // Lines: "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...",
  // addresses as the kernel's 32-bit word in hexadecimal and the port in host order.
  std::ifstream table(path_);
  std::string line;
  std::getline(table, line);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits;
    unsigned long uid = 0;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid)) {
      continue;
    }
    const size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    const auto local_address =
        static_cast<uint32_t>(std::stoul(local.substr(0, colon), nullptr, 16));
    const auto local_port = static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
    if (local_port == port && (local_address == address || local_address == 0) && uid == uid_) {
      return true;
    }
  }
  return false;
}

bool SenderCheck::Accept(const netio::Endpoint& from, uint64_t now_ns) {
  if (from.family() != AF_INET) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(from.addr());
  if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) return false;
  const uint64_t key = uint64_t{in->sin_addr.s_addr} << 16 | ntohs(in->sin_port);
  const auto it = cache_.find(key);
  if (it != cache_.end() && now_ns - it->second.at_ns < kVerdictNs) return it->second.accept;
  if (cache_.size() >= kMaxCached) cache_.clear();
  bool accept = false;
  try {
    accept = Lookup(in->sin_addr.s_addr, ntohs(in->sin_port));
  } catch (const std::exception&) {
    accept = false;
  }
  cache_[key] = {accept, now_ns};
  return accept;
}

std::unique_ptr<Bus> Bus::Listen() {
  netio::UdpSocket socket;
  try {
    socket = netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", 0));
  } catch (const netio::Error& e) {
    throw std::runtime_error(e.what());
  }
  const netio::UdpSocket::BufferSizes sizes = socket.SetBuffers(kBufferBytes);
  Log(fmt::format("goose bus on 127.0.0.1:{}: receive buffer {} bytes, send buffer {} bytes",
                  socket.port(), sizes.receive, sizes.send));
  return std::unique_ptr<Bus>(new Bus(std::move(socket)));
}

void Bus::SetInbox(int64_t port) {
  if (port < 1 || port > 65535) throw std::runtime_error("inbox port is out of range");
  inbox_.store(static_cast<uint32_t>(port));
}

netio::Endpoint Bus::InboxEndpoint() const {
  const uint32_t port = inbox_.load();
  if (port == 0 || closed_.load()) return {};
  return loopback_.WithPort(static_cast<uint16_t>(port));
}

bool Bus::Deliver(uint8_t origin, std::span<const uint8_t> frame) {
  const netio::Endpoint inbox = InboxEndpoint();
  if (inbox.empty()) return false;
  const uint8_t head[1] = {origin};
  return socket_.SendTo(head, frame, inbox);
}

void Bus::DeliverMany(uint8_t origin, std::span<const std::span<const uint8_t>> frames,
                      std::vector<bool>& delivered) {
  delivered.assign(frames.size(), false);
  const netio::Endpoint inbox = InboxEndpoint();
  if (inbox.empty() || frames.empty()) return;
  const uint8_t head[1] = {origin};
  std::vector<netio::UdpSocket::Outgoing> out;
  out.reserve(frames.size());
  for (const auto& frame : frames) out.push_back({head, frame});
  size_t done = 0;
  while (done < out.size()) {
    const size_t sent = socket_.SendMany(std::span(out).subspan(done), inbox);
    for (size_t k = done; k < done + sent; ++k) delivered[k] = true;
    done += sent;
    if (done < out.size()) ++done;  // the one the system refused is lost; go on with the rest
  }
}

void Bus::Run(const Callback& callback) {
  // One receive buffer per datagram of a batch, kept for the whole loop.
  constexpr size_t kBatch = 32;
  std::vector<std::vector<uint8_t>> buffers(kBatch, std::vector<uint8_t>(65536));
  std::vector<netio::UdpSocket::Received> received;
  for (auto& buffer : buffers) received.push_back({buffer, 0, {}});
  std::vector<Datagram> batch;
  pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
  while (!closed_.load()) {
    const size_t n = socket_.ReceiveMany(received);
    if (n > 0) {
      batch.resize(n);
      for (size_t k = 0; k < n; ++k) {
        const auto& r = received[k];
        batch[k].frame.assign(r.buffer.begin(), r.buffer.begin() + static_cast<ptrdiff_t>(r.size));
        batch[k].from = r.from;
      }
      callback(batch);
      continue;
    }
    fds[0].revents = fds[1].revents = 0;
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) {
      Log(fmt::format("goose bus wait failed: {}", std::strerror(errno)));
      return;
    }
  }
}

void Bus::Close() {
  closed_.store(true);
  stop_.Wake();
}

}  // namespace tavrin_goose
