#include "tavrin_goose/guard.h"

#include <memory>

namespace tavrin_goose {

bool Limits::Allow(const std::string& ied, uint64_t now_ns) {
  auto [it, added] = windows_.try_emplace(ied);
  Window& w = it->second;
  if (added || now_ns - w.start > 999'999'999) w = {now_ns, 0};
  ++w.count;
  return w.count <= per_second_;
}

void Guard::Register(const std::string& ied, const std::vector<std::string>& refs, const Mac& mac) {
  std::lock_guard lock(mu_);
  Source*& source = by_mac_[mac];
  if (source == nullptr) {
    sources_.push_back(std::make_unique<Source>(Source{ied, mac, {}}));
    source = sources_.back().get();
    gates_[ied] = "open";
  }
  for (const std::string& ref : refs) {
    source->refs.insert(ref);
    by_ref_[ref] = source;
  }
}

bool Guard::FromApp(const Info& info) {
  std::lock_guard lock(mu_);
  return by_mac_.count(info.src) != 0;
}

Verdict Guard::MaySend(uint64_t now_ns, const Info& info) {
  if (info.length == 0 || info.length > 1518 || !Multicast(info.dst) || info.gocb_ref.empty()) {
    return {false, "invalid"};
  }
  std::lock_guard lock(mu_);
  const auto it = by_mac_.find(info.src);
  if (it == by_mac_.end()) return {false, "unknown_source"};
  const Source& source = *it->second;
  if (source.refs.count(info.gocb_ref) == 0) return {false, "foreign_ref"};
  const Gate& gate = gates_[source.ied];
  if (gate == "held" || gate == "blocked") return {false, gate};
  if (!limits_.Allow(source.ied, now_ns)) return {false, "rate"};
  return {true, {}};
}

Verdict Guard::FromWire(const Info& info, std::optional<Conflict>* conflict) {
  std::lock_guard lock(mu_);
  if (by_mac_.count(info.src) != 0) return {false, "reflection"};
  const auto it = by_ref_.find(info.gocb_ref);
  if (it == by_ref_.end()) return {true, {}};
  const std::string& ied = it->second->ied;
  Gate& gate = gates_[ied];
  if (gate == "open") {
    gate = "held";
    Conflict c{ied, info.gocb_ref, MacText(info.src)};
    conflicts_[ied] = c;
    if (conflict != nullptr) *conflict = std::move(c);
  }
  return {false, "conflict"};
}

Gate Guard::Choose(const std::string& ied, const std::string& choice) {
  std::lock_guard lock(mu_);
  const auto it = gates_.find(ied);
  if (it == gates_.end()) throw std::runtime_error("IED " + ied + " is not sending GOOSE");
  if (choice == "stop") {
    it->second = "blocked";
  } else if (choice == "continue") {
    it->second = "forced";
  } else {
    throw std::runtime_error("choice must be stop or continue");
  }
  return it->second;
}

std::vector<Conflict> Guard::Waiting() {
  std::lock_guard lock(mu_);
  std::vector<Conflict> waiting;
  for (const auto& [ied, conflict] : conflicts_) {
    if (gates_[ied] == "held") waiting.push_back(conflict);
  }
  return waiting;
}

std::map<std::string, Gate> Guard::Gates() {
  std::lock_guard lock(mu_);
  return gates_;
}

}  // namespace tavrin_goose
