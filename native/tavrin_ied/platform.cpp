#include "tavrin_ied/platform.h"

#include <arpa/inet.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "capture/capture.h"
#include "netio/clock.h"
#include "netio/error.h"
#include "netio/socket.h"

namespace tavrin_ied {
namespace {

// --- per-thread wait mode ---

struct ThreadWaitMode {
  WaitMode mode = WaitMode::kSelect;
  SocketWaiter* waiter = nullptr;
  uint64_t deadline_ns = 0;
};

thread_local ThreadWaitMode t_wait_mode;

// --- send hook ---

std::mutex g_hook_mutex;
std::function<void()> g_send_hook;  // guarded by g_hook_mutex

void RunSendHook() {
  std::lock_guard lock(g_hook_mutex);
  if (g_send_hook) g_send_hook();
}

// Runs the send hook after every frame of the transport it wraps.
class HookedTransport final : public goose::Transport {
 public:
  explicit HookedTransport(std::unique_ptr<goose::Transport> inner) : inner_(std::move(inner)) {}
  std::optional<goose::MacAddress> SourceAddress() const override {
    return inner_->SourceAddress();
  }
  bool Send(std::span<const uint8_t> frame) override {
    const bool sent = inner_->Send(frame);
    RunSendHook();
    return sent;
  }

 private:
  std::unique_ptr<goose::Transport> inner_;
};

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The adapter number of a text of decimal digits only (empty is 0); nullopt otherwise.
std::optional<unsigned> AdapterNumber(const std::string& text) {
  if (text.empty()) return 0u;
  unsigned number = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return number;
}

// The name of the capture device at `index` of the capture library's list; nullopt (with a
// diagnostic when listing fails) when there is none.
std::optional<std::string> CaptureDeviceAt(unsigned index) {
  std::vector<capture::Device> devices;
  try {
    devices = capture::Devices();
  } catch (const capture::Error& e) {
    std::printf("pcap_findalldevs: %s\n", e.what());
    std::fflush(stdout);
    return std::nullopt;
  }
  if (index >= devices.size()) return std::nullopt;
  return devices[index].name;
}

// Sends through packet capture, printing why a frame could not be sent.
class AdapterTransport final : public goose::Transport {
 public:
  explicit AdapterTransport(std::unique_ptr<goose::PcapTransport> pcap) : pcap_(std::move(pcap)) {}
  std::optional<goose::MacAddress> SourceAddress() const override { return pcap_->SourceAddress(); }
  bool Send(std::span<const uint8_t> frame) override {
    if (pcap_->Send(frame)) return true;
    std::printf("Error sending the packet: %s\n", pcap_->last_error().c_str());
    std::fflush(stdout);
    return false;
  }

 private:
  std::unique_ptr<goose::PcapTransport> pcap_;
};

std::unique_ptr<goose::Transport> OpenAdapter(const std::string& interface) {
  const std::optional<unsigned> number = AdapterNumber(interface);
  if (!number) return nullptr;
  const std::optional<std::string> device = CaptureDeviceAt(*number);
  if (!device) return nullptr;
  try {
    return std::make_unique<AdapterTransport>(goose::PcapTransport::Open(*device));
  } catch (const goose::TransportError&) {
    std::printf("Open ethernet socket failed for device %s\n", device->c_str());
    std::fflush(stdout);
    return nullptr;
  }
}

}  // namespace

// --- waiting ---

std::unique_ptr<SocketWaiter> SocketWaiter::Create() {
  try {
    return std::unique_ptr<SocketWaiter>(new SocketWaiter());
  } catch (const netio::Error&) {
    return nullptr;
  }
}

int SocketWaiter::WaitUntil(netio::HandleSet& set, uint64_t deadline_ns) {
  if (set.empty()) return -1;
  // One ppoll both tests readiness and sleeps: it returns at once for a readable descriptor, so
  // no separate test comes first (an idle server turns twenty times a second, and each system
  // call of a turn counts in the CPU time of a hundred idle workers).
  const uint64_t now = netio::NowNs();
  if (now >= deadline_ns) return set.WaitReady(std::chrono::nanoseconds(0), nullptr);
  const int result = set.WaitReady(std::chrono::nanoseconds(deadline_ns - now), &wake_);
  if (result >= 0) return result;
  std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return set.WaitReady(std::chrono::nanoseconds(0), nullptr);
}

void SetDeadlineWaitMode(SocketWaiter* waiter, uint64_t deadline_ns) {
  t_wait_mode = ThreadWaitMode{WaitMode::kDeadline, waiter, deadline_ns};
}

void SetPollWaitMode() { t_wait_mode = ThreadWaitMode{WaitMode::kPoll, nullptr, 0}; }

void ClearWaitMode() { t_wait_mode = ThreadWaitMode{}; }

WaitMode CurrentWaitMode() { return t_wait_mode.mode; }

int WaitReady(netio::HandleSet& set, int timeout_ms) {
  const ThreadWaitMode& mode = t_wait_mode;
  if (mode.mode == WaitMode::kPoll) return set.WaitReady(0);
  if (mode.mode == WaitMode::kDeadline && mode.waiter != nullptr) {
    return mode.waiter->WaitUntil(set, mode.deadline_ns);
  }
  return set.WaitReady(timeout_ms);
}

// --- hook and flag ---

void SetSendHook(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mutex);
  g_send_hook = std::move(hook);
}

bool TakeSendBacklogFlag() { return netio::TakeSendBacklog(); }

// --- Ethernet ---

std::optional<UdpInterface> ParseUdpInterface(std::string_view text) {
  constexpr std::string_view kPrefix = "udp:";
  if (text.substr(0, kPrefix.size()) != kPrefix) return std::nullopt;
  text.remove_prefix(kPrefix.size());
  const size_t colon = text.find(':');
  if (colon == 0 || colon == std::string_view::npos) return std::nullopt;
  uint32_t port = 0;
  for (char c : text.substr(0, colon)) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  if (port == 0) return std::nullopt;
  const std::string_view hex = text.substr(colon + 1);
  if (hex.size() != 12) return std::nullopt;
  UdpInterface out;
  out.port = static_cast<uint16_t>(port);
  for (size_t k = 0; k < 6; ++k) {
    const int high = HexDigit(hex[2 * k]);
    const int low = HexDigit(hex[2 * k + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.mac[k] = static_cast<uint8_t>(high << 4 | low);
  }
  return out;
}

std::unique_ptr<GooseUdpTransport> GooseUdpTransport::Open(std::string_view interface) {
  const std::optional<UdpInterface> parsed = ParseUdpInterface(interface);
  if (!parsed) return nullptr;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return nullptr;
  // Bursts of many control blocks wait in the socket rather than being lost.
  const int buffer = 1048576;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  local.sin_port = 0;
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    ::close(fd);
    return nullptr;
  }
  // An unconnected socket never sees the port-unreachable answers of a bus nobody serves.
  return std::unique_ptr<GooseUdpTransport>(new GooseUdpTransport(fd, parsed->port, parsed->mac));
}

GooseUdpTransport::~GooseUdpTransport() { ::close(fd_); }

bool GooseUdpTransport::Send(std::span<const uint8_t> frame) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(port_);
  ssize_t n;
  do {
    n = ::sendto(fd_, frame.data(), frame.size(), MSG_DONTWAIT | MSG_NOSIGNAL,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(frame.size());
}

uint16_t GooseUdpTransport::local_port() const {
  sockaddr_in local{};
  socklen_t size = sizeof local;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &size) != 0) return 0;
  return ntohs(local.sin_port);
}

std::unique_ptr<goose::Transport> OpenEthernetTransport(const std::string& interface,
                                                        const goose::MacAddress* destination) {
  std::unique_ptr<goose::Transport> inner;
  if (interface.rfind("udp:", 0) == 0) {
    if (destination == nullptr) return nullptr;
    inner = GooseUdpTransport::Open(interface);
  } else {
    inner = OpenAdapter(interface);
  }
  if (!inner) return nullptr;
  return std::make_unique<HookedTransport>(std::move(inner));
}

std::optional<goose::MacAddress> InterfaceMacAddress(const std::string& interface) {
  if (interface.rfind("udp:", 0) == 0) {
    const std::optional<UdpInterface> parsed = ParseUdpInterface(interface);
    return parsed ? parsed->mac : goose::MacAddress{};
  }
  const std::optional<unsigned> number = AdapterNumber(interface);
  if (!number) {
    std::printf("Ethernet_getInterfaceMACAddress: invalid interface number %s\n",
                interface.c_str());
    std::fflush(stdout);
    return std::nullopt;
  }
  const std::optional<std::string> device = CaptureDeviceAt(*number);
  if (!device) return std::nullopt;
  return goose::AdapterAddress(*device);
}

void ReleaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace tavrin_ied
