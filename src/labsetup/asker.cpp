#include "labsetup/asker.h"

#include <charconv>
#include <semaphore>

namespace labsetup {

Asker::~Asker() {
  std::lock_guard lock(batches_mu_);
  for (auto& b : batches_) {
    if (b->runner.joinable()) b->runner.join();
  }
}

bool Asker::Fresh(const Question& q, Clock::time_point now) const {
  auto it = known_.find(q);
  return it != known_.end() && now - it->second.at <= kFresh;
}

Answers::Result Asker::Answer(const std::string& address, const std::string& source) {
  const Clock::time_point now = Now();
  std::lock_guard lock(mu_);
  const Question q{address, source};
  if (!Fresh(q, now)) return {};
  return {known_.at(q).used, true};
}

void Asker::Start(const std::vector<Question>& questions) {
  std::vector<Question> batch;
  {
    const Clock::time_point now = Now();
    std::lock_guard lock(mu_);
    for (const Question& q : questions) {
      if (pending_.count(q) || Fresh(q, now)) continue;
      pending_.insert(q);
      batch.push_back(q);
    }
  }
  if (batch.empty()) return;
  std::lock_guard lock(batches_mu_);
  Reap();
  auto b = std::make_unique<Batch>();
  Batch* self = b.get();
  b->runner = std::thread(
      [this, batch = std::move(batch), self]() mutable { Run(std::move(batch), self); });
  batches_.push_back(std::move(b));
}

void Asker::Run(std::vector<Question> batch, Batch* self) {
  std::counting_semaphore<kBatchSlots> slots(kBatchSlots);
  std::vector<std::thread> tasks;
  tasks.reserve(batch.size());
  for (const Question& q : batch) {
    slots.acquire();
    tasks.emplace_back([this, q, &slots] {
      bool used = false;
      try {
        used = Ask(q.address, q.source);
      } catch (const std::exception&) {
        used = false;
      }
      {
        const Clock::time_point at = Now();
        std::lock_guard lock(mu_);
        known_[q] = {used, at};
        pending_.erase(q);
      }
      slots.release();
    });
  }
  for (std::thread& t : tasks) t.join();
  self->done = true;
}

void Asker::Reap() {
  for (auto it = batches_.begin(); it != batches_.end();) {
    if ((*it)->done) {
      (*it)->runner.join();
      it = batches_.erase(it);
    } else {
      ++it;
    }
  }
}

void Asker::Wait(const std::vector<Question>& questions) {
  Start(questions);
  const Clock::time_point deadline = Now() + kWaitLimit;
  for (;;) {
    if (Now() >= deadline) return;
    bool all = true;
    for (const Question& q : questions) {
      if (!Answer(q.address, q.source).known) {
        all = false;
        break;
      }
    }
    if (all) return;
    Sleep(kWaitPoll);
  }
}

std::pair<std::string, int> Split(const std::string& network) {
  const size_t slash = network.find('/');
  if (slash == std::string::npos) return {network, 0};
  std::string_view rest = std::string_view(network).substr(slash + 1);
  if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
  int prefix = 0;
  const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), prefix);
  if (ec != std::errc() || end != rest.data() + rest.size() || rest.empty()) prefix = 0;
  return {network.substr(0, slash), prefix};
}

}  // namespace labsetup
