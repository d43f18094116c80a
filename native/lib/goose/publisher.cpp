#include "goose/publisher.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <utility>

#include "netio/clock.h"

namespace goose {

namespace {

constexpr uint64_t kNsPerMs = 1'000'000;
constexpr uint32_t kMaxCounter = std::numeric_limits<uint32_t>::max();

class NetioClock final : public Clock {
 public:
  uint64_t WallNs() const override { return netio::NowNs(); }
  uint64_t MonotonicNs() const override { return netio::MonotonicNs(); }
};

uint32_t TimeAllowedToLive(const PublisherConfig& config) {
  if (config.time_allowed_to_live_ms != 0) return config.time_allowed_to_live_ms;
  return static_cast<uint32_t>(std::min<uint64_t>(uint64_t{config.max_time_ms} * 2, kMaxCounter));
}

uint32_t FirstGap(const PublisherConfig& config) {
  if (config.min_time_ms == 0 || config.min_time_ms >= config.max_time_ms) {
    return config.max_time_ms;
  }
  return config.min_time_ms;
}

const PublisherConfig& Checked(const PublisherConfig& config) {
  if (config.max_time_ms == 0) {
    throw std::invalid_argument("GOOSE control block " + config.gocb_ref + " has a MaxTime of 0");
  }
  return config;
}

std::unique_ptr<Transport> OpenAdapter(const std::string& interface, const MacAddress&) {
  try {
    return PcapTransport::Open(interface);
  } catch (const TransportError&) {
    return nullptr;
  }
}

}  // namespace

uint32_t detail::NextCounter(uint32_t value) { return value == kMaxCounter ? 1 : value + 1; }

const Clock& SystemClock() {
  static const NetioClock clock;
  return clock;
}

Publisher::Publisher(PublisherConfig config, std::vector<mms::Value> data_set, const Clock& clock)
    : config_(Checked(config)),
      tal_ms_(TimeAllowedToLive(config_)),
      clock_(clock),
      data_set_(std::move(data_set)) {
  CheckFits(data_set_);
}

void Publisher::CheckFits(const std::vector<mms::Value>& data_set) const {
  Frame frame;
  frame.destination = config_.destination;
  frame.vlan = config_.vlan;
  frame.pdu.gocb_ref = config_.gocb_ref;
  frame.pdu.dat_set = config_.dat_set;
  frame.pdu.go_id = config_.go_id;
  frame.pdu.time_allowed_to_live_ms = tal_ms_;
  frame.pdu.st_num = kMaxCounter;
  frame.pdu.sq_num = kMaxCounter;
  frame.pdu.conf_rev = config_.conf_rev;
  frame.pdu.all_data = data_set;
  EncodeFrame(frame);
}

std::vector<uint8_t> Publisher::BuildFrame() const {
  Frame frame;
  frame.destination = config_.destination;
  frame.source = source_;
  frame.vlan = config_.vlan;
  frame.app_id = config_.app_id;
  Pdu& pdu = frame.pdu;
  pdu.gocb_ref = config_.gocb_ref;
  pdu.time_allowed_to_live_ms = tal_ms_;
  pdu.dat_set = config_.dat_set;
  pdu.go_id = config_.go_id;
  pdu.t = t_;
  pdu.st_num = st_num_;
  pdu.sq_num = sq_num_;
  pdu.simulation = config_.simulation;
  pdu.conf_rev = config_.conf_rev;
  pdu.nds_com = config_.nds_com;
  pdu.all_data = data_set_;
  return EncodeFrame(frame);
}

std::vector<uint8_t> Publisher::NewState() {
  st_num_ = detail::NextCounter(st_num_);
  sq_num_ = 0;
  t_ = UtcTimeFromNs(clock_.WallNs(), config_.time_quality);
  gap_ms_ = FirstGap(config_);
  next_due_ns_ = clock_.MonotonicNs() + gap_ms_ * kNsPerMs;
  return BuildFrame();
}

void Publisher::Send(Transport& transport, std::span<const uint8_t> frame) {
  const bool sent = transport.Send(frame);
  std::lock_guard state(state_mutex_);
  ++frames_sent_;
  if (!sent) ++frames_dropped_;
}

bool Publisher::Enable(std::shared_ptr<Transport> transport) {
  if (!transport) return false;
  std::lock_guard send(send_mutex_);
  std::vector<uint8_t> frame;
  {
    std::lock_guard state(state_mutex_);
    if (enabled_.load()) return false;
    transport_ = std::move(transport);
    source_ = config_.source.value_or(transport_->SourceAddress().value_or(MacAddress{}));
    frame = NewState();
    enabled_.store(true);
  }
  Send(*transport_, frame);
  return true;
}

bool Publisher::Disable() {
  std::lock_guard send(send_mutex_);
  std::lock_guard state(state_mutex_);
  if (!enabled_.load()) return false;
  enabled_.store(false);
  transport_.reset();
  return true;
}

void Publisher::Publish(std::vector<mms::Value> data_set) {
  CheckFits(data_set);
  std::lock_guard send(send_mutex_);
  std::vector<uint8_t> frame;
  {
    std::lock_guard state(state_mutex_);
    data_set_ = std::move(data_set);
    if (!enabled_.load()) return;
    frame = NewState();
  }
  Send(*transport_, frame);
}

std::optional<uint64_t> Publisher::NextDueNs() const {
  std::lock_guard state(state_mutex_);
  if (!enabled_.load()) return std::nullopt;
  return next_due_ns_;
}

bool Publisher::Tick() {
  std::lock_guard send(send_mutex_);
  std::vector<uint8_t> frame;
  {
    std::lock_guard state(state_mutex_);
    const uint64_t now = clock_.MonotonicNs();
    if (!enabled_.load() || now < next_due_ns_) return false;
    sq_num_ = detail::NextCounter(sq_num_);
    gap_ms_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t{gap_ms_} * 2, config_.max_time_ms));
    next_due_ns_ += gap_ms_ * kNsPerMs;
    if (next_due_ns_ <= now) next_due_ns_ = now + gap_ms_ * kNsPerMs;
    frame = BuildFrame();
  }
  Send(*transport_, frame);
  return true;
}

uint32_t Publisher::st_num() const {
  std::lock_guard state(state_mutex_);
  return st_num_;
}

uint32_t Publisher::sq_num() const {
  std::lock_guard state(state_mutex_);
  return sq_num_;
}

std::vector<mms::Value> Publisher::data_set() const {
  std::lock_guard state(state_mutex_);
  return data_set_;
}

uint64_t Publisher::frames_sent() const {
  std::lock_guard state(state_mutex_);
  return frames_sent_;
}

uint64_t Publisher::frames_dropped() const {
  std::lock_guard state(state_mutex_);
  return frames_dropped_;
}

PublisherGroup::PublisherGroup(const Clock& clock) : clock_(clock), factory_(OpenAdapter) {}

Publisher& PublisherGroup::Add(PublisherConfig config, std::vector<mms::Value> data_set) {
  publishers_.push_back(
      std::make_unique<Publisher>(std::move(config), std::move(data_set), clock_));
  return *publishers_.back();
}

void PublisherGroup::SetTransportFactory(TransportFactory factory) {
  factory_ = factory ? std::move(factory) : TransportFactory(OpenAdapter);
}

void PublisherGroup::SetInterface(std::string interface) {
  std::lock_guard lock(mutex_);
  interface_ = std::move(interface);
}

std::string PublisherGroup::interface() const {
  std::lock_guard lock(mutex_);
  return interface_;
}

void PublisherGroup::SetEventHook(EventHook hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

Publisher* PublisherGroup::Find(std::string_view gocb_ref) const {
  for (const auto& publisher : publishers_) {
    if (publisher->config().gocb_ref == gocb_ref) return publisher.get();
  }
  return nullptr;
}

bool PublisherGroup::EnableOne(Publisher& publisher) {
  if (publisher.enabled()) return false;
  std::shared_ptr<Transport> transport = factory_(interface(), publisher.config().destination);
  return publisher.Enable(std::move(transport));
}

bool PublisherGroup::WriteGoEna(Publisher& publisher, bool enable) {
  const bool changed = enable ? EnableOne(publisher) : publisher.Disable();
  if (changed) {
    EventHook hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(publisher, enable ? ControlEvent::kEnabled : ControlEvent::kDisabled);
  }
  return publisher.enabled();
}

size_t PublisherGroup::EnableAll() {
  size_t enabled = 0;
  for (const auto& publisher : publishers_) {
    if (EnableOne(*publisher)) ++enabled;
  }
  return enabled;
}

void PublisherGroup::DisableAll() {
  for (const auto& publisher : publishers_) publisher->Disable();
}

std::optional<uint64_t> PublisherGroup::NextDueNs() const {
  std::optional<uint64_t> next;
  for (const auto& publisher : publishers_) {
    const std::optional<uint64_t> due = publisher->NextDueNs();
    if (due && (!next || *due < *next)) next = due;
  }
  return next;
}

size_t PublisherGroup::Tick() {
  size_t sent = 0;
  for (const auto& publisher : publishers_) {
    if (publisher->Tick()) ++sent;
  }
  return sent;
}

}  // namespace goose
