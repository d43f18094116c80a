#include "tools/scan/service.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "apperr/error.h"

namespace tools::scan {
namespace {

using namespace std::chrono_literals;
using pyjson::Value;

// A live worker that answers identify from a table (by ip) and records the requests.
class FakeLive : public worker::Process {
 public:
  explicit FakeLive(std::map<std::string, std::string> replies) : replies_(std::move(replies)) {}
  bool Alive() const override { return !closed_; }
  Value Request(std::string_view op, worker::Duration, const pyjson::Object* args) override {
    std::lock_guard lock(mu_);
    requests.push_back(std::string(op) + " " + pyjson::Compact(Value(Merge(args))));
    const std::string ip = args->Find("ip")->AsString();
    auto it = replies_.find(ip);
    if (it == replies_.end()) throw apperr::RuntimeError("Native identify request timed out");
    return pyjson::Decode(it->second);
  }
  void Close() override { closed_ = true; }

  std::vector<std::string> requests;

 private:
  static pyjson::ObjectPtr Merge(const pyjson::Object* o) {
    auto c = pyjson::NewObject();
    for (const auto& e : o->entries()) c->Set(e.key, e.value);
    return c;
  }
  std::mutex mu_;
  std::map<std::string, std::string> replies_;
  std::atomic<bool> closed_{false};
};

struct Fixture {
  std::string exe;
  std::shared_ptr<FakeLive> live;
  std::atomic<int> spawns{0};
  std::atomic<int> hooks{0};
  bool spawn_fails = false;
  std::set<std::string> open;  // hosts whose port answers
  std::map<std::string, std::chrono::milliseconds> delays;

  Fixture() {
    exe = (std::filesystem::temp_directory_path() / ("fake_live_" + std::to_string(getpid())))
              .string();
    std::ofstream(exe) << "";
    live = std::make_shared<FakeLive>(std::map<std::string, std::string>{
        {"10.0.0.2", R"({"ip": "10.0.0.2", "identified": true, "vendor": "V", "model": "M",
                        "revision": "1", "devices": ["LD0"], "connect_ms": 3})"},
        {"10.0.0.5", R"x({"identified": false, "reason": "no IEC 61850 association (MMS error 5)"})x"},
        {"10.0.0.7", R"({"identified": true, "identity_note": "n1", "devices_note": "n2"})"},
        {"10.0.0.9", "5"}});
  }
  ~Fixture() { std::filesystem::remove(exe); }

  std::unique_ptr<Service> Make(memory::Store* store = nullptr,
                                Service::NeighbourReader neighbours = nullptr) {
    auto probe = [this](const std::string& host, int) {
      if (auto d = delays.find(host); d != delays.end()) std::this_thread::sleep_for(d->second);
      return open.count(host) ? platform::ProbeResult{1.5, true} : platform::ProbeResult{};
    };
    auto probe_from = [probe](const std::string&, const std::string& host, int port) {
      return probe(host, port);
    };
    auto spawn = [this](const std::string&, worker::EventCallback) -> std::shared_ptr<worker::Process> {
      ++spawns;
      if (spawn_fails) throw std::system_error(std::make_error_code(std::errc::no_such_file_or_directory), "cannot start");
      return live;
    };
    auto s = std::make_unique<Service>(exe, store, probe, spawn, probe_from,
                                       neighbours ? neighbours : [] { return std::set<std::string>{}; });
    s->OnChange([this](const std::string& topic) {
      EXPECT_EQ(topic, "scan");
      ++hooks;
    });
    return s;
  }
};

ObjectPtr WaitEnd(Service& s) {
  for (int i = 0; i < 3000 && s.Scanning(); ++i) std::this_thread::sleep_for(10ms);
  return s.Status();
}

std::string Ips(const ObjectPtr& status) {
  std::string out;
  for (const Value& e : *status->Find("found")->AsList()) {
    out += e.GetObject()->Find("ip")->AsString() + " ";
  }
  return out;
}

TEST(ScanServiceTest, PortsAndRefusals) {
  for (const Value& ok : {Value(true), Value(102), Value(65535)}) {
    EXPECT_NO_THROW(Service::CheckPort(ok));
  }
  for (const Value& bad : {Value(0), Value(65536), Value(102.0), Value("102"), Value()}) {
    EXPECT_THROW(Service::CheckPort(bad), apperr::Error) << pyjson::Compact(bad);
  }
  Fixture f;
  auto s = f.Make();
  EXPECT_EQ(pyjson::Compact(s->Preview("10.0.0.1-3", 102)),
            R"({"range":"10.0.0.1-3","count":3,"first":"10.0.0.1","last":"10.0.0.3","port":102})");
  EXPECT_THROW(s->Start("10.0.0.0/23", 102), apperr::Error);
  EXPECT_EQ(s->Status()->Find("state")->AsString(), "idle");
  Service missing("/nonexistent/tavrin_live", nullptr);
  try {
    missing.Start("10.0.0.1", 102);
    FAIL();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.kind(), apperr::Kind::kUnavailable);
    EXPECT_EQ(e.message(), "The live client (tavrin_live) is not built yet; rebuild the native programs");
  }
  try {
    s->StartGroups("network", "none", {Group{"k", "c", "C", "r", "", {}}}, 102);
    FAIL();
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.message(), "Nothing to scan: no connected network card has an address");
  }
}

TEST(ScanServiceTest, SingleRangeFindsAndIdentifiesInOrder) {
  Fixture f;
  f.open = {"10.0.0.2", "10.0.0.5", "10.0.0.7", "10.0.0.9", "10.0.0.11"};
  f.delays["10.0.0.2"] = 100ms;  // answers last: the list keeps address order all the same
  auto s = f.Make();
  const ObjectPtr started = s->Start("10.0.0.1-12", 102);
  EXPECT_EQ(started->Find("message")->AsString(), "Looking for IEDs on 12 address(es)");
  try {
    s->Start("10.0.0.1", 102);
  } catch (const apperr::Error& e) {
    EXPECT_EQ(e.message(), "A scan is already running; stop it first");
  }
  const ObjectPtr done = WaitEnd(*s);
  EXPECT_EQ(done->Find("state")->AsString(), "done");
  EXPECT_EQ(Ips(done), "10.0.0.2 10.0.0.5 10.0.0.7 10.0.0.9 10.0.0.11 ");
  EXPECT_EQ(done->Find("probed")->AsInt(), 12);
  EXPECT_EQ(done->Find("message")->AsString(),
            "Done. 5 address(es) answer on port 102, 2 identified as IEC 61850.");
  const auto& found = *done->Find("found")->AsList();
  EXPECT_EQ(pyjson::Compact(found[0]),
            R"({"ip":"10.0.0.2","port":102,"tcp_ms":1.5,"identified":true,"vendor":"V","model":"M","revision":"1","devices":["LD0"],"reason":"","connect_ms":3})");
  EXPECT_EQ(found[1].GetObject()->Find("reason")->AsString(), "no IEC 61850 association (MMS error 5)");
  EXPECT_EQ(found[2].GetObject()->Find("reason")->AsString(), "n1; n2");
  EXPECT_EQ(found[3].GetObject()->Find("reason")->AsString(), "") << "a reply that is no object";
  EXPECT_EQ(pyjson::Compact(*found[4].GetObject()->Find("identified")), "false");
  EXPECT_EQ(found[4].GetObject()->Find("reason")->AsString(), "Native identify request timed out");
  EXPECT_EQ(f.live->requests.front(), R"(identify {"ip":"10.0.0.2","port":102,"timeout_ms":3000})");
  EXPECT_FALSE(f.live->Alive()) << "the search closes its worker";
  EXPECT_GT(f.hooks.load(), 12);
}

TEST(ScanServiceTest, StopAndFailures) {
  Fixture f;
  f.open = {"10.0.0.3"};
  for (int i = 1; i <= 200; ++i) f.delays["10.0.0." + std::to_string(i)] = 20ms;
  auto s = f.Make();
  s->Start("10.0.0.1-200", 102);
  std::this_thread::sleep_for(60ms);
  const ObjectPtr stopped = s->Stop();
  EXPECT_EQ(stopped->Find("state")->AsString(), "stopped");
  EXPECT_EQ(stopped->Find("probed")->AsInt(), 200);
  EXPECT_EQ(stopped->Find("message")->AsString(),
            "Stopped. " + std::to_string(stopped->Find("found")->AsList()->size()) +
                " device(s) found so far.");
  for (const Value& e : *stopped->Find("found")->AsList()) {
    EXPECT_EQ(e.GetObject()->Find("reason")->AsString(), "Identifying\u2026");
  }
  // A new search is accepted after Stop; a worker that cannot start fails the range search.
  f.spawn_fails = true;
  f.delays.clear();
  s->Start("10.0.0.3", 102);
  const ObjectPtr failed = WaitEnd(*s);
  EXPECT_EQ(failed->Find("state")->AsString(), "failed");
  EXPECT_EQ(failed->Find("message")->AsString().rfind("The scan stopped: cannot start", 0), 0u);
}

TEST(ScanServiceTest, NetworksSearchSortsAndPutsNeighboursFirst) {
  Fixture f;
  Group g1{"{A}|10.0.0.0/24", "{A}", "Wired", "10.0.0.0/24", "10.0.0.1", {}};
  for (int i = 20; i >= 2; --i) g1.hosts.push_back("10.0.0." + std::to_string(i));
  Group pc{"this-pc", "this-pc", "This PC: simulated IEDs", "127.50.0.0/24", "", {"127.50.0.9"}};
  f.open = {"10.0.0.2", "10.0.0.7", "10.0.0.12", "127.50.0.9"};
  f.spawn_fails = true;  // every answering address gets the start error as its reason
  auto probe_order = [&] {
    return std::set<std::string>{"10.0.0.12"};
  };
  auto s = f.Make(nullptr, probe_order);
  s->StartGroups("network", "Wired 10.0.0.0/24", {g1, pc}, 102);
  const ObjectPtr done = WaitEnd(*s);
  EXPECT_EQ(done->Find("state")->AsString(), "done");
  EXPECT_EQ(Ips(done), "10.0.0.2 10.0.0.7 10.0.0.12 127.50.0.9 ");
  EXPECT_EQ(f.spawns.load(), 1) << "no second start after a failed one";
  const auto& found = *done->Find("found")->AsList();
  EXPECT_EQ(pyjson::Compact(*found[0].GetObject()->Find("identified")), "false");
  EXPECT_EQ(found[0].GetObject()->Find("reason")->AsString(), "cannot start: No such file or directory");
  EXPECT_EQ(found[0].GetObject()->Find("group")->AsString(), "{A}|10.0.0.0/24");
  EXPECT_EQ(found[0].GetObject()->Find("local")->AsString(), "10.0.0.1");
  EXPECT_EQ(done->Find("mode")->AsString(), "network");
  const auto& groups = *done->Find("groups")->AsList();
  EXPECT_EQ(groups[0].GetObject()->Find("probed")->AsInt(), 19);
  EXPECT_EQ(groups[0].GetObject()->Find("found")->AsInt(), 3);
  EXPECT_TRUE(groups[0].GetObject()->Find("checked_at")->IsFloat());
  EXPECT_EQ(done->Find("message")->AsString(),
            "Done. 4 address(es) answer on port 102, 0 identified as IEC 61850.");
}

TEST(ScanServiceTest, IdleStatusShowsTheSavedForm) {
  const auto dir = std::filesystem::temp_directory_path() / ("scan_store_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  memory::Store store((dir / "tool-settings.json").string());
  Fixture f;
  {
    auto s = f.Make(&store);
    EXPECT_EQ(s->Status()->Find("range")->AsString(), "");
    s->Start("10.0.0.1-2", 1020);
    WaitEnd(*s);
  }
  auto again = f.Make(&store);
  const ObjectPtr idle = again->Status();
  EXPECT_EQ(idle->Find("state")->AsString(), "idle");
  EXPECT_EQ(idle->Find("range")->AsString(), "10.0.0.1-2");
  EXPECT_EQ(pyjson::Compact(*idle->Find("port")), "1020");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tools::scan
