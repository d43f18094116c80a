// Run and Stop of three golden IEDs with the real IED simulator, browsed through our MMS client.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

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
  // The IED is marked failed just before the event is published: wait for both.
  for (int k = 0;
       k < 500 && (f.c->IedState(f.ids[1]).first != "failed" || f.bus->Count("worker_failed") == 0);
       ++k) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(f.c->IedState(f.ids[1]).first, "failed");
  ASSERT_EQ(f.bus->Count("worker_failed"), 1u);
  // The IED's entry says why, in the words of the event.
  const pyjson::ObjectPtr event = f.bus->Of("worker_failed", 1).front();
  const pyjson::Value* failure = event->Find("error");
  ASSERT_TRUE(failure && failure->IsString());
  EXPECT_FALSE(failure->AsString().empty());
  EXPECT_EQ(f.c->IedStates()[f.ids[1]].error, failure->AsString());
  EXPECT_EQ(f.c->IedStates()[f.ids[0]].error, "");
  EXPECT_EQ(f.c->IedState(f.ids[0]).first, "running");
  // The others still serve; the whole stop ends them and marks every IED stopped.
  mms::client::Connection client;
  client.Connect(f.hosts[0], static_cast<uint16_t>(f.port));
  EXPECT_FALSE(client.GetDomainNames().empty());
  f.c->Close();
  EXPECT_EQ(f.c->IedState(f.ids[1]).first, "stopped");
  EXPECT_EQ(f.c->IedStates()[f.ids[1]].error, "");
}

// A bus that makes records as the engine's bus does: "id", "kind", "timestamp" (seconds), then
// the payload's keys.
class StampingBus final : public runtime::Bus {
 public:
  pyjson::ObjectPtr Publish(const std::string& kind, const pyjson::ObjectPtr& payload) override {
    auto record = pyjson::NewObjectSize(3 + (payload ? payload->Len() : 0));
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    record->Set("id", ++id_).Set("kind", kind).Set("timestamp", now);
    if (payload) {
      for (const auto& e : payload->entries()) record->Set(e.key, e.value);
    }
    if (kind == "connection") ++connections;
    return record;
  }
  std::atomic<int64_t> connections{0};

 private:
  std::atomic<int64_t> id_{0};
};

// Peers that associate with a simulated IED and close, in a loop from three threads: the run
// log counts the flood (a few lines a second for the peer) and keeps the run's own records.
TEST(RunE2E, AFloodOfAssociationsKeepsTheRunLogSmall) {
  auto bus = std::make_shared<StampingBus>();
  Fixture f(bus);
  f.c->Start();
  ASSERT_EQ(f.c->State(), "running");
  auto [host, port] = f.c->Endpoint(f.ids[0]);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> associations{0};
  std::vector<std::thread> peers;
  for (int i = 0; i < 3; ++i) {
    peers.emplace_back([&, host = host, port = port.AsInt()] {
      while (!stop) {
        try {
          mms::client::Connection client;
          client.Connect(host, static_cast<uint16_t>(port));
          ++associations;
        } catch (const std::exception&) {
        }
      }
    });
  }
  const auto began = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(10s);
  stop = true;
  for (auto& t : peers) t.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  f.c->Stop();
  ASSERT_EQ(f.c->State(), "stopped");

  std::string run;
  for (const auto& e : fs::directory_iterator(f.tmp / "logs")) {
    if (e.is_directory()) run = e.path().string();
  }
  ASSERT_FALSE(run.empty());
  uint64_t bytes = 0;
  int64_t own = 0, lines = 0, counted = 0;
  for (const auto& e : fs::directory_iterator(run)) {
    bytes += e.file_size();
    if (!e.path().filename().string().starts_with("events-")) continue;
    std::ifstream in(e.path());
    for (std::string line; std::getline(in, line);) {
      ++lines;
      pyjson::ObjectPtr r = pyjson::Decode(line).AsObject();
      const pyjson::Value* kind = r->Find("kind");
      if (kind->AsString() == "runtime" || kind->AsString() == "ied_runtime") ++own;
      if (kind->AsString() == "event_summary") counted += r->Find("count")->AsInt();
    }
  }
  std::printf(
      "%lld associations in %.1f s (%lld connection events): run log %llu bytes, %lld "
      "lines, %lld events counted\n",
      static_cast<long long>(associations.load()), seconds,
      static_cast<long long>(bus->connections.load()), static_cast<unsigned long long>(bytes),
      static_cast<long long>(lines), static_cast<long long>(counted));
  EXPECT_GT(associations.load(), 100);
  EXPECT_GE(own, 2);  // "running" and "stopped" at least
  EXPECT_GT(counted, 0);
  // 32 MB in a 40 s flood: 0.8 MB a second at most, with room for the run's own lines.
  EXPECT_LT(bytes, static_cast<uint64_t>(800'000 * (seconds + 2)));
}

}  // namespace
}  // namespace runtime_e2e
