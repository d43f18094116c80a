// A stress run for a ThreadSanitizer build: manual writes of mapped breaker positions (each one
// publishing equipment states and energization), pulses on two signals of a second IED and
// readers of the plant and pulse views, all at once on the real IED simulator, and a Stop in the
// middle of it. Nothing is timed: each thread runs a fixed number of rounds or until the run
// has stopped; what counts is the sanitizer's silence and a run that ends cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/test_util.h"
#include "run_support.h"
#include "runtime/coordinator.h"

namespace runtime_stress {
namespace {

using pyjson::Value;

TEST(RuntimeStress, WritesPulsesReadersAndAStop) {
  // Breakers on IED1 of valid2007B4.scd (double-point positions), pulses on simpleIO.
  auto station = runsupport::ImportFixture("valid2007B4.scd", 'd', {"IED1"}).at(0);
  station->Set("ip", "127.82.0.1").Set("port", runsupport::FreePort());
  auto io = runsupport::ImportFixture("simpleIO_control_tests.cid", 'e').at(0);
  io->Set("ip", "127.82.0.2").Set("port", runsupport::FreePort());
  const std::string sid = station->Find("id")->AsString();
  const std::string id = io->Find("id")->AsString();
  std::vector<std::string> positions;
  for (const auto& sig : *station->Find("signals")->AsList()) {
    const std::string& ref = sig.AsObject()->Find("ref")->AsString();
    if (sig.AsObject()->Find("kind")->AsString() == "Dbpos" && ref.ends_with(".Pos.stVal")) {
      positions.push_back(ref);
    }
  }
  ASSERT_GE(positions.size(), 3u);
  const std::string base = runsupport::ControlRef(*io, "GGIO1.SPCSO1");
  ASSERT_FALSE(base.empty());
  auto point = [&](int n) {
    return base.substr(0, base.size() - 1) + std::to_string(n) + ".stVal";
  };
  auto mapped = [&](const char* node, int n) {
    return std::string(R"({"id": ")") + node + R"(", "data": {"kind": "CB", "state_mapping":
        {"mode": "direct", "source": {"ied_id": ")" +
           sid + R"(", "ref": ")" + positions[n] + R"("}}}})";
  };
  // Infeed, breaker 0, bus, breakers 1 and 2 in parallel to a load.
  auto doc = runsupport::ProjectDoc(
      {station, io},
      pyjson::Decode(R"({"nodes": [{"id": "in", "data": {"kind": "INFEED"}}, )" + mapped("cb2", 0) +
                     ", " + mapped("cb3", 1) + ", " + mapped("cb4", 2) +
                     R"(, {"id": "bus", "data": {"kind": "JUNCTION"}},
          {"id": "out", "data": {"kind": "JUNCTION"}}],
        "edges": [{"id": "w1", "source": "in", "target": "cb2"},
                  {"id": "w2", "source": "cb2", "target": "bus"},
                  {"id": "w3", "source": "bus", "target": "cb3"},
                  {"id": "w4", "source": "bus", "target": "cb4"},
                  {"id": "w5", "source": "cb3", "target": "out"},
                  {"id": "w6", "source": "cb4", "target": "out"}]})"));
  platform::testing::TempFolder tmp;
  auto bus = std::make_shared<runsupport::EventBus>();
  runtime::Coordinator c(
      runsupport::RunOptions(tmp.path(), bus, std::make_shared<runsupport::StaticProject>(doc)));
  c.Start();
  ASSERT_EQ(c.State(), "running");

  constexpr int kRounds = 200;
  std::atomic<int> done{0};
  std::atomic<int64_t> failures{0};
  auto guarded = [&](const std::function<void()>& f) {
    try {
      f();
    } catch (const std::exception&) {
      ++failures;  // refusals once the run has stopped
    }
  };
  std::vector<std::thread> threads;
  for (int n : {0, 1}) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < kRounds; ++i) {
        guarded([&] { c.Update(sid, positions[n], Value(1 + i % 2), Value(), "manual"); });
      }
      ++done;
    });
  }
  for (int n : {1, 4}) {
    threads.emplace_back([&, n] {
      for (int i = 0; i < kRounds / 4; ++i) {
        guarded([&] { c.Pulse(id, point(n), Value(i % 2 == 0), Value(100)); });
      }
      ++done;
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      guarded([&] {
        c.EquipmentStates();
        c.PendingPulses();
        c.ScenarioRuns();
      });
    }
    ++done;
  });
  // Stop once the writers are half way, while everything else still runs.
  while (bus->Count("equipment_state") < kRounds / 2 && done.load() < 5) std::this_thread::yield();
  c.Stop();
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.State(), "stopped");
  EXPECT_EQ(c.PendingPulses(), 0);
  // Every started pulse has exactly one end.
  const size_t started = bus->Count("pulse_started");
  EXPECT_EQ(started, bus->Count("pulse_completed") + bus->Count("pulse_failed") +
                         bus->Count("pulse_cancelled"))
      << bus->Dump();
  std::printf("equipment_state %zu energization %zu pulses %zu failures %lld\n",
              bus->Count("equipment_state"), bus->Count("energization"), started,
              static_cast<long long>(failures.load()));
  c.Close();
}

}  // namespace
}  // namespace runtime_stress
