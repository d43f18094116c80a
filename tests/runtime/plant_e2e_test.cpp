// The plant view of a run with the real IED simulator: a breaker whose position is read from a
// running simulated IED, a manual write of that position, and the equipment state and the
// energization of the diagram that follow on the event bus.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <functional>
#include <sstream>

#include "platform/test_util.h"
#include "pyjson/value.h"
#include "runtime/coordinator.h"
#include "scl/import.h"
#include "scl/test_util.h"

namespace runtime_plant_e2e {
namespace {

using namespace std::chrono_literals;
using pyjson::Decode;

class WaitingBus final : public runtime::Bus {
 public:
  pyjson::ObjectPtr Publish(const std::string& kind, const pyjson::ObjectPtr& payload) override {
    std::lock_guard lock(mu_);
    events_.emplace_back(kind, pyjson::Compact(payload));
    cv_.notify_all();
    auto record = pyjson::NewObject();
    record->Set("kind", kind).Set("payload", payload);
    return record;
  }
  // Waits up to 20 s for an event of that kind, published after the first `after` events, whose
  // compact payload contains the text; its index, or -1.
  long WaitFor(const std::string& kind, const std::string& text, size_t after) {
    std::unique_lock lock(mu_);
    long found = -1;
    cv_.wait_for(lock, 20s, [&] {
      for (size_t i = after; i < events_.size(); ++i) {
        if (events_[i].first == kind && events_[i].second.find(text) != std::string::npos) {
          found = static_cast<long>(i);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  std::string Dump() {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& [k, p] : events_) out += k + " " + p.substr(0, 300) + "\n";
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> events_;
};

class StaticProject final : public runtime::Project {
 public:
  explicit StaticProject(pyjson::ObjectPtr doc) : doc_(std::move(doc)) {}
  pyjson::ObjectPtr Current() override { return doc_; }
  void AssignIP(const std::string&, const std::string&) override {}
  void NodeData(const std::string&, const pyjson::ObjectPtr&) override {}
  void Source(const std::string&, const std::string&, const pyjson::ObjectPtr&) override {}

 private:
  pyjson::ObjectPtr doc_;
};

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(RuntimePlantE2E, ManualBreakerPositionDrivesStateAndEnergization) {
  scl::Importer importer(std::make_shared<scl::testing::FakeValidator>(),
                         [] { return std::string(32, 'f'); });
  const std::string source =
      ReadFile(std::string(TRV_SHARED_DIR) + "/fixtures/scl/valid2007B4.scd");
  pyjson::List names;
  names.emplace_back("IED1");
  auto imported = importer.Import(source, "valid2007B4.scd", {false, names});
  ASSERT_EQ(imported.size(), 1u);
  auto ied = imported[0];
  ied->Set("ip", "127.80.0.1").Set("port", FreePort());
  const std::string id = ied->Find("id")->AsString();
  const std::string pos = "IED1CircuitBreaker_CB1/XCBR1.Pos.stVal";

  // Infeed, breaker, bus: the bus is live exactly while the breaker reads closed (2).
  auto doc = pyjson::NewObject();
  auto ieds = pyjson::NewList();
  ieds->push_back(ied);
  doc->Set("ieds", ieds);
  doc->Set("diagram", Decode(R"({"nodes": [
      {"id": "in", "data": {"kind": "INFEED"}},
      {"id": "cb", "data": {"kind": "CB", "label": "Q0",
        "state_mapping": {"mode": "direct", "source": {"ied_id": ")" +
                             id + R"(", "ref": ")" + pos + R"("}}}},
      {"id": "bus", "data": {"kind": "JUNCTION"}}],
    "edges": [{"id": "w1", "source": "in", "target": "cb"},
              {"id": "w2", "source": "cb", "target": "bus"}]})"));

  platform::testing::TempFolder tmp;
  auto bus = std::make_shared<WaitingBus>();
  runtime::Options opt;
  opt.native_dir = std::string(TRV_BIN_DIR) + "/native";
  opt.data_dir = tmp.path();
  opt.bus = bus;
  opt.project = std::make_shared<StaticProject>(doc);
  opt.version = "e2e";
  runtime::Coordinator c(std::move(opt));

  c.Start();
  ASSERT_EQ(c.State(), "running");
  ASSERT_EQ(c.IedState(id).first, "running");
  // The run publishes every mapped row and the first energization.
  ASSERT_GE(bus->WaitFor("equipment_state", R"("node_id":"cb")", 0), 0) << bus->Dump();
  ASSERT_GE(bus->WaitFor("energization", R"("edges")", 0), 0) << bus->Dump();

  // Each write flips the breaker from what it reads now, so every step is a change.
  auto rows = c.EquipmentStates().first;
  ASSERT_EQ(rows->size(), 1u);
  int position = pyjson::Compact(*(*rows)[0].AsObject()->Find("value")) == "2" ? 1 : 2;
  for (int i = 0; i < 3; ++i, position = 3 - position) {
    SCOPED_TRACE(position);
    const std::string text = std::to_string(position);
    const size_t before = bus->Size();
    EXPECT_EQ(pyjson::Compact(c.Update(id, pos, pyjson::Value(position), pyjson::Value(), "manual")),
              text);
    const long state =
        bus->WaitFor("equipment_state", R"({"node_id":"cb","value":)" + text + "}", before);
    const long plan = bus->WaitFor(
        "energization", std::string(R"("w2":")") + (position == 2 ? "live" : "dead") + '"', before);
    EXPECT_GE(state, 0) << bus->Dump();
    EXPECT_GE(plan, 0) << bus->Dump();
    EXPECT_LT(state, plan);
  }
  c.Stop();
  c.Close();
}

}  // namespace
}  // namespace runtime_plant_e2e
