#include "iec104/connection.h"

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "netio/clock.h"

namespace iec104 {
namespace {

constexpr int kLongestPollMs = 20;  // how soon a stop or a timer is noticed
constexpr int kReadsPerPass = 16;   // bounded, so timers and sends are never starved

}  // namespace

Connection::Connection(std::string host, int port, std::shared_ptr<SocketLayer> layer)
    : host_(std::move(host)),
      port_(port),
      layer_(layer ? std::move(layer) : DefaultSocketLayer()) {}

Connection::~Connection() { Destroy(); }

void Connection::SetLocalAddress(const std::string& address, int port) {
  local_address_ = address;
  local_port_ = port;
}

void Connection::SetConnectionHandler(std::function<void(ConnectionEvent)> handler) {
  on_event_ = std::move(handler);
}

void Connection::SetAsduHandler(std::function<bool(const Asdu&)> handler) {
  on_asdu_ = std::move(handler);
}

bool Connection::Connect() {
  std::unique_lock lock(mu_);
  if (thread_.joinable()) return false;
  thread_ = std::jthread([this](std::stop_token stop) { Run(std::move(stop)); });
  cv_.wait(lock, [this] { return connect_done_; });
  return connect_ok_;
}

bool Connection::is_open() const {
  std::lock_guard lock(mu_);
  return connected_ && apci_machine_ && !apci_machine_->closed();
}

void Connection::Destroy() {
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

void Connection::Flush() {
  while (socket_ && apci_machine_) {
    const std::span<const uint8_t> out = apci_machine_->pending_output();
    if (out.empty()) return;
    const int n = socket_->Write(out.data(), static_cast<int>(out.size()));
    if (n > 0) {
      apci_machine_->OutputWritten(static_cast<size_t>(n));
    } else {
      if (n < 0) apci_machine_->Close("the connection failed while sending");
      return;
    }
  }
}

void Connection::Run(std::stop_token stop) {
  io_thread_id_ = std::this_thread::get_id();
  std::unique_ptr<Socket> socket = layer_->Create();
  bool ok = false;
  if (socket) {
    socket->SetConnectTimeout(connect_timeout_ms_ >= 0 ? connect_timeout_ms_ : apci_.t0 * 1000);
    if (!local_address_.empty()) socket->Bind(local_address_, local_port_);
    ok = socket->Connect(host_, port_);
  }
  if (!ok) {
    socket.reset();
    if (on_event_) on_event_(ConnectionEvent::kFailed);
    {
      std::lock_guard lock(mu_);
      connect_done_ = true;
    }
    cv_.notify_all();
    return;
  }
  {
    std::lock_guard lock(mu_);
    socket_ = std::move(socket);
    apci_machine_ = std::make_unique<Apci>(ApciRole::kControlling, apci_, netio::MonotonicMs());
    connected_ = true;
  }
  if (on_event_) on_event_(ConnectionEvent::kOpened);
  {
    std::lock_guard lock(mu_);
    connect_done_ = true;
    connect_ok_ = true;
  }
  cv_.notify_all();

  std::vector<uint8_t> buffer(4096);
  bool closed = false;
  while (!closed && !stop.stop_requested()) {
    int wait_ms;
    bool full;
    {
      std::lock_guard lock(mu_);
      const uint64_t now = netio::MonotonicMs();
      const uint64_t due = apci_machine_->NextDueMs();
      wait_ms = due <= now ? 0 : static_cast<int>(std::min<uint64_t>(due - now, kLongestPollMs));
      full = apci_machine_->output_full();
    }
    // While the peer leaves too much output unread nothing is read (the socket layer waits
    // only for input): the next pass writes again.
    int ready = 0;
    if (full) {
      std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    } else {
      ready = socket_->WaitReadable(wait_ms);
    }
    std::vector<ApciEvent> events;
    {
      std::lock_guard lock(mu_);
      const uint64_t now = netio::MonotonicMs();
      if (ready < 0) apci_machine_->Close("the connection failed");
      for (int i = 0; ready > 0 && i < kReadsPerPass && !apci_machine_->closed() &&
                      !apci_machine_->output_full();
           ++i) {
        const int n = socket_->Read(buffer.data(), static_cast<int>(buffer.size()));
        if (n == 0) break;
        if (n < 0) {
          apci_machine_->Close("the peer closed the connection");
          break;
        }
        apci_machine_->Receive(std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n)),
                               now);
      }
      apci_machine_->Tick(now);
      Flush();
      events = apci_machine_->TakeEvents();
      closed = apci_machine_->closed();
    }
    cv_.notify_all();  // acknowledgements may have opened the window
    Dispatch(std::move(events));
  }
  {
    std::lock_guard lock(mu_);
    apci_machine_->Close("closed by this side");
    connected_ = false;
    socket_.reset();
  }
  cv_.notify_all();
  if (on_event_) on_event_(ConnectionEvent::kClosed);
}

void Connection::Dispatch(std::vector<ApciEvent> events) {
  for (ApciEvent& e : events) {
    switch (e.kind) {
      case ApciEvent::Kind::kAsdu:
        if (on_asdu_) on_asdu_(Asdu::Parse(e.asdu));  // checked by the machine already
        break;
      case ApciEvent::Kind::kStartDtCon:
        if (on_event_) on_event_(ConnectionEvent::kStartDtCon);
        break;
      case ApciEvent::Kind::kStopDtCon:
        if (on_event_) on_event_(ConnectionEvent::kStopDtCon);
        break;
      case ApciEvent::Kind::kActivated:
      case ApciEvent::Kind::kDeactivated:
      case ApciEvent::Kind::kClosed:
        break;
    }
  }
}

bool Connection::SendStartDt() {
  std::lock_guard lock(mu_);
  if (!connected_ || apci_machine_->closed()) return false;
  apci_machine_->SendStartDt(netio::MonotonicMs());
  Flush();
  return true;
}

bool Connection::SendStopDt() {
  std::lock_guard lock(mu_);
  if (!connected_ || apci_machine_->closed()) return false;
  apci_machine_->SendStopDt(netio::MonotonicMs());
  Flush();
  return true;
}

bool Connection::SendAsdu(const Asdu& asdu) {
  std::unique_lock lock(mu_);
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::seconds(std::max(apci_.t1, 0));
  while (true) {
    if (!connected_ || apci_machine_->closed()) return false;
    if (apci_machine_->CanSend()) break;
    // The acknowledgements that would open the window arrive on the connection's own thread,
    // so a handler cannot wait for them.
    if (std::this_thread::get_id() == io_thread_id_.load()) return false;
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout &&
        !(connected_ && apci_machine_->CanSend())) {
      return false;
    }
  }
  apci_machine_->SendAsdu(asdu.bytes(), netio::MonotonicMs());
  Flush();
  return true;
}

bool Connection::SendInterrogation(int cot, int ca, int qoi) {
  Asdu asdu = Asdu::Create(C_IC_NA_1, false, cot, app_.originator_address, ca);
  InformationObject o;
  o.qualifier = static_cast<uint8_t>(qoi);
  asdu.AddObject(o);
  return SendAsdu(asdu);
}

bool Connection::SendCounterInterrogation(int cot, int ca, int qcc) {
  Asdu asdu = Asdu::Create(C_CI_NA_1, false, cot, app_.originator_address, ca);
  InformationObject o;
  o.qualifier = static_cast<uint8_t>(qcc);
  asdu.AddObject(o);
  return SendAsdu(asdu);
}

bool Connection::SendClockSync(int ca, const Cp56Time& time) {
  Asdu asdu = Asdu::Create(C_CS_NA_1, false, cot::kActivation, app_.originator_address, ca);
  InformationObject o;
  o.time = time;
  asdu.AddObject(o);
  return SendAsdu(asdu);
}

bool Connection::SendProcessCommand(int cot, int ca, uint8_t type,
                                    const InformationObject& object) {
  Asdu asdu = Asdu::Create(type, false, cot, app_.originator_address, ca);
  if (!asdu.AddObject(object)) return false;
  return SendAsdu(asdu);
}

}  // namespace iec104
