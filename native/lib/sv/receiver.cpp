#include "sv/receiver.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>

namespace sv {

namespace {

constexpr int kWaitLimitMs = 100;

struct Address {
  MacAddress destination{};
  uint16_t app_id = 0;
};

// The destination and APPID of a Sampled Values frame, plain or with one VLAN tag; false for
// anything else, so frames of other publishers cost no decode.
bool PeekAddress(std::span<const uint8_t> frame, Address& address) {
  size_t e = 12;
  if (frame.size() >= 16 && frame[12] == 0x81 && frame[13] == 0x00) e = 16;
  if (frame.size() < e + 4) return false;
  if (frame[e] != (kEtherType >> 8) || frame[e + 1] != (kEtherType & 0xFF)) return false;
  std::copy_n(frame.begin(), 6, address.destination.begin());
  address.app_id = static_cast<uint16_t>((frame[e + 2] << 8) | frame[e + 3]);
  return true;
}

}  // namespace

capture::OpenOptions CaptureOptions() {
  capture::OpenOptions options;
  options.snapshot_length = 65536;
  options.promiscuous = true;
  options.immediate = true;
  options.non_blocking = true;
  // A second of every stream the listener can supervise, so that a stalled reader loses none.
  options.buffer_size = kCaptureBufferBytes;
  options.filter = kCaptureFilter;
  return options;
}

Receiver::~Receiver() { Stop(); }

Receiver::SubscriberId Receiver::Subscribe(const MacAddress& destination, uint16_t app_id,
                                           Listener listener) {
  const SubscriberId id = next_id_++;
  subscribers_.push_back({id, destination, app_id, std::move(listener)});
  return id;
}

void Receiver::Unsubscribe(SubscriberId id) {
  std::erase_if(subscribers_, [&](const Subscriber& s) { return s.id == id; });
}

bool Receiver::Handle(std::span<const uint8_t> frame) {
  Address address;
  if (!PeekAddress(frame, address)) return false;
  const auto taker = std::find_if(subscribers_.begin(), subscribers_.end(), [&](const auto& s) {
    return s.app_id == address.app_id && s.destination == address.destination;
  });
  if (taker == subscribers_.end()) return false;
  Frame decoded;
  try {
    decoded = DecodeFrame(frame);
  } catch (const DecodeError&) {
    return false;
  }
  // A listener may not change the subscribers, so the taker stays valid through the loop.
  for (const Asdu& asdu : decoded.asdus) taker->listener(decoded, asdu);
  return true;
}

bool Receiver::Open(const std::string& device) {
  Stop();
  try {
    capture_ = capture::Handle::Open(device, CaptureOptions());
  } catch (const capture::Error& e) {
    last_error_ = e.what();
    return false;
  }
  last_error_.clear();
  return true;
}

bool Receiver::StartThreadless(const std::string& device) { return Open(device); }

bool Receiver::Tick() {
  if (!capture_) return false;
  try {
    if (!capture_->Next(buffer_)) return false;
  } catch (const capture::Error& e) {
    last_error_ = e.what();
    return false;
  }
  Handle(buffer_);
  return true;
}

void Receiver::StopThreadless() {
  if (!thread_.joinable()) capture_.reset();
}

bool Receiver::Start(const std::string& device) {
  if (!Open(device)) return false;
  if (capture_->fd() < 0) {
    last_error_ = "the adapter has no descriptor to wait on";
    capture_.reset();
    return false;
  }
  try {
    stop_ = std::make_unique<netio::Wakeup>();
  } catch (const std::exception& e) {
    last_error_ = e.what();
    capture_.reset();
    return false;
  }
  running_.store(true);
  thread_ = std::thread([this] { ReceiveLoop(); });
  return true;
}

void Receiver::ReceiveLoop() {
  pollfd fds[2] = {{capture_->fd(), POLLIN, 0}, {stop_->fd(), POLLIN, 0}};
  while (running_.load()) {
    while (running_.load() && Tick()) {
    }
    const int ready = ::poll(fds, 2, kWaitLimitMs);
    if (ready < 0 && errno != EINTR) break;
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) break;
  }
  running_.store(false);
}

void Receiver::Stop() {
  if (thread_.joinable()) {
    running_.store(false);
    stop_->Wake();
    thread_.join();
  }
  running_.store(false);
  stop_.reset();
  capture_.reset();
}

}  // namespace sv
