// A Coordinator over the real tavrin_ied with a project of three golden IEDs, each on its own
// loopback address and one free high port.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "mms/client/connection.h"
#include "platform/test_util.h"
#include "pyjson/value.h"
#include "run_support.h"
#include "runtime/coordinator.h"

namespace runtime_e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runsupport::FreePort;
using runsupport::Golden;
using runsupport::StaticProject;
using RecordingBus = runsupport::EventBus;

struct Fixture {
  // `publish` stands in for the recording bus when given (it then sees the events instead).
  explicit Fixture(std::shared_ptr<runtime::Bus> publish = nullptr) {
    const char* models[] = {"two_ieds.scd.P1.cfg", "two_ieds.scd.P2.cfg",
                            "simpleIO_control_tests.cid.simpleIO.cfg"};
    std::vector<pyjson::ObjectPtr> ieds;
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
      ieds.push_back(ied);
    }
    project = std::make_shared<StaticProject>(runsupport::ProjectDoc(ieds));
    c = std::make_unique<runtime::Coordinator>(
        runsupport::RunOptions(tmp.path(), publish ? publish : bus, project));
  }

  platform::testing::TempFolder tmp;
  int port = FreePort();
  std::vector<std::string> ids;
  std::vector<std::string> hosts;
  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  std::shared_ptr<StaticProject> project;
  std::unique_ptr<runtime::Coordinator> c;
};

}  // namespace runtime_e2e
