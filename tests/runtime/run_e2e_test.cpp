// Run and Stop of three golden IEDs with the real IED simulator, browsed through our MMS client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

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

// A Run after an edit of one IED: only that IED's model file is written again (the others keep
// their time and inode, and their models), and it serves its new value.
TEST(RunE2E, ASecondRunRewritesOnlyTheEditedIed) {
  Fixture f;
  struct Written {
    ino_t inode;
    int64_t ns;
  };
  auto written = [&](const std::string& id) {
    struct stat st {};
    EXPECT_EQ(::stat((fs::path(f.tmp.path()) / "runtime" / (id + ".cfg")).c_str(), &st), 0);
    return Written{st.st_ino, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec};
  };
  f.c->Start();
  ASSERT_EQ(f.c->State(), "running");
  std::vector<std::shared_ptr<const runtime::IedModel>> models;
  std::vector<Written> before;
  for (const auto& id : f.ids) {
    models.push_back(f.c->RunningOf(id)->model);
    before.push_back(written(id));
  }
  f.c->Stop();

  // The edit gives IED2 a new object with another model text; the others keep theirs.
  const pyjson::ObjectPtr doc = f.project->Current();
  auto ieds = pyjson::NewList();
  const pyjson::ListPtr listed = doc->Get("ieds")->AsList();
  for (const auto& v : *listed) ieds->push_back(v);
  std::string cfg = (*ieds)[1].AsObject()->Get("cfg")->AsString();
  const std::string old_ref = "\"P1CTRL/LLN0.GCB01\"";
  ASSERT_NE(cfg.find(old_ref), std::string::npos);
  cfg.replace(cfg.find(old_ref), old_ref.size(), "\"P1CTRL/LLN0.GCB02\"");
  auto edited = pyjson::Object::FromEntries((*ieds)[1].AsObject()->entries());
  edited->Set("cfg", cfg);
  (*ieds)[1] = pyjson::Value(edited);
  auto next = pyjson::Object::FromEntries(doc->entries());
  next->Set("ieds", ieds);
  f.project->Replace(next);

  f.c->Start();
  ASSERT_EQ(f.c->State(), "running");
  for (size_t i = 0; i < f.ids.size(); ++i) {
    SCOPED_TRACE(f.ids[i]);
    const Written after = written(f.ids[i]);
    const bool same = after.inode == before[i].inode && after.ns == before[i].ns;
    EXPECT_EQ(same, i != 1);
    EXPECT_EQ(f.c->RunningOf(f.ids[i])->model == models[i], i != 1);
  }
  mms::client::Connection client;
  client.Connect(f.hosts[1], static_cast<uint16_t>(f.port));
  const mms::Value ref =
      client.Read(mms::ObjectName::Domain("P2PROT", "LGOS1$SP$GoCBRef$setSrcRef"));
  EXPECT_EQ(ref.text(), "P1CTRL/LLN0.GCB02");
  f.c->Stop();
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
