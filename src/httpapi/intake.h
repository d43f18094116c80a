// How many request bodies the engine takes in at once. Each body is held to its route's limit;
// the intake holds their sum, so that what reading, decoding and handling bodies costs has a
// total however many clients send at once. A route whose own work builds much more than its
// body (it unpacks an archive, or builds a large answer from a request without a body) declares
// that size, and each of its requests is taken as a body of it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>

#include "httpapi/http.h"

namespace httpapi {

struct IntakeOptions {
  // A body over this many bytes is a large one: declared so, or of unknown length on a route
  // that takes more.
  int64_t large_body = int64_t{1} << 20;
  // Large bodies read, decoded and handled at once.
  int large_at_once = 2;
  // The smaller bodies' bytes at once, together (each charged its declared length, or its
  // route's limit when it declares none).
  int64_t small_bytes = int64_t{8} << 20;
  // How long a request waits for room (while its client stays) before it is answered 503.
  std::chrono::milliseconds wait{120000};
};

// The 503 texts of a request that found no room.
inline constexpr std::string_view kLargeIntakeBusy =
    "The engine is busy taking in other large requests; try again in a moment";
inline constexpr std::string_view kSmallIntakeBusy =
    "The engine is busy taking in many requests at once; try again in a moment";

// Safe for any number of requests at once.
class Intake {
 public:
  explicit Intake(IntakeOptions options) : options_(options) {}
  Intake(const Intake&) = delete;
  Intake& operator=(const Intake&) = delete;

  // A request's room in the intake, given back when the pass goes (whatever way its request
  // ended).
  class Pass {
   public:
    Pass() = default;
    Pass(Pass&& other) noexcept { *this = std::move(other); }
    Pass& operator=(Pass&& other) noexcept;
    ~Pass() { Leave(); }

    bool large() const { return large_; }
    int64_t bytes() const { return bytes_; }

   private:
    friend class Intake;
    void Leave();

    Intake* intake_ = nullptr;
    bool large_ = false;
    int64_t bytes_ = 0;
  };

  // Room for the request's body, which its route holds to route_limit, or for the route's own
  // work when that is larger (work_bytes, see Route): nothing for a request without either;
  // else a large place or the small bytes it may carry. Waits for room up to the wait (large
  // ones in the order they came); throws HTTPError 503 with a busy text when none came, and
  // AbortHandler when the request ended meanwhile (its client went away).
  Pass Enter(const Request& request, int64_t route_limit, int64_t work_bytes = 0);

  // What is taken now, for tests.
  int large_taken() const;
  int64_t small_taken() const;
  size_t large_waiting() const;

 private:
  void Leave(bool large, int64_t bytes);

  const IntakeOptions options_;
  mutable std::mutex mu_;
  std::condition_variable_any room_;
  int large_ = 0;
  int64_t small_ = 0;
  // Large bodies waiting, in the order they came: a freed place goes to the oldest, so that
  // clients that keep coming back cannot keep a waiting body out.
  std::deque<uint64_t> large_waiting_;
  uint64_t next_ticket_ = 0;
};

}  // namespace httpapi
