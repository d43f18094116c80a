// A Coordinator with one simulated IED of simpleIO_control_tests.cid on a loopback address, a
// trip relay on the diagram bound to its direct-normal SPCSO1, and the real workers.
#pragma once

#include <gtest/gtest.h>

#include "platform/test_util.h"
#include "run_support.h"
#include "runtime/coordinator.h"

namespace commands_e2e {

using namespace std::chrono_literals;
using pyjson::Decode;
using runsupport::ControlRef;
using runsupport::FreePort;
using runsupport::StaticProject;
using RecordingBus = runsupport::EventBus;

// The constructor builds the project but does not start it, so a test can look at the controls or
// begin a capture before it calls Start.
struct Fixture {
  Fixture() {
    ied = runsupport::ImportFixture("simpleIO_control_tests.cid", 'e').at(0);
    // Set before ProjectDoc takes the IED. The port is picked anew for each fixture, so tests must
    // read it from ied.
    ied->Set("ip", "127.79.0.1").Set("port", FreePort());
    id = ied->Find("id")->AsString();
    trip_ref = ControlRef(*ied, "GGIO1.SPCSO1");
    // The last digit is replaced, so a reference ending in SPCSO1 gives SPCSO5.stVal: the relay
    // commands one object and shows the state of another. An empty trip_ref does not throw here,
    // since the length wraps and substr returns an empty string; tests check it themselves.
    const std::string point = trip_ref.substr(0, trip_ref.size() - 1) + "5.stVal";
    auto doc = runsupport::ProjectDoc(
        {ied}, Decode(R"({"nodes": [{"id": "trip", "data": {"kind": "TRIP_RELAY",
        "label": "Trip 1", "control_binding": {"ied_id": ")" +
                      id + R"(", "ref": ")" + trip_ref + R"("},
        "state_mapping": {"mode": "direct", "source": {"ied_id": ")" +
                      id + R"(", "ref": ")" + point + R"("}}}}]})"));
    project = std::make_shared<StaticProject>(doc);
    c = std::make_unique<runtime::Coordinator>(runsupport::RunOptions(tmp.path(), bus, project));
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
  // Declared last and so destroyed first, ahead of the project, the bus and the folder it was
  // given.
  std::unique_ptr<runtime::Coordinator> c;
};

}  // namespace commands_e2e
