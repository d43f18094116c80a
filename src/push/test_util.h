// Test helpers of the push package: a route index whose GET routes answer texts that a test
// changes, and waiting for work of other tasks without fixed sleeps.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "httpapi/http.h"
#include "push/topic.h"

namespace push::testing {

// Every catalogue pattern as a GET route that answers the body set for it ("{}" by default)
// and counts its calls.
class FakeRoutes {
 public:
  FakeRoutes() {
    for (const Spec& s : Specs(nullptr, nullptr)) Set(s.pattern, "{}");
  }
  void Set(const std::string& pattern, std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    answers_[pattern] = {status, std::move(body)};
  }
  int Calls(const std::string& pattern) {
    std::lock_guard lock(mu_);
    return calls_[pattern];
  }
  std::string LastTarget(const std::string& pattern) {
    std::lock_guard lock(mu_);
    return targets_[pattern];
  }
  RouteIndex Index(const std::string& without = "") {
    RouteIndex index;
    std::lock_guard lock(mu_);
    for (const auto& [pattern, answer] : answers_) {
      if (pattern == without) continue;
      index.Add(pattern,
                [this, pattern = pattern](httpapi::ResponseWriter& w, httpapi::Request& r) {
                  Answer a;
                  {
                    std::lock_guard lock(mu_);
                    ++calls_[pattern];
                    targets_[pattern] = r.target;
                    a = answers_[pattern];
                  }
                  w.WriteHeader(a.status);
                  w.Write(a.body);
                });
    }
    return index;
  }

 private:
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::map<std::string, int> calls_;
  std::map<std::string, std::string> targets_;
};

// Polls until done() holds or 30 s have passed (a bound for failures only: callers expect it to
// hold, often within milliseconds, but a loaded machine may take seconds); returns done().
inline bool Eventually(const std::function<bool()>& done) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace push::testing
