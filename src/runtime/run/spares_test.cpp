#include "runtime/run/spares.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "platform/test_util.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kFake = TRV_SOURCE_DIR "/src/native/testdata/fake_worker.py";

// The process ids of this process's children.
std::set<int> Children() {
  std::set<int> out;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "children");
    for (int pid; in >> pid;) out.insert(pid);
  }
  return out;
}

class SparesTest : public ::testing::Test {
 protected:
  // A copy of the fake worker of our own, so a test can replace it.
  std::string Program(const std::string& script) {
    const std::string path = dir_ / "script.json";
    std::ofstream(path) << script;
    setenv("TRV_FAKE_WORKER", path.c_str(), 1);
    const std::string program = dir_ / "tavrin_ied";
    fs::copy_file(kFake, program, fs::copy_options::overwrite_existing);
    fs::permissions(program, fs::perms(0755));
    return program;
  }

  platform::testing::TempFolder dir_;
};

TEST(SimulatedIedsTest, RoleRule) {
  const auto project = pyjson::Decode(R"({"ieds":[{"role":"simulated"},{"role":"simulated"},
      {"role":"simulated"},{},{"role":"real"},{"role":null},"x"]})")
                           .AsObject();
  EXPECT_EQ(SimulatedIeds(*project), 4u);
}

TEST_F(SparesTest, SparesWaitGreetedAndTheirEarlyEventsGoNowhere) {
  SpareIeds pool(Program(R"({"start":[{"event":{"event":"early"}},{"stderr":"626f6f740a"}],
                            "ops":{"go":[{"event":{"event":"late"}},{"reply":{"ok":true}}]}})"));
  pool.Fill(3);
  pool.WaitFill();
  EXPECT_EQ(pool.Ready(), 3u);
  pool.Fill(2);  // enough wait already
  pool.WaitFill();
  EXPECT_EQ(pool.Ready(), 3u);
  std::mutex mu;
  std::vector<std::string> events;
  auto ied = pool.Take([&](const pyjson::ObjectPtr& e) {
    std::lock_guard lock(mu);
    events.push_back(e->Find("event")->AsString());
  });
  ASSERT_NE(ied, nullptr);
  ied->Request("go", 10s);
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(events, std::vector<std::string>{"late"});
  }
  EXPECT_EQ(pool.Ready(), 2u);
  ied->Close();
  pool.Close();
  EXPECT_EQ(pool.Ready(), 0u);
  pool.Fill(1);  // closed: nothing joins any more
  pool.WaitFill();
  EXPECT_EQ(pool.Ready(), 0u);
}

TEST_F(SparesTest, AKilledSpareIsSkipped) {
  // The spares are started one by one, so that the first one, the one taken first, is known:
  // process ids wrap around and say nothing of the order.
  const auto started = [before = Children()] {
    std::set<int> out;
    for (int pid : Children()) {
      if (!before.count(pid)) out.insert(pid);
    }
    return out;
  };
  SpareIeds pool(Program("{}"));
  pool.Fill(1);
  pool.WaitFill();
  const std::set<int> first = started();
  ASSERT_EQ(first.size(), 1u);
  pool.Fill(2);
  pool.WaitFill();
  ASSERT_EQ(pool.Ready(), 2u);
  ASSERT_EQ(started().size(), 2u);
  const int oldest = *first.begin();
  ::kill(oldest, SIGKILL);
  // Its worker reaps it once the pipes have closed; it then counts as ended.
  for (int i = 0; i < 400 && Children().count(oldest); i++) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(100ms);
  std::unique_ptr<native::Ied> ied;
  ied = pool.Take({});
  ASSERT_NE(ied, nullptr);
  EXPECT_NE(ied->Pid(), oldest);
  EXPECT_EQ(pool.Ready(), 0u);
  ied->Close();
}

TEST_F(SparesTest, AReplacedExecutableEmptiesThePool) {
  const std::string program = Program("{}");
  SpareIeds pool(program);
  pool.Fill(2);
  pool.WaitFill();
  ASSERT_EQ(pool.Ready(), 2u);
  std::ofstream(program, std::ios::app) << "\n# rebuilt\n";
  EXPECT_EQ(pool.Take({}), nullptr);
  EXPECT_EQ(pool.Ready(), 0u);
  // The refill uses the new program.
  pool.Fill(1);
  pool.WaitFill();
  auto ied = pool.Take({});
  ASSERT_NE(ied, nullptr);
  ied->Close();
  fs::remove(program);
  pool.Fill(1);  // no program: the fill ends without a spare
  pool.WaitFill();
  EXPECT_EQ(pool.Ready(), 0u);
}

TEST_F(SparesTest, CloseDuringAGreetingLeavesNone) {
  const std::set<int> before = Children();
  SpareIeds pool(Program(R"({"ops":{"hello":[{"sleep":1.0},{"reply":{"ok":true}}]}})"));
  pool.Fill(1);
  std::this_thread::sleep_for(300ms);
  pool.Close();
  EXPECT_EQ(pool.Ready(), 0u);
  for (int pid : Children()) EXPECT_TRUE(before.count(pid)) << pid << " left running";
}

}  // namespace
}  // namespace runtime
