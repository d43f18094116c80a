// Signal values of a run with the real IED simulator: a ramp source moves a measurement that
// tavrin_probe reads over MMS, a manual write reads back, and snapshot reads of 100 references.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "../shell/program.h"
#include "run_fixture.h"
#include "runtime/pyval/pyval.h"

namespace runtime_e2e {
namespace {

using runtime::pyval::Obj;

const std::string kBin = std::string(TRV_BIN_DIR) + "/native/";
const std::string kDevice = "simpleIOGenericIO/GGIO1.";

pyjson::Value Signal(const std::string& ref, const std::string& kind) {
  return Obj({"ref", kDevice + ref, "kind", kind, "fc", "MX", "writable", true});
}

struct SignalRun {
  SignalRun() {
    auto signals = pyjson::NewList();
    for (const char* object : {"AnIn1", "AnIn2", "AnIn3", "AnIn4"}) {
      const std::string o(object);
      signals->push_back(Signal(o + ".mag.f", "FLOAT32"));
      signals->push_back(Signal(o + ".q", "Quality"));
      signals->push_back(Signal(o + ".t", "Timestamp"));
    }
    auto ied = Obj({"id", id, "name", "simpleIO", "ip", host, "port", port, "edition", 2, "cfg",
                    Golden("simpleIO_control_tests.cid.simpleIO.cfg"), "signals", signals});
    auto sources = pyjson::Decode(R"([{"ied_id":")" + id + R"(","ref":")" + kDevice +
                                  R"(AnIn1.mag.f","spec":{"mode":"ramp","offset":0.0,)"
                                  R"("amplitude":100.0,"period":10.0,"seed":1,)"
                                  R"("overridden":false}}])");
    auto ieds = pyjson::NewList();
    ieds->push_back(ied);
    runtime::Options opt;
    opt.native_dir = kBin;
    opt.data_dir = tmp.path();
    opt.bus = bus;
    opt.project = std::make_shared<StaticProject>(Obj({"ieds", ieds, "sources", sources}));
    opt.version = "e2e";
    c = std::make_unique<runtime::Coordinator>(std::move(opt));
  }
  // The probe's read of the attribute: its value text.
  std::string Probe(const std::string& ref) {
    shell_test::Program program(kBin + "tavrin_probe",
                                {host, std::to_string(port), "read", kDevice + ref, "MX"});
    EXPECT_EQ(program.Wait(30s), 0) << program.out();
    auto reply = nlohmann::json::parse(program.out(), nullptr, false);
    return reply.is_object() && reply.contains("value") ? reply["value"].get<std::string>() : "";
  }

  platform::testing::TempFolder tmp;
  std::string id = std::string(31, 'd') + "1";
  std::string host = "127.79.0.1";
  int port = FreePort();
  std::shared_ptr<RecordingBus> bus = std::make_shared<RecordingBus>();
  std::unique_ptr<runtime::Coordinator> c;
};

TEST(SignalE2E, ARampMovesAManualWriteReadsBackAndSnapshotsOverlap) {
  if (!fs::exists(kBin + "tavrin_ied") || !fs::exists(kBin + "tavrin_probe")) {
    GTEST_SKIP() << "tavrin_ied or tavrin_probe is not built";
  }
  SignalRun r;
  r.c->Start();
  ASSERT_EQ(r.c->State(), "running");

  // The ramp climbs 10 units a second from 0: two reads half a second apart differ.
  std::this_thread::sleep_for(500ms);
  const double first = std::stod(r.Probe("AnIn1.mag.f"));
  std::this_thread::sleep_for(600ms);
  const double second = std::stod(r.Probe("AnIn1.mag.f"));
  EXPECT_GT(first, 0);
  EXPECT_LT(first, 100);
  EXPECT_NE(first, second);
  EXPECT_GT(r.bus->Count("signal"), 2u);
  EXPECT_EQ(r.bus->Count("source_failed"), 0u);

  // A manual value reaches the simulator, with its time stamp.
  EXPECT_EQ(pyjson::Compact(r.c->Update(r.id, kDevice + "AnIn2.mag.f", 42.5, 0, "manual")),
            "42.5");
  EXPECT_EQ(std::stod(r.Probe("AnIn2.mag.f")), 42.5);
  EXPECT_EQ(pyjson::Compact(r.c->ReadNative(r.id, kDevice + "AnIn2.mag.f").value()), "42.5");

  // 100 references of one IED in one snapshot read.
  std::vector<runtime::SnapshotRead> reads(1);
  reads[0].target = r.c->RunningOf(r.id);
  for (int i = 0; i < 100; i++) {
    reads[0].refs.push_back(kDevice + (i % 2 ? "AnIn2.mag.f" : "AnIn3.mag.f"));
  }
  r.c->ReadSnapshots(reads);
  EXPECT_FALSE(reads[0].Failure());
  EXPECT_EQ(pyjson::Compact(reads[0].values[99]), "42.5");
  EXPECT_EQ(pyjson::Compact(reads[0].values[98]), "0.0");
  r.c->Stop();
}

}  // namespace
}  // namespace runtime_e2e
