// A Coordinator with one simulated IED of simpleIO_control_tests.cid on a loopback address, a
// trip relay on the diagram bound to its direct-normal SPCSO1, and the real workers.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <sstream>

#include "platform/test_util.h"
#include "runtime/coordinator.h"
#include "scl/import.h"
#include "scl/test_util.h"

namespace commands_e2e {

using namespace std::chrono_literals;
using pyjson::Decode;

class RecordingBus final : public runtime::Bus {
 public:
  pyjson::ObjectPtr Publish(const std::string& kind, const pyjson::ObjectPtr& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(kind, payload);
    cv.notify_all();
    auto record = pyjson::NewObject();
    record->Set("kind", kind).Set("payload", payload);
    return record;
  }
  // The payloads of that kind, waiting up to 20 s for at least n.
  std::vector<pyjson::ObjectPtr> Of(const std::string& kind, size_t n = 0) {
    std::unique_lock lock(mu);
    std::vector<pyjson::ObjectPtr> out;
    cv.wait_for(lock, 20s, [&] {
      out.clear();
      for (const auto& [k, p] : events) {
        if (k == kind) out.push_back(p);
      }
      return out.size() >= n;
    });
    return out;
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, pyjson::ObjectPtr>> events;
};

class StaticProject final : public runtime::Project {
 public:
  explicit StaticProject(pyjson::ObjectPtr doc) : doc_(std::move(doc)) {}
  pyjson::ObjectPtr Current() override { return doc_; }
  void AssignIP(const std::string&, const std::string&) override {}
  void NodeData(const std::string& node_id, const pyjson::ObjectPtr& data) override {
    std::lock_guard lock(mu);
    edits.emplace_back(node_id, pyjson::Compact(data));
  }
  void Source(const std::string&, const std::string&, const pyjson::ObjectPtr&) override {}
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> edits;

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

// The reference of the IED's standard control whose reference ends with suffix.
std::string ControlRef(const pyjson::Object& ied, const std::string& suffix) {
  for (const auto& c : *ied.Find("controls")->AsList()) {
    const std::string& ref = c.AsObject()->Find("ref")->AsString();
    if (ref.ends_with(suffix)) return ref;
  }
  return "";
}

struct Fixture {
  Fixture() {
    scl::Importer importer(std::make_shared<scl::testing::FakeValidator>(),
                           [] { return std::string(32, 'e'); });
    const std::string source =
        ReadFile(std::string(TRV_SHARED_DIR) + "/fixtures/scl/simpleIO_control_tests.cid");
    ied = importer.Import(source, "simpleIO_control_tests.cid", {true, {}}).at(0);
    ied->Set("ip", "127.79.0.1").Set("port", FreePort());
    id = ied->Find("id")->AsString();
    trip_ref = ControlRef(*ied, "GGIO1.SPCSO1");
    const std::string point = trip_ref.substr(0, trip_ref.size() - 1) + "5.stVal";
    auto doc = pyjson::NewObject();
    auto ieds = pyjson::NewList();
    ieds->push_back(ied);
    doc->Set("ieds", ieds);
    doc->Set("diagram", Decode(R"({"nodes": [{"id": "trip", "data": {"kind": "TRIP_RELAY",
        "label": "Trip 1", "control_binding": {"ied_id": ")" +
                               id + R"(", "ref": ")" + trip_ref + R"("},
        "state_mapping": {"mode": "direct", "source": {"ied_id": ")" +
                               id + R"(", "ref": ")" + point + R"("}}}}]})"));
    runtime::Options opt;
    opt.native_dir = std::string(TRV_BIN_DIR) + "/native";
    opt.data_dir = tmp.path();
    opt.bus = bus;
    opt.project = project = std::make_shared<StaticProject>(doc);
    opt.version = "e2e";
    c = std::make_unique<runtime::Coordinator>(std::move(opt));
  }
  ~Fixture() { c->Close(); }
  runtime::TypedCommand Command(const std::string& suffix, pyjson::Value value) {
    runtime::TypedCommand cmd;
    cmd.ied_id = id;
    cmd.ref = ControlRef(*ied, suffix);
    cmd.value = std::move(value);
    return cmd;
  }

  platform::testing::TempFolder tmp;
  pyjson::ObjectPtr ied;
  std::string id;
  std::string trip_ref;
  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  std::shared_ptr<StaticProject> project;
  std::unique_ptr<runtime::Coordinator> c;
};

}  // namespace commands_e2e
