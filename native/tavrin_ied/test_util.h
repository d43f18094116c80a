// Test helpers: a frame sink that keeps every frame, with waits for the ones a test expects, and a
// pipe to wait on.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tavrin_ied/event_sink.h"

namespace tavrin_ied::test {

class RecordingSink {
 public:
  FrameSink sink() {
    return [this](const nlohmann::json& frame) {
      std::lock_guard lock(mutex_);
      frames_.push_back(frame);
      changed_.notify_all();
    };
  }

  std::vector<nlohmann::json> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  // The frames whose "event" is `name`.
  std::vector<nlohmann::json> Events(const std::string& name) const {
    std::vector<nlohmann::json> out;
    for (const auto& f : frames()) {
      if (f.value("event", "") == name) out.push_back(f);
    }
    return out;
  }
  // Waits until a frame satisfies `match` and gives it; nullopt after `timeout`.
  std::optional<nlohmann::json> WaitFor(const std::function<bool(const nlohmann::json&)>& match,
                                        std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    std::optional<nlohmann::json> found;
    changed_.wait_for(lock, timeout, [&] {
      for (const auto& f : frames_) {
        if (match(f)) {
          found = f;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::optional<nlohmann::json> WaitForEvent(const std::string& name,
                                             std::chrono::milliseconds timeout) {
    return WaitFor([&](const nlohmann::json& f) { return f.value("event", "") == name; }, timeout);
  }
  void Clear() {
    std::lock_guard lock(mutex_);
    frames_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<nlohmann::json> frames_;
};

// A pipe whose read end never becomes readable unless the test writes.
class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(fds_), 0); }
  ~Pipe() {
    ::close(fds_[0]);
    ::close(fds_[1]);
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_fd() const { return fds_[0]; }
  void Write() { EXPECT_EQ(::write(fds_[1], "x", 1), 1); }

 private:
  int fds_[2];
};

}  // namespace tavrin_ied::test
