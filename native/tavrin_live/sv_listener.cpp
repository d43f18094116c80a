/*
 * Supervises a set of Sampled Values streams on one adapter, writing periodic events for each and
 * a single event for a publisher that matches none. Start builds the streams and their
 * subscriptions, opens the captures and launches the supervisor thread last. ASDU callbacks update
 * the streams under table_mu_, and the supervisor reads and resets their interval counts under the
 * same lock. The own capture's thread fills the publisher map and drives the receiver's ticks.
 * Stop joins the supervisor before Discard ends the captures and frees the streams that the
 * callbacks point at.
 */
#include "tavrin_live/sv_listener.h"

#include <poll.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <stdexcept>

#include "tavrin_live/adapters.h"
#include "tavrin_live/goose_listener.h"

namespace tavrin_live {

using nlohmann::json;

namespace {

constexpr const char* kCannotOpen = "Could not open the network adapter for Sampled Values";

std::string Upper(std::string text) {
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

// The device name of the adapter with that identifier (letter case aside).
std::string DeviceForAdapter(const std::string& id) {
  // Only the requested identifier is upper-cased, so the match relies on Adapters() giving its
  // GUIDs in upper case.
  const std::string wanted = Upper(id);
  const json adapters = Adapters();
  for (const json& adapter : adapters.at("adapters")) {
    if (adapter.at("guid").get<std::string>() == wanted) return adapter.at("name");
  }
  throw std::runtime_error("The selected network adapter is not visible to libpcap");
}

// The fallback stands in for an absent key only; a key that is present with null or a wrong type
// throws.
template <typename T>
T Optional(const json& entry, const char* key, T fallback) {
  return entry.contains(key) ? entry.at(key).get<T>() : fallback;
}

}  // namespace

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// --- own capture ---

bool SvCapture::Open(const std::string& device, Tick tick) {
  // Ends an earlier capture first, so its thread is joined before the handle and wake-up it uses
  // are replaced.
  Close();
  try {
    handle_ = capture::Handle::Open(device, sv::CaptureOptions());
    stop_ = std::make_unique<netio::Wakeup>();
  } catch (const std::exception&) {
    handle_.reset();
    stop_.reset();
    return false;
  }
  // Run waits with poll, which ignores negative descriptors, so a handle without one could not
  // wake it. Returning false lets Start fall back to the receiver's own thread.
  if (handle_->fd() < 0) {
    handle_.reset();
    stop_.reset();
    return false;
  }
  // Set before the thread starts, because Run reads it without a lock.
  tick_ = std::move(tick);
  thread_ = std::thread([this] { Run(); });
  return true;
}

// The thread uses the handle, the wake-up and the tick, so it is woken and joined before they are
// released.
void SvCapture::Close() {
  if (thread_.joinable()) {
    stop_->Wake();
    thread_.join();
  }
  handle_.reset();
  stop_.reset();
  tick_ = nullptr;
  std::lock_guard lock(mu_);
  publishers_.clear();
}

SvCapture::Publishers SvCapture::Snapshot() {
  std::lock_guard lock(mu_);
  return publishers_;
}

void SvCapture::Record(std::span<const uint8_t> packet) {
  const std::optional<SvPublisher> publisher = PeekSvFrame(packet);
  if (!publisher) return;
  std::string key = SvPublisherKey(publisher->app_id, publisher->mac);
  std::lock_guard lock(mu_);
  auto found = publishers_.find(key);
  // At the limit of 1000 keys a new publisher is dropped while known ones are still updated, which
  // bounds the memory on a busy network.
  if (found != publishers_.end()) {
    found->second = *publisher;
  } else if (publishers_.size() < kSvPublisherLimit) {
    publishers_.emplace(std::move(key), *publisher);
  }
}

// Tells whether at least one packet was read, also when an error ended the loop; Run picks its
// next wait from that.
bool SvCapture::Drain() {
  bool read = false;
  while (true) {
    try {
      if (!handle_->Next(buffer_)) break;
    } catch (const capture::Error&) {
      break;  // ends this wake-up's drain only
    }
    read = true;
    Record(buffer_);
  }
  return read;
}

void SvCapture::Run() {
  pollfd fds[2] = {{handle_->fd(), POLLIN, 0}, {stop_->fd(), POLLIN, 0}};
  while (true) {
    bool active = Drain();
    if (tick_) {
      while (tick_()) active = true;
    }
    // Just the own capture and the stop wake-up are polled, so the receiver's packets raise no
    // wake-up themselves. After any activity the loop therefore looks again within 20 ms; after an
    // idle pass it sleeps until a descriptor is ready.
    const int ready = ::poll(fds, 2, active ? kSvRepollMs : -1);
    if (ready < 0 && errno != EINTR) return;
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) return;
  }
}

// --- listener ---

json SvListener::Start(const json& request) {
  if (receiver_) throw std::runtime_error("Sampled Values listener already running");
  if (!CaptureStatus().at("available").get<bool>()) {
    throw std::runtime_error("libpcap is not installed, so Sampled Values cannot be received");
  }
  // The list is parsed and counted before the adapter is looked up, so a malformed or oversized
  // list is refused with nothing opened.
  const std::vector<json> entries = request.at("streams").get<std::vector<json>>();
  if (entries.size() > kSvStreamLimit) {
    throw std::runtime_error("At most " + std::to_string(kSvStreamLimit) +
                             " Sampled Values streams are supervised");
  }
  const std::string device = DeviceForAdapter(request.at("adapter_guid").get<std::string>());
  receiver_ = std::make_unique<sv::Receiver>();
  try {
    std::map<std::string, sv::Receiver::SubscriberId> subscribers;
    for (const json& entry : entries) {
      auto stream = std::make_unique<SvStream>();
      stream->key = entry.at("key").get<std::string>();
      stream->mac = entry.at("mac").get<std::string>();
      // The cast keeps the low 16 bits: 81921 (0x14001) becomes 16385 (0x4001).
      stream->app_id = static_cast<uint16_t>(framechannel::TruncatedInt64(entry.at("app_id")));
      stream->layout = Optional<std::string>(entry, "layout", "raw");
      stream->per_cycle = Optional<int32_t>(entry, "per_cycle", 0);
      stream->wrap = Optional<int32_t>(entry, "wrap", 0);
      stream->channels = Optional<std::vector<std::string>>(entry, "channels", {});
      stream->scale = Optional<std::vector<double>>(entry, "scale", {});
      // One state per channel name, because BuildRx uses the same index for both.
      stream->channel_states.resize(stream->channels.size());
      const std::optional<goose::MacAddress> mac = ParseGooseMac(stream->mac);
      if (!mac) throw std::runtime_error("Invalid Sampled Values MAC address " + stream->mac);
      // The key in the frames' own form, so that a MAC requested in lower case still matches
      // its publisher.
      stream->publisher_key = SvPublisherKey(stream->app_id, goose::FormatMac(*mac));
      // Stays valid when the unique_ptr moves into streams_. The subscriber must be gone before
      // its stream is destroyed, which is why a repeated key unsubscribes before the map entry is
      // overwritten.
      SvStream* target = stream.get();
      const auto id = receiver_->Subscribe(*mac, stream->app_id,
                                           [this, target](const sv::Frame&, const sv::Asdu& asdu) {
                                             std::lock_guard lock(table_mu_);
                                             OnSvAsdu(*target, asdu, SteadyMs());
                                           });
      // A repeated key replaces the earlier stream, whose subscriber leaves with it.
      if (auto found = subscribers.find(stream->key); found != subscribers.end()) {
        receiver_->Unsubscribe(found->second);
        found->second = id;
      } else {
        subscribers.emplace(stream->key, id);
      }
      std::lock_guard lock(table_mu_);
      streams_[stream->key] = std::move(stream);
    }
    // The receiver starts without a thread of its own and is driven by the capture's tick. The
    // tick holds a raw receiver pointer, so the capture must close before the receiver is
    // destroyed.
    if (!receiver_->StartThreadless(device)) throw std::runtime_error(kCannotOpen);
    sv::Receiver* receiver = receiver_.get();
    if (!options_.own_capture || !capture_.Open(device, [receiver] { return receiver->Tick(); })) {
      // The threadless start is undone before the receiver is started again with its own thread.
      receiver_->StopThreadless();
      if (!receiver_->Start(device) || !receiver_->IsRunning()) {
        throw std::runtime_error(kCannotOpen);
      }
    }
    const int64_t now = SteadyMs();
    {
      // Publisher keys mark what is not to be reported as unknown. Setting last_report_ms here
      // makes the first rate cover the time since the start.
      std::lock_guard lock(table_mu_);
      for (auto& [key, stream] : streams_) {
        known_.insert(stream->publisher_key);
        stream->last_report_ms = now;
      }
    }
    // Must be true before the thread exists, or the supervisor's first wait would end it at once.
    running_.store(true);
    supervisor_ = std::thread([this] { SuperviseLoop(); });
    std::lock_guard lock(table_mu_);
    // Counts distinct keys: two entries with the same key give 1.
    return json{{"listening", true}, {"streams", streams_.size()}};
  } catch (...) {
    // Drops whatever was built, so receiver_ is null again and a later Start is not refused as
    // already running.
    Discard();
    throw;
  }
}

void SvListener::Discard() {
  // The capture goes first because its tick calls the receiver. Both are stopped before table_mu_
  // is taken, since a callback in progress needs that lock to finish.
  capture_.Close();
  if (receiver_) receiver_->Stop();
  receiver_.reset();
  std::lock_guard lock(table_mu_);
  streams_.clear();
  known_.clear();
  reported_.clear();
  cap_reported_ = false;
}

void SvListener::Stop() {
  {
    // Changing the flag under wake_mu_ keeps it from falling between the supervisor's check and
    // its wait, where the notification would be missed.
    std::lock_guard lock(wake_mu_);
    running_.store(false);
  }
  wake_.notify_all();
  if (supervisor_.joinable()) supervisor_.join();
  Discard();
}

json SvListener::BuildRx(SvStream& stream, int64_t now_ms, const SvCapture::Publishers& seen) {
  const int64_t elapsed = now_ms - stream.last_report_ms;
  // With 2000 ASDUs in 500 ms the rate is 4000 per second. When no time has passed the previous
  // rate stays, which avoids a division by zero.
  if (elapsed > 0) stream.rate = static_cast<double>(stream.interval_asdus) * 1000.0 / elapsed;
  stream.interval_asdus = 0;
  stream.last_report_ms = now_ms;
  json values = json::array();
  for (size_t k = 0; k < stream.channel_states.size(); ++k) {
    const SvChannel& channel = stream.channel_states[k];
    if (!channel.valid) continue;
    values.push_back(json{{"name", stream.channels[k]},
                          {"rms", channel.rms},
                          {"magnitude", channel.magnitude},
                          {"angle", channel.angle}});
  }
  const auto publisher = seen.find(stream.publisher_key);
  json event{{"event", "sv_rx"},
             {"key", stream.key},
             {"state", stream.state},
             {"asdus", stream.asdus},
             {"rate", stream.rate},
             {"sv_id", stream.sv_id},
             {"dataset", stream.dataset},
             {"conf_rev", stream.conf_rev},
             {"smp_rate", stream.smp_rate},
             {"smp_mod", stream.smp_mod},
             {"smp_synch", stream.smp_synch},
             {"lost", stream.lost},
             {"restarts", stream.restarts},
             {"invalid_quality", stream.invalid_quality},
             {"data_size", stream.data_size},
             {"values", std::move(values)},
             {"raw", stream.raw},
             {"simulate", publisher != seen.end() && publisher->second.simulate}};
  // The event has its own copy, so each raw sample is sent once.
  stream.raw.clear();
  return event;
}

void SvListener::Supervise(int64_t now_ms) {
  const SvCapture::Publishers seen = capture_.Snapshot();
  std::lock_guard lock(table_mu_);
  for (auto& [key, stream] : streams_) {
    // A stream that has had no ASDU keeps its initial state. The limit is exclusive: with the last
    // ASDU at 5000, 6000 is still "receiving" and 6001 is "timeout".
    if (stream->asdus > 0) {
      stream->state = now_ms > stream->last_asdu_ms + kSvTimeoutMs ? "timeout" : "receiving";
    }
    events_(BuildRx(*stream, now_ms, seen));
  }
  for (const auto& [key, publisher] : seen) {
    if (known_.count(key) != 0 || reported_.count(key) != 0) continue;
    // The first 500 unknown keys are remembered and reported; the next one causes the single cap
    // event, and further ones stay silent.
    if (reported_.size() < kSvUnknownLimit) {
      reported_.insert(key);
      events_(json{{"event", "sv_unknown"},
                   {"app_id", publisher.app_id},
                   {"mac", publisher.mac},
                   {"src_mac", publisher.src_mac},
                   {"sv_id", publisher.sv_id},
                   {"simulate", publisher.simulate},
                   {"vlan_id", publisher.vlan_id >= 0 ? json(publisher.vlan_id) : json(nullptr)}});
    } else if (!cap_reported_) {
      cap_reported_ = true;
      events_(json{{"event", "sv_unknown_cap"}, {"limit", kSvUnknownLimit}});
    }
  }
}

void SvListener::SuperviseLoop() {
  while (true) {
    {
      std::unique_lock lock(wake_mu_);
      const auto until =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(kSvReportPeriodMs);
      // True means that Stop was called; a spurious wake-up keeps waiting for the same deadline.
      // The lock is released before Supervise, so Stop need not wait for events to be written just
      // to set the flag.
      if (wake_.wait_until(lock, until, [this] { return !running_.load(); })) return;
    }
    Supervise(SteadyMs());
  }
}

}  // namespace tavrin_live
