// The explorer service against the scripted live worker.
#include "tools/explorer/explorer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apperr/error.h"
#include "base/test_peak.h"
#include "fakelive/fake_live.h"
#include "native/test_frames.h"
#include "platform/process.h"

namespace tools::explorer {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Expected values in these tests are texts: J parses one into a Value and C prints a Value back
// without spaces. Comparing C's output also checks the order of an object's keys, so a reordered
// reply fails a test even when its content is the same.
Value J(const std::string& text) { return pyjson::Decode(text); }
std::string C(const Value& v) { return pyjson::Compact(v); }
std::string C(const ObjectPtr& o) { return pyjson::Compact(Value(o)); }

// Folds a call's result into one string, so that the kind of failure and its text are compared
// together. An apperr::Error gives "kind1: ..." or "kind3: ..."; another standard exception gives
// "plain: ...", which is how KeyError shows up, since it derives from std::runtime_error.
template <typename Fn>
std::string Outcome(Fn&& fn) {
  try {
    fn();
    return "ok";
  } catch (const apperr::Error& e) {
    return "kind" + std::to_string(static_cast<int>(e.kind())) + ": " + e.message();
  } catch (const std::exception& e) {
    return std::string("plain: ") + e.what();
  }
}

// Tries the condition on the calling thread every 10 ms until it holds or 30 s have passed. It is
// for effects that arrive from the worker's event thread or the polling task, where the order
// against the test's own thread is not fixed.
template <typename Fn>
bool WaitUntil(Fn&& fn) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (fn()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// Events and hook calls as they arrive.
struct Recorder {
  // Guards both the events and the hook count, because the service emits and notifies from its own
  // threads while the test reads them. Readers go through Hooks() and Events(), which copy under
  // the lock.
  std::mutex mu;
  std::vector<std::string> events;
  int hooks = 0;
  Emitter Emit() {
    // The closure holds a bare pointer to the recorder, so the recorder must outlive every service
    // given this emitter. In the fixture it does: the recorder is a member, the services are
    // locals of the test body.
    return [this](const std::string& name, ObjectPtr payload) {
      std::lock_guard lock(mu);
      events.push_back(name + " " + C(payload));
    };
  }
  ChangeHook Hook() {
    return [this](const std::string& topic) {
      std::lock_guard lock(mu);
      // Adds 1 for the topic "explorer" and 0 for another one, so a change announced under a wrong
      // topic leaves the count still.
      hooks += topic == "explorer";
    };
  }
  int Hooks() {
    std::lock_guard lock(mu);
    return hooks;
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mu);
    return events;
  }
};

// The scripted device most tests start from. LD0/Q0XCBR1 has three leaves, two under ST and one
// under CO, which matters for the proposed watch list. LLN0 and GGIO1 are listed but have no view.
// Among the values, LD0/Bad and LD0/Slow carry errors, the second with a text, so that the two
// forms of the failure message can be told apart.
json Device() {
  return {{"devices", {"LD0"}},
          {"nodes", {{"LD0", {"LLN0", "Q0XCBR1", "MMXU1", "GGIO1"}}}},
          {"views",
           {{"LD0/Q0XCBR1",
             {{"leaves",
               {{{"ref", "LD0/Q0XCBR1.Pos.stVal"}, {"fc", "ST"}, {"mms_type", 3}},
                {{"ref", "LD0/Q0XCBR1.Pos.q"}, {"fc", "ST"}, {"mms_type", 3}},
                {{"ref", "LD0/Q0XCBR1.Pos.ctlVal"}, {"fc", "CO"}, {"mms_type", 2}}}}}},
            {"LD0/MMXU1",
             {{"leaves", {{{"ref", "LD0/MMXU1.TotW.mag.f"}, {"fc", "MX"}, {"mms_type", 6}}}}}}}},
          {"values",
           {{"LD0/Q0XCBR1.Pos.stVal", {{"value", {{"bits", 2}, {"be", 2}, {"le", 1}}}}},
            {"LD0/Q0XCBR1.Pos.q", {{"value", {{"bits", 13}, {"be", 0}, {"le", 0}}}}},
            {"LD0/MMXU1.TotW.mag.f", {{"value", 12.5}}},
            {"LD0/MMXU1.PhV", {{"structure", {{"LD0/MMXU1.PhV.phsA.cVal.mag.f", 230.0}}}}},
            {"LD0/Bad", {{"error", 10}}},
            {"LD0/Slow",
             {{"error", 20}, {"error_text", "read: timeout (no answer within 5000 ms)"}}}}}};
}

class ExplorerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    f.Script(Device());
    settings = f.Dir() + "/tool-settings.json";
  }
  // Without a store the service remembers nothing and does not start watching by itself on
  // Connect, so tests that count requests pass false. With one, the settings go to a file in the
  // test's own folder. The hook is set before the service is returned, so no later change is
  // missed.
  std::shared_ptr<Service> Make(bool with_store, std::shared_ptr<control::Operator> op = nullptr) {
    auto store = with_store ? std::make_shared<memory::Store>(settings) : nullptr;
    auto s = Service::New(f.Program(), store, std::move(op), rec.Emit());
    s->OnChange(rec.Hook());
    return s;
  }
  // Returns compact JSON, quotes included, which is why the tests compare it with texts such as
  // R"("connected")".
  std::string State(Service& s) { return C(*s.Status()->Find("state")); }

  fakelive::Folder f;
  std::string settings;
  Recorder rec;
};

TEST_F(ExplorerTest, ConnectStatesMessagesAndEvents) {
  auto s = Make(false);
  EXPECT_EQ(
      C(s->Status()),
      R"({"state":"disconnected","message":"","host":"","port":102,"watch":[],"interval_ms":1000,"polling":false,"reads":0})");
  // Disconnect before any connect keeps the empty message.
  EXPECT_EQ(C(*s->Disconnect()->Find("message")), R"("")");
  // A refused address changes nothing.
  EXPECT_EQ(Outcome([&] { s->Connect(J(R"("1.2.3")"), J("102")); }),
            "kind1: Type the device address as four numbers, for example 192.168.1.10");

  ObjectPtr status = s->Connect(J(R"(" 127.0.0.1 ")"), J("1102"));
  EXPECT_EQ(C(*status->Find("state")), R"("connected")");
  EXPECT_EQ(C(*status->Find("message")), R"("Connected to 127.0.0.1:1102")");
  EXPECT_EQ(C(*status->Find("host")), R"("127.0.0.1")");
  EXPECT_EQ(rec.Events(),
            std::vector<std::string>{R"(explorer_connected {"host":"127.0.0.1","port":1102})"});
  // The same endpoint keeps the association; the port compares as a number.
  s->Connect(J(R"("127.0.0.1")"), J("1102"));
  EXPECT_EQ(f.Count("connect"), 1);
  EXPECT_EQ(f.Count("disconnect"), 0);
  // Port 1 differs from 1102, so the old association is dropped and a new one opened. Then true
  // equals 1 as a number and keeps it. That makes two connects and one disconnect in total, and a
  // single hello, because the same worker process serves both associations.
  s->Connect(J(R"("127.0.0.1")"), J("1"));
  s->Connect(J(R"("127.0.0.1")"), J("true"));
  EXPECT_EQ(f.Count("connect"), 2);
  EXPECT_EQ(f.Count("disconnect"), 1);
  EXPECT_EQ(f.Count("hello"), 1);

  // live_connection: only "closed" counts; "closing" notifies nothing.
  int hooks = rec.Hooks();
  f.Script([&] {
    json d = Device();
    d["on_signal"] = {{{"event", "live_connection"}, {"state", "closing"}}};
    return d;
  }());
  f.Signal();
  // That nothing happens cannot be waited for as a condition, so the test gives the event a fixed
  // 200 ms to arrive before checking that neither the hook count nor the state moved.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(rec.Hooks(), hooks);
  EXPECT_EQ(State(*s), R"("connected")");
  // Puts back the script without on_signal, whose signal then produces the "closed" event the next
  // lines wait for.
  f.Script(Device());
  f.Signal();
  ASSERT_TRUE(WaitUntil([&] { return State(*s) == R"("lost")"; }));
  EXPECT_EQ(C(*s->Status()->Find("message")),
            R"("The device closed the connection. Press Connect to try again.")");
  // The event thread notifies just after it sets the state.
  WaitUntil([&] { return rec.Hooks() > hooks; });
  EXPECT_GT(rec.Hooks(), hooks);
  EXPECT_EQ(Outcome([&] { s->Devices(); }), "kind1: Connect to a device first");

  // Refusals, without and with a local address.
  f.Script([&] {
    json d = Device();
    d["refuse"] = true;
    return d;
  }());
  // A refusal leaves two texts: the exception tells the user what to check, while the status
  // message keeps the MMS error number. The attempted address stays in the status, as the Activity
  // check below shows with 127.0.0.9.
  EXPECT_EQ(Outcome([&] { s->Connect(J(R"("127.0.0.9")"), J("1102")); }),
            "kind3: Could not open an IEC 61850 association to 127.0.0.9:1102. Check the "
            "address, the cable and that the device allows another client.");
  EXPECT_EQ(State(*s), R"("failed")");
  EXPECT_EQ(C(*s->Status()->Find("message")),
            R"J("Could not connect to 127.0.0.9:1102 (MMS error 2)")J");
  EXPECT_EQ(Outcome([&] { s->ConnectThrough(J(R"("127.0.0.9")"), J("1102"), "127.0.0.2"); }),
            "kind3: Could not open an IEC 61850 association to 127.0.0.9:1102 from the chosen "
            "card (127.0.0.2). That card may not reach this address: choose another card or let "
            "the system choose.");
  // The key "local" comes last and is there only because the last attempt chose a local address;
  // the status at the top of this test has no such key.
  ObjectPtr failed = s->Status();
  EXPECT_EQ(failed->Keys(), (std::vector<std::string>{"state", "message", "host", "port", "watch",
                                                      "interval_ms", "polling", "reads", "local"}));
  EXPECT_EQ(C(s->Activity()),
            R"({"state":"failed","host":"127.0.0.9","polling":false,"watched":0})");
  s->Close();
}

// A "closed" event while connecting notifies but keeps the state.
TEST_F(ExplorerTest, ClosedWhileConnectingKeepsTheState) {
  f.Script([&] {
    json d = Device();
    // Holds the connect reply back for 1.5 s, which opens the window in which the signal below
    // must arrive.
    d["ops"] = {{"connect", {{"delay_ms", 1500}}}};
    return d;
  }());
  auto s = Make(false);
  // Connect blocks until the association is made or refused, so it runs on a thread of its own
  // while this one watches the state.
  std::thread connect([&] { s->Connect(J(R"("127.0.0.1")"), J("102")); });
  // Waiting until the worker has seen the connect request, and not just until the thread has
  // started, makes sure the signal falls inside the delayed association.
  ASSERT_TRUE(WaitUntil([&] { return f.Count("connect") == 1; }));
  EXPECT_EQ(State(*s), R"("connecting")");
  const int hooks = rec.Hooks();
  f.Signal();
  // The hook call proves that the event was handled. Without this wait the state check after it
  // could pass simply because the event had not arrived yet.
  ASSERT_TRUE(WaitUntil([&] { return rec.Hooks() > hooks; }));
  EXPECT_EQ(State(*s), R"("connecting")");
  connect.join();
  EXPECT_EQ(State(*s), R"("connected")");
  s->Close();
}

TEST_F(ExplorerTest, ProgramMissingOutdatedAndWarm) {
  // Memory, control and emitter are all null here, which the service accepts.
  auto missing = Service::New(f.Dir() + "/none", nullptr, nullptr, nullptr);
  EXPECT_EQ(Outcome([&] { missing->Connect(J(R"("127.0.0.1")"), J("102")); }),
            "kind3: The live client (tavrin_live) is not built yet; rebuild the native programs");
  missing->Warm();
  missing->JoinWarm();
  // The message is still empty after both the refused Connect and the warm-up: a missing program
  // is reported by the exception only, and Warm stays quiet about it.
  EXPECT_EQ(C(*missing->Status()->Find("message")), R"("")");
  EXPECT_EQ(f.Count("hello"), 0);

  // A worker whose capabilities lack "explore" counts as outdated. Warm leaves that in the message
  // instead of throwing, and the Connect after it fails with the general association error while
  // the message keeps the real reason.
  f.Script({{"capabilities", {"identify"}}});
  auto s = Make(false);
  s->Warm();
  s->JoinWarm();
  EXPECT_EQ(C(*s->Status()->Find("message")),
            R"("The live client is outdated; rebuild the native programs")");
  EXPECT_EQ(Outcome([&] { s->Connect(J(R"("127.0.0.1")"), J("102")); }),
            "kind3: Could not open an IEC 61850 association to 127.0.0.1:102. Check the address, "
            "the cable and that the device allows another client.");
  EXPECT_EQ(C(*s->Status()->Find("message")),
            R"("The live client is outdated; rebuild the native programs")");
  f.Script(Device());
  s->Warm();
  s->JoinWarm();
  s->Connect(J(R"("127.0.0.1")"), J("102"));
  // The worker the warm-up started is the one that connected.
  EXPECT_EQ(f.Count("hello"), 3);
  s->Close();
}

TEST_F(ExplorerTest, BrowsingIsCachedPerConnection) {
  auto s = Make(false);
  s->Connect(J(R"("127.0.0.1")"), J("102"));
  EXPECT_EQ(C(s->Devices()), R"(["LD0"])");
  EXPECT_EQ(C(s->Devices()), R"(["LD0"])");
  EXPECT_EQ(C(s->Nodes("LD0")), R"(["LLN0","Q0XCBR1","MMXU1","GGIO1"])");
  ObjectPtr a = s->Node("LD0/Q0XCBR1");
  EXPECT_EQ(C(a), C(s->Node("LD0/Q0XCBR1")));
  EXPECT_EQ(C(*a->Find("leaf_count")), "3");
  // Six browsing calls but three requests: one for the devices, one for the nodes of LD0 and one
  // for the view of LD0/Q0XCBR1. The repeats came from the cache.
  EXPECT_EQ(f.Count("explore"), 3);
  // A node reference has exactly one slash: "LD0" has none and "LD0/LLN0/X" has two.
  for (const char* bad : {"LD0", "LD0/LLN0/X"}) {
    EXPECT_EQ(Outcome([&] { s->Node(bad); }),
              "kind1: A logical node reference looks like LD/LN, for example IED1CTRL/XCBR1");
  }
  // A node the device cannot describe is the worker's kind-3 error, not cached.
  EXPECT_EQ(Outcome([&] { s->Node("LD0/NONE"); }),
            "kind3: Could not read the variables of LD0/NONE (MMS error 10)");
  // A reply without names fails with the plain KeyError, and nothing is cached.
  s->Disconnect();
  f.Script([&] {
    json d = Device();
    d["ops"] = {{"explore", {{"result", json::object()}}}};
    return d;
  }());
  s->Connect(J(R"("127.0.0.1")"), J("102"));
  const int before = f.Count("explore");
  EXPECT_EQ(Outcome([&] { s->Devices(); }), "plain: KeyError: 'names'");
  EXPECT_EQ(Outcome([&] { s->Devices(); }), "plain: KeyError: 'names'");
  // Both calls reached the worker, so the failed answer was not kept. The count is taken after
  // Connect to leave earlier requests out of it.
  EXPECT_EQ(f.Count("explore"), before + 2);
  s->Close();
}

// The text of a node view of `leaves` float leaves.
std::string ViewText(const std::string& node, int64_t leaves) {
  std::string text = R"({"name":")" + node.substr(node.find('/') + 1) + R"(","leaves":[)";
  for (int64_t i = 0; i < leaves; ++i) {
    text += (i ? "," : "") + std::string(R"({"ref":")") + node + ".A" + std::to_string(i) +
            R"(.mag.f","fc":"MX","mms_type":6})";
  }
  return text + "]}";
}

// A worker in this process whose node views are `leaves` float leaves each (or one given text
// for every node), read from their text for every request as the worker channel reads a reply's
// frame: within the worker's device budget, the lease going with the reply.
class LargeViews final : public worker::Process {
 public:
  explicit LargeViews(int64_t leaves) : leaves_(leaves) {}
  // One shared text serves every node, so twenty askers do not each build a megabyte text that
  // would count towards the memory being measured. The leaf count is unused in this form.
  explicit LargeViews(std::shared_ptr<const std::string> text) : leaves_(0), text_(text) {}
  // Reports itself alive at all times, so the service has no reason to start another worker in its
  // place.
  bool Alive() const override { return true; }
  void Close() override {}
  // The lease is a local, so the reply's share of the budget goes back as soon as this returns. A
  // caller that wants it held while it works on the reply uses RequestKept.
  Value Request(std::string_view op, worker::Duration timeout, const Object* args) override {
    native::Lease lease;
    return RequestKept(op, timeout, args, lease);
  }
  Value RequestKept(std::string_view op, worker::Duration, const Object* args,
                    native::Lease& kept) override {
    // The greeting has to name "explore", or the service would treat this worker as outdated and
    // refuse to connect.
    if (op == "hello") return J(R"({"capabilities":["explore"]})");
    if (op != "explore") return J(R"({"connected":true})");
    ++explored;
    // Reads the "node" argument, so this worker answers node views only. That is enough here: the
    // tests call Node alone, and without a store nothing is browsed automatically after Connect.
    const std::string text =
        text_ ? std::string() : ViewText(args->Find("node")->AsString(), leaves_);
    native::testing::FrameText frame(text_ ? *text_ : text);
    // The reply is charged to the budget set by the service and the charge is handed out through
    // kept, so it lasts as long as the caller keeps that lease.
    return native::ReadFrame(frame, budget_.get(), kept);
  }
  void SetBudget(std::shared_ptr<native::DeviceBudget> budget) override {
    budget_ = std::move(budget);
  }
  // Atomic because the service may send requests from several threads at once.
  std::atomic<int> explored{0};

 private:
  const int64_t leaves_;
  const std::shared_ptr<const std::string> text_;
  std::shared_ptr<native::DeviceBudget> budget_;  // set before the first request
};

// Node views of a large model, each a megabyte or more as text and several times that parsed:
// the cache holds what they cost within its budget (a quarter of the kept budget, 64 MiB here
// so the test stays short; the engine's is larger), so two rounds over more of them than it
// holds grow the engine by at most what the budget allows.
TEST_F(ExplorerTest, LargeNodeViewsAreCachedInWhatTheyCost) {
  constexpr int kViews = 8;
  constexpr int64_t kLeaves = 25000;
  constexpr size_t kKept = size_t{64} << 20;
  // The returned letter says where the run ended: 'c' a view with a wrong leaf count, 's' views
  // too small to overfill the cache, 'h' every repeat served from the cache, 'a' the expected end.
  const base::testing::Outcome outcome = base::testing::InChild([&]() -> char {
    auto views = std::make_shared<LargeViews>(kLeaves);
    auto s = Make(false);
    s->SetKeptBudget(native::DeviceBudget::Kept(kKept));
    // The budget and the spawner are both set before Connect, since the service reads them when it
    // first starts a worker. The same object is returned for each start, which lets the test read
    // its request count afterwards.
    s->SetSpawner([&](const std::string&, worker::EventCallback) { return views; });
    s->Connect(J(R"("127.0.0.1")"), J("102"));
    size_t view_octets = 0;
    for (int round = 0; round < 2; ++round) {
      for (int i = 0; i < kViews; ++i) {
        ObjectPtr view = s->Node("LD0/BIG" + std::to_string(i));
        const Value* count = view->Find("leaf_count");
        if (count == nullptr || !count->IsInt() || count->AsInt() != kLeaves) return 'c';
        // Measures the first view only; the names differ in a single digit, so the others have the
        // same size.
        if (view_octets == 0) view_octets = C(view).size();
      }
    }
    s->Close();
    std::printf("views of %zu octets, %d asked of the worker\n", view_octets,
                views->explored.load());
    std::fflush(stdout);
    // Views of megabytes, more of them than the cache holds: some were asked again.
    if (view_octets * kViews < kKept / 4) return 's';
    // A cache that held everything would ask 8 times over both rounds; more than 8 means that some
    // views did not stay in it.
    return views->explored > kViews ? 'a' : 'h';
  });
  EXPECT_EQ(outcome.how, 'a');
  EXPECT_GE(outcome.grown_mib, 0);
  EXPECT_LE(outcome.grown_mib, 150 * base::testing::kHeapFactor);
  std::printf("%d views of %lld leaves: the engine grew %ld MiB\n", kViews,
              static_cast<long long>(kLeaves), outcome.grown_mib);
  std::fflush(stdout);
}

// Twenty node views of one device asked at once, each larger than half of an engine budget (of
// 4 MiB here, so that the test stays short): the budget in transit lets their replies be built
// one at a time instead of all at once and holds nothing once they are, the cache holds at most
// a quarter of the kept budget (4 MiB too), and the disconnect gives everything back.
TEST_F(ExplorerTest, ManyLargeViewsAtOnceStayWithinTheDevicesShare) {
  constexpr int kViews = 20;
  // With 40000 leaves the text is about 2.15 million octets, only just over half of the 4 MiB
  // budget (2097152). The leaf count and the budget therefore have to be changed together.
  constexpr int64_t kLeaves = 40000;
  auto text = std::make_shared<const std::string>(ViewText("LD0/BIG", kLeaves));
  const base::testing::Outcome outcome = base::testing::InChild([&]() -> char {
    // The views wait their turn in the budget, one built at a time: the last waits for all the
    // others, which take minutes of a quiet machine under the sanitizers, so the wait leaves
    // room for one several times slower rather than refuse a view the test asked for.
    auto budget = native::DeviceBudget::New(size_t{4} << 20, 1200s);
    auto kept = native::DeviceBudget::Kept(size_t{4} << 20);
    // Two texts that are each larger than half the budget cannot be charged to it together. This
    // is what forces the views to take turns, so the test ends with 's' if it no longer holds.
    if (text->size() <= budget->Total() / 2) return 's';
    auto views = std::make_shared<LargeViews>(text);
    auto s = Make(false);
    s->SetBudget(budget);
    s->SetKeptBudget(kept);
    s->SetSpawner([&](const std::string&, worker::EventCallback) { return views; });
    s->Connect(J(R"("127.0.0.1")"), J("102"));
    std::atomic<int> whole{0};
    std::vector<std::thread> askers;
    for (int i = 0; i < kViews; ++i) {
      // The index is captured by value, because the loop variable moves on while the thread is
      // still starting. Each thread asks for a node of its own, so no answer can come from
      // another's cache entry.
      askers.emplace_back([&, i] {
        // An exception that left the thread function would end the process. It is printed instead,
        // and the missing view shows up as 'w' below.
        try {
          ObjectPtr view = s->Node("LD0/BIG" + std::to_string(i));
          const Value* count = view->Find("leaf_count");
          if (count != nullptr && count->IsInt() && count->AsInt() == kLeaves) ++whole;
        } catch (const std::exception& e) {
          std::printf("view %d: %s\n", i, e.what());
        }
      });
    }
    for (std::thread& t : askers) t.join();
    if (whole != kViews) return 'w';
    // The checks run after all threads have joined, so no reply is being built: a lease still held
    // in transit ('t') would have outlived its answer. The cache may keep up to 1 MiB, a quarter
    // of 4 MiB ('c'), and after Disconnect it must keep nothing ('d').
    if (budget->Held() != 0) return 't';
    if (kept->Held() > kept->Total() / 4) return 'c';
    s->Disconnect();
    if (kept->Held() != 0) return 'd';
    s->Close();
    return 'a';
  });
  EXPECT_EQ(outcome.how, 'a');
  EXPECT_GE(outcome.grown_mib, 0);
  EXPECT_LE(outcome.grown_mib, 300 * base::testing::kHeapFactor);
  std::printf("%d views of %zu octets at once: the engine grew %ld MiB\n", kViews, text->size(),
              outcome.grown_mib);
  std::fflush(stdout);
}

TEST_F(ExplorerTest, ReadRecordsAndLimits) {
  auto s = Make(false);
  EXPECT_EQ(Outcome([&] { s->Read(*J(R"([{"ref":"A","fc":"ST"}])").AsList()); }),
            "kind1: Connect to a device first");
  s->Connect(J(R"("127.0.0.1")"), J("102"));
  // One item more than the limit of 200.
  List many(201, J(R"({"ref":"A","fc":"ST"})"));
  EXPECT_EQ(Outcome([&] { s->Read(List{}); }),
            "kind1: Read between 1 and 200 attributes at a time");
  EXPECT_EQ(Outcome([&] { s->Read(many); }), "kind1: Read between 1 and 200 attributes at a time");
  // Only SBO attributes: nothing is sent.
  ObjectPtr sbo = s->Read(*J(R"([{"ref":"LD0/CSWI1.Pos.SBO","fc":"CO"}])").AsList());
  EXPECT_EQ(C(*sbo->Find("LD0/CSWI1.Pos.SBO")->AsObject()->Find("text")),
            R"("Not read: reading SBO would select the control")");
  // The SBO item is answered by the service itself, so no request goes out. The counter "reads"
  // counts requests, not items: it stays 0 here and becomes 1 after the six items below.
  EXPECT_EQ(f.Count("read"), 0);
  EXPECT_EQ(C(*s->Status()->Find("reads")), "0");

  // Five of the six items go to the worker in one request. The SBO record comes first in the reply
  // although it was asked fifth, and the structure LD0/MMXU1.PhV comes back under the reference of
  // its leaf. LD0/Missing has no scripted value and shows as an access error, unlike LD0/Bad,
  // whose read itself fails.
  ObjectPtr r =
      s->Read(*J(R"([{"ref":"LD0/Q0XCBR1.Pos.stVal","fc":"ST"},{"ref":"LD0/MMXU1.PhV","fc":"MX"},
      {"ref":"LD0/Bad","fc":"ST"},{"ref":"LD0/Missing","fc":"ST"},{"ref":"LD0/X.SBO","fc":"CO"},
      {"ref":"LD0/Slow","fc":"ST"}])")
                   .AsList());
  std::vector<std::string> texts;
  for (const auto& e : r->entries()) {
    texts.push_back(e.key + " " + C(*e.value.AsObject()->Find("text")) + " " +
                    C(*e.value.AsObject()->Find("status")));
  }
  EXPECT_EQ(
      texts,
      (std::vector<std::string>{
          R"(LD0/X.SBO "Not read: reading SBO would select the control" "warning")",
          R"J(LD0/Q0XCBR1.Pos.stVal "on (closed)" "ok")J",
          R"(LD0/MMXU1.PhV.phsA.cVal.mag.f "230" "ok")",
          R"J(LD0/Bad "read failed (MMS error 10)" "error")J",
          R"J(LD0/Missing "device refused the read (access error 10)" "error")J",
          R"J(LD0/Slow "read failed (MMS error 20: read: timeout (no answer within 5000 ms))" "error")J"}));
  EXPECT_EQ(C(*s->Status()->Find("reads")), "1");
  s->Close();
}

TEST_F(ExplorerTest, WatchListMemoryProposalAndPolling) {
  auto s = Make(true);
  // Status before any connect shows the remembered endpoint (the store's defaults here).
  EXPECT_EQ(C(*s->Status()->Find("port")), "102");
  // The interval is an integer in milliseconds, with both bounds included. A float such as 1000.0
  // and a string are refused even though their value would fit. The closing null keeps the 60000
  // accepted just before it, which is what the status shows afterwards.
  const std::vector<std::pair<std::string, std::string>> intervals = {
      {"499", "kind1: Choose a poll interval between 0.5 and 60 seconds"},
      {"60001", "kind1: Choose a poll interval between 0.5 and 60 seconds"},
      {"1000.0", "kind1: Choose a poll interval between 0.5 and 60 seconds"},
      {R"("1000")", "kind1: Choose a poll interval between 0.5 and 60 seconds"},
      {"500", "ok"},
      {"60000", "ok"},
      {"null", "ok"},
  };
  // The reference and the fc together identify a row. The second item repeats the first with
  // another type and is dropped, so the first one's empty type stays; the third differs in its fc
  // and is kept.
  const List two =
      *J(R"([{"ref":"A","fc":"ST"},{"ref":"A","fc":"ST","type":"x"},{"ref":"A","fc":"MX"}])")
           .AsList();
  for (const auto& [interval, want] : intervals) {
    EXPECT_EQ(Outcome([&] { s->SetWatch(two, J(interval)); }), want) << interval;
  }
  EXPECT_EQ(C(*s->Status()->Find("interval_ms")), "60000");
  EXPECT_EQ(C(*s->Status()->Find("watch")),
            R"([{"ref":"A","fc":"ST","type":"","text":"","status":"pending","at":null},)"
            R"({"ref":"A","fc":"MX","type":"","text":"","status":"pending","at":null}])");
  List big;
  for (int i = 0; i < 201; ++i)
    big.push_back(J(R"({"ref":"R)" + std::to_string(i) + R"(","fc":"ST"})"));
  EXPECT_EQ(Outcome([&] { s->SetWatch(big, Value()); }),
            "kind1: The watch list holds at most 200 attributes");
  // The refused list of 201 left the earlier two rows in place.
  EXPECT_EQ(C(*s->Activity()->Find("watched")), "2");
  EXPECT_EQ(Outcome([&] { s->StartPolling(); }), "kind1: Connect to a device first");

  // No list remembered for this endpoint: the proposal from the key nodes, polled at once.
  ObjectPtr status = s->Connect(J(R"("127.0.0.1")"), J("1102"));
  EXPECT_EQ(C(*status->Find("polling")), "true");
  std::vector<std::string> refs;
  for (const Value& row : *status->Find("watch")->AsList())
    refs.push_back(C(*row.AsObject()->Find("ref")));
  // The proposal takes the status, its quality and the measured value. The third leaf of
  // LD0/Q0XCBR1, ctlVal under CO, is left out.
  EXPECT_EQ(refs, (std::vector<std::string>{R"("LD0/Q0XCBR1.Pos.stVal")", R"("LD0/Q0XCBR1.Pos.q")",
                                            R"("LD0/MMXU1.TotW.mag.f")"}));
  // The list is remembered under the endpoint in the settings file itself.
  ObjectPtr remembered = memory::Store(settings).Get()->Find("explorer")->AsObject();
  EXPECT_EQ(C(*remembered->Find("host")), R"("127.0.0.1")");
  // Lists are stored under "host:port", so two ports of one address have separate lists.
  EXPECT_EQ(remembered->Find("watch_by_host")->AsObject()->Find("127.0.0.1:1102")->AsList()->size(),
            3u);
  ASSERT_TRUE(WaitUntil([&] { return f.Count("read") >= 1; }));
  ObjectPtr stopped = s->StopPolling();
  EXPECT_EQ(C(*stopped->Find("polling")), "false");

  // A remembered list with an SBO item: shown as not read, never read by polling.
  const List sbo =
      *J(R"([{"ref":"LD0/MMXU1.TotW.mag.f","fc":"MX"},{"ref":"LD0/CSWI1.Pos.SBO","fc":"CO"}])")
           .AsList();
  s->SetWatch(sbo, J("500"));
  EXPECT_EQ(C(*(*s->Status()->Find("watch")->AsList())[1].AsObject()->Find("status")),
            R"("warning")");
  s->Disconnect();
  // The new connection takes up the list and the 500 ms interval saved by SetWatch and polls at
  // once, without a call to StartPolling.
  s->Connect(J(R"("127.0.0.1")"), J("1102"));
  EXPECT_EQ(C(*s->Status()->Find("polling")), "true");
  EXPECT_EQ(C(*s->Status()->Find("interval_ms")), "500");
  const int reads = f.Count("read");
  // Waits for two reads beyond the count so far, so that the requests checked next include polls
  // of the list with the SBO item.
  ASSERT_TRUE(WaitUntil([&] { return f.Count("read") >= reads + 2; }));
  for (const json& r : f.Requests()) {
    if (r["op"] == "read") {
      EXPECT_EQ(r.dump().find("SBO"), std::string::npos);
    }
  }

  // A failing poll read pauses polling with its message.
  f.Script([&] {
    json d = Device();
    d["ops"] = {{"read", {{"error", "device busy"}}}};
    return d;
  }());
  // The pause is set by the polling task itself when its read fails, at some moment after the
  // script changes, so it has to be waited for.
  ASSERT_TRUE(WaitUntil([&] { return C(*s->Status()->Find("polling")) == "false"; }));
  EXPECT_EQ(C(*s->Status()->Find("message")), R"("Polling paused: device busy")");
  f.Script(Device());
  // Taken after the pause, so that the one hello expected below belongs to StartPolling.
  const int hellos = f.Count("hello");
  s->StartPolling();
  EXPECT_EQ(f.Count("hello"), hellos + 1);
  s->Close();
}

// A poll read that hangs: StopPolling gives up after its bound, and the old task ending later
// leaves the flag of the task that replaced it alone.
TEST_F(ExplorerTest, StopPollingIsBoundedAndAnOldTaskKeepsToItself) {
  auto s = Make(false);
  s->Connect(J(R"("127.0.0.1")"), J("102"));
  s->SetWatch(*J(R"([{"ref":"LD0/MMXU1.TotW.mag.f","fc":"MX"}])").AsList(), J("500"));
  // The read hangs for 12 s, longer than the 10 s the service waits for a polling task to end, so
  // StopPolling returns while the old task is still inside its request.
  f.Script([&] {
    json d = Device();
    d["ops"] = {{"read", {{"delay_ms", 12000}}}};
    return d;
  }());
  s->StartPolling();
  ASSERT_TRUE(WaitUntil([&] { return f.Count("read") >= 1; }));
  // Later reads answer promptly again; the one already under way keeps its delay.
  f.Script(Device());
  EXPECT_EQ(C(*s->StopPolling()->Find("polling")), "false");
  s->StartPolling();
  // One read belongs to the old task, so three mean that the new task is polling. If the old task
  // cleared the shared flag on ending, "polling" would turn false here.
  ASSERT_TRUE(WaitUntil([&] { return f.Count("read") >= 3; }));
  EXPECT_EQ(C(*s->Status()->Find("polling")), "true");
  s->Close();
}

TEST_F(ExplorerTest, ProposalWithoutKeyPointsKeepsTheOldListUnpolled) {
  // The only node, GGIO1, has no view in this script, so there is nothing to propose for watching.
  f.Script({{"devices", {"LD0"}}, {"nodes", {{"LD0", {"GGIO1"}}}}});
  auto s = Make(true);
  s->SetWatch(*J(R"([{"ref":"A","fc":"ST"}])").AsList(), Value());
  ObjectPtr status = s->Connect(J(R"("127.0.0.1")"), J("102"));
  EXPECT_EQ(C(*status->Find("polling")), "false");
  EXPECT_EQ(C(*status->Find("message")), R"("Connected to 127.0.0.1:102")");
  // The list set before Connect is kept, and its row is still pending because nothing has polled
  // it.
  EXPECT_EQ(C(*(*status->Find("watch")->AsList())[0].AsObject()->Find("status")), R"("pending")");
  // A browse failure other than a node's ends automatic watching with its message.
  s->Disconnect();
  f.Script({{"devices", {"LD0"}}, {"ops", {{"explore", {{"error", "no directory"}}}}}});
  // The association itself succeeds and Connect does not throw; only the automatic watching is
  // given up, and the message says so.
  status = s->Connect(J(R"("127.0.0.1")"), J("102"));
  EXPECT_EQ(C(*status->Find("message")),
            R"("Connected (read-only). Automatic watching did not start: no directory")");
  s->Close();
}

TEST_F(ExplorerTest, ADeadWorkerIsLostAndReplaced) {
  auto s = Make(false);
  s->Connect(J(R"("127.0.0.1")"), J("102"));
  const pid_t first = f.Pid();
  f.Script([&] {
    json d = Device();
    // The worker process exits when the read arrives, so the request fails on the closed pipe
    // without a reply.
    d["ops"] = {{"read", {{"exit", 3}}}};
    return d;
  }());
  EXPECT_EQ(Outcome([&] { s->Read(*J(R"([{"ref":"A","fc":"ST"}])").AsList()); }),
            "kind3: Native worker pipe closed");
  // The request's failure and the change of state are not tied to the same moment, so the state is
  // waited for.
  ASSERT_TRUE(WaitUntil([&] { return State(*s) == R"("lost")"; }));
  f.Script(Device());
  s->Connect(J(R"("127.0.0.1")"), J("102"));
  EXPECT_EQ(State(*s), R"("connected")");
  // A new process id shows that Connect started another worker instead of using the dead one.
  EXPECT_NE(f.Pid(), first);
  s->Close();
}

// An association the worker ended for what the device did is lost with the worker's reason.
TEST_F(ExplorerTest, AnAssociationTheWorkerEndedIsLostWithItsReason) {
  auto s = Make(false);
  s->Connect(J(R"("127.0.0.1")"), J("102"));
  f.Script([&] {
    json d = Device();
    // The event carries an "error" text, which the service puts into its message in place of the
    // usual sentence about the device closing the connection.
    d["on_signal"] = {{{"event", "live_connection"},
                       {"state", "closed"},
                       {"error",
                        "127.0.0.1:102 sent faster than it could be read for 10004 ms; the "
                        "association was ended"}}};
    return d;
  }());
  f.Signal();
  ASSERT_TRUE(WaitUntil([&] { return State(*s) == R"("lost")"; }));
  EXPECT_EQ(C(*s->Status()->Find("message")),
            R"("The connection to the device was ended: 127.0.0.1:102 sent faster than it could )"
            R"(be read for 10004 ms; the association was ended. Press Connect to try again.")");
  s->Close();
}

// A live worker the engine ends at its memory ceiling: the request fails and the connection is
// lost, both saying why with the device's address, and Connect starts a fresh worker.
TEST_F(ExplorerTest, AWorkerPastItsMemoryCeilingIsLostAndSaysWhy) {
  // The ceiling applies to the whole process, not to this service, so it must not outlast the
  // test. 128 << 20 octets is the "128 MB" of the expected text.
  platform::SetWorkerMemoryCeiling(128 << 20);
  // Lifts the ceiling in a destructor, so that it also happens when an ASSERT leaves the test
  // early. It is declared before the service and therefore runs after the service is gone.
  struct Reset {
    ~Reset() { platform::SetWorkerMemoryCeiling(0); }
  } reset;
  auto s = Make(false);
  s->Connect(J(R"("127.0.0.1")"), J("102"));
  const pid_t first = f.Pid();
  f.Script([&] {
    json d = Device();
    // Growing by 2048 MiB goes far past the ceiling, so the worker is stopped during the read and
    // not by a narrow margin.
    d["ops"] = {{"read", {{"grow_mib", 2048}}}};
    return d;
  }());
  const std::string text =
      "tavrin_live used more than 128 MB while talking to 127.0.0.1 and was stopped";
  EXPECT_EQ(Outcome([&] { s->Read(*J(R"([{"ref":"A","fc":"ST"}])").AsList()); }), "kind3: " + text);
  ASSERT_TRUE(WaitUntil([&] { return State(*s) == R"("lost")"; }));
  EXPECT_EQ(C(*s->Status()->Find("message")), "\"The connection to the device was ended: " + text +
                                                  ". Press Connect to try again.\"");
  f.Script(Device());
  s->Connect(J(R"("127.0.0.1")"), J("102"));
  EXPECT_EQ(State(*s), R"("connected")");
  EXPECT_NE(f.Pid(), first);
  s->Close();
}

// Records the typed commands and answers with a scripted result.
class Recording : public control::Operator, public control::TypedOperator {
 public:
  ObjectPtr Operate(const std::string& host, const Value& port, const std::string& ref,
                    const Value& value, const Value& options) override {
    calls.push_back("operate " + host + " " + C(port) + " " + ref + " " + C(value) + " " +
                    C(options));
    return answer;
  }
  ObjectPtr Typed(const std::string& op, const Object& args) override {
    // The arguments arrive by reference, while C prints an ObjectPtr, so they are copied entry by
    // entry. The copy keeps their order, which the expected texts depend on.
    ObjectPtr copy = pyjson::NewObject();
    for (const auto& e : args.entries()) copy->Set(e.key, e.value);
    calls.push_back(op + " " + C(copy));
    return answer;
  }
  std::vector<std::string> calls;
  // Handed out by pointer for each call. The test replaces it before a command and does not alter
  // it in place, so results returned earlier stay as they were.
  ObjectPtr answer = pyjson::NewObject();
};

TEST_F(ExplorerTest, Commands) {
  auto op = std::make_shared<Recording>();
  auto s = Make(false, op);
  EXPECT_EQ(Outcome([&] { s->Command("select", "X", "bool", Value(), Value(), true); }),
            "kind1: Connect to a device first");
  // The local address chosen here has to appear in each command that follows, so that commands
  // leave through the same card as the association.
  s->ConnectThrough(J(R"("127.0.0.1")"), J("102"), "127.0.0.1");
  // The columns are action, kind, value, options, confirmed ("1" for yes) and the expected
  // refusal. Value and options are JSON texts, so "1" in the value column is the number 1 and not
  // a boolean.
  const std::vector<std::vector<std::string>> refusals = {
      {"toggle", "bool", "true", "null", "1", "kind1: Action must be select, operate or cancel"},
      {"select", "bool", "true", "null", "0", "kind1: Confirm the command first"},
      {"operate", "bool", "1", "null", "1", "kind1: Control value must be boolean"},
      {"operate", "int", R"("higher")", "null", "1",
       "kind1: The present position is unknown; type the position to go to"},
      {"operate", "step", R"("up")", "null", "1",
       "kind1: This command moves one step: send higher, lower or stop"},
      {"operate", "text", "1", "null", "1", "kind1: X cannot be commanded by Trevalinor"},
      {"select", "bool", "null", "3", "1", "kind1: Command options must be an object"},
  };
  for (const auto& c : refusals) {
    EXPECT_EQ(Outcome([&] { s->Command(c[0], "X", c[1], J(c[2]), J(c[3]), c[4] == "1"); }), c[5])
        << c[0] << " " << c[2];
  }
  // All of the refusals came before the control client was called, so nothing could have reached a
  // device.
  EXPECT_TRUE(op->calls.empty());

  op->answer = J(R"({"ok":true,"selected":false})").AsObject();
  EXPECT_EQ(
      C(*s->Command("select", "LD0/CSWI1.Pos", "bool", Value(), Value(), true)->Find("summary")),
      R"("This control operates directly; no select is needed.")");
  op->answer = J(R"({"ok":true,"canceled":false})").AsObject();
  // A cancel goes through without confirmation, unlike the select and operate refused for lack of
  // it.
  EXPECT_EQ(C(*s->Command("cancel", "LD0/CSWI1.Pos", "bool", Value(), J(R"({"orcat":0})"), false)
                   ->Find("summary")),
            R"("Nothing was selected, so there was nothing to cancel.")");
  op->answer = J(R"({"ok":false,"error":"Blocked"})").AsObject();
  ObjectPtr r = s->Command("operate", "LD0/GGIO1.EncSet", "enum", J("2"),
                           J(R"({"orident":"me","orcat":2,"test":true})"), true);
  // A command the device turns down is an ordinary result with ok false and its error as the
  // summary; no exception is thrown.
  EXPECT_EQ(C(r), R"({"result":{"ok":false,"error":"Blocked"},"summary":"Blocked"})");
  ASSERT_EQ(op->calls.size(), 3u);
  // Null options are filled with defaults: or_cat 3, and both checks and test off. A select
  // carries no value, kind or require_select.
  EXPECT_EQ(
      op->calls[0],
      R"(typed_select {"ip":"127.0.0.1","port":102,"ref":"LD0/CSWI1.Pos","or_ident":"Trevalinor","or_cat":3,"interlock_check":false,"synchro_check":false,"test":false,"local":"127.0.0.1"})");
  // The options orident and orcat go out as or_ident and or_cat, and the ones not given keep their
  // defaults. Only the operate adds value, kind and require_select after the local address.
  EXPECT_EQ(
      op->calls[2],
      R"(typed_operate {"ip":"127.0.0.1","port":102,"ref":"LD0/GGIO1.EncSet","or_ident":"me","or_cat":2,"interlock_check":false,"synchro_check":false,"test":true,"local":"127.0.0.1","value":2,"kind":"enum","require_select":false})");
  EXPECT_EQ(
      rec.Events().back(),
      R"(explorer_command {"host":"127.0.0.1","ref":"LD0/GGIO1.EncSet","value":2,"action":"operate","ok":false,"result":"Blocked"})");

  // A plain operate reads the status afterwards; local goes into the options.
  op->answer = J(R"({"ok":true,"selected":true,"model":"sbo"})").AsObject();
  EXPECT_EQ(Outcome([&] { s->Operate("LD0/Q0XCBR1.Pos", J("true"), Value(), false); }),
            "kind1: Confirm the command first");
  ObjectPtr o = s->Operate("LD0/Q0XCBR1.Pos", J("true"), Value(), true);
  EXPECT_EQ(C(*o->Find("summary")), R"("The device selected and operated it (sbo).")");
  // The scripted stVal has two bits with the value 2, shown as "on (closed)". It is read through
  // the explorer's own connection after the command, and does not come from the control client's
  // answer.
  EXPECT_EQ(C(*o->Find("observed")->AsObject()->Find("text")), R"J("on (closed)")J");
  EXPECT_EQ(op->calls.back(),
            R"(operate 127.0.0.1 102 LD0/Q0XCBR1.Pos true {"local":"127.0.0.1"})");
  // A failed observation leaves observed null.
  f.Script([&] {
    json d = Device();
    d["ops"] = {{"read", {{"error", "x"}}}};
    return d;
  }());
  // The local address is added to the options given, after the caller's own keys.
  o = s->Operate("LD0/Q0XCBR1.Pos", J("false"), J(R"({"test":true})"), true);
  // The command has already been carried out, so a failed read afterwards must not turn it into an
  // error; the summary and the event still report success.
  EXPECT_EQ(C(*o->Find("observed")), "null");
  EXPECT_EQ(op->calls.back(),
            R"(operate 127.0.0.1 102 LD0/Q0XCBR1.Pos false {"test":true,"local":"127.0.0.1"})");
  // A plain operate's event has no "action" key, unlike the one from Command, and its "result" is
  // the summary.
  EXPECT_EQ(
      rec.Events().back(),
      R"(explorer_command {"host":"127.0.0.1","ref":"LD0/Q0XCBR1.Pos","value":false,"ok":true,"result":"The device selected and operated it (sbo)."})");
  s->Close();
}

}  // namespace
}  // namespace tools::explorer
