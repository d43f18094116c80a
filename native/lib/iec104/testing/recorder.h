// Test helper: what a client and a server saw, recorded from their threads, with bounded waits
// (generous, for loaded machines).
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "iec104/asdu.h"
#include "iec104/connection.h"

namespace iec104::testing {

// One mutex guards both lists: handlers append from other threads while the test thread waits or
// copies. Nothing is ever removed, so a wait for something that has already happened succeeds at
// once. Attach captures this, so the recorder has to outlive the callbacks it installs.
class Recorder {
 public:
  void Event(const std::string& text) {
    {
      std::lock_guard lock(mu_);
      events_.push_back(text);
    }
    cv_.notify_all();
  }
  void Received(const Asdu& asdu) {
    {
      std::lock_guard lock(mu_);
      asdus_.push_back(asdu);
    }
    cv_.notify_all();
  }
  // Waits up to 20 s for pred(events, asdus); returns whether it came.
  template <typename Pred>
  bool WaitFor(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    // The predicate runs with mu_ held, so it may look only at the lists passed to it; calling
    // events() or asdus() from it would lock the same mutex twice.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return pred(events_, asdus_); });
  }
  // Counts from construction, not from the last wait: a test that has waited for 3 and expects 4
  // more asks for 7.
  bool WaitAsdus(size_t count) {
    return WaitFor([count](const auto&, const auto& a) { return a.size() >= count; });
  }
  bool WaitEvent(const std::string& text) {
    return WaitFor([&](const auto& e, const auto&) {
      for (const auto& x : e) {
        if (x == text) return true;
      }
      return false;
    });
  }
  // Returns a copy made under the lock, so the caller can iterate while handlers go on appending.
  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<Asdu> asdus() const {
    std::lock_guard lock(mu_);
    return asdus_;
  }

  // Wires a client's handlers to this recorder.
  void Attach(Connection& c) {
    c.SetConnectionHandler([this](ConnectionEvent e) { Event(Name(e)); });
    c.SetAsduHandler([this](const Asdu& a) {
      Received(a);
      return true;
    });
  }

  static std::string Name(ConnectionEvent e) {
    switch (e) {
      case ConnectionEvent::kOpened:
        return "opened";
      case ConnectionEvent::kClosed:
        return "closed";
      case ConnectionEvent::kStartDtCon:
        return "startdt con";
      case ConnectionEvent::kStopDtCon:
        return "stopdt con";
      case ConnectionEvent::kFailed:
        return "failed";
    }
    return "?";
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::vector<Asdu> asdus_;
};

}  // namespace iec104::testing
