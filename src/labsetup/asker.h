// The lab set-up's cache of ARP questions: whether a device on a real card's network already
// answers at an address, asked from the card's own address. Answers stay fresh for a minute;
// new questions are asked in the background, at most 32 of one batch at once, and a caller that
// must decide waits a bounded time for them.
#pragma once

#include <atomic>
#include <chrono>
#include <compare>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace labsetup {

// The address asked about, then the source address the request is sent from.
struct Question {
  std::string address;
  std::string source;
  auto operator<=>(const Question&) const = default;
};

// How the rows read answers.
class Answers {
 public:
  struct Result {
    bool used = false;   // a device answered at the address
    bool known = false;  // a fresh answer exists
  };
  virtual ~Answers() = default;
  virtual Result Answer(const std::string& address, const std::string& source) = 0;
};

inline constexpr std::chrono::seconds kFresh{60};
inline constexpr std::chrono::seconds kWaitLimit{10};
inline constexpr std::chrono::milliseconds kWaitPoll{50};
inline constexpr int kBatchSlots = 32;

class Asker final : public Answers {
 public:
  using Clock = std::chrono::steady_clock;

  // One ARP request for the address from the source; true when a device answered (false for
  // texts that are no addresses). Blocks until then; called from many tasks at once. An
  // exception counts as no answer.
  std::function<bool(const std::string& address, const std::string& source)> Ask;
  std::function<Clock::time_point()> Now = [] { return Clock::now(); };
  std::function<void(std::chrono::milliseconds)> Sleep = [](std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
  };

  Asker() = default;
  // Waits for the questions still being asked.
  ~Asker() override;
  Asker(const Asker&) = delete;
  Asker& operator=(const Asker&) = delete;

  // The fresh answer (at most 60 s old); a stale one counts as none, also while it is asked
  // again.
  Result Answer(const std::string& address, const std::string& source) override;
  // Asks, in the background, every question that has no fresh answer and is not being asked.
  // Returns at once.
  void Start(const std::vector<Question>& questions);
  // Start, then waits until every question has a fresh answer or 10 s have passed; the
  // unanswered ones keep being asked.
  void Wait(const std::vector<Question>& questions);

 private:
  struct Recorded {
    bool used = false;
    Clock::time_point at;
  };
  struct Batch {
    std::thread runner;
    std::atomic<bool> done{false};
  };

  bool Fresh(const Question& q, Clock::time_point now) const;  // mu_ held
  void Run(std::vector<Question> batch, Batch* self);
  void Reap();  // joins finished batches; batches_mu_ held

  std::mutex mu_;  // guards known_ and pending_; never held while asking
  std::map<Question, Recorded> known_;
  std::set<Question> pending_;
  std::mutex batches_mu_;
  std::list<std::unique_ptr<Batch>> batches_;
};

// A card's network text "address/prefix": the address before the first "/" and the prefix as
// a decimal number after it; 0 when there is no "/" or the number does not read.
std::pair<std::string, int> Split(const std::string& network);

}  // namespace labsetup
