/*
 * Checks the SNMP service through its public calls and the worker events handed to OnEvent, with a
 * scripted worker and a project section held by the test. A typical test stores devices, calls the
 * service and then compares three sides: the returned status or error text, the section the
 * project now holds, and the operations the worker received. Steps inside a test build on each
 * other, since running agents, log numbers and recorded operations carry over, so moving a step
 * changes what later checks see. The last tests rest on the 16 MiB frame of the engine's channel,
 * with point counts chosen to fall just under or over it.
 */
#include "snmp/service/service.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "apperr/error.h"
#include "base/megabytes.h"
#include "snmp/service/service_testing.h"
#include "tools/numlog/numlog.h"

namespace snmp::service {
namespace {

using namespace snmp::service::testing;
using pyjson::ObjectPtr;
using pyjson::Value;

// Runs through the ways a start can fail before one succeeds: no executable, a worker without the
// needed capability, and a request that times out. Each failure must leave the service able to
// start on the next try, which is why all of them share one service.
TEST(SnmpServiceTest, FreshStatusAndWorkerStarts) {
  Fixture f;
  f.Devices({"switch"});
  Status s = f.service->GetStatus();
  EXPECT_EQ(s.engine, "off");
  EXPECT_EQ(s.reader.state, "disconnected");
  EXPECT_EQ(s.reader.target, "");  // no connection
  EXPECT_EQ(Row(s, "snmp1").state, "stopped");
  EXPECT_EQ(Row(s, "snmp1").kind, "Network switch");
  EXPECT_EQ(Row(s, "snmp1").address, "127.60.0.1:161");
  EXPECT_EQ(Row(s, "snmp1").points, 168);
  EXPECT_EQ(s.traps.address, "127.0.0.1:162");
  EXPECT_EQ(s.requests_last, 0);
  EXPECT_EQ(s.traps_last, 0);
  EXPECT_EQ(s.ToObject()->Keys(),
            (std::vector<std::string>{"role", "engine", "message", "devices", "running", "reader",
                                      "traps", "requests_last", "traps_last"}));

  f.missing = true;
  EXPECT_EQ(Failure([&] { f.service->Start(); }, apperr::Kind::kUnavailable),
            "The SNMP engine (tavrin_snmp) is missing");
  // A spawn that failed leaves no worker behind, so the engine reads "off". "failed" is for a
  // worker that ended on its own.
  EXPECT_EQ(f.service->GetStatus().engine, "off");
  f.missing = false;
  // The worker starts but reports only snmp_v0. The service must refuse it and also close it, or
  // the unusable process would be left running.
  f.capabilities = {"snmp_v0"};
  EXPECT_EQ(Failure([&] { f.service->Start(); }, apperr::Kind::kUnavailable),
            "The SNMP engine is outdated.");
  EXPECT_TRUE(f.Last()->closed_);
  f.capabilities = {"snmp_v1"};
  // An answer that throws plays a request that failed on its way. The text must reach the caller
  // unchanged, as an error of the unavailable kind.
  f.answers["agents_start"] = [](const pyjson::Object*) -> Value {
    throw apperr::RuntimeError("Native agents_start request timed out");
  };
  EXPECT_EQ(Failure([&] { f.service->Start(); }, apperr::Kind::kUnavailable),
            "Native agents_start request timed out");
  // The failure concerns the whole request, not one device, so the device goes back to "stopped"
  // and is not shown as failed.
  EXPECT_EQ(Row(f.service->GetStatus(), "snmp1").state, "stopped");
  f.answers.clear();
  // The live worker is reused; a dead one is replaced.
  const size_t spawns = f.Spawns();
  f.service->Start();
  f.service->Start();
  EXPECT_EQ(f.Spawns(), spawns);
  f.Last()->dead_ = true;
  f.service->Start();
  EXPECT_EQ(f.Spawns(), spawns + 1);
  EXPECT_EQ(f.service->GetStatus().engine, "running");
}

// A start with mixed results: one device runs, one is refused by the worker, and one fails the
// service's own check. A single bad device must not keep the others from starting.
TEST(SnmpServiceTest, StartShowsEachDevice) {
  Fixture f;
  EXPECT_EQ(Failure([&] { f.service->Start(); }, apperr::Kind::kInvalid),
            "Add a device first: press Add device");
  // The empty device list is refused before a worker is spawned.
  EXPECT_EQ(f.Spawns(), 0u);
  f.Devices({"switch", "gps", "empty"});
  // Port 0 fails the check made before sending, so snmp3 must not appear in the agents_start
  // request at all, while snmp2 is sent and refused there.
  f.Change([](Config& c) { c.devices[2].port = 0; });
  f.refuse = {"snmp2"};
  Status s = f.service->Start();
  EXPECT_EQ(Row(s, "snmp1").state, "running");
  EXPECT_EQ(Row(s, "snmp2").state, "failed");
  EXPECT_EQ(Row(s, "snmp2").error, "port 161 is in use");
  EXPECT_EQ(Row(s, "snmp3").state, "failed");
  EXPECT_EQ(Row(s, "snmp3").error, "SNMP device 1: the port must be 1 to 65535 (SNMP uses 161)");
  EXPECT_EQ(s.running, 1);
  EXPECT_EQ(f.Last()->Last("agents_start").find("snmp3"), std::string::npos);
  // The start counts as wanted even though two of three devices failed, so auto_start is stored as
  // on.
  EXPECT_TRUE(f.Stored().auto_start);
  EXPECT_GE(f.Count("snmp.status"), 1);
}

TEST(SnmpServiceTest, StopOneAndAll) {
  Fixture f;
  f.Devices({"empty", "empty"});
  f.service->Start();
  auto p = f.Last();
  // A third device that never started while others run: no request.
  f.Change([](Config& c) {
    // NewDevice is given the devices already there, and the new one gets the next id, snmp3.
    c.devices.push_back(NewDevice("empty", c.devices));
    // The empty name makes the device fail its checks at the next start, which gives the test a
    // failed device beside two running ones.
    c.devices.back().name = "";
  });
  // Forgets the operations recorded so far, so that Ops() below shows only what the next call
  // sends.
  p->Clear();
  f.service->StopDevice("snmp3");
  EXPECT_TRUE(p->Ops().empty());
  f.service->Start();  // now the third has failed its checks
  EXPECT_EQ(Row(f.service->GetStatus(), "snmp3").state, "failed");
  p->Clear();
  // snmp2 still runs, so only this one agent is stopped, and auto_start stays on.
  f.service->StopDevice("snmp1");
  EXPECT_EQ(p->Ops(), std::vector<std::string>{"agent_stop"});
  EXPECT_TRUE(f.Stored().auto_start);
  // This was the last running device; the failed snmp3 does not count as running. Stopping it
  // therefore acts as a full stop: agents_stop, auto_start off, failed states cleared and the
  // worker released.
  Status s = f.service->StopDevice("snmp2");
  EXPECT_EQ(p->Ops().back(), "agents_stop");
  EXPECT_FALSE(f.Stored().auto_start);
  EXPECT_EQ(Row(s, "snmp3").state, "stopped");  // failed states are cleared too
  EXPECT_TRUE(p->closed_);                      // the idle worker is released
  EXPECT_EQ(s.engine, "off");
  EXPECT_EQ(Failure([&] { f.service->StopDevice("nope"); }, apperr::Kind::kInvalid),
            "there is no SNMP device \"nope\"");
}

TEST(SnmpServiceTest, EditsRestartAndKeepEachOther) {
  Fixture f;
  EXPECT_EQ(Failure([&] { f.service->AddDevice("walk"); }, apperr::Kind::kInvalid),
            "Choose Network switch, GPS time server or Empty device");
  model::Device a = f.service->AddDevice("switch");
  EXPECT_EQ(a.id, "snmp1");
  EXPECT_EQ(f.Spawns(), 0u);  // nothing runs: no restart

  // Two concurrent edits are both kept.
  std::thread t1([&] { f.service->AddDevice("gps"); });
  // Both threads read, change and save the section. Without edits_ held over the whole sequence,
  // the later save could drop the other thread's device, and the count would be 2 instead of 3.
  std::thread t2([&] { f.service->AddDevice("empty"); });
  t1.join();
  t2.join();
  EXPECT_EQ(f.Stored().devices.size(), 3u);

  // An edit of a stopped device while another runs starts both.
  f.service->StartDevice("snmp1");
  model::Device d;
  // The two threads may have finished in either order, so the GPS device is snmp2 or snmp3 and has
  // to be found by its profile.
  for (const auto& stored_device : f.Stored().devices) {
    if (stored_device.profile == "gps") d = stored_device;
  }
  d.name = "  Clock  ";
  d.lab_ip = "10.0.0.9";
  // With take_points false the record's points are ignored, so a caller may send settings alone.
  // The 29 stored points must survive this empty list.
  d.points.clear();
  model::Device stored = f.service->UpdateDevice(d, false);
  EXPECT_EQ(stored.name, "Clock");
  // The lab address in the record is not taken over by this edit: the stored one, here empty,
  // stays. SetLabIPs is the call that changes it.
  EXPECT_EQ(stored.lab_ip, "");
  EXPECT_EQ(stored.points.size(), 29u);
  Status s = f.service->GetStatus();
  // The restart takes in the whole device list, not just the edited device, so all three run
  // although only snmp1 did before.
  EXPECT_EQ(s.running, 3);
  EXPECT_TRUE(f.Stored().auto_start);
  d.port = 0;
  // The text quotes the name without its blanks, so the name is trimmed before the settings are
  // checked.
  EXPECT_EQ(Failure([&] { f.service->UpdateDevice(d, false); }, apperr::Kind::kInvalid),
            "Clock: the port must be 1 to 65535 (SNMP uses 161)");
  d.id = "zz";
  EXPECT_EQ(Failure([&] { f.service->UpdateDevice(d, false); }, apperr::Kind::kInvalid),
            "plain: there is no SNMP device \"zz\"");

  // Deleting down to the last device, then the last one while it runs: the agents stop.
  f.service->DeleteDevice("snmp2");
  f.service->DeleteDevice("snmp3");
  auto p = f.Last();
  p->Clear();
  // With no device left there is nothing to start again, so the delete ends in agents_stop and the
  // release of the worker, not in a restart.
  f.service->DeleteDevice("snmp1");
  EXPECT_EQ(p->Ops(), std::vector<std::string>{"agents_stop"});
  EXPECT_TRUE(p->closed_);
  EXPECT_EQ(f.service->GetStatus().running, 0);
  EXPECT_EQ(Failure([&] { f.service->DeleteDevice("snmp1"); }, apperr::Kind::kInvalid),
            "there is no SNMP device \"snmp1\"");
}

TEST(SnmpServiceTest, UnreadableSectionIsNotReplaced) {
  Fixture f;
  // The port is a text where a number is needed, so the section does not convert. Config() then
  // answers with no devices, and an edit saved on top of that answer would wipe the stored device.
  f.projects->Put(R"({"devices":[{"id":"a","port":"161"}],"auto_start":true})");
  EXPECT_EQ(f.service->Config().devices.size(), 0u);
  const std::string message =
      Failure([&] { f.service->AddDevice("switch"); }, apperr::Kind::kInvalid);
  // rfind with position 0 tests for a prefix. The reason in the parentheses comes from the
  // conversion, so its wording is left open here.
  EXPECT_EQ(message.rfind("The SNMP settings of this project could not be read (", 0), 0u)
      << message;
  EXPECT_NE(message.find("), so nothing was saved"), std::string::npos) << message;
  EXPECT_EQ(f.projects->saves, 0);
  f.service->Stop();  // the quiet save of auto_start stays quiet
  EXPECT_EQ(f.projects->saves, 0);
}

TEST(SnmpServiceTest, ValuesAndTraps) {
  Fixture f;
  f.Devices({"switch"});
  // Stopped: only saved.
  ObjectPtr p = f.service->SetValue("snmp1", "1.3.6.1.2.1.1.4.0", "Ops desk", false);
  EXPECT_EQ(pyjson::Compact(p),
            R"({"oid":"1.3.6.1.2.1.1.4.0","type":"octets","value":"Ops desk","writable":true})");
  // The answer alone would not show that the edit was kept; the value must also be in the
  // project's section.
  EXPECT_EQ(f.Stored().devices[0].points[3].value, "Ops desk");
  EXPECT_EQ(f.Spawns(), 0u);
  const int saves = f.projects->saves;
  // The value is checked against the point's type before saving: this point is a signed 32-bit
  // integer, and "x" is no number.
  EXPECT_EQ(Failure([&] { f.service->SetValue("snmp1", "1.3.6.1.2.1.1.7.0", "x", false); },
                    apperr::Kind::kInvalid),
            "\"x\" is not a whole number from -2147483648 to 2147483647");
  // Points are looked up by their exact OID text, so a leading dot makes the OID unknown here,
  // unlike in Trimmed, which cuts one.
  EXPECT_EQ(Failure([&] { f.service->SetValue("snmp1", ".1.3.6.1.2.1.1.7.0", "1", false); },
                    apperr::Kind::kInvalid),
            "The device has no point .1.3.6.1.2.1.1.7.0");
  EXPECT_EQ(f.projects->saves, saves);
  EXPECT_EQ(Failure([&] { f.service->Trigger("snmp1", "cold_start"); }, apperr::Kind::kInvalid),
            "Start the devices first: traps are sent by a running device");
  auto points = f.service->Points("snmp1");
  EXPECT_FALSE(points.live);
  EXPECT_EQ(points.points->size(), 168u);
  // The flag is written out for a read-only point too, as false, so readers need not treat a
  // missing key as a case of its own.
  EXPECT_EQ(pyjson::Compact(*points.points->at(6).AsObject()->Find("writable")), "false");

  f.service->Start();
  // While the device runs, the new value also goes to its agent, so that the agent answers with it
  // without a restart.
  f.service->SetValue("snmp1", "1.3.6.1.2.1.2.2.1.7.1", "2", false);
  EXPECT_EQ(f.Last()->Last("agent_set"),
            R"({"device":"snmp1","oid":"1.3.6.1.2.1.2.2.1.7.1","value":"2","hex":false})");
  f.answers["agent_trap"] = [](const pyjson::Object*) {
    return pyjson::Decode(R"({"results":[{"target":"127.0.0.1:162","ok":true,"text":"sent"}]})");
  };
  // The part after the colon picks the interface. For "link_down:2" the service first sets
  // ifOperStatus of interface 2 (1.3.6.1.2.1.2.2.1.8.2) to 2, down, and then sends the linkDown
  // notification, so a manager that polls after the trap sees a matching state.
  std::vector<TrapResult> r = f.service->Trigger("snmp1", "link_down:2");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].text, "sent");
  EXPECT_EQ(f.Last()->Last("agent_set"),
            R"({"device":"snmp1","oid":"1.3.6.1.2.1.2.2.1.8.2","value":"2","hex":false})");
  EXPECT_NE(f.Last()->Last("agent_trap").find(R"("notification":"1.3.6.1.6.3.1.1.5.3")"),
            std::string::npos);
  ObjectPtr log = f.service->Requests.After(0, 10);
  // This is a reference into the page, so `log` has to stay alive while the entry is read. The
  // sent trap is the newest entry, hence back().
  const auto& entry = *log->Find("entries")->AsList()->back().AsObject();
  EXPECT_EQ(entry.Find("op")->AsString(), "trap");
  EXPECT_EQ(entry.Find("count")->AsInt(), 3);
  EXPECT_EQ(entry.Find("name")->AsString(), "IF-MIB::linkDown");
  EXPECT_EQ(Failure([&] { f.service->Trigger("snmp1", "sync_lost"); }, apperr::Kind::kInvalid),
            "unknown event \"sync_lost\" for Network switch 1");
  // The targets are taken from the stored section at the time of the trigger. Without any, the
  // call is refused, as an empty result list would look like success.
  f.Change([](Config& c) { c.devices[0].traps.clear(); });
  EXPECT_EQ(Failure([&] { f.service->Trigger("snmp1", "cold_start"); }, apperr::Kind::kInvalid),
            "Network switch 1 has no trap targets; add one under Traps");

  // A live read; a worker that does not answer gives the stored points.
  f.answers["agent_points"] = [](const pyjson::Object*) {
    return pyjson::Decode(
        R"({"points":[{"oid":"1.3.6.1.2.1.1.3.0","type":"timeticks","value":"8640000"}]})");
  };
  points = f.service->Points("snmp1");
  EXPECT_TRUE(points.live);
  ASSERT_EQ(points.points->size(), 1u);
  // Timeticks are hundredths of a second: 8640000 / 100 = 86400 seconds, which is exactly one day.
  EXPECT_EQ(points.points->at(0).AsObject()->Find("meaning")->AsString(), "1 day, 0:00:00.00");
  f.answers["agent_points"] = [](const pyjson::Object*) -> Value {
    throw apperr::RuntimeError("Native agent_points request timed out");
  };
  points = f.service->Points("snmp1");
  EXPECT_FALSE(points.live);
  EXPECT_EQ(points.points->size(), 168u);
}

// The status and the point pages read the project's section without keeping it: a section the
// project has let go (a newer save, a new project) is freed at once, points and all, however
// the service read it before.
TEST(SnmpServiceTest, ASectionTheProjectLetGoIsNotKept) {
  Fixture f;
  f.Devices({"switch", "gps"});
  // The weak pointer lets the test watch the section without keeping it alive itself. A shared one
  // would make the expired() checks below fail.
  std::weak_ptr<pyjson::Object> first = f.projects->SNMP();
  EXPECT_EQ(f.service->GetStatus().devices.at(0).points,
            static_cast<int64_t>(f.Stored().devices.at(0).points.size()));
  EXPECT_FALSE(f.service->Points("snmp1").points->empty());
  f.service->SetValue("snmp2", "1.3.6.1.2.1.1.4.0", "a", false);  // a new section in place
  // The status and the page above both read this section. It can be gone only because known_good_
  // and shared_section_ are weak and the shared reading holds no points.
  EXPECT_TRUE(first.expired());
  std::weak_ptr<pyjson::Object> second = f.projects->SNMP();
  f.service->GetStatus();
  f.service->Points("snmp2");
  f.projects->SaveSNMP(nullptr);  // as a new project holds none
  EXPECT_TRUE(second.expired());
  EXPECT_TRUE(f.service->GetStatus().devices.empty());
}

// A change of one device's settings and a value edit copy only the way to what they change:
// the other devices and the edited device's other points stay the stored objects, the section
// reads back as the whole typed edit would have written it, and the status follows without
// reading the section again.
TEST(SnmpServiceTest, AnEditCopiesOnlyTheWayToWhatItChanges) {
  Fixture f;
  f.Devices({"switch", "gps", "empty"});
  // This status makes the shared reading that the edits below must carry on from one section to
  // the next.
  EXPECT_EQ(f.service->GetStatus().devices.at(1).name, f.Stored().devices[1].name);
  // Returns the stored object itself, not a copy. The comparisons of two devices below are
  // therefore comparisons of pointers: equal means shared, not merely the same content.
  auto device = [](const ObjectPtr& section, size_t i) {
    return section->Find("devices")->AsList()->at(i).AsObject();
  };
  auto points = [&](const ObjectPtr& section, size_t i) {
    return device(section, i)->Find("points")->AsList();
  };
  // Holding the old section also keeps its objects allocated, so a new object cannot land at an
  // old address and look shared by accident.
  const ObjectPtr before = f.projects->SNMP();
  // The typed copy gets the same changes by hand as the service makes on the document, and its
  // Section() is the text expected after each edit.
  Config want = f.Stored();
  model::Device d = want.devices[1];
  d.name = "  Clock renamed ";
  d.points.clear();
  const Value answer = f.service->UpdateSettings(d);
  want.devices[1].name = "Clock renamed";
  const ObjectPtr renamed = f.projects->SNMP();
  // The answer is the device as the typed path answers it, its points the stored list itself.
  EXPECT_EQ(pyjson::Compact(answer),
            pyjson::Compact(DeviceToPy(WithoutPasswords(want.devices[1]))));
  // The answer shares the point list with the project's section, so whoever gets it must not
  // change that list.
  EXPECT_EQ(answer.AsObject()->Find("points")->AsList(), points(renamed, 1));
  EXPECT_EQ(device(renamed, 0), device(before, 0));
  EXPECT_EQ(device(renamed, 2), device(before, 2));
  EXPECT_EQ(points(renamed, 1), points(before, 1));
  // Comparing the compact texts covers the order of the keys as well as the values, so the edit in
  // place cannot drift from the form the typed path writes.
  EXPECT_EQ(pyjson::Compact(renamed), pyjson::Compact(want.Section()));
  EXPECT_EQ(f.service->GetStatus().devices.at(1).name, "Clock renamed");

  // Looks for the first octets point, since the text "edited" would be refused for a number type.
  size_t at = 0;
  while (want.devices[1].points[at].type != "octets") ++at;
  const std::string oid = want.devices[1].points[at].oid;
  f.service->SetValue("snmp2", oid, "edited", false);
  want.devices[1].points[at].value = "edited";
  const ObjectPtr edited = f.projects->SNMP();
  EXPECT_EQ(device(edited, 0), device(before, 0));
  EXPECT_EQ(device(edited, 2), device(before, 2));
  for (size_t i = 0; i < points(edited, 1)->size(); ++i) {
    // The two sides must differ at `at` alone: there the object is new, and at every other index
    // it is the one from before the edit.
    EXPECT_EQ(points(edited, 1)->at(i).AsObject() == points(renamed, 1)->at(i).AsObject(), i != at)
        << i;
  }
  EXPECT_EQ(pyjson::Compact(edited), pyjson::Compact(want.Section()));
  EXPECT_EQ(f.service->GetStatus().devices.at(1).name, "Clock renamed");
  // The typed answer of the same change carries the stored points as records.
  d.name = "Clock";
  const model::Device stored = f.service->UpdateDevice(d, false);
  want.devices[1].name = "Clock";
  EXPECT_EQ(stored, want.devices[1]);
  // Device 0 is still the very object from the start, after two settings edits and a value edit on
  // its neighbour.
  EXPECT_EQ(device(f.projects->SNMP(), 0), device(before, 0));

  // A settings edit that clashes is refused with the check's text and saves nothing.
  const ObjectPtr last = f.projects->SNMP();
  // Gives the clock the switch's own address and port, a clash that shows only when the devices
  // are checked against each other.
  d.ip = want.devices[0].ip;
  d.port = want.devices[0].port;
  EXPECT_EQ(Failure([&] { f.service->UpdateSettings(d); }, apperr::Kind::kInvalid),
            "Clock: " + want.devices[0].name + " already uses " + d.ip + " port " +
                std::to_string(d.port) + "; give each device its own address");
  // The same pointer proves that nothing was saved at all, not even an equal copy.
  EXPECT_EQ(f.projects->SNMP(), last);
}

TEST(SnmpServiceTest, ValueSetsFollowTheStoredSection) {
  Fixture f;
  f.Devices({"empty"});
  f.service->SetValue("snmp1", "1.3.6.1.2.1.1.4.0", "a", false);
  f.service->SetValue("snmp1", "1.3.6.1.2.1.1.6.0", "6c 61 62", true);  // on the saved section
  Config c = f.Stored();
  EXPECT_EQ(c.devices[0].points[3].value, "a");
  // The hex bytes 6c 61 62 are the letters l, a and b. They are stored as the plain text "lab"
  // with the hex flag off, not as the hex form that was typed.
  EXPECT_EQ(c.devices[0].points[5].value, "lab");
  EXPECT_FALSE(c.devices[0].points[5].hex);
  EXPECT_EQ(pyjson::Compact(f.projects->SNMP()), pyjson::Compact(c.Section()));
  EXPECT_EQ(Failure([&] { f.service->SetValue("snmp1", "1.3.6.1.2.1.1.99.0", "1", false); },
                    apperr::Kind::kInvalid),
            "The device has no point 1.3.6.1.2.1.1.99.0");
  EXPECT_EQ(Failure([&] { f.service->SetValue("snmp9", "1.3.6.1.2.1.1.4.0", "1", false); },
                    apperr::Kind::kInvalid),
            "there is no SNMP device \"snmp9\"");
  // A section put in its place that does not convert is never overwritten.
  f.projects->Put(
      R"({"devices":[{"id":"snmp1","port":"161","points":[{"oid":"1.3.6.1.2.1.1.4.0","type":"octets","value":"x"}]}]})");
  const std::string before = pyjson::Compact(f.projects->SNMP());
  // The id does stand in the stored text, but the section does not convert, so the edit in place
  // is not tried and the typed reading finds no devices. The edit ends in an error before anything
  // could be saved.
  EXPECT_EQ(Failure([&] { f.service->SetValue("snmp1", "1.3.6.1.2.1.1.4.0", "y", false); },
                    apperr::Kind::kInvalid),
            "there is no SNMP device \"snmp1\"");
  EXPECT_EQ(pyjson::Compact(f.projects->SNMP()), before);
}

TEST(SnmpServiceTest, EventsAndLogs) {
  Fixture f;
  f.Devices({"switch", "gps"});
  f.service->Start();
  const int requests = f.Count("snmp.requests");
  f.service->OnEvent(
      pyjson::Decode(R"({"event":"agent_request","device":"snmp1","peer":"127.0.0.1:5000",
      "version":"v2c","op":"get","count":1,"oid":"1.3.6.1.2.1.1.5.0","result":"ok"})")
          .AsObject());
  // One write event gives one log entry per point: the two objects are logged, the bare 3 is
  // skipped. The value 7 arrives as a number and is shown as text.
  f.service->OnEvent(pyjson::Decode(R"({"event":"agent_written","device":"snmp1","peer":"p",
      "points":[{"oid":"1.3.6.1.2.1.1.4.0","value":"a"},{"oid":"1.3.6.1.2.1.1.6.0","value":7},3]})")
                         .AsObject());
  ObjectPtr page = f.service->Requests.After(0, 10);
  const auto& entries = *page->Find("entries")->AsList();
  ASSERT_EQ(entries.size(), 3u);
  // The expected text stops at the "at" key, because the time after it differs on each run. A
  // field the event lacks, here "held", is written as null.
  const std::string first =
      R"({"device":"snmp1","peer":"127.0.0.1:5000","version":"v2c","op":"get","count":1,"oid":"1.3.6.1.2.1.1.5.0","result":"ok","held":null,"name":"SNMPv2-MIB::sysName.0","seq":1,"at")";
  EXPECT_EQ(pyjson::Compact(entries[0]).substr(0, first.size()), first);
  EXPECT_EQ(entries[2].AsObject()->Find("result")->AsString(), "now 7");
  EXPECT_EQ(entries[1].AsObject()->Find("op")->AsString(), "written");
  // Listeners hear once per log entry, 1 request + 2 written points = 3, but snmp.values is
  // reported once for the whole write event.
  EXPECT_EQ(f.Count("snmp.requests"), requests + 3);
  EXPECT_EQ(f.Count("snmp.values"), 1);

  f.service->OnEvent(pyjson::Decode(R"({"event":"trap","from":"10.0.0.1:162","version":"v2c",
      "notification":"1.3.6.1.6.3.1.1.5.3","varbinds":[{"oid":"1.3.6.1.2.1.2.2.1.8.2","type":"integer","value":"2"}]})")
                         .AsObject());
  // A trap that brings neither a notification nor varbinds is still logged, with the name "None"
  // and an empty list, so readers find both keys either way.
  f.service->OnEvent(pyjson::Decode(R"({"event":"trap","agent":"10.0.0.2"})").AsObject());
  ObjectPtr trap_page = f.service->Traps.After(0, 10);
  const auto& traps = *trap_page->Find("entries")->AsList();
  ASSERT_EQ(traps.size(), 2u);
  const auto& t0 = *traps[0].AsObject();
  EXPECT_FALSE(t0.Has("agent"));
  EXPECT_EQ(t0.Find("notification_name")->AsString(), "IF-MIB::linkDown");
  EXPECT_EQ(t0.Find("varbinds")->AsList()->at(0).AsObject()->Find("meaning")->AsString(), "down");
  const auto& t1 = *traps[1].AsObject();
  EXPECT_EQ(t1.Find("agent")->AsString(), "10.0.0.2");
  EXPECT_EQ(t1.Find("notification_name")->AsString(), "None");
  EXPECT_TRUE(t1.Find("varbinds")->AsList()->empty());
  EXPECT_EQ(f.service->GetStatus().traps_last, 2);
  // A trap of more varbinds than an entry keeps is cut before they are named, and says so.
  pyjson::ListPtr many = pyjson::NewList();
  // 150 varbinds go in and TrapLeftOut(50, 150) is the expected note, so 100 are kept and 50 are
  // counted as left out.
  for (int i = 0; i < 150; ++i) {
    many->push_back(pyjson::Decode(R"({"oid":"1.3","type":"null","value":""})"));
  }
  ObjectPtr wide = pyjson::Decode(R"({"event":"trap","from":"10.0.0.3:162"})").AsObject();
  wide->Set("varbinds", many);
  f.service->OnEvent(wide);
  // Two traps are logged already, so asking for the entries after number 2 gives just this one.
  const ObjectPtr cut = f.service->Traps.After(2, 10)->Find("entries")->AsList()->at(0).AsObject();
  EXPECT_EQ(cut->Find("varbinds")->AsList()->size(), model::kMaxTrapVarbinds);
  EXPECT_EQ(cut->Find("left_out")->AsString(), model::TrapLeftOut(50, 150));

  // Walk progress: only integer counts change the count, the status is reported either way.
  const int status = f.Count("snmp.status");
  f.service->OnEvent(pyjson::Decode(R"({"event":"walk_progress","count":250})").AsObject());
  f.service->OnEvent(pyjson::Decode(R"({"event":"walk_progress","count":2.5})").AsObject());
  EXPECT_EQ(f.service->GetStatus().reader.walk_count, 250);
  EXPECT_EQ(f.Count("snmp.status"), status + 2);
  // An event of an unknown kind and one without a kind are both ignored, without even a status
  // report.
  f.service->OnEvent(pyjson::Decode(R"({"event":"mystery"})").AsObject());
  f.service->OnEvent(pyjson::Decode(R"({"no":"event"})").AsObject());
  EXPECT_EQ(f.Count("snmp.status"), status + 2);

  // The worker ends on its own.
  f.service->OnEvent(
      pyjson::Decode(R"({"event":"worker_failed","error":"Native worker pipe closed"})")
          .AsObject());
  Status s = f.service->GetStatus();
  EXPECT_EQ(s.engine, "failed");
  EXPECT_EQ(s.message, "The SNMP engine stopped unexpectedly: Native worker pipe closed");
  // The devices turn "failed", not "stopped", so the user can tell a lost engine from a stop they
  // asked for. For the same reason auto_start stays on below.
  EXPECT_EQ(Row(s, "snmp1").state, "failed");
  EXPECT_EQ(Row(s, "snmp2").error, "stopped with the SNMP engine");
  EXPECT_EQ(s.reader.state, "disconnected");
  EXPECT_EQ(s.traps.message, s.message);
  EXPECT_TRUE(f.Stored().auto_start);
  const size_t spawns = f.Spawns();
  f.service->Start();
  EXPECT_EQ(f.Spawns(), spawns + 1);
  EXPECT_EQ(f.service->GetStatus().engine, "running");

  // After 1000 entries the oldest drop out while the numbers go on.
  for (int i = 0; i < 1000; ++i) {
    f.service->OnEvent(pyjson::Decode(R"({"event":"agent_request","oid":"1.3"})").AsObject());
  }
  ObjectPtr all = f.service->Requests.After(0, 2000);
  EXPECT_EQ(all->Find("entries")->AsList()->size(), 1000u);
  // 3 entries from before plus 1000 make 1003. The log keeps 1000 of them, so the oldest one left
  // has number 4, and the numbering ran on across the worker's restart.
  EXPECT_EQ(all->Find("last")->AsInt(), 1003);
}

TEST(SnmpServiceTest, NoSecretInTheLog) {
  Fixture f;
  f.Devices({"switch"});
  // The worker's message is checked against the secrets in the project's settings, so both values
  // have to be stored before the event arrives.
  f.Change([](Config& c) {
    c.devices[0].read_community = "c0mmun1ty";
    c.devices[0].users[0].auth_password = "s3cret-auth-pw";
  });
  f.service->OnEvent(pyjson::Decode(R"({"event":"native_diagnostic",
      "message":"agent snmp1: bad request from community c0mmun1ty, user key s3cret-auth-pw"})")
                         .AsObject());
  ASSERT_EQ(f.logged.size(), 1u);
  EXPECT_EQ(f.logged[0], "tavrin_snmp: agent snmp1: bad request from community ***, user key ***");
}

TEST(SnmpServiceTest, LabMode) {
  Fixture f;
  f.Devices({"empty", "empty"});
  f.Change([](Config& c) {
    c.devices[0].name = "Pump 1";
    c.devices[0].lab_ip = "10.10.0.21";
  });
  // The service may call these functions from its background tasks as well as from this thread,
  // hence the atomics.
  std::atomic<bool> lab{true};
  std::vector<std::string> ensured;
  std::atomic<int> released{0};
  std::map<std::string, std::string> during;
  f.service->SetNetwork([&] { return lab.load(); });
  f.service->SetLabCard({[&](const std::string& address, const std::string& owner) {
                           ensured.push_back(address + " " + owner);
                           // Calls back into the service from inside Ensure, which would deadlock
                           // if the service held its state lock here. It also shows that the
                           // address counts as being on the card while the start is still under
                           // way, before the device is marked running.
                           during = f.service->CardAddresses();
                         },
                         [&] { ++released; }});
  const std::string no_address =
      "SNMP device 2 has no address on the network yet. Type one in its Settings tab, or open "
      "Settings \u203a Network and put the devices on the network again: Trevalinor finds a free "
      "address for each.";
  // The missing address is already reported before any start, so the user can put it right first.
  EXPECT_EQ(Row(f.service->GetStatus(), "snmp2").error, no_address);
  Status s = f.service->Start();
  // Only the device that has an address is put on the card; snmp2 fails its check before that
  // step.
  EXPECT_EQ(ensured, std::vector<std::string>{"10.10.0.21 SNMP \u00b7 Pump 1"});
  EXPECT_EQ(during, (std::map<std::string, std::string>{{"10.10.0.21", "SNMP \u00b7 Pump 1"}}));
  // On the lab network the lab address becomes the main one, while the device keeps answering on
  // its own local address. The start request therefore carries both.
  EXPECT_EQ(Row(s, "snmp1").address, "10.10.0.21:161");
  EXPECT_EQ(Row(s, "snmp1").local, "127.60.0.1:161");
  EXPECT_TRUE(Row(s, "snmp1").network);
  EXPECT_EQ(Row(s, "snmp2").state, "failed");
  EXPECT_EQ(Row(s, "snmp2").error, no_address);
  EXPECT_NE(f.Last()->Last("agents_start").find(R"("ip":"10.10.0.21")"), std::string::npos);
  EXPECT_NE(f.Last()->Last("agents_start").find(R"("local_ip":"127.60.0.1")"), std::string::npos);
  EXPECT_EQ(f.service->CardAddresses(),
            (std::map<std::string, std::string>{{"10.10.0.21", "SNMP \u00b7 Pump 1"}}));
  EXPECT_EQ(f.service->LabDevices()[0], (LabDevice{"snmp1", "Pump 1", "10.10.0.21", 161}));

  // Giving the second device an address moves the devices (in the background). The move's
  // task ends with its status report, which must be in before the reports are counted below.
  f.Last()->Clear();
  const int reports = f.Count("snmp.status");
  f.service->SetLabIPs({{"snmp2", "10.10.0.22"}});
  // Waits at most 500 x 10 ms = 5 seconds and needs both signs: the state can turn "running"
  // before the task has sent its last report.
  for (int i = 0; i < 500 && (Row(f.service->GetStatus(), "snmp2").state != "running" ||
                              f.Count("snmp.status") <= reports);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Row(f.service->GetStatus(), "snmp2").state, "running");
  // The map named snmp2 only; a device that is not in it keeps its address.
  EXPECT_EQ(f.Stored().devices[0].lab_ip, "10.10.0.21");
  // Nothing moved: no restart.
  f.Last()->Clear();
  f.service->NetworkChanged();
  lab = false;
  // The list follows the network function at once, although the device is still running on its lab
  // address at this point.
  EXPECT_TRUE(f.service->CardAddresses().empty());
  f.service->Stop();
  EXPECT_GE(released.load(), 1);
  // Nothing runs: a network change only reports the status.
  const int status = f.Count("snmp.status");
  f.service->NetworkChanged();
  EXPECT_EQ(f.Count("snmp.status"), status + 1);
  // Covers everything since the last Clear: the single agents_stop comes from Stop, so neither of
  // the two NetworkChanged calls sent a start.
  EXPECT_EQ(f.Last()->Ops(), std::vector<std::string>{"agents_stop"});
}

TEST(SnmpServiceTest, NetworkChangeRestartsADeviceStoppedAlone) {
  Fixture f;
  f.Devices({"empty", "empty"});
  f.service->Start();
  f.service->StopDevice("snmp1");
  f.Last()->Clear();
  // No address has changed, but snmp1 is not running, and a network change brings the whole list
  // up again. That takes a single agents_start, with no agents_stop before it.
  f.service->NetworkChanged();
  for (int i = 0; i < 500 && f.service->GetStatus().running != 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(f.service->GetStatus().running, 2);
  EXPECT_EQ(f.Last()->Ops(), std::vector<std::string>{"agents_start"});
}

// `n` octet points of `length` characters: long values fill the frame with few points.
std::vector<model::Point> LongPoints(int n, size_t length) {
  std::vector<model::Point> out;
  for (int i = 0; i < n; ++i) {
    model::Point p;
    // The running number as the last arc keeps the OIDs distinct within one device.
    p.oid = "1.3.6.1.4.1.99999.1." + std::to_string(i);
    p.type = "octets";
    p.value = std::string(length, 'v');
    out.push_back(p);
  }
  return out;
}

TEST(SnmpServiceTest, LargeDevicesStartOneByOne) {
  Fixture f;
  Config c = DefaultConfig();
  for (int d = 0; d < 2; ++d) {
    model::Device dev = NewDevice("empty", c.devices);
    // The values alone come to 9000 x 1000 = 9,000,000 bytes per device. One device fits the frame
    // of 16,777,216 bytes, two together do not.
    dev.points = LongPoints(9000, 1000);
    c.devices.push_back(dev);
  }
  // Saves straight to the project, past the service's own edits and their size check.
  f.projects->SaveSNMP(c.Section());
  Status s = f.service->Start();
  EXPECT_EQ(s.running, 2);
  // Since one agents_start cannot hold both devices, the service clears the agents with
  // agents_stop and then sends each device in a request of its own.
  EXPECT_EQ(f.Last()->Ops(),
            (std::vector<std::string>{"hello", "agents_stop", "agent_start", "agent_start"}));
}

// A device whose start request does not fit one frame of the engine's channel: one stored so
// (a project of an earlier version, an edit in the file) fails alone with a sentence that says
// why and what fits; the devices beside it start, and the oversize one is never sent.
TEST(SnmpServiceTest, ADeviceTooLargeForTheEngineFailsAlone) {
  Fixture f;
  Config c = DefaultConfig();
  c.devices.push_back(NewDevice("empty", c.devices));
  model::Device big = NewDevice("empty", c.devices);
  // 1100 x 16,000 = 17,600,000 bytes of values, more than the 16,777,216 of one frame, so this
  // device cannot be sent even alone.
  big.points = LongPoints(1100, 16000);
  c.devices.push_back(big);
  // Stands after the oversize device, to show that the start goes on past the failure.
  c.devices.push_back(NewDevice("switch", c.devices));
  f.projects->SaveSNMP(c.Section());
  const std::string small = c.devices[0].id, large = big.id, other = c.devices[2].id;

  Status s = f.service->Start();
  EXPECT_EQ(s.running, 2);
  EXPECT_EQ(Row(s, small).state, "running");
  EXPECT_EQ(Row(s, other).state, "running");
  EXPECT_EQ(Row(s, large).state, "failed");
  const std::string reason =
      fmt::format("{} is too large for the SNMP engine: its points and settings come to {} MB",
                  big.name, base::Megabytes(static_cast<int64_t>(StartRequestBytes(big))));
  EXPECT_EQ(Row(s, large).error.rfind(reason, 0), 0u) << Row(s, large).error;
  // The 16 MiB frame, less the request's own room, in the MB of the other limits.
  EXPECT_NE(Row(s, large).error.find("at most 16.0 MB"), std::string::npos);
  EXPECT_EQ(f.Last()->Last("agent_start").find(large), std::string::npos);
  // Started alone, it is refused with the same sentence and the others keep running.
  EXPECT_EQ(Failure([&] { f.service->StartDevice(large); }, apperr::Kind::kInvalid),
            Row(s, large).error);
  // The refused start must not touch the agents that already run.
  EXPECT_EQ(f.service->GetStatus().running, 2);

  // Points that would make a stored device too large are refused, and nothing changes.
  const std::vector<model::Point> before = f.Stored().devices.at(0).points;
  // The small device would become as large as the refused one, so the size check has to run before
  // the save and leave the old points in place.
  EXPECT_NE(Failure([&] { f.service->SavePoints(small, big.points); }, apperr::Kind::kInvalid)
                .find("is too large for the SNMP engine"),
            std::string::npos);
  EXPECT_EQ(f.Stored().devices.at(0).points, before);
}

// The size a start request is counted at is the size of the frame's device text.
TEST(SnmpServiceTest, StartRequestBytesCountTheFrame) {
  Config c = DefaultConfig();
  model::Device d = NewDevice("switch", c.devices);
  // The quotes and the line feed take more room in JSON text than in the string itself, and the
  // accented letter is more than one byte. A count made from plain lengths would come out too low
  // here.
  d.points.at(0).label = "caf\u00e9 \"quoted\"\n";
  d.points.at(1).rate = 2.5;
  d.lab_ip = "10.0.0.1";
  auto args = pyjson::NewObject();
  args->Set("device", ToPy(model::ToJson(d)));
  const std::string frame = pyjson::Compact(Value(args));
  const size_t counted = StartRequestBytes(d);
  // The typed record and the stored document form must give the same count, or a device could pass
  // the check on one path and be refused on the other.
  EXPECT_EQ(StartRequestBytes(DeviceToPy(d)), counted);
  // The count may be too high but not too low: a device counted as fitting must really fit the
  // frame. The 1024 bytes above bound how much room is given away.
  EXPECT_GE(counted, frame.size());
  EXPECT_LE(counted, frame.size() + 1024);
  model::Device none = NewDevice("empty", c.devices);
  EXPECT_LT(StartRequestBytes(none), 2048u);
}

}  // namespace
}  // namespace snmp::service
