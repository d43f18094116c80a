/*
 * Drives the port classes against a Coordinator that holds a hand-built run, so live values,
 * change delivery and refusals are checked with no simulator up. Fixture decodes one IED, builds
 * its model and tables and installs them under the state lock; each test then wraps that same
 * Coordinator in short-lived ports. What one port writes another must read back: Values sets a
 * number and Gateway returns it. IED "B" is never installed and stands for the unknown id.
 */
#include "runtime/ports/ports.h"

#include <gtest/gtest.h>

#include <condition_variable>

#include "apperr/error.h"

namespace runtime::ports {
namespace {

class CountingBus final : public Bus {
 public:
  // The lock lets Publish be called from several threads at once.
  pyjson::ObjectPtr Publish(const std::string& kind, const pyjson::ObjectPtr& payload) override {
    std::lock_guard lock(mu);
    kinds.push_back(kind);
    auto record = pyjson::NewObject();
    record->Set("kind", kind).Set("payload", payload);
    return record;
  }
  std::mutex mu;
  std::vector<std::string> kinds;
};

// A Coordinator whose run holds IED "A" (two signals) without a worker.
struct Fixture {
  Fixture() {
    Options opt;
    opt.native_dir = "/nonexistent";
    opt.bus = bus;
    c = std::make_unique<Coordinator>(std::move(opt));
    auto ied = pyjson::Decode(R"({"id":"A","name":"A","signals":[
        {"ref":"LD/M.mag","kind":"Float","quality_ref":"LD/M.q","value":1.5},
        {"ref":"LD/M.q","kind":"Quality"}]})")
                   .AsObject();
    auto model = std::make_shared<const IedModel>(ied);
    auto run = std::make_shared<Running>(model, c->tables().ForModel(model), ied);
    // One hold of the state lock covers both calls, so no other holder of it sees the index and
    // the run disagree.
    std::lock_guard lock(c->StateLock());
    c->ReindexLocked({{"A", run}});
    c->SetRunLocked({{"A", run}});
  }
  // Member initializers run before the constructor body, so bus is set when the body copies it
  // into the options. Declared before c, it is also destroyed after it.
  std::shared_ptr<CountingBus> bus = std::make_shared<CountingBus>();
  std::unique_ptr<Coordinator> c;
};

TEST(RuntimePortsTest, LiveValuesThroughTheRunIndex) {
  Fixture f;
  Values values(*f.c);
  EXPECT_TRUE(values.Has("A"));
  EXPECT_FALSE(values.Has("B"));
  EXPECT_FALSE(values.Get("B", "LD/M.mag"));
  EXPECT_FALSE(values.Get("A", "LD/NOPE"));
  EXPECT_EQ(pyjson::Compact(values.Get("A", "LD/M.mag")->value), "1.5");

  // One batch mixes two known refs with one that IED "A" lacks; the known value must still land.
  values.SetLive("A", {{"LD/M.mag", 2.5}, {"LD/NOPE", 1}, {"LD/M.q", 0}});
  values.SetLive("B", {{"LD/M.mag", 9}});  // no table: nothing
  auto got = values.Get("A", "LD/M.mag");
  EXPECT_EQ(pyjson::Compact(got->value), "2.5");
  EXPECT_EQ(pyjson::Compact(got->live_state), R"("fresh")");
  // Going stale changes the state and keeps the value: the Gateway below still reads 2.5, now
  // marked stale.
  values.MarkStale("A");
  values.MarkStale("B");
  EXPECT_EQ(pyjson::Compact(values.Get("A", "LD/M.q")->live_state), R"("stale")");

  Gateway gateway(*f.c);
  auto signal = gateway.GetSignal("A", "LD/M.mag");
  ASSERT_TRUE(signal);
  EXPECT_EQ(pyjson::Compact(signal->value), "2.5");
  EXPECT_EQ(signal->quality_ref, "LD/M.q");
  EXPECT_EQ(signal->live_state, "stale");
  EXPECT_FALSE(gateway.GetSignal("B", "LD/M.mag"));
  EXPECT_EQ(gateway.RunState(), "stopped");
  f.c->Close();
}

TEST(RuntimePortsTest, ChangesReachTheGatewayUnchanged) {
  Fixture f;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Change> seen;
  auto cancel = Gateway(*f.c).Subscribe([&](const Change& change) {
    std::lock_guard lock(mu);
    seen.push_back(change);
    cv.notify_all();
  });
  Values(*f.c).SetLive("A", {{"LD/M.mag", 3}});
  States(*f.c).SetState("A", "real_live");
  {
    std::unique_lock lock(mu);
    // Delivery may come later than the calls that caused it, so the test waits for both changes,
    // five seconds at the longest.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(5), [&] { return seen.size() >= 2; }));
    EXPECT_EQ(seen[0], (Change{"A", "LD/M.mag"}));
    // A state change concerns the whole IED and arrives with an empty ref.
    EXPECT_EQ(seen[1], (Change{"A", ""}));
  }
  cancel();
  EXPECT_EQ(f.c->IedState("A").first, "real_live");
  f.c->Close();
}

TEST(RuntimePortsTest, RefusalsAndTheGatewaysTypedCommand) {
  Fixture f;
  Samples samples(*f.c);
  EXPECT_FALSE(samples.Running("A"));  // in the run, but no simulator up
  // "A" is in the run without a simulator and "B" is unknown, yet both must give the same refusal.
  for (const std::string id : {"A", "B"}) {
    try {
      samples.Apply(id, {{"LD/M.mag", 1}}, "goose_send");
      ADD_FAILURE();
    } catch (const apperr::Error& e) {
      EXPECT_EQ(e.kind(), apperr::Kind::kInvalid);
      EXPECT_EQ(e.message(), "IED is not running");
    }
  }
  EXPECT_THROW(Gateway(*f.c).Endpoint("A"), apperr::Error);
  EXPECT_EQ(RunState(*f.c).State(), "stopped");
  Emitter(*f.c).Emit("probe", pyjson::NewObject());
  EXPECT_EQ(f.bus->kinds, std::vector<std::string>{"probe"});

  TypedRequest request{"A", "LD/CSWI1.Pos", true, true, 2, "op"};
  const TypedCommand command = CommandOf(request);
  EXPECT_EQ(command.ied_id, "A");
  EXPECT_EQ(command.ref, "LD/CSWI1.Pos");
  EXPECT_TRUE(command.value.AsBool());
  EXPECT_TRUE(command.options.test);
  // The request asks for no check, so both flags must come out false.
  EXPECT_FALSE(command.options.interlock_check);
  EXPECT_FALSE(command.options.synchro_check);
  EXPECT_EQ(command.options.or_cat, 2);
  EXPECT_EQ(command.options.or_ident, "op");
  EXPECT_TRUE(StartWorker());
  f.c->Close();
}

}  // namespace
}  // namespace runtime::ports
