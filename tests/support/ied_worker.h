// The main program's side of a native worker (the IED simulator, control, GOOSE, gateway and
// master workers), for tests and for running a worker by hand: starts the program with its
// standard streams on pipes, sends requests as frames, and sorts what comes back into replies
// (by id) and events (in arrival order).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framechannel/frame_channel.h"
#include "tavrin_xsd/test_child.h"

namespace ied_test {

using nlohmann::json;
using std::chrono::milliseconds;

inline constexpr milliseconds kReplyWait{10000};

class IedWorker {
 public:
  // Starts the worker program at `path`. `on_event`, when given, is called on the reader thread
  // for every event as it arrives.
  explicit IedWorker(const std::string& path, std::function<void(const json&)> on_event = {})
      : child_({path}), on_event_(std::move(on_event)) {
    reader_ = std::thread([this] { ReadFrames(); });
    error_reader_ = std::thread([this] {
      std::string errors = child_.ReadAllErrors();
      std::lock_guard lock(mutex_);
      errors_ = std::move(errors);
    });
  }
  // Closes the worker's input, which ends it, and waits for it.
  ~IedWorker() {
    child_.CloseInput();
    Wait();
  }
  IedWorker(const IedWorker&) = delete;
  IedWorker& operator=(const IedWorker&) = delete;

  // Sends {"version": 1, "id", "op", ...args} and waits for its reply (the whole reply object);
  // throws std::runtime_error when none comes in time.
  json Call(const std::string& op, json args = json::object(), milliseconds wait = kReplyWait) {
    const std::string id = std::to_string(next_id_++);
    args["version"] = 1;
    args["id"] = id;
    args["op"] = op;
    if (!Send(framechannel::EncodeFrame(args))) throw std::runtime_error("worker input closed");
    return WaitReply(id, wait);
  }
  // The result of a request that must succeed; throws with the error text otherwise.
  json Ok(const std::string& op, json args = json::object()) {
    json reply = Call(op, std::move(args));
    if (!reply.value("ok", false)) {
      throw std::runtime_error(op + " failed: " + reply.value("error", reply.dump()));
    }
    return reply.value("result", json());
  }

  // The reply with `id`; throws when none comes in time.
  json WaitReply(const std::string& id, milliseconds wait = kReplyWait) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, wait, [&] { return replies_.count(id) != 0 || ended_; }) ||
        replies_.count(id) == 0) {
      throw std::runtime_error("no reply to request " + id);
    }
    json reply = std::move(replies_[id]);
    replies_.erase(id);
    return reply;
  }

  // The first event (from the first on) named `name` that satisfies `match`.
  std::optional<json> WaitEvent(const std::string& name, milliseconds wait,
                                const std::function<bool(const json&)>& match = {}) {
    std::unique_lock lock(mutex_);
    std::optional<json> found;
    changed_.wait_for(lock, wait, [&] {
      for (const json& e : events_) {
        if (e.value("event", "") == name && (!match || match(e))) {
          found = e;
          return true;
        }
      }
      return ended_;
    });
    return found;
  }
  std::vector<json> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void ClearEvents() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Every frame in arrival order, replies and events.
  std::vector<json> Frames() {
    std::lock_guard lock(mutex_);
    return frames_;
  }

  bool Send(const std::string& bytes) { return child_.Send(bytes); }
  // The worker's process id while it runs.
  pid_t pid() const { return child_.pid(); }
  void CloseInput() { child_.CloseInput(); }
  // Waits for the worker to exit and gives its status (-1 when killed by a signal).
  int Wait() {
    if (!exit_code_) {
      exit_code_ = child_.Wait();
      reader_.join();
      error_reader_.join();
    }
    return *exit_code_;
  }
  // Everything the worker wrote to standard error; complete once Wait has returned.
  std::string Errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  void ReadFrames() {
    for (;;) {
      std::optional<std::string> body = child_.ReadReply();
      if (!body) break;
      json frame = json::parse(*body, nullptr, false);
      if (frame.is_object() && frame.contains("event") && on_event_) on_event_(frame);
      std::lock_guard lock(mutex_);
      frames_.push_back(frame);
      if (frame.is_object() && frame.contains("event")) {
        events_.push_back(frame);
      } else if (frame.is_object() && frame.contains("id")) {
        replies_[frame["id"].get<std::string>()] = frame;
      }
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  tavrin_xsd::test::Child child_;
  std::function<void(const json&)> on_event_;
  uint64_t next_id_ = 1;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, json> replies_;
  std::vector<json> events_;
  std::vector<json> frames_;
  std::string errors_;
  bool ended_ = false;
  std::optional<int> exit_code_;
  std::thread reader_;
  std::thread error_reader_;
};

}  // namespace ied_test
