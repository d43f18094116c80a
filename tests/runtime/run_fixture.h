// A Coordinator over the real tavrin_ied with a project of three golden IEDs, each on its own
// loopback address and one free high port.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "mms/client/connection.h"
#include "platform/test_util.h"
#include "pyjson/value.h"
#include "runtime/coordinator.h"

namespace runtime_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class RecordingBus final : public runtime::Bus {
 public:
  pyjson::ObjectPtr Publish(const std::string& kind, const pyjson::ObjectPtr& payload) override {
    std::lock_guard lock(mu);
    kinds.push_back(kind);
    auto record = pyjson::NewObject();
    record->Set("kind", kind).Set("payload", payload);
    return record;
  }
  size_t Count(const std::string& kind) {
    std::lock_guard lock(mu);
    return static_cast<size_t>(std::count(kinds.begin(), kinds.end(), kind));
  }
  std::mutex mu;
  std::vector<std::string> kinds;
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

// A port nobody listens on just now.
inline int FreePort() {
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

inline std::string Golden(const std::string& name) {
  std::ifstream in(std::string(TRV_SOURCE_DIR) + "/src/scl/testdata/golden/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Fixture {
  Fixture() {
    const char* models[] = {"two_ieds.scd.P1.cfg", "two_ieds.scd.P2.cfg",
                            "simpleIO_control_tests.cid.simpleIO.cfg"};
    auto ieds = pyjson::NewList();
    for (int i = 0; i < 3; ++i) {
      ids.push_back(std::string(31, 'c') + std::to_string(i + 1));
      hosts.push_back("127.78.0." + std::to_string(i + 1));
      auto ied = pyjson::NewObject();
      ied->Set("id", ids.back())
          .Set("name", "IED" + std::to_string(i + 1))
          .Set("ip", hosts.back())
          .Set("port", port)
          .Set("edition", 2)
          .Set("cfg", Golden(models[i]));
      ieds->push_back(ied);
    }
    auto doc = pyjson::NewObject();
    doc->Set("ieds", ieds);
    runtime::Options opt;
    opt.native_dir = std::string(TRV_BIN_DIR) + "/native";
    opt.data_dir = tmp.path();
    opt.bus = bus;
    opt.project = std::make_shared<StaticProject>(doc);
    opt.version = "e2e";
    c = std::make_unique<runtime::Coordinator>(std::move(opt));
  }

  platform::testing::TempFolder tmp;
  int port = FreePort();
  std::vector<std::string> ids;
  std::vector<std::string> hosts;
  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  std::unique_ptr<runtime::Coordinator> c;
};

}  // namespace runtime_e2e
