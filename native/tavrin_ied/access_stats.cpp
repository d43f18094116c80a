#include "tavrin_ied/access_stats.h"

#include <chrono>

namespace tavrin_ied {

using nlohmann::json;

AccessStats::~AccessStats() { Stop(); }

AccessStats::PeerAccess* AccessStats::Entry(const std::string& peer) {
  auto it = peers_.find(peer);
  if (it != peers_.end()) return &it->second;
  if (peers_.size() >= kMaxPeers) return nullptr;
  return &peers_[peer];
}

void AccessStats::NoteConnection(const std::string& peer, bool connected) {
  std::lock_guard lock(mutex_);
  PeerAccess* entry = Entry(peer);
  if (entry == nullptr) return;
  entry->connected = connected;
  if (!connected) entry->rcbs.clear();
  dirty_ = true;
}

void AccessStats::NoteRead(std::string_view domain, std::string_view item,
                           const std::string& peer) {
  std::string key(domain);
  key += '/';
  key += item.substr(0, item.find('$'));
  std::lock_guard lock(mutex_);
  PeerAccess* entry = Entry(peer);
  if (entry == nullptr) return;
  ++entry->total_reads;
  if (entry->reads.size() < kMaxKeys || entry->reads.count(key) != 0) {
    ++entry->reads[key];
  } else {
    ++entry->reads["(other)"];
  }
  dirty_ = true;
}

void AccessStats::NoteReportBlock(const std::string& peer, const std::string& key, int kind) {
  if (kind != 2 && kind != 4 && kind != 5) return;
  std::lock_guard lock(mutex_);
  PeerAccess* entry = Entry(peer);
  if (entry == nullptr) return;
  if (kind == 4) {
    entry->rcbs.insert(key);
  } else {
    entry->rcbs.erase(key);
  }
  dirty_ = true;
}

void AccessStats::NoteWrite(const std::string& peer, const std::string& control_ref) {
  std::lock_guard lock(mutex_);
  PeerAccess* entry = Entry(peer);
  if (entry == nullptr) return;
  if (entry->writes.size() < kMaxKeys || entry->writes.count(control_ref) != 0) {
    ++entry->writes[control_ref];
  }
  dirty_ = true;
}

void AccessStats::Flush() {
  json clients = json::array();
  {
    std::lock_guard lock(mutex_);
    if (!dirty_) return;
    for (auto it = peers_.begin(); it != peers_.end();) {
      PeerAccess& p = it->second;
      clients.push_back(json{{"peer", it->first},
                             {"connected", p.connected},
                             {"reads", json(p.reads)},
                             {"total_reads", p.total_reads},
                             {"writes", json(p.writes)},
                             {"rcbs", json(p.rcbs)}});
      p.reads.clear();
      p.writes.clear();
      it = p.connected ? std::next(it) : peers_.erase(it);
    }
    dirty_ = false;
  }
  sink_(json{{"event", "mms_access"}, {"clients", std::move(clients)}});
}

void AccessStats::Start() {
  std::lock_guard lock(mutex_);
  if (running_) return;
  running_ = true;
  thread_ = std::thread([this] { Run(); });
}

void AccessStats::Stop() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  peers_.clear();
  dirty_ = false;
}

void AccessStats::Run() {
  std::unique_lock lock(mutex_);
  while (running_) {
    wake_.wait_for(lock, std::chrono::seconds(1), [this] { return !running_; });
    lock.unlock();
    Flush();
    lock.lock();
  }
  // A stop can land between a flush and the next check of running_; what was noted since then
  // still goes out before the thread ends.
  lock.unlock();
  Flush();
}

}  // namespace tavrin_ied
