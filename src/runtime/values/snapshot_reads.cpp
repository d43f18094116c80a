// Reads of running simulated IEDs: many at once per IED through the worker's two-step
// requests, at most 64 in flight, one actor job per IED so no write falls between them.
#include <deque>
#include <thread>

#include "apperr/error.h"
#include "runtime/coordinator.h"

namespace runtime {
namespace {

constexpr size_t kReadsInFlight = 64;

struct Slot {
  pyjson::Value* value;
  std::exception_ptr* err;
};

// Reads every reference of the reads through the IED's worker, at most kReadsInFlight at once;
// returns when all have ended. Runs on the IED's actor.
void ReadOverlapped(Running& run, const std::vector<SnapshotRead*>& reads) {
  if (!run.worker) throw apperr::ValueError("IED is not running");
  std::deque<std::pair<native::Call, Slot>> flying;
  auto land = [&] {
    auto& [call, slot] = flying.front();
    try {
      *slot.value = call.Wait().value_or(pyjson::Value());
    } catch (...) {
      *slot.err = std::current_exception();
    }
    flying.pop_front();
  };
  for (SnapshotRead* read : reads) {
    for (size_t i = 0; i < read->refs.size(); i++) {
      if (flying.size() >= kReadsInFlight) land();
      Slot slot{&read->values[i], &read->errs[i]};
      try {
        flying.emplace_back(run.worker->SendRead(read->refs[i]), slot);
      } catch (...) {
        *slot.err = std::current_exception();
      }
    }
  }
  while (!flying.empty()) land();
}

}  // namespace

std::exception_ptr SnapshotRead::Failure() const {
  for (const auto& e : errs) {
    if (e) return e;
  }
  return nullptr;
}

void Coordinator::ReadSnapshots(std::vector<SnapshotRead>& reads) {
  std::vector<std::pair<runtime::Running*, std::vector<SnapshotRead*>>> by_ied;
  for (SnapshotRead& read : reads) {
    read.values.assign(read.refs.size(), pyjson::Value());
    read.errs.assign(read.refs.size(), nullptr);
    auto it = std::find_if(by_ied.begin(), by_ied.end(),
                           [&](const auto& g) { return g.first == read.target.get(); });
    if (it == by_ied.end()) {
      by_ied.push_back({read.target.get(), {}});
      it = std::prev(by_ied.end());
    }
    it->second.push_back(&read);
  }
  auto task = [](runtime::Running* run, const std::vector<SnapshotRead*>& group) {
    try {
      if (run == nullptr) throw apperr::ValueError("IED is not running");
      run->actor.Do([&] { ReadOverlapped(*run, group); });
    } catch (...) {
      for (SnapshotRead* read : group) {
        if (!read->errs.empty()) read->errs[0] = std::current_exception();
      }
    }
  };
  std::vector<std::jthread> tasks;
  tasks.reserve(by_ied.size());
  for (const auto& [run, group] : by_ied) tasks.emplace_back(task, run, std::cref(group));
}

std::vector<std::optional<pyjson::Value>> Coordinator::ReadSnapshots(
    const std::string& ied_id, const std::vector<std::string>& refs) {
  auto run = SimulatedRun(ied_id);
  if (!run) throw apperr::ValueError("IED is not running");
  SnapshotRead read;
  read.ied_id = ied_id;
  read.target = run;
  read.refs = refs;
  read.values.assign(refs.size(), pyjson::Value());
  read.errs.assign(refs.size(), nullptr);
  run->actor.Do([&] { ReadOverlapped(*run, {&read}); });
  if (auto failure = read.Failure()) std::rethrow_exception(failure);
  return {read.values.begin(), read.values.end()};
}

}  // namespace runtime
