#include "httpapi/intake.h"

#include <algorithm>
#include <string>

#include "httpapi/respond.h"
#include "memtrim/memtrim.h"

namespace httpapi {

Intake::Pass& Intake::Pass::operator=(Pass&& other) noexcept {
  if (this != &other) {
    Leave();
    intake_ = std::exchange(other.intake_, nullptr);
    large_ = other.large_;
    bytes_ = other.bytes_;
  }
  return *this;
}

void Intake::Pass::Leave() {
  if (intake_ == nullptr) return;
  std::exchange(intake_, nullptr)->Leave(large_, bytes_);
}

Intake::Pass Intake::Enter(const Request& request, int64_t route_limit, int64_t work_bytes) {
  Pass pass;
  int64_t most = 0;
  if (request.body && request.content_length != 0 && route_limit > 0) {
    // A body without a declared length may come up to its route's limit.
    most = request.content_length > 0 ? std::min(request.content_length, route_limit) : route_limit;
  }
  // What the route builds of it is charged as a body of that size: what the request costs is
  // the larger of the two.
  most = std::max(most, work_bytes);
  if (most <= 0) return pass;
  const bool large = most > options_.large_body;
  // No body charges more than the whole small budget, so that each fits once the others left.
  const int64_t bytes = large ? 0 : std::min(most, options_.small_bytes);
  const int slots = std::max(options_.large_at_once, 1);
  std::unique_lock lock(mu_);
  const auto until = std::chrono::steady_clock::now() + options_.wait;
  if (large && (large_ >= slots || !large_waiting_.empty())) {
    const uint64_t ticket = next_ticket_++;
    large_waiting_.push_back(ticket);
    auto turn = [&] { return large_waiting_.front() == ticket && large_ < slots; };
    room_.wait_until(lock, request.done, until, turn);
    const bool got = turn();
    large_waiting_.erase(std::find(large_waiting_.begin(), large_waiting_.end(), ticket));
    // The next in line may have its turn now.
    room_.notify_all();
    if (request.done.stop_requested()) throw AbortHandler();
    if (!got) throw HTTPError(503, std::string(kLargeIntakeBusy));
  } else if (!large && small_ + bytes > options_.small_bytes) {
    auto fits = [&] { return small_ + bytes <= options_.small_bytes; };
    room_.wait_until(lock, request.done, until, fits);
    if (request.done.stop_requested()) throw AbortHandler();
    if (!fits()) throw HTTPError(503, std::string(kSmallIntakeBusy));
  }
  if (large) {
    ++large_;
  } else {
    small_ += bytes;
  }
  pass.intake_ = this;
  pass.large_ = large;
  pass.bytes_ = bytes;
  return pass;
}

void Intake::Leave(bool large, int64_t bytes) {
  {
    std::lock_guard lock(mu_);
    if (large) {
      --large_;
    } else {
      small_ -= bytes;
    }
  }
  room_.notify_all();
  // What a large request built is freed by now; give it back once such work pauses.
  if (large) memtrim::Soon();
}

int Intake::large_taken() const {
  std::lock_guard lock(mu_);
  return large_;
}

size_t Intake::large_waiting() const {
  std::lock_guard lock(mu_);
  return large_waiting_.size();
}

int64_t Intake::small_taken() const {
  std::lock_guard lock(mu_);
  return small_;
}

}  // namespace httpapi
