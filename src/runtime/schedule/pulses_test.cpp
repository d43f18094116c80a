/*
 * Runs Pulses against a small simulated attribute, with time moved by hand. Harness supplies the
 * hooks: read and write work on its value and revision, while emitted events and accepted writes
 * are kept as text. A test starts pulses, moves the clock with Pass and compares what Take and
 * writes hold. The last two tests place a cancel or a stop at an exact point of the sequence by
 * acting from inside a hook, so the races are repeated without threads.
 */
#include "runtime/schedule/pulses.h"

#include <gtest/gtest.h>

#include "apperr/error.h"

namespace runtime {
namespace {

using pyjson::Value;
using std::chrono::milliseconds;

// One Boolean attribute "B" (and an INT32 "N") of the simulated IED "I", with a revision that
// every write moves and a guard that refuses a stale revision; timers on a hand-moved clock.
struct Harness {
  base::FakeClock clock;
  base::TimerQueue timers{&clock, false};
  // One value and one revision serve all references, so a write to "B2" also makes the guard of a
  // pending pulse on "B" stale.
  Value value = false;
  int64_t revision = 7;
  bool live = true;
  bool simulated = true;
  int ids = 0;
  std::vector<std::string> events;
  std::vector<std::string> writes;
  std::function<void(const std::string&)> fired;
  // Stands after the members its hooks and timers use, so it is built after them and destroyed
  // before them. Hooks() here is the harness's own method.
  Pulses pulses{Hooks(), &timers};

  Pulses::Hooks Hooks() {
    Pulses::Hooks h;
    h.live = [this] { return live; };
    h.simulated = [this](const std::string& ied) { return simulated && ied == "I"; };
    h.kind_of = [](const std::string&, const std::string& ref) -> std::string {
      if (ref == "B" || ref == "B2") return "BOOLEAN";
      if (ref == "N") return "INT32";
      throw apperr::ValueError("Unknown signal reference");
    };
    h.job = [this](const std::string&, const std::function<void()>& fn) {
      if (!simulated) throw apperr::ValueError("IED is not running");
      fn();
    };
    h.read_versioned = [this](const std::string&, const std::string&) {
      return pyjson::Decode("{\"value\":" + pyjson::Compact(value) +
                            ",\"revision\":" + std::to_string(revision) + "}")
          .AsObject();
    };
    h.write = [this](const std::string&, const std::string&, const Value& v,
                     const std::string& kind, const pyjson::ObjectPtr& guard) {
      // Checked before anything is recorded, so a refused write leaves writes, value and revision
      // as they were.
      if (guard->Find("revision")->AsInt() != revision) {
        throw apperr::ValueError("Signal changed; stale pulse action cancelled");
      }
      writes.push_back(kind + " " + pyjson::Compact(v));
      value = v;
      ++revision;
      return pyjson::Decode("{\"revision\":" + std::to_string(revision) + "}").AsObject();
    };
    h.emit = [this](const std::string& name, const pyjson::ObjectPtr& payload) {
      // Leaves out the IED and the reference to keep the expected texts short; the other keys stay
      // in order.
      auto copy = pyjson::NewObject();
      for (const auto& e : payload->entries()) {
        if (e.key != "ied_id" && e.key != "ref") copy->Set(e.key, e.value);
      }
      events.push_back(name + " " + pyjson::Compact(Value(copy)));
    };
    h.new_id = [this] { return "p" + std::to_string(++ids); };
    h.fired = [this](const std::string& id) {
      if (fired) fired(id);
    };
    return h;
  }

  // Moves the clock in one step and then runs what has come due, so completions have happened when
  // it returns.
  void Pass(int ms) {
    clock.Advance(milliseconds(ms));
    timers.RunDue();
  }
  // Empties the record as it returns it, so the next call shows new events alone.
  std::vector<std::string> Take() { return std::exchange(events, {}); }
};

// Returns an empty text when the pulse was accepted; that pulse then stays pending in the harness.
std::string Refusal(Harness& h, const std::string& ref, const Value& active,
                    const Value& duration) {
  try {
    h.pulses.Start("I", ref, active, duration);
    return "";
  } catch (const apperr::Error& e) {
    return e.message();
  }
}

TEST(PulsesTest, Checks) {
  Harness h;
  const std::string bad = "Pulse requires a Boolean value and 100 to 60000 milliseconds";
  EXPECT_EQ(Refusal(h, "B", true, 99), bad);
  EXPECT_EQ(Refusal(h, "B", true, 60001), bad);
  // Kinds are not converted: a float or a Boolean is no duration, and the number 1 is no Boolean
  // value.
  EXPECT_EQ(Refusal(h, "B", true, 500.0), bad);
  EXPECT_EQ(Refusal(h, "B", true, true), bad);
  EXPECT_EQ(Refusal(h, "B", 1, 500), bad);
  EXPECT_EQ(Refusal(h, "B", true, 100), "");
  EXPECT_EQ(Refusal(h, "B", true, 60000), "");
  EXPECT_EQ(Refusal(h, "N", true, 500), "Pulses require a Boolean signal");
  EXPECT_EQ(Refusal(h, "X", true, 500), "Unknown signal reference");
  h.simulated = false;
  // The order of the checks shows from here on: with both flags false, the last case reports the
  // run and not the IED.
  EXPECT_EQ(Refusal(h, "B", true, 500), "Pulses can only be sent to simulated IEDs");
  h.live = false;
  EXPECT_EQ(Refusal(h, "B", true, 500), "Run the IED before triggering a pulse");
}

TEST(PulsesTest, RestoresAfterTheDuration) {
  Harness h;
  auto answer = h.pulses.Start("I", "B", true, 1000);
  EXPECT_EQ(pyjson::Compact(Value(answer)), R"({"id":"p1","value":true})");
  EXPECT_EQ(
      h.Take(),
      (std::vector<std::string>{R"(pulse_started {"correlation_id":"p1","duration_ms":1000})"}));
  EXPECT_EQ(h.pulses.Pending(), 1u);
  // One millisecond short of the 1000, so nothing may happen yet; the next step reaches it
  // exactly.
  h.Pass(999);
  EXPECT_TRUE(h.Take().empty());
  h.Pass(1);
  EXPECT_EQ(h.Take(),
            (std::vector<std::string>{
                R"(pulse_completed {"correlation_id":"p1","message":"Previous value restored"})"}));
  EXPECT_EQ(h.writes, (std::vector<std::string>{"pulse true", "pulse_return false"}));
  EXPECT_EQ(h.pulses.Pending(), 0u);
}

// The second pulse reads the value while the first holds it at true, so true is what it restores.
// The false from before the first pulse does not come back.
TEST(PulsesTest, ReplacementRestoresTheEarlierActiveValue) {
  Harness h;
  h.pulses.Start("I", "B", true, 1000);
  h.Pass(500);
  h.pulses.Start("I", "B", true, 1000);
  EXPECT_EQ(h.Take(),
            (std::vector<std::string>{
                R"(pulse_started {"correlation_id":"p1","duration_ms":1000})",
                R"(pulse_cancelled {"correlation_id":"p1","message":"Replaced by a newer pulse"})",
                R"(pulse_started {"correlation_id":"p2","duration_ms":1000})"}));
  h.Pass(600);  // the first pulse's time: it was cancelled, nothing happens
  EXPECT_TRUE(h.Take().empty());
  // 500 + 600 + 400 = 1500 ms, which is the second pulse's start at 500 plus its 1000.
  h.Pass(400);
  EXPECT_EQ(h.Take().size(), 1u);
  EXPECT_EQ(h.writes.back(), "pulse_return true");
}

TEST(PulsesTest, CancelledPulsesNeverRestore) {
  Harness h;
  h.pulses.Start("I", "B", true, 1000);
  h.pulses.Start("I", "B2", false, 1000);
  h.Take();
  h.pulses.Cancel("I", "B", true, "Newer signal write");
  EXPECT_EQ(h.Take(),
            (std::vector<std::string>{
                R"(pulse_cancelled {"correlation_id":"p1","message":"Newer signal write"})"}));
  // No pulse belongs to "J", so this cancel is silent and "B2" stays pending for the next one.
  h.pulses.Cancel("J", "", false, "IED stopped");
  EXPECT_TRUE(h.Take().empty());
  h.pulses.Cancel("", "", false, "Simulation stopped");
  EXPECT_EQ(h.Take(),
            (std::vector<std::string>{
                R"(pulse_cancelled {"correlation_id":"p2","message":"Simulation stopped"})"}));
  h.Pass(2000);
  EXPECT_TRUE(h.Take().empty());
  // The cancels took the timers out of the queue too, not just the pulses out of the map.
  EXPECT_EQ(h.timers.Pending(), 0u);
  EXPECT_EQ(h.writes, (std::vector<std::string>{"pulse true", "pulse false"}));
}

// Two ways for a restore to fail, both reported as pulse_failed with the active value left in
// place. First the pulse's write moves the revision from 7 to 8 and the extra step makes it 9, so
// the guard on 8 is refused. Then the IED is no longer simulated when the timer fires, and no
// write is tried.
TEST(PulsesTest, GuardAndStoppedIedFailTheRestore) {
  Harness h;
  h.pulses.Start("I", "B", true, 100);
  ++h.revision;  // a control inside the simulator changed the attribute
  h.Pass(100);
  EXPECT_EQ(
      h.Take().back(),
      R"(pulse_failed {"correlation_id":"p1","message":"Signal changed; stale pulse action cancelled"})");
  EXPECT_EQ(pyjson::Compact(h.value), "true");

  h.pulses.Start("I", "B", false, 100);
  h.simulated = false;
  h.Pass(100);
  EXPECT_EQ(h.Take().back(),
            R"(pulse_failed {"correlation_id":"p2","message":"IED is not running"})");
}

TEST(PulsesTest, RefusedWriteLeavesNoPulse) {
  Harness h;
  Pulses::Hooks hooks = h.Hooks();
  hooks.write = [](auto&, auto&, auto&, auto&, auto&) -> pyjson::ObjectPtr {
    throw apperr::ValueError("Signal changed; stale pulse action cancelled");
  };
  // A second Pulses with the changed hook; it shares the harness's timers and event record, so
  // both can be checked for traces of the refused start.
  Pulses pulses(hooks, &h.timers);
  EXPECT_THROW(pulses.Start("I", "B", true, 100), apperr::Error);
  EXPECT_EQ(pulses.Pending(), 0u);
  // The write throws before the start is announced, so there is no pulse_started that would need
  // an end.
  EXPECT_TRUE(h.Take().empty());
}


// A timer that has fired but whose pulse a cancel reached first: the queue can no longer
// disarm it, yet the completion finds the pulse gone and neither restores nor reports.
TEST(PulsesTest, AFiredTimerLosingToACancelEndsWithTheCancelAlone) {
  for (const std::string message : {"Simulation stopped", "Replaced by a newer pulse"}) {
    SCOPED_TRACE(message);
    Harness h;
    h.pulses.Start("I", "B", true, 500);
    h.Take();
    std::vector<size_t> armed;
    // Runs inside Pass, after the timer has fired and before Complete takes the lock. Cancel and
    // Start may be called from here because that lock is not held yet.
    h.fired = [&](const std::string& id) {
      // The newer pulse fires through the same hook later; without this test it would be replaced
      // in turn.
      if (id != "p1") return;
      armed.push_back(h.timers.Pending());
      if (message == "Simulation stopped") {
        h.pulses.Cancel("", "", false, message);
      } else {
        h.pulses.Start("I", "B", false, 500);
      }
    };
    h.Pass(500);
    EXPECT_EQ(armed, std::vector<size_t>{0});  // fired: no longer in the queue
    const std::string cancelled =
        R"(pulse_cancelled {"correlation_id":"p1","message":")" + message + R"("})";
    if (message == "Simulation stopped") {
      EXPECT_EQ(h.Take(), std::vector<std::string>{cancelled});
      EXPECT_EQ(h.writes, std::vector<std::string>{"pulse true"});
      EXPECT_EQ(h.pulses.Pending(), 0u);
    } else {
      EXPECT_EQ(h.Take(),
                (std::vector<std::string>{
                    cancelled, R"(pulse_started {"correlation_id":"p2","duration_ms":500})"}));
      EXPECT_EQ(h.writes, (std::vector<std::string>{"pulse true", "pulse false"}));
      EXPECT_EQ(h.pulses.Pending(), 1u);  // the newer pulse, untouched
      h.Pass(500);
      EXPECT_EQ(h.Take(), std::vector<std::string>{
                              R"(pulse_completed {"correlation_id":"p2","message":)"
                              R"("Previous value restored"})"});
      // The newer pulse read the true that the first one wrote, so that is its previous value.
      EXPECT_EQ(h.writes.back(), "pulse_return true");
    }
  }
}


// A stop that comes while a pulse is being written finds nothing pending to cancel; the pulse
// sees the stopped run when it registers and ends as cancelled by the stop, never restoring.
TEST(PulsesTest, AStopDuringThePulseWriteCancelsThePulse) {
  Harness h;
  auto hooks = h.Hooks();
  auto write = hooks.write;
  hooks.write = [&](const std::string& ied, const std::string& ref, const Value& v,
                    const std::string& kind, const pyjson::ObjectPtr& guard) {
    // The real write goes first, so the value is already active when the run ends and the
    // registration in Start finds live false.
    auto reply = write(ied, ref, v, kind, guard);
    h.live = false;
    h.pulses.Cancel("", "", false, "Simulation stopped");
    return reply;
  };
  Pulses pulses(hooks, &h.timers);
  auto answer = pulses.Start("I", "B", true, 500);
  // Start still answers as usual, because the write itself succeeded; the stop shows in the events
  // alone.
  EXPECT_EQ(pyjson::Compact(Value(answer)), R"({"id":"p1","value":true})");
  EXPECT_EQ(h.Take(),
            (std::vector<std::string>{
                R"(pulse_started {"correlation_id":"p1","duration_ms":500})",
                R"(pulse_cancelled {"correlation_id":"p1","message":"Simulation stopped"})"}));
  EXPECT_EQ(pulses.Pending(), 0u);
  EXPECT_EQ(h.timers.Pending(), 0u);
  h.Pass(500);
  EXPECT_TRUE(h.Take().empty());
  // No pulse_return follows: the signal keeps the active value after the stop.
  EXPECT_EQ(h.writes, std::vector<std::string>{"pulse true"});
}

}  // namespace
}  // namespace runtime
