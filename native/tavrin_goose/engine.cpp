#include "tavrin_goose/engine.h"

#include <fmt/format.h>
#include <sys/random.h>

#include <chrono>
#include <stdexcept>

#include "netio/clock.h"
#include "tavrin_goose/frame.h"
#include "tavrin_goose/log.h"

namespace tavrin_goose {
namespace {

using nlohmann::json;

json ShareEvent(const std::string& state) { return {{"event", "goose_share"}, {"state", state}}; }

json ConflictEvent(const Conflict& c, bool sharing) {
  return {{"event", "goose_conflict"},
          {"ied_id", c.ied},
          {"gocb_ref", c.gocb_ref},
          {"src_mac", c.src},
          {"sharing", sharing}};
}

}  // namespace

Engine::Engine(Emit emit, PortFactory new_port, EngineOptions options)
    : emit_(std::move(emit)),
      new_port_(std::move(new_port)),
      clock_(*options.clock),
      accept_sender_(std::move(options.accept_sender)) {
  if (!accept_sender_) {
    auto check = std::make_shared<SenderCheck>();
    accept_sender_ = [check](const netio::Endpoint& from, uint64_t now_ns) {
      return check->Accept(from, now_ns);
    };
  }
  // Two engines (a running one and its spare) give different addresses with high likelihood.
  if (::getrandom(prefix_, sizeof prefix_, 0) != static_cast<ssize_t>(sizeof prefix_)) {
    const uint64_t t = netio::MonotonicNs();
    prefix_[0] = static_cast<uint8_t>(t >> 8);
    prefix_[1] = static_cast<uint8_t>(t);
  }
  if (options.tick_thread) tick_thread_ = std::thread([this] { TickLoop(); });
}

Engine::~Engine() { Close(); }

json Engine::Open(const std::vector<IED>& ieds) {
  std::lock_guard lock(mu_);
  if (!bus_) {
    bus_ = Bus::Listen();
    bus_thread_ = std::thread([this, bus = bus_] {
      bus->Run([this](std::vector<Bus::Datagram>& batch) { FromBus(batch); });
    });
  }
  json sources = json::object();
  for (const IED& ied : ieds) {
    if (ied.id.empty()) throw std::runtime_error("every IED needs an id");
    auto it = sources_.find(ied.id);
    if (it == sources_.end()) {
      const uint32_t n = ++next_;
      const Mac mac = {0x02,
                       prefix_[0],
                       prefix_[1],
                       static_cast<uint8_t>(n >> 16),
                       static_cast<uint8_t>(n >> 8),
                       static_cast<uint8_t>(n)};
      it = sources_.emplace(ied.id, mac).first;
      ied_by_mac_[mac] = ied.id;
    }
    guard_.Register(ied.id, ied.gocb_refs, it->second);
    sources[ied.id] = MacText(it->second);
  }
  return {{"port", bus_->Port()}, {"sources", std::move(sources)}};
}

std::shared_ptr<Bus> Engine::CurrentBus() {
  std::lock_guard lock(mu_);
  return bus_;
}

void Engine::Deliver(int64_t port) {
  const std::shared_ptr<Bus> bus = CurrentBus();
  if (!bus) throw std::runtime_error("open the engine before setting the inbox");
  bus->SetInbox(port);
}

void Engine::Refuse(const std::string& reason) {
  std::lock_guard lock(counts_.mu);
  ++counts_.refused[reason];
}

template <typename Step>
void Engine::Survive(const char* path, size_t length, Step&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    Refuse("panic");
    Log(fmt::format("goose {} frame of {} bytes dropped after a panic: {}", path, length,
                    e.what()));
  }
}

void Engine::FromBus(std::vector<uint8_t> frame, const netio::Endpoint& from) {
  std::vector<Bus::Datagram> batch(1);
  batch[0] = {frame, from};
  FromBus(batch);
}

void Engine::FromBus(std::vector<Bus::Datagram>& batch) {
  // Grown, never shrunk: each Info keeps the room of its gocbRef for the next batches.
  if (infos_.size() < batch.size()) infos_.resize(batch.size());
  accepted_.clear();
  outgoing_.clear();
  // The datagrams of a batch were waiting together: one reading of the clock serves them all.
  const uint64_t now_ns = clock_.MonotonicNs();
  for (size_t k = 0; k < batch.size(); ++k) {
    Survive("bus", batch[k].frame.size(), [&] {
      if (AcceptBus(batch[k], now_ns, infos_[k])) {
        accepted_.push_back(k);
        outgoing_.push_back(batch[k].frame);
      }
    });
  }
  if (accepted_.empty()) return;
  // Every accepted frame reaches the inbox, whatever happens to it towards the network.
  const std::shared_ptr<Bus> bus = CurrentBus();
  if (bus) {
    bus->DeliverMany(kOriginApp, outgoing_, delivered_);
  } else {
    delivered_.assign(accepted_.size(), false);
  }
  for (size_t j = 0; j < accepted_.size(); ++j) {
    (delivered_[j] ? counts_.delivered_app : counts_.no_inbox)
        .fetch_add(1, std::memory_order_relaxed);
  }
  if (!sharing_.load()) return;
  for (const size_t k : accepted_) {
    const std::span<const uint8_t> frame = batch[k].frame;
    Survive("bus", frame.size(), [&] { ForwardBus(frame, infos_[k]); });
  }
}

bool Engine::AcceptBus(const Bus::Datagram& datagram, uint64_t now_ns, Info& info) {
  counts_.bus_frames.fetch_add(1, std::memory_order_relaxed);
  if (!accept_sender_(datagram.from, now_ns) ||
      Parse(datagram.frame, info) != nullptr || !guard_.FromApp(info)) {
    counts_.bus_rejected.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  return true;
}

void Engine::ForwardBus(std::span<const uint8_t> frame, const Info& info) {
  const Verdict verdict = guard_.MaySend(clock_.MonotonicNs(), info);
  if (verdict.pass) {
    std::shared_ptr<Port> port;
    {
      std::lock_guard lock(mu_);
      port = link_.port;
    }
    // The frame waits in the uplink's queue after the bus has reused its receive buffer.
    if (port && port->Send(std::vector<uint8_t>(frame.begin(), frame.end()))) {
      counts_.sent.fetch_add(1, std::memory_order_relaxed);
    } else {
      Refuse("queue");
    }
    return;
  }
  Refuse(verdict.reason);
  if (verdict.reason == "rate") Storm(info);
}

void Engine::FromWire(std::vector<uint8_t> frame) {
  Survive("wire", frame.size(), [&] { HandleWire(frame); });
}

void Engine::HandleWire(std::vector<uint8_t>& frame) {
  counts_.wire_frames.fetch_add(1, std::memory_order_relaxed);
  Info info;
  if (Parse(frame, info) != nullptr) return;
  NoteReal(info.src);
  std::optional<Conflict> conflict;
  const Verdict verdict = guard_.FromWire(info, &conflict);
  if (conflict) emit_(ConflictEvent(*conflict, sharing_.load()));
  if (!verdict.pass) {
    Refuse(verdict.reason);
    return;
  }
  const std::shared_ptr<Bus> bus = CurrentBus();
  if (bus && bus->Deliver(kOriginWire, frame)) {
    counts_.delivered_wire.fetch_add(1, std::memory_order_relaxed);
  }
}

void Engine::NoteReal(const Mac& src) {
  // Every address that this engine did not hand out is a real device, locally administered
  // ones too: only the engine's own addresses are known to be simulators.
  {
    std::lock_guard lock(mu_);
    if (ied_by_mac_.count(src) != 0) return;
  }
  counts_.real_frames.fetch_add(1, std::memory_order_relaxed);
  if (real_seen_.exchange(true)) return;
  bool held = false;
  {
    std::lock_guard lock(mu_);
    if (RealHeld()) {
      StopSharing();
      held = true;
    }
  }
  if (held) {
    Poke();
    emit_(ShareEvent("real_hold"));
  }
}

void Engine::Storm(const Info& info) {
  std::lock_guard lock(mu_);
  const auto it = ied_by_mac_.find(info.src);
  if (it == ied_by_mac_.end()) return;
  const uint64_t now = clock_.MonotonicNs();
  const auto last = storms_.find(it->second);
  if (last != storms_.end() && now - last->second <= kStormEventNs) return;
  storms_[it->second] = now;
  emit_({{"event", "goose_storm"}, {"ied_id", it->second}, {"limit_per_second", kRatePerSecond}});
}

void Engine::StopSharing() {
  sharing_.store(false);
  if (link_.port) link_.port->AllowSend(false);
}

bool Engine::RealHeld() { return link_.share && !link_.confirm_real && real_seen_.load(); }

bool Engine::SharePending() {
  return link_.share && link_.port && !sharing_.load() && link_.state == "open" && !RealHeld();
}

std::string Engine::ShareState() {
  if (!link_.share) return "off";
  if (!link_.confirm_real && real_seen_.load()) return "real_hold";
  if (sharing_.load()) return "sharing";
  return "checking";
}

json Engine::StatusLocked() {
  return {{"adapter_guid", link_.adapter},
          {"uplink", link_.state},
          {"message", link_.message},
          {"share", ShareState()}};
}

json Engine::Status() {
  std::lock_guard lock(mu_);
  return StatusLocked();
}

json Engine::SetUplink(const std::string& guid, bool share, bool confirm_real) {
  std::unique_lock lock(mu_);
  if (guid != link_.adapter && link_.port) {
    std::shared_ptr<Port> old = std::move(link_.port);
    link_.port.reset();
    sharing_.store(false);
    lock.unlock();
    old->Close();  // its last reports may still arrive and are applied as any other
    lock.lock();
  }
  if (guid != link_.adapter) {
    link_ = Link{};
    link_.adapter = guid;
    link_.state = "closed";
    real_seen_.store(false);
    if (!guid.empty()) {
      link_.state = "opening";
      creating_thread_.store(std::this_thread::get_id());
      try {
        link_.port = new_port_(
            guid, [this](std::vector<uint8_t> frame) { FromWire(std::move(frame)); },
            [this, guid](const std::string& state, const std::string& message) {
              UplinkState(guid, state, message);
            });
      } catch (...) {
        creating_thread_.store(std::thread::id());
        throw;
      }
      creating_thread_.store(std::thread::id());
    }
  }
  const bool previous = link_.share;
  link_.share = !guid.empty() && share;
  link_.confirm_real = confirm_real;
  if (!link_.share || RealHeld()) StopSharing();
  const bool wanted = link_.share;
  std::vector<std::array<std::string, 3>> deferred = std::move(deferred_);
  deferred_.clear();
  const json result = StatusLocked();
  lock.unlock();
  Poke();
  for (const auto& [g, state, message] : deferred) ApplyUplinkState(g, state, message);
  if (!previous && wanted) {
    emit_(ShareEvent(result["share"].get<std::string>()));
    for (const Conflict& c : guard_.Waiting()) emit_(ConflictEvent(c, true));
  }
  if (previous && !wanted) emit_(ShareEvent("off"));
  return result;
}

void Engine::UplinkState(const std::string& guid, const std::string& state,
                         const std::string& message) {
  if (creating_thread_.load() == std::this_thread::get_id()) {
    // Reported by the port while SetUplink creates it, with mu_ held on this thread.
    deferred_.push_back({guid, state, message});
    return;
  }
  ApplyUplinkState(guid, state, message);
}

void Engine::ApplyUplinkState(const std::string& guid, const std::string& state,
                              const std::string& message) {
  {
    std::lock_guard lock(mu_);
    if (guid != link_.adapter || (state == link_.state && message == link_.message)) return;
    link_.state = state;
    link_.message = message;
    if (state != "open") StopSharing();
  }
  Poke();
  emit_(
      {{"event", "goose_uplink"}, {"adapter_guid", guid}, {"state", state}, {"message", message}});
}

void Engine::Poke() {
  std::lock_guard lock(tick_mu_);
  woken_ = true;
  tick_cv_.notify_all();
}

void Engine::TickLoop() {
  for (;;) {
    bool pending = false;
    {
      std::lock_guard lock(mu_);
      pending = SharePending();
    }
    std::unique_lock lock(tick_mu_);
    const auto woken = [this] { return woken_ || stop_tick_; };
    if (pending) {
      // The ticker runs only while a share is pending, so an idle engine never wakes.
      tick_cv_.wait_for(lock, std::chrono::milliseconds(100), woken);
    } else {
      tick_cv_.wait(lock, woken);
    }
    if (stop_tick_) return;
    if (woken_) {
      woken_ = false;
      continue;
    }
    lock.unlock();
    Tick();
  }
}

void Engine::Tick() {
  bool started = false;
  {
    std::lock_guard lock(mu_);
    if (!SharePending()) return;
    const std::optional<uint64_t> since = link_.port->OpenSince();
    if (since && clock_.MonotonicNs() - *since >= kShareDelayNs) {
      link_.port->AllowSend(true);
      sharing_.store(true);
      started = true;
    }
  }
  if (started) emit_(ShareEvent("sharing"));
}

json Engine::Stats() {
  json refused = json::object();
  {
    std::lock_guard lock(counts_.mu);
    for (const auto& [reason, count] : counts_.refused) refused[reason] = count;
  }
  json gates = json::object();
  for (const auto& [ied, gate] : guard_.Gates()) gates[ied] = gate;
  json sources = json::object();
  json link;
  {
    std::lock_guard lock(mu_);
    for (const auto& [ied, mac] : sources_) sources[ied] = MacText(mac);
    link = StatusLocked();
  }
  return {{"bus_frames", counts_.bus_frames.load()},
          {"bus_rejected", counts_.bus_rejected.load()},
          {"delivered_app", counts_.delivered_app.load()},
          {"no_inbox", counts_.no_inbox.load()},
          {"wire_frames", counts_.wire_frames.load()},
          {"delivered_wire", counts_.delivered_wire.load()},
          {"real_frames", counts_.real_frames.load()},
          {"sent", counts_.sent.load()},
          {"refused", std::move(refused)},
          {"gates", std::move(gates)},
          {"sources", std::move(sources)},
          {"link", std::move(link)}};
}

void Engine::Close() {
  std::call_once(closed_, [this] {
    {
      std::lock_guard lock(tick_mu_);
      stop_tick_ = true;
      tick_cv_.notify_all();
    }
    if (tick_thread_.joinable()) tick_thread_.join();
    SetUplink("", false, false);
    std::shared_ptr<Bus> bus;
    {
      std::lock_guard lock(mu_);
      bus = std::move(bus_);
      bus_.reset();
    }
    if (bus) bus->Close();
    if (bus_thread_.joinable()) bus_thread_.join();
  });
}

}  // namespace tavrin_goose
