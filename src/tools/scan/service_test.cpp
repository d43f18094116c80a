#include "tools/scan/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>

#include "apperr/error.h"
#include "push/area.h"
#include "push/topic.h"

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

// Waits (bounded) for the search to end. The largest search takes seconds of a quiet machine
// under the sanitizers: the bound leaves room for one many times slower.
ObjectPtr WaitEnd(Service& s) {
  for (int i = 0; i < 12000 && s.Scanning(); ++i) std::this_thread::sleep_for(10ms);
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
  EXPECT_EQ(
      pyjson::Compact(found[0]),
      R"({"ip":"10.0.0.2","port":102,"tcp_ms":1.5,"identified":true,"vendor":"V","model":"M","revision":"1","devices":["LD0"],"reason":"","connect_ms":3,"devices_count":1})");
  EXPECT_EQ(found[1].GetObject()->Find("reason")->AsString(), "no IEC 61850 association (MMS error 5)");
  EXPECT_EQ(found[2].GetObject()->Find("reason")->AsString(), "n1; n2");
  EXPECT_EQ(found[3].GetObject()->Find("reason")->AsString(), "") << "a reply that is no object";
  EXPECT_EQ(pyjson::Compact(*found[4].GetObject()->Find("identified")), "false");
  EXPECT_EQ(found[4].GetObject()->Find("reason")->AsString(), "Native identify request timed out");
  EXPECT_THAT(f.live->requests,
              ::testing::Contains(R"(identify {"ip":"10.0.0.2","port":102,"timeout_ms":3000})"));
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

// A live worker whose identify answers come from a function, after a delay, counting how many
// requests are under way at once and the longest wait a request was given.
class ScriptLive : public worker::Process, public worker::Killer {
 public:
  using Answer = std::function<Value(const std::string& ip)>;
  ScriptLive(Answer answer, std::chrono::milliseconds delay)
      : answer_(std::move(answer)), delay_(delay) {}
  bool Alive() const override { return !closed_; }
  Value Request(std::string_view, worker::Duration timeout, const pyjson::Object* args) override {
    const int now = ++busy;
    for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
    }
    for (int64_t seen = wait_ms;
         timeout.count() > seen && !wait_ms.compare_exchange_weak(seen, timeout.count());) {
    }
    {
      std::unique_lock lock(mu_);
      killed_cv_.wait_for(lock, delay_, [&] { return killed_; });
      if (killed_) {
        --busy;
        throw apperr::RuntimeError("Native worker exited: 1");
      }
    }
    --busy;
    return answer_(args->Find("ip")->AsString());
  }
  void Close() override { closed_ = true; }
  void Kill() override {
    std::lock_guard lock(mu_);
    killed_ = true;
    killed_cv_.notify_all();
  }

  std::atomic<int> busy{0}, most{0};
  std::atomic<int64_t> wait_ms{0};

 private:
  Answer answer_;
  std::chrono::milliseconds delay_;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::condition_variable killed_cv_;
  bool killed_ = false;
};

std::unique_ptr<Service> Scripted(const std::string& exe, std::set<std::string> open,
                                  std::function<std::shared_ptr<worker::Process>()> spawn) {
  auto probe = [open = std::make_shared<std::set<std::string>>(std::move(open))](
                   const std::string& host, int) {
    return open->count(host) ? platform::ProbeResult{1.5, true} : platform::ProbeResult{};
  };
  return std::make_unique<Service>(
      exe, nullptr, probe, [spawn](const std::string&, worker::EventCallback) { return spawn(); },
      [probe](const std::string&, const std::string& host, int port) { return probe(host, port); },
      [] { return std::set<std::string>{}; });
}

// A reply naming `count` logical devices of `size` characters (one shared list).
Value Listing(size_t count, size_t size, const std::string& vendor = "V") {
  auto names = pyjson::NewList();
  for (size_t i = 0; i < count; ++i) {
    std::string n = std::to_string(i);
    names->push_back(std::string(size - n.size(), 'n') + n);
  }
  auto reply = pyjson::NewObject();
  reply->Set("identified", true).Set("vendor", vendor).Set("devices", names);
  return reply;
}

std::string Hosts(int n, std::vector<std::string>& out) {
  for (int i = 0; i < n; ++i) {
    out.push_back("10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                  std::to_string(i % 256));
  }
  return out.front();
}

// What a found entry keeps of hostile replies: the first names within the device's size, a
// count of them all, texts cut as the answer writes them.
TEST(ScanServiceTest, AnEntryKeepsASummaryOfWhatTheDeviceSent) {
  Fixture f;
  const std::string control(200, '\x01');  // six octets each in the answer
  struct Row {
    const char* what;
    Value reply;
    size_t names;   // kept
    int64_t count;  // devices_count
  };
  auto with = [](Value reply, const char* key, Value v) {
    reply.GetObject()->Set(key, std::move(v));
    return reply;
  };
  Row rows[] = {
      {"60,000 names of 230 octets", Listing(60000, 230), 100, 60000},
      {"the worker's own summary", with(Listing(100, 20), "devices_count", 99999), 100, 99999},
      {"names of 2,000 octets", Listing(50, 2000), 16, 50},
      {"names that escape to 1,200 octets", Listing(0, 1), 27, 30},
      {"one name larger than a device may keep", Listing(1, 40000), 0, 1},
      {"a vendor of 100,000 octets", Listing(1, 10, std::string(100000, 'v')), 1, 1},
      {"a vendor of control characters", Listing(1, 10, control), 1, 1},
      {"a reason of 100,000 octets", with(Listing(1, 10), "devices_note", std::string(100000, 'r')),
       1, 1},
  };
  {
    auto names = pyjson::NewList();
    for (int i = 0; i < 30; ++i) names->push_back(control + std::to_string(i));
    rows[3].reply.GetObject()->Set("devices", names);
  }
  for (const Row& row : rows) {
    auto live = std::make_shared<ScriptLive>([&](const std::string&) { return row.reply; }, 0ms);
    auto s = Scripted(f.exe, {"10.0.0.1"}, [live] { return live; });
    s->Start("10.0.0.1", 102);
    const ObjectPtr done = WaitEnd(*s);
    const pyjson::Object& entry = *done->Find("found")->AsList()->at(0).GetObject();
    EXPECT_EQ(entry.Find("devices")->AsList()->size(), row.names) << row.what;
    EXPECT_EQ(pyjson::Compact(*entry.Find("devices_count")), std::to_string(row.count)) << row.what;
    EXPECT_LE(
        pyjson::Answer(entry.Find("devices")->GetList() ? *entry.Find("devices") : Value()).size(),
        32u * 1024)
        << row.what;
    for (const char* key : {"vendor", "model", "revision"}) {
      EXPECT_LE(pyjson::Compact(*entry.Find(key)).size(), 256u) << row.what << " " << key;
    }
    EXPECT_LE(pyjson::Compact(*entry.Find("reason")).size(), 512u) << row.what;
    EXPECT_LT(pyjson::Answer(done).size(), 40u * 1024) << row.what;
  }
}

// The search's largest range, every address a device that lists long names: the names of all
// entries share one budget, every entry keeps its count, and the answer stays under 20 MB.
TEST(ScanServiceTest, TheLargestSearchKeepsOneBudget) {
  Fixture f;
  std::vector<std::string> hosts;
  Hosts(4096, hosts);
  const Value reply = Listing(100, 300);
  auto live = std::make_shared<ScriptLive>([&](const std::string&) { return reply; }, 0ms);
  auto s = Scripted(f.exe, {hosts.begin(), hosts.end()}, [live] { return live; });
  s->StartGroups("range", "10.0.0.0/20",
                 {Group{"range", "", "Specific range", "10.0.0.0/20", "", hosts}}, 102);
  const ObjectPtr done = WaitEnd(*s);
  ASSERT_EQ(done->Find("state")->AsString(), "done");
  const auto& found = *done->Find("found")->AsList();
  ASSERT_EQ(found.size(), 4096u);
  size_t names = 0;
  for (const Value& e : found) {
    EXPECT_EQ(pyjson::Compact(*e.GetObject()->Find("devices_count")), "100");
    names += pyjson::Compact(*e.GetObject()->Find("devices")).size();
  }
  EXPECT_LE(names, 6u * 1024 * 1024 + 2 * 4096);
  EXPECT_GT(names, 5u * 1024 * 1024) << "the budget is used, not wasted";
  EXPECT_LT(pyjson::Answer(done).size(), 20u * 1024 * 1024);
}

// The names a search keeps are held in the engine's budget of what is kept of devices' models
// beside the search's own, at what they cost in memory: past it an entry keeps only its count,
// and the next search gives the last one's names back first.
TEST(ScanServiceTest, KeptNamesAreHeldInTheEnginesDeviceBudget) {
  Fixture f;
  auto budget = native::DeviceBudget::Kept(120 * 1024);
  // 100 names of 300 octets each: a value each, and the text in a block of its own.
  const Value reply = Listing(100, 300);
  const size_t name = sizeof(Value) + 300 + 1 + 16;
  auto live = std::make_shared<ScriptLive>([&](const std::string&) { return reply; }, 0ms);
  const std::set<std::string> hosts = {"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4"};
  auto s = Scripted(f.exe, hosts, [live] { return live; });
  s->SetBudget(budget);
  for (int search = 0; search < 2; ++search) {
    s->Start("10.0.0.1-4", 102);
    const ObjectPtr done = WaitEnd(*s);
    std::vector<size_t> kept;
    for (const Value& e : *done->Find("found")->AsList()) {
      EXPECT_EQ(pyjson::Compact(*e.GetObject()->Find("devices_count")), "100");
      kept.push_back(e.GetObject()->Find("devices")->AsList()->size());
    }
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(kept, (std::vector<size_t>{0, 100, 100, 100})) << "search " << search;
    EXPECT_EQ(budget->Held(), 3u * 100 * name) << "search " << search;
  }
  s.reset();
  EXPECT_EQ(budget->Held(), 0u);
}

// Devices are asked side by side by a bounded number of workers, each request with a wait that
// covers the worker's own limits (3 s for each of five steps).
TEST(ScanServiceTest, DevicesAreAskedSideBySide) {
  Fixture f;
  std::vector<std::string> hosts;
  Hosts(40, hosts);
  std::atomic<int> spawns{0};
  auto live = std::make_shared<ScriptLive>([](const std::string&) { return Listing(1, 8); }, 100ms);
  for (int network = 0; network < 2; ++network) {
    auto s = Scripted(f.exe, {hosts.begin(), hosts.end()}, [&] {
      ++spawns;
      return live;
    });
    if (network == 0) {
      s->Start("10.0.0.0-39", 102);
    } else {
      s->StartGroups("range", "r", {Group{"range", "", "Specific range", "r", "", hosts}}, 102);
    }
    const ObjectPtr done = WaitEnd(*s);
    for (const Value& e : *done->Find("found")->AsList()) {
      EXPECT_EQ(pyjson::Compact(*e.GetObject()->Find("identified")), "true");
    }
  }
  EXPECT_GT(live->most.load(), 1);
  EXPECT_LE(live->most.load(), 16);
  EXPECT_GE(live->wait_ms.load(), 15000);

  // A stop ends the workers that wait for slow devices: it needs no wait for their time, and
  // their entries stay unanswered.
  auto slow = std::make_shared<ScriptLive>([](const std::string&) { return Listing(1, 8); }, 600s);
  auto s = Scripted(f.exe, {hosts.begin(), hosts.end()}, [&] { return slow; });
  s->Start("10.0.0.0-39", 102);
  for (int i = 0; i < 3000 && slow->busy.load() < 16; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(slow->busy.load(), 16);
  const ObjectPtr stopped = s->Stop();
  EXPECT_EQ(stopped->Find("state")->AsString(), "stopped");
  for (const Value& e : *stopped->Find("found")->AsList()) {
    EXPECT_EQ(e.GetObject()->Find("reason")->AsString(), "Identifying\u2026");
  }
}

// A watcher of the push topic is sent what changed: the new and identified entries, not the
// whole answer again for every probe, identify and second.
TEST(ScanServiceTest, AWatcherIsSentTheChanges) {
  Fixture f;
  std::vector<std::string> hosts;
  Hosts(512, hosts);
  std::reverse(hosts.begin(), hosts.end());  // found out of address order
  std::set<std::string> open;
  for (size_t i = 0; i < hosts.size(); i += 2) open.insert(hosts[i]);
  const Value reply = Listing(3000, 230);
  auto live = std::make_shared<ScriptLive>([&](const std::string&) { return reply; }, 200ms);
  auto s = Scripted(f.exe, open, [live] { return live; });

  auto scan = std::make_shared<push::Topic>();
  for (push::Spec& spec : push::Specs(nullptr, [&] { return s->Scanning(); })) {
    if (spec.topic.name == "scan") *scan = spec.topic;
  }
  scan->path = "/tools/scan";
  scan->get = [&](std::string_view, std::string) {
    return push::Answer{200, pyjson::Answer(s->Status())};
  };
  push::Options options;
  options.topics = {scan};
  auto area = push::New(options);
  s->OnChange([area](const std::string& kind) { area->Changed(kind); });
  area->Subscribe("tab", {push::Want{scan, nullptr}}, {});
  auto attached = area->Attach("tab");
  size_t pushed = 0, frames = 0;
  auto drain = [&] {
    std::vector<push::Frame> out;
    area->Drain(*attached.client, attached.attached, out);
    for (const auto& frame : out) pushed += frame->size();
    frames += out.size();
  };
  s->StartGroups("range", "r", {Group{"range", "", "Specific range", "r", "", hosts}}, 102);
  while (s->Scanning()) {
    drain();
    std::this_thread::sleep_for(5ms);
  }
  area->WaitIdle();
  drain();
  const size_t answer = pyjson::Answer(s->Status()).size();
  s->OnChange(nullptr);
  s->Stop();
  area->Close();
  EXPECT_GE(frames, 2u);
  EXPECT_GT(answer, 5u * 1024 * 1024);
  // The entries once as found, once as identified, and the list once more in address order.
  EXPECT_LT(pushed, 3 * answer) << frames << " frames";
}

}  // namespace
}  // namespace tools::scan
