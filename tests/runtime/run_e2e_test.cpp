// Run and Stop of three golden IEDs with the real IED simulator, browsed through our MMS client.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "run_fixture.h"

namespace runtime_e2e {
namespace {

TEST(RunE2E, ThreeGoldenIedsServeUntilStopAndTheSparesComeBack) {
  Fixture f;
  f.c->PrepareSpares();
  f.c->spares().WaitFill();
  ASSERT_EQ(f.c->spares().Ready(), 3u);
  f.c->Start();
  ASSERT_EQ(f.c->State(), "running");
  EXPECT_EQ(f.c->spares().Ready(), 0u);  // every launch took a spare

  std::vector<std::unique_ptr<mms::client::Connection>> clients;
  for (size_t i = 0; i < f.hosts.size(); ++i) {
    SCOPED_TRACE(f.hosts[i]);
    EXPECT_EQ(f.c->IedState(f.ids[i]).first, "running");
    auto [host, port] = f.c->Endpoint(f.ids[i]);
    EXPECT_EQ(host, f.hosts[i]);
    EXPECT_EQ(port.AsInt(), f.port);
    auto client = std::make_unique<mms::client::Connection>();
    client->Connect(f.hosts[i], static_cast<uint16_t>(f.port));
    const auto domains = client->GetDomainNames();
    ASSERT_FALSE(domains.empty());
    EXPECT_FALSE(client->GetVariableNames(domains.front()).empty());
    clients.push_back(std::move(client));
  }

  f.c->Stop();
  EXPECT_EQ(f.c->State(), "stopped");
  for (auto& client : clients) {
    for (int k = 0; k < 200 && client->is_connected(); ++k) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(client->is_connected());
  }
  EXPECT_EQ(f.bus->Count("worker_failed"), 0u);  // workers closed by the stop never fail
  f.c->spares().WaitFill();
  EXPECT_EQ(f.c->spares().Ready(), 3u);
}

TEST(RunE2E, AWorkerKilledFromOutsideFailsItsIed) {
  Fixture f;
  f.c->Start();
  const auto run = f.c->RunningOf(f.ids[1]);
  ASSERT_TRUE(run && run->worker);
  ASSERT_EQ(::kill(run->worker->Pid(), SIGKILL), 0);
  for (int k = 0; k < 500 && f.c->IedState(f.ids[1]).first != "failed"; ++k) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(f.c->IedState(f.ids[1]).first, "failed");
  EXPECT_EQ(f.bus->Count("worker_failed"), 1u);
  EXPECT_EQ(f.c->IedState(f.ids[0]).first, "running");
  // The others still serve; the whole stop ends them and marks every IED stopped.
  mms::client::Connection client;
  client.Connect(f.hosts[0], static_cast<uint16_t>(f.port));
  EXPECT_FALSE(client.GetDomainNames().empty());
  f.c->Close();
  EXPECT_EQ(f.c->IedState(f.ids[1]).first, "stopped");
}

}  // namespace
}  // namespace runtime_e2e
