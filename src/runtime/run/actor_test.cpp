/*
 * Exercises the actor with real threads: refusal outside its running time, jobs that never
 * overlap, the form in which failures arrive, and a stop while a job is still running. Latches
 * hold a job inside the actor at a known point, so the tests can pile up callers or begin a stop
 * behind it.
 */
#include "runtime/run/actor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

#include "apperr/error.h"
#include "base/latch.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

// Gives the text of the exception that Do throws, or "" when the job went through.
std::string Failure(Actor& a, Actor::Job job) {
  try {
    a.Do(std::move(job));
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

TEST(ActorTest, RefusesBeforeStartAndAfterStop) {
  Actor a;
  EXPECT_EQ(Failure(a, [] {}), "IED is not running");
  a.Start();
  int runs = 0;
  a.Do([&] { runs++; });
  a.Stop();
  // A second Stop finds closed_ already set and returns without waiting.
  a.Stop();
  try {
    a.Do([&] { runs++; });
    ADD_FAILURE();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
    EXPECT_EQ(e.message(), "IED is not running");
  }
  EXPECT_EQ(runs, 1);
}

TEST(ActorTest, TwentyCallersAtOnceEachGetTheirOwnJobRunAlone) {
  Actor a;
  a.Start();
  // The first job holds the actor while the others queue (16 fit, the rest wait for room).
  base::Latch entered, release;
  std::thread first([&] {
    a.Do([&] {
      entered.Set();
      release.Wait();
    });
  });
  // From here the actor's thread is occupied, so the twenty jobs below have to queue up.
  ASSERT_TRUE(entered.WaitFor(20s));
  std::atomic<bool> running{false};
  std::atomic<bool> overlapped{false};
  // No lock is needed, as each job writes only its own element and its caller reads it after Do
  // returns. The start value -1 is no square, so a job that had not run would show.
  std::vector<int> results(20, -1);
  std::vector<std::thread::id> ran_on(20);
  std::vector<std::thread> callers;
  for (int i = 0; i < 20; i++) {
    callers.emplace_back([&, i] {
      a.Do([&, i] {
        // exchange returns the old value; true means that another job was still between this line
        // and the reset below.
        if (running.exchange(true)) overlapped = true;
        results[i] = i * i;
        ran_on[i] = std::this_thread::get_id();
        running = false;
      });
      // Answered only once the job has run.
      EXPECT_EQ(results[i], i * i);
      EXPECT_NE(ran_on[i], std::this_thread::get_id());
    });
  }
  release.Set();
  first.join();
  for (auto& c : callers) c.join();
  EXPECT_FALSE(overlapped);
  for (int i = 1; i < 20; i++) EXPECT_EQ(ran_on[i], ran_on[0]);  // one actor thread
}

TEST(ActorTest, JobFailures) {
  Actor a;
  a.Start();
  EXPECT_EQ(Failure(a, [] { throw std::runtime_error("boom"); }), "internal error: boom");
  try {
    a.Do([] { throw std::system_error(std::make_error_code(std::errc::broken_pipe), "write"); });
    ADD_FAILURE();
  } catch (const std::runtime_error& e) {
    // Only the start is compared, because what() of a system_error adds the system's text after
    // "write".
    EXPECT_EQ(std::string(e.what()).rfind("internal error: write", 0), 0u) << e.what();
    // The inner error is still there for type tests.
    try {
      std::rethrow_if_nested(e);
      ADD_FAILURE();
    } catch (const std::system_error& inner) {
      EXPECT_EQ(inner.code(), std::errc::broken_pipe);
    }
  }
  // A job's own error passes unchanged.
  EXPECT_EQ(Failure(a, [] { throw apperr::RuntimeError("Native read request timed out"); }),
            "Native read request timed out");
  // An int is no std::exception, so it ends in the catch-all branch of JobError.
  EXPECT_EQ(Failure(a, [] { throw 7; }), "internal error: unknown exception");
  int after = 0;
  a.Do([&] { after++; });  // the actor goes on
  EXPECT_EQ(after, 1);
}

TEST(ActorTest, StopLetsAcceptedJobsRun) {
  auto a = std::make_unique<Actor>();
  a->Start();
  base::Latch entered, release;
  std::atomic<int> done{0};
  std::thread busy([&] {
    a->Do([&] {
      entered.Set();
      release.Wait();
      done++;
    });
  });
  ASSERT_TRUE(entered.WaitFor(20s));
  std::thread stopper([&] { a->Stop(); });
  // Gives the stopper time to enter Stop while the job is still held; the job must then finish all
  // the same.
  std::this_thread::sleep_for(50ms);
  release.Set();
  stopper.join();
  busy.join();
  EXPECT_EQ(done.load(), 1);
  a.reset();
}

}  // namespace
}  // namespace runtime
