#include "tavrin_goose/bus.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "netio/clock.h"
#include "netio/error.h"
#include "tavrin_goose/log.h"

namespace tavrin_goose {
namespace {

constexpr int kBufferBytes = 4 * 1024 * 1024;
constexpr uint64_t kVerdictNs = 5'000'000'000;
constexpr size_t kMaxCached = 4096;
// How long the frames of steady traffic gather before they are taken together: at 100,000
// frames a second about 20 a batch, well inside the millisecond a frame may take end to end.
constexpr uint64_t kGatherNs = 200'000;
// A batch that came within one gathering time of the previous one means traffic that fills a
// wait; thinner traffic is taken as it comes, for a wait would bring nothing more.
constexpr uint64_t kBusyGapNs = kGatherNs;
// The timer slack of the bus thread (the system's default is 50 us), and the shortest wait
// worth a timer at all.
constexpr unsigned long kGatherSlackNs = 10'000;
constexpr uint64_t kMinWaitNs = 20'000;

}  // namespace

SenderCheck::SenderCheck(std::string proc_net_udp, uid_t uid)
    : path_(std::move(proc_net_udp)), uid_(uid) {}

namespace {

// The next field of a table line (fields are separated by spaces); empty at the end.
std::string_view NextField(std::string_view& line) {
  const size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos) {
    line = {};
    return {};
  }
  line.remove_prefix(start);
  const size_t end = std::min(line.find(' '), line.size());
  const std::string_view field = line.substr(0, end);
  line.remove_prefix(end);
  return field;
}

bool ParseHex(std::string_view text, uint64_t& out) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

void SenderCheck::ReadTable(uint64_t now_ns) {
  // Lines: "sl local_address rem_address st tx_queue:rx_queue tr:tm->when retrnsmt uid ...",
  // addresses as the kernel's 32-bit word in hexadecimal and the port in host order.
  table_.bound.clear();
  table_.any.clear();
  table_.read_at_ns = now_ns;
  table_.read = true;
  std::string text;
  {
    std::ifstream file(path_, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  std::string_view rest(text);
  bool header = true;
  while (!rest.empty()) {
    const size_t newline = std::min(rest.find('\n'), rest.size());
    std::string_view line = rest.substr(0, newline);
    rest.remove_prefix(std::min(newline + 1, rest.size()));
    if (std::exchange(header, false)) continue;
    std::string_view fields[8];
    bool complete = true;
    for (std::string_view& field : fields) {
      field = NextField(line);
      complete = complete && !field.empty();
    }
    if (!complete) continue;
    const std::string_view local = fields[1];
    const size_t colon = local.find(':');
    uint64_t address = 0, port = 0, uid = 0;
    if (colon == std::string_view::npos || !ParseHex(local.substr(0, colon), address) ||
        !ParseHex(local.substr(colon + 1), port) || address > UINT32_MAX || port > UINT16_MAX) {
      continue;
    }
    const auto [end, error] =
        std::from_chars(fields[7].data(), fields[7].data() + fields[7].size(), uid);
    if (error != std::errc() || end != fields[7].data() + fields[7].size() || uid != uid_) {
      continue;
    }
    if (address == 0) {
      table_.any.insert(static_cast<uint16_t>(port));
    } else {
      table_.bound.insert(address << 16 | port);
    }
  }
}

bool SenderCheck::Accept(const netio::Endpoint& from, uint64_t now_ns) {
  if (from.family() != AF_INET) return false;
  const auto* in = reinterpret_cast<const sockaddr_in*>(from.addr());
  if ((ntohl(in->sin_addr.s_addr) >> 24) != 127) return false;
  const uint32_t address = in->sin_addr.s_addr;
  const uint16_t port = ntohs(in->sin_port);
  const uint64_t key = uint64_t{address} << 16 | port;
  const auto it = cache_.find(key);
  if (it != cache_.end() && now_ns - it->second.at_ns < kVerdictNs) return it->second.accept;
  if (cache_.size() >= kMaxCached) cache_.clear();
  // A sender found in a reading that is still fresh is taken from it; one not found may be a
  // socket opened since, so the table is read again.
  bool accept = table_.read && now_ns - table_.read_at_ns < kVerdictNs && table_.Has(address, port);
  if (!accept) {
    try {
      ReadTable(now_ns);
      accept = table_.Has(address, port);
    } catch (const std::exception&) {
      accept = false;
    }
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
  // One message per run of frames of one length (a run of one is a plain datagram); each frame
  // is two pieces, the origin byte and the frame itself, so nothing is copied.
  constexpr size_t kFrames = 64;  // frames of one system call, also the segments of one message
  constexpr size_t kMessageBytes = 65'507;  // the largest UDP payload over IPv4
  constexpr size_t kControlBytes = CMSG_SPACE(sizeof(uint16_t));
  const uint8_t head[1] = {origin};
  struct Message {
    size_t first = 0, count = 0;
  };
  Message runs[kFrames];
  mmsghdr messages[kFrames];
  iovec pieces[kFrames * 2];
  alignas(cmsghdr) uint8_t controls[kFrames][kControlBytes];
  size_t next = 0;
  while (next < frames.size()) {
    const bool segmented = segmented_.load(std::memory_order_relaxed);
    size_t used = 0, piece = 0;
    const size_t end = std::min(frames.size(), next + kFrames);
    for (size_t k = next; k < end;) {
      const size_t size = frames[k].size() + 1;
      size_t count = 1;
      while (segmented && k + count < end && frames[k + count].size() + 1 == size &&
             (count + 1) * size <= kMessageBytes) {
        ++count;
      }
      mmsghdr& m = messages[used];
      m = {};
      m.msg_hdr.msg_name = const_cast<sockaddr*>(inbox.addr());
      m.msg_hdr.msg_namelen = inbox.size();
      m.msg_hdr.msg_iov = &pieces[piece];
      m.msg_hdr.msg_iovlen = count * 2;
      for (size_t j = k; j < k + count; ++j) {
        pieces[piece++] = {const_cast<uint8_t*>(head), 1};
        pieces[piece++] = {const_cast<uint8_t*>(frames[j].data()), frames[j].size()};
      }
      if (count > 1) {
        m.msg_hdr.msg_control = controls[used];
        m.msg_hdr.msg_controllen = kControlBytes;
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const auto segment = static_cast<uint16_t>(size);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
      runs[used++] = {k, count};
      k += count;
    }
    size_t done = 0;
    while (done < used) {
      int sent;
      do {
        sent = ::sendmmsg(socket_.fd(), messages + done, static_cast<unsigned>(used - done),
                          MSG_DONTWAIT | MSG_NOSIGNAL);
      } while (sent < 0 && errno == EINTR);
      if (sent > 0) {
        for (size_t m = done; m < done + static_cast<size_t>(sent); ++m) {
          for (size_t j = 0; j < runs[m].count; ++j) delivered[runs[m].first + j] = true;
        }
        done += static_cast<size_t>(sent);
        continue;
      }
      if (runs[done].count > 1 &&
          (errno == EINVAL || errno == EIO || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
        // A system without segmented sends: from here on every frame is a message of its own.
        Log(fmt::format("goose bus: segmented sends refused ({}); sending frames one by one",
                        std::strerror(errno)));
        segmented_.store(false);
        break;
      }
      ++done;  // the message the system refused is lost; go on with the rest
    }
    next = done < used ? runs[done].first : runs[used - 1].first + runs[used - 1].count;
  }
}

void Bus::Run(const Callback& callback) {
  // While frames come in quick succession, a wake-up for every few of them costs more than the
  // frames themselves: after a batch that did not fill the buffers the thread lets the next
  // ones gather for a short while (the longest any frame waits for it) and takes them
  // together. A timer of its own has a tight slack so that the wait stays short; when a wait
  // brings nothing the thread sleeps on the socket again, so an idle bus keeps no timer.
  ::prctl(PR_SET_TIMERSLACK, kGatherSlackNs, 0, 0, 0);
  // One receive buffer per datagram of a batch, kept for the whole loop; the callback reads
  // the frames where they were received.
  constexpr size_t kBatch = 64;
  std::vector<std::vector<uint8_t>> buffers(kBatch, std::vector<uint8_t>(65536));
  std::vector<netio::UdpSocket::Received> received;
  for (auto& buffer : buffers) received.push_back({buffer, 0, {}});
  std::vector<Datagram> batch;
  pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {stop_.fd(), POLLIN, 0}};
  uint64_t last_ns = 0;  // when the last batch was taken
  while (!closed_.load()) {
    const uint64_t taken_ns = netio::MonotonicNs();
    const size_t n = socket_.ReceiveMany(received);
    if (n > 0) {
      batch.resize(n);
      for (size_t k = 0; k < n; ++k) {
        const auto& r = received[k];
        batch[k].frame = std::span<const uint8_t>(r.buffer.data(), r.size);
        batch[k].from = r.from;
      }
      callback(batch);
      const bool busy = taken_ns - last_ns < kBusyGapNs;
      last_ns = taken_ns;
      // A full batch means more waits already. The wait counts from this receive, so that the
      // time spent on the batch is part of it and no frame waits much longer than kGatherNs.
      const uint64_t spent_ns = netio::MonotonicNs() - taken_ns;
      if (n < kBatch && busy && spent_ns + kMinWaitNs < kGatherNs) {
        const timespec gather = {0, static_cast<long>(kGatherNs - spent_ns)};
        pollfd stop = {stop_.fd(), POLLIN, 0};  // Close ends the wait at once
        ::ppoll(&stop, 1, &gather, nullptr);
      }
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
