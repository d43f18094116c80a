#include "goose/transport.h"

#include <fmt/format.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

#include "capture/capture.h"

namespace goose {

std::optional<MacAddress> AdapterAddress(const std::string& adapter) {
  ifreq request{};
  if (adapter.empty() || adapter.size() >= sizeof request.ifr_name) return std::nullopt;
  std::memcpy(request.ifr_name, adapter.data(), adapter.size());
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  const int result = ::ioctl(fd, SIOCGIFHWADDR, &request);
  ::close(fd);
  if (result != 0) return std::nullopt;
  MacAddress mac;
  std::memcpy(mac.data(), request.ifr_hwaddr.sa_data, mac.size());
  return mac;
}

std::unique_ptr<PcapTransport> PcapTransport::Open(const std::string& adapter) {
  capture::OpenOptions options;
  options.non_blocking = false;
  std::unique_ptr<capture::Handle> handle;
  try {
    handle = capture::Handle::Open(adapter, options);
  } catch (const capture::Error& e) {
    throw TransportError(fmt::format("cannot open adapter {} for GOOSE: {}", adapter, e.what()));
  }
  return std::unique_ptr<PcapTransport>(
      new PcapTransport(std::move(handle), AdapterAddress(adapter)));
}

PcapTransport::PcapTransport(std::unique_ptr<capture::Handle> handle,
                             std::optional<MacAddress> address)
    : handle_(std::move(handle)), address_(address) {}

PcapTransport::~PcapTransport() = default;

bool PcapTransport::Send(std::span<const uint8_t> frame) {
  std::lock_guard lock(mutex_);
  try {
    handle_->Send(frame);
    return true;
  } catch (const capture::Error& e) {
    last_error_ = e.what();
    return false;
  }
}

std::string PcapTransport::last_error() const {
  std::lock_guard lock(mutex_);
  return last_error_;
}

bool MemoryTransport::Send(std::span<const uint8_t> frame) {
  std::lock_guard lock(mutex_);
  if (dropping_) return false;
  frames_.emplace_back(frame.begin(), frame.end());
  return true;
}

void MemoryTransport::set_dropping(bool dropping) {
  std::lock_guard lock(mutex_);
  dropping_ = dropping;
}

std::vector<std::vector<uint8_t>> MemoryTransport::frames() const {
  std::lock_guard lock(mutex_);
  return frames_;
}

std::vector<std::vector<uint8_t>> MemoryTransport::Take() {
  std::lock_guard lock(mutex_);
  return std::exchange(frames_, {});
}

size_t MemoryTransport::size() const {
  std::lock_guard lock(mutex_);
  return frames_.size();
}

}  // namespace goose
