#include "tavrin_goose/uplink.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "capture/adapter_id.h"
#include "capture/capture.h"

namespace tavrin_goose {
namespace {

constexpr char kGooseFilter[] = "ether proto 0x88b8 or (vlan and ether proto 0x88b8)";

std::string SystemText(int err) { return err == 0 ? "unknown error" : std::strerror(err); }

class CaptureDevice final : public Device {
 public:
  explicit CaptureDevice(std::unique_ptr<capture::Handle> handle) : handle_(std::move(handle)) {}
  int fd() override { return handle_->fd(); }
  bool Next(std::vector<uint8_t>& frame) override {
    try {
      return handle_->Next(frame);
    } catch (const capture::Error& e) {
      throw std::runtime_error(std::string("adapter stopped delivering frames: ") + e.what());
    }
  }
  void Send(std::span<const uint8_t> frame) override {
    if (frame.empty()) throw std::runtime_error("empty frame");
    try {
      handle_->Send(frame);
    } catch (const capture::Error& e) {
      throw std::runtime_error(e.what());
    }
  }

 private:
  std::unique_ptr<capture::Handle> handle_;
};

}  // namespace

std::unique_ptr<Device> OpenCapture(const std::string& adapter_guid) {
  try {
    capture::Load();
  } catch (const capture::Error& e) {
    if (e.kind() == capture::ErrorKind::kNotInstalled) {
      throw NotInstalledError("libpcap is not installed, so GOOSE cannot reach the network");
    }
    throw std::runtime_error(e.what());
  }
  // Only an identifier of an Ethernet interface that exists reaches the capture library, so a
  // request can never name "any", a monitor device or a remote source.
  const std::optional<std::string> name = capture::FindEthernetInterface(adapter_guid);
  if (!name) {
    throw std::runtime_error(fmt::format(
        "could not open the adapter for GOOSE: no Ethernet adapter has the identifier {}",
        adapter_guid));
  }
  capture::OpenOptions options;
  options.direction = capture::Direction::kIn;  // the engine's own frames stay out
  options.filter = kGooseFilter;
  try {
    return std::make_unique<CaptureDevice>(capture::Handle::Open(*name, options));
  } catch (const capture::Error& e) {
    switch (e.kind()) {
      case capture::ErrorKind::kPermission:
        throw std::runtime_error(
            "could not open the adapter for GOOSE: tavrin_goose needs capture rights (see README)");
      case capture::ErrorKind::kFilter:
        throw std::runtime_error(fmt::format("GOOSE filter failed: {}", e.what()));
      case capture::ErrorKind::kApplyFilter:
        throw std::runtime_error("GOOSE filter could not be applied");
      case capture::ErrorKind::kNonBlocking:
        throw std::runtime_error(
            fmt::format("could not switch the adapter to event mode: {}", e.what()));
      default:
        throw std::runtime_error(fmt::format("could not open the adapter for GOOSE: {}", e.what()));
    }
  }
}

Uplink::Uplink(std::string guid, Opener open, FrameCallback on_frame, StateCallback on_state,
               const goose::Clock& clock, std::chrono::milliseconds retry)
    : guid_(std::move(guid)),
      open_(std::move(open)),
      on_frame_(std::move(on_frame)),
      on_state_(std::move(on_state)),
      clock_(clock),
      retry_(retry) {}

std::unique_ptr<Uplink> Uplink::Start(std::string guid, Opener open, FrameCallback on_frame,
                                      StateCallback on_state, const goose::Clock& clock,
                                      std::chrono::milliseconds retry) {
  std::unique_ptr<Uplink> port(new Uplink(std::move(guid), std::move(open), std::move(on_frame),
                                          std::move(on_state), clock, retry));
  port->stop_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  const int stop_errno = errno;
  if (port->stop_fd_ >= 0) port->send_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (port->send_fd_ < 0) {
    const int err = port->stop_fd_ < 0 ? stop_errno : errno;
    if (port->stop_fd_ >= 0) ::close(port->stop_fd_);
    port->stop_fd_ = -1;
    port->events_closed_ = true;
    port->on_state_("error", "could not create the adapter wait events: " + SystemText(err));
    return port;
  }
  port->thread_ = std::thread([p = port.get()] { p->Run(); });
  return port;
}

Uplink::~Uplink() { Close(); }

void Uplink::Signal(int fd) {
  std::shared_lock lock(events_mu_);
  if (events_closed_ || fd < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(fd, &one, sizeof one);
}

void Uplink::AllowSend(bool allow) { allow_.store(allow); }

std::optional<uint64_t> Uplink::OpenSince() {
  std::lock_guard lock(mu_);
  if (!is_open_) return std::nullopt;
  return opened_at_;
}

bool Uplink::Send(std::vector<uint8_t> frame) {
  if (!allow_.load() || send_fd_ < 0 || stopping_.load()) return false;
  {
    std::lock_guard lock(queue_mu_);
    if (queue_.size() >= kQueueSize) return false;
    queue_.push_back(std::move(frame));
  }
  if (!pending_.exchange(true)) Signal(send_fd_);
  return true;
}

size_t Uplink::Queued() {
  std::lock_guard lock(queue_mu_);
  return queue_.size();
}

void Uplink::Close() {
  std::call_once(closed_, [this] {
    allow_.store(false);
    stopping_.store(true);
    Signal(stop_fd_);
    if (thread_.joinable()) thread_.join();
    std::unique_lock lock(events_mu_);
    if (!events_closed_) {
      events_closed_ = true;
      ::close(stop_fd_);
      ::close(send_fd_);
    }
  });
}

void Uplink::Run() {
  for (;;) {
    std::unique_ptr<Device> device;
    try {
      device = open_(guid_);
    } catch (const NotInstalledError& e) {
      on_state_("needs_npcap", e.what());
    } catch (const std::exception& e) {
      on_state_("error", e.what());
    }
    if (device) {
      {
        std::lock_guard lock(mu_);
        is_open_ = true;
        opened_at_ = clock_.MonotonicNs();
      }
      on_state_("open", "");
      bool reported = false;
      const std::optional<std::string> failure = Pump(*device, reported);
      device.reset();
      {
        std::lock_guard lock(mu_);
        is_open_ = false;
      }
      if (!failure) return;
      if (!reported) on_state_("lost", *failure);
    }
    if (stopping_.load()) return;
    pollfd stop{stop_fd_, POLLIN, 0};
    while (::poll(&stop, 1, static_cast<int>(retry_.count())) < 0 && errno == EINTR) {
    }
    if (stopping_.load()) return;
  }
}

std::optional<std::string> Uplink::Pump(Device& device, bool& reported) {
  std::vector<std::vector<uint8_t>> batch;
  std::vector<uint8_t> frame;
  for (;;) {
    if (stopping_.load()) return std::nullopt;
    pending_.store(false);
    uint64_t count = 0;
    [[maybe_unused]] const ssize_t drained = ::read(send_fd_, &count, sizeof count);

    batch.clear();
    bool more = false;
    bool allowed = false;
    {
      std::lock_guard lock(queue_mu_);
      // Whether the frames taken now may go out is decided as they leave the queue.
      allowed = allow_.load();
      while (!queue_.empty() && batch.size() < kBatch) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      more = batch.size() == kBatch && !queue_.empty();
    }
    for (const std::vector<uint8_t>& out : batch) {
      if (!allowed) break;
      try {
        device.Send(out);
      } catch (const std::exception& e) {
        // One failed send is reported once; the adapter is then closed and reopened, so that
        // sharing starts again only after a fresh opening.
        on_state_("send_failed", e.what());
        reported = true;
        return std::string(e.what());
      }
    }

    for (size_t k = 0; k < kBatch; ++k) {
      try {
        if (!device.Next(frame)) break;
      } catch (const std::exception& e) {
        return std::string(e.what());
      }
      on_frame_(std::move(frame));
      frame.clear();
      if (k + 1 == kBatch) more = true;
    }
    if (more) continue;

    pollfd fds[3] = {{stop_fd_, POLLIN, 0}, {send_fd_, POLLIN, 0}, {device.fd(), POLLIN, 0}};
    const nfds_t n = fds[2].fd >= 0 ? 3 : 2;
    if (::poll(fds, n, -1) < 0 && errno != EINTR) {
      return "waiting for the adapter failed: " + SystemText(errno);
    }
  }
}

}  // namespace tavrin_goose
