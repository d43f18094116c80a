// The engine's gatekeeper: which source addresses and gocbRefs belong to the simulated IEDs,
// whether a simulated frame may go to the real network, and whether a frame heard there may
// reach the listener. One gate per IED closes ("held") when a real device publishes one of the
// IED's gocbRefs, until the user chooses; each IED is limited to a rate towards the network.
//
// Thread-safe: every call takes the guard's lock; nothing is ever forgotten.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "tavrin_goose/frame.h"

namespace tavrin_goose {

// "open", "held", "blocked" or "forced".
using Gate = std::string;

struct Conflict {
  std::string ied;       // "ied_id"
  std::string gocb_ref;  // "gocb_ref"
  std::string src;       // "src_mac", the real device's address as text

  friend bool operator==(const Conflict&, const Conflict&) = default;
};

// A fixed one-second window per IED.
class Limits {
 public:
  explicit Limits(int per_second) : per_second_(per_second) {}
  // Counts the frame in the IED's window (a new window starts at the first frame 1 s or more
  // after the current one's start) and allows it while the count is at most the rate.
  bool Allow(const std::string& ied, uint64_t now_ns);

 private:
  struct Window {
    uint64_t start = 0;
    int64_t count = 0;
  };
  int per_second_;
  std::unordered_map<std::string, Window> windows_;
};

struct Verdict {
  bool pass = false;
  std::string reason;  // when not passing
};

class Guard {
 public:
  explicit Guard(int per_second = 1000) : limits_(per_second) {}

  // Registers an IED's address and gocbRefs; the first registration of an address opens its
  // IED's gate, later ones only add gocbRefs. A gocbRef belongs to the IED that registered it
  // last.
  void Register(const std::string& ied, const std::vector<std::string>& refs, const Mac& mac);
  // Whether the frame's source is a registered address.
  bool FromApp(const Info& info);
  // Whether a simulated frame may go to the network now; reasons "invalid", "unknown_source",
  // "foreign_ref", "held", "blocked", "rate".
  Verdict MaySend(uint64_t now_ns, const Info& info);
  // Whether a frame from the network may reach the listener; reasons "reflection" and
  // "conflict". `conflict` is set when this frame closed an open gate.
  Verdict FromWire(const Info& info, std::optional<Conflict>* conflict);
  // "stop" blocks, "continue" forces the IED's gate. Throws std::runtime_error with
  // "IED %s is not sending GOOSE" or "choice must be stop or continue".
  Gate Choose(const std::string& ied, const std::string& choice);
  // The recorded conflicts whose IED's gate is "held".
  std::vector<Conflict> Waiting();
  std::map<std::string, Gate> Gates();

 private:
  struct Source {
    std::string ied;
    Mac mac{};
    std::set<std::string> refs;
  };
  struct MacHash {
    size_t operator()(const Mac& m) const {
      uint64_t v = 0;
      for (uint8_t b : m) v = v << 8 | b;
      return std::hash<uint64_t>()(v);
    }
  };

  std::mutex mu_;
  std::unordered_map<Mac, Source*, MacHash> by_mac_;
  std::vector<std::unique_ptr<Source>> sources_;
  std::unordered_map<std::string, Source*> by_ref_;
  std::map<std::string, Gate> gates_;
  std::map<std::string, Conflict> conflicts_;
  Limits limits_;
};

}  // namespace tavrin_goose
