#include "tavrin_live/goose_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <stdexcept>
#include <vector>

#include "framechannel/request_envelope.h"
#include "netio/error.h"
#include "tavrin_live/values.h"

namespace tavrin_live {

using nlohmann::json;

namespace {

constexpr int kDatasetMaxDepth = 32;
constexpr size_t kInboxDatagram = 65536;
constexpr uint32_t kTimeoutMarginMs = 50;

// Supervision ticks of the process; stats leave on every eighth, across restarts.
std::atomic<int32_t> g_ticks{0};

const char* Origin(bool from_wire) { return from_wire ? "wire" : "app"; }

json DatasetValue(const mms::Value& value, int depth) {
  if (depth > kDatasetMaxDepth) return nullptr;
  if (value.Is(mms::Type::kArray) || value.Is(mms::Type::kStructure)) {
    json list = json::array();
    for (const mms::Value& element : value.elements()) {
      list.push_back(DatasetValue(element, depth + 1));
    }
    return list;
  }
  return ValueToJson(value);
}

}  // namespace

std::optional<goose::MacAddress> ParseGooseMac(const std::string& text) {
  unsigned parts[6];
  if (std::sscanf(text.c_str(), "%x-%x-%x-%x-%x-%x", &parts[0], &parts[1], &parts[2], &parts[3],
                  &parts[4], &parts[5]) != 6) {
    return std::nullopt;
  }
  goose::MacAddress mac;
  for (size_t i = 0; i < mac.size(); ++i) mac[i] = static_cast<uint8_t>(parts[i] & 0xFF);
  return mac;
}

json DatasetValuesJson(const std::vector<mms::Value>& values) {
  json list = json::array();
  for (const mms::Value& value : values) list.push_back(DatasetValue(value, 1));
  return list;
}

// --- inbox ---

uint16_t GooseInbox::Open(FrameHandler handler, std::optional<uint16_t> sender_port) {
  if (open_.load()) throw std::runtime_error("GOOSE inbox already open");
  constexpr const char* kCannotOpen = "Could not open the GOOSE inbox on 127.0.0.1";
  netio::UdpSocket socket;
  try {
    socket = netio::UdpSocket::Bind(netio::ParseEndpoint("127.0.0.1", 0));
  } catch (const netio::Error& e) {
    throw std::runtime_error(e.kind() == netio::ErrorKind::kSystem
                                 ? "Could not create the GOOSE inbox socket"
                                 : kCannotOpen);
  }
  socket.SetBuffers(kInboxBuffer);
  // The engine sends the frames of a batch as one segmented message; taken whole, it is split
  // here rather than in the engine's time on the way in.
  socket.ReceiveSegmented();
  if (sender_port.has_value()) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(*sender_port);
    peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
      throw std::runtime_error(kCannotOpen);
    }
  }
  try {
    stop_ = std::make_unique<netio::Wakeup>();
  } catch (const std::exception&) {
    throw std::runtime_error(kCannotOpen);
  }
  socket_ = std::move(socket);
  handler_ = std::move(handler);
  open_.store(true);
  thread_ = std::thread([this] { ReceiveLoop(); });
  return socket_.port();
}

void GooseInbox::Close() {
  if (!open_.exchange(false)) return;
  stop_->Wake();
  if (thread_.joinable()) thread_.join();
  socket_.Close();
  stop_.reset();
  handler_ = nullptr;
}

void GooseInbox::ReceiveLoop() {
  std::vector<uint8_t> buffer(kInboxDatagram);
  netio::UdpSocket::Received received[1] = {{buffer, 0, {}}};
  while (open_.load()) {
    while (socket_.ReceiveMany(received) == 1) {
      netio::UdpSocket::ForEachDatagram(received[0], [this](std::span<const uint8_t> datagram) {
        if (datagram.size() <= 1) return;
        handler_(datagram.subspan(1), datagram[0] == 1);
      });
    }
    pollfd fds[2] = {{socket_.fd(), POLLIN, 0}, {stop_->fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[1].revents != 0) stop_->Drain();
  }
}

// --- listener ---

GooseListener::~GooseListener() { Stop(); }

json GooseListener::Start(const json& request) {
  if (receiver_) throw std::runtime_error("GOOSE listener already running");
  receiver_ = std::make_unique<goose::Receiver>();
  try {
    const json& subscriptions = request.at("subscriptions");
    std::vector<json> entries;
    if (!subscriptions.is_null()) {
      for (const json& entry : subscriptions) entries.push_back(entry);
    }
    for (const json& entry : entries) {
      auto watch = std::make_unique<Watch>();
      watch->key = entry.at("key").get<std::string>();
      watch->gocb_ref = entry.at("gocb_ref").get<std::string>();
      watch->conf_rev = static_cast<int32_t>(framechannel::TruncatedInt64(
          entry.contains("conf_rev") ? entry.at("conf_rev") : json(0)));
      watch->dataset_ref = entry.value("dataset_ref", std::string());
      watch->go_id = entry.value("go_id", std::string());
      const std::string mac_text = entry.at("mac").get<std::string>();
      const std::optional<goose::MacAddress> mac = ParseGooseMac(mac_text);
      if (!mac) throw std::runtime_error("Invalid GOOSE MAC address " + mac_text);
      const auto app_id =
          static_cast<uint16_t>(framechannel::TruncatedInt64OrBoolean(entry.at("app_id")));
      Watch* target = watch.get();
      watch->subscriber = receiver_->Subscribe(
          watch->gocb_ref, app_id, *mac,
          [this, target](const goose::Received& received) { OnSubscribed(*target, received); });
      // A repeated key replaces the earlier watch, whose subscriber leaves with it.
      if (auto found = watches_.find(watch->key); found != watches_.end()) {
        receiver_->Unsubscribe(found->second->subscriber);
        found->second = std::move(watch);
      } else {
        watches_.emplace(target->key, std::move(watch));
      }
    }
    receiver_->SetObserver([this](const goose::Received& received) { OnUnknown(received); });
    std::optional<uint16_t> sender_port;
    if (request.contains("sender_port")) {
      const int64_t port = framechannel::TruncatedInt64(request.at("sender_port"));
      if (port < 1 || port > 65535) throw std::runtime_error("GOOSE sender port is out of range");
      sender_port = static_cast<uint16_t>(port);
    }
    const uint16_t port = inbox_.Open(
        [this](std::span<const uint8_t> frame, bool from_wire) { HandleFrame(frame, from_wire); },
        sender_port);
    running_.store(true);
    supervisor_ = std::thread([this] { SuperviseLoop(); });
    return json{{"listening", true}, {"inbox_port", port}, {"subscriptions", watches_.size()}};
  } catch (...) {
    Discard();
    throw;
  }
}

void GooseListener::Discard() {
  inbox_.Close();
  receiver_.reset();
  std::lock_guard lock(state_mu_);
  watches_.clear();
  reported_unknown_.clear();
  cap_reported_ = false;
}

void GooseListener::Stop() {
  {
    std::lock_guard lock(wake_mu_);
    running_.store(false);
  }
  wake_.notify_all();
  if (supervisor_.joinable()) supervisor_.join();
  Discard();
}

void GooseListener::HandleFrame(std::span<const uint8_t> frame, bool from_wire) {
  std::lock_guard lock(receive_mu_);
  if (!receiver_) return;
  current_from_wire_ = from_wire;
  current_frame_ = frame;
  receiver_->Handle(frame);
  current_frame_ = {};
}

void GooseListener::OnSubscribed(Watch& watch, const goose::Received& received) {
  const goose::Pdu& pdu = received.frame.pdu;
  const std::string go_id = pdu.go_id.value_or("");
  std::string problem;
  if (!received.valid) {
    problem = "invalid_frame";
  } else if (watch.conf_rev != 0 && static_cast<uint32_t>(watch.conf_rev) != pdu.conf_rev) {
    problem = "conf_rev_mismatch";
  } else if (!watch.dataset_ref.empty() && watch.dataset_ref != pdu.dat_set) {
    problem = "dataset_mismatch";
  } else if (!watch.go_id.empty() && watch.go_id != go_id) {
    problem = "go_id_mismatch";
  } else if (pdu.nds_com) {
    problem = "needs_commission";
  }
  std::lock_guard lock(state_mu_);
  const bool changed = watch.frames == 0 || pdu.st_num != watch.st_num || problem != watch.problem;
  watch.frames += 1;
  watch.st_num = pdu.st_num;
  watch.sq_num = pdu.sq_num;
  watch.tal_ms = pdu.time_allowed_to_live_ms;
  watch.last = Clock::now();
  watch.problem = problem;
  const std::string label = problem.empty() ? "receiving" : "problem";
  if (!changed && watch.state == label) {
    Release(watch, watch.last);
    return;
  }
  watch.state = label;
  Offer(watch, received.frame,
        Change{received.valid, current_from_wire_, label, problem, watch.frames}, watch.last);
}

json GooseListener::RxEvent(const Watch& watch, const goose::Frame& frame, const Change& change) {
  const goose::Pdu& pdu = frame.pdu;
  json event{{"event", "goose_rx"},
             {"key", watch.key},
             {"gocb_ref", watch.gocb_ref},
             {"origin", Origin(change.from_wire)},
             {"src_mac", goose::FormatMac(frame.source)},
             {"st_num", pdu.st_num},
             {"sq_num", pdu.sq_num},
             {"conf_rev", pdu.conf_rev},
             {"dataset", pdu.dat_set},
             {"go_id", pdu.go_id.value_or("")},
             {"test", pdu.simulation},
             {"tal_ms", pdu.time_allowed_to_live_ms},
             {"source_timestamp", pdu.TimeMs()},
             {"state", change.state},
             {"problem", change.problem},
             {"frames", change.frames}};
  if (change.valid) event["values"] = DatasetValuesJson(pdu.all_data);
  return event;
}

void GooseListener::Offer(Watch& watch, const goose::Frame& frame, Change change,
                          Clock::time_point now) {
  if (!watch.held && now >= watch.sent + kRxGap) {
    Send(watch, frame, change, now);
    return;
  }
  if (watch.held) watch.merged += 1;
  watch.held = std::move(change);
  // Its bytes, not the decoded frame: a flood of changes costs one copy of a frame each.
  watch.held_frame.assign(current_frame_.begin(), current_frame_.end());
  Release(watch, now);
}

void GooseListener::Release(Watch& watch, Clock::time_point now) {
  if (!watch.held || now < watch.sent + kRxGap) return;
  Flush(watch, now);
}

void GooseListener::Flush(Watch& watch, Clock::time_point now) {
  if (!watch.held) return;
  const Change change = std::move(*watch.held);
  watch.held.reset();
  goose::Frame frame;
  try {
    // The receiver decoded these bytes before, with the same options.
    frame = goose::DecodeFrame(watch.held_frame, goose::DecodeOptions{.keep_bad_data = true});
  } catch (const goose::DecodeError&) {
    return;
  }
  Send(watch, frame, change, now);
}

void GooseListener::Send(Watch& watch, const goose::Frame& frame, const Change& change,
                         Clock::time_point now) {
  json event = RxEvent(watch, frame, change);
  if (watch.merged > 0) event["merged"] = watch.merged;
  watch.merged = 0;
  watch.sent = now;
  events_(event);
}

void GooseListener::OnUnknown(const goose::Received& received) {
  const goose::Frame& frame = received.frame;
  const goose::Pdu& pdu = frame.pdu;
  std::lock_guard lock(state_mu_);
  for (const auto& [key, watch] : watches_) {
    if (watch->gocb_ref == pdu.gocb_ref) return;
  }
  if (reported_unknown_.count(pdu.gocb_ref) != 0) return;
  if (reported_unknown_.size() < kUnknownLimit) {
    reported_unknown_.insert(pdu.gocb_ref);
    events_(json{{"event", "goose_unknown"},
                 {"gocb_ref", pdu.gocb_ref},
                 {"app_id", static_cast<int64_t>(frame.app_id)},
                 {"mac", goose::FormatMac(frame.destination)},
                 {"src_mac", goose::FormatMac(frame.source)},
                 {"origin", Origin(current_from_wire_)},
                 {"dataset", pdu.dat_set},
                 {"go_id", pdu.go_id.value_or("")},
                 {"conf_rev", pdu.conf_rev},
                 {"st_num", pdu.st_num},
                 {"test", pdu.simulation},
                 {"vlan_id", frame.vlan ? json(frame.vlan->id) : json(nullptr)}});
  } else if (!cap_reported_) {
    cap_reported_ = true;
    events_(json{{"event", "goose_unknown_cap"}, {"limit", kUnknownLimit}});
  }
}

void GooseListener::Supervise(Clock::time_point now) {
  std::lock_guard lock(state_mu_);
  json list = json::array();
  for (const auto& [key, watch] : watches_) {
    // A held change leaves first, and whole: a time-out after it is the newer state.
    Flush(*watch, now);
    if (watch->frames > 0 && watch->state != "timeout" &&
        now > watch->last + std::chrono::milliseconds(uint64_t{watch->tal_ms} + kTimeoutMarginMs)) {
      watch->state = "timeout";
      // At most one per silence, so it is not held back by the gap.
      events_(json{{"event", "goose_rx"},
                   {"key", watch->key},
                   {"gocb_ref", watch->gocb_ref},
                   {"state", "timeout"},
                   {"problem", "timeout"},
                   {"st_num", watch->st_num},
                   {"sq_num", watch->sq_num},
                   {"frames", watch->frames}});
    }
    uint64_t age_ms = 0;
    if (watch->frames > 0 && now > watch->last) {
      age_ms = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::milliseconds>(now - watch->last).count());
    }
    list.push_back(json{{"key", watch->key},
                        {"frames", watch->frames},
                        {"sq_num", watch->sq_num},
                        {"age_ms", age_ms}});
  }
  if ((g_ticks.fetch_add(1) + 1) % kStatsEveryTicks == 0) {
    events_(json{{"event", "goose_stats"}, {"watches", std::move(list)}});
  }
}

void GooseListener::SuperviseLoop() {
  while (true) {
    {
      std::unique_lock lock(wake_mu_);
      const auto until = Clock::now() + kSupervisionTick;
      if (wake_.wait_until(lock, until, [this] { return !running_.load(); })) return;
    }
    Supervise(Clock::now());
  }
}

}  // namespace tavrin_live
