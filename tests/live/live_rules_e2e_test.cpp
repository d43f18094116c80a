// The model comparison against a real server: an SCL file imported as the project does it,
// its compiled model served by tavrin_ied, and the probe's browse taken as the device's
// `discover` answer. Every signal, dataset and report block must match before one leaf is
// renamed, one retyped and one dataset member dropped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../support/ied_worker.h"
#include "../shell/program.h"
#include "acquisition/livedom/livedom.h"
#include "acquisition/pyv/pyv.h"
#include "acquisition/svdom/svdom.h"
#include "project/pyval/pyval.h"
#include "scl/import.h"
#include "scl/test_util.h"

namespace {

using namespace std::chrono_literals;
using acquisition::pyv::GetList;
using acquisition::pyv::GetObj;
using acquisition::pyv::GetStr;
using pyjson::ObjectPtr;
using pyjson::Value;

const std::string kBin = std::string(TRV_BIN_DIR) + "/native/";

// Imports a single IED by name. The count is checked with EXPECT because ASSERT cannot be used in
// a function that returns a value; on an empty import it returns null and the caller's ASSERT_TRUE
// ends the test.
ObjectPtr ImportOne(const std::string& path, const std::string& name) {
  scl::Importer importer(std::make_shared<scl::testing::FakeValidator>());
  scl::Selection selection;
  selection.names.push_back(name);
  const auto ieds = importer.Import(scl::testing::ReadFile(path), "station.scd", selection);
  EXPECT_EQ(ieds.size(), 1u);
  return ieds.empty() ? nullptr : ieds[0];
}

// Text for failure messages. It dereferences the entry directly, so the result must hold a
// "summary".
std::string Summary(const ObjectPtr& result) {
  return pyjson::Compact(*result->Find("summary"));
}

TEST(LiveRulesE2E, CompareWithTheServedModel) {
  if (!std::filesystem::exists(kBin + "tavrin_ied")) GTEST_SKIP() << "tavrin_ied is not built";
  const ObjectPtr ied =
      ImportOne(std::string(TRV_SOURCE_DIR) + "/src/scl/testdata/two_ieds.scd", "P1");
  ASSERT_TRUE(ied);
  const auto cfg = std::filesystem::temp_directory_path() /
                   ("live_rules_" + std::to_string(getpid()) + ".cfg");
  std::ofstream(cfg) << GetStr(ied, "cfg");

  ied_test::IedWorker worker(kBin + "tavrin_ied");
  const auto started =
      worker.Ok("start", {{"cfg", cfg.string()}, {"ip", "127.0.0.1"}, {"port", 0}});
  const std::string port = std::to_string(started.at("port").get<int>());
  // The probe is a separate client program: it browses the server, and its standard output is
  // decoded below as the device's answer. The exit status is checked first, so a failed browse is
  // not mistaken for an empty device.
  shell_test::Program probe(kBin + "tavrin_probe", {"127.0.0.1", port, "browse"});
  ASSERT_EQ(probe.Wait(30s), 0) << probe.out();
  const Value answer = pyjson::Decode(probe.out());
  std::filesystem::remove(cfg);

  // The baseline: the file against its own served model, before any edit. Its summary is used
  // again below to tell what the edits changed.
  const ObjectPtr same = acquisition::livedom::Compare(ied.get(), answer.GetObject());
  const ObjectPtr summary = GetObj(same, "summary");
  // The count of points only the device has is left out of this list on purpose of the later
  // check, which compares it with this baseline rather than with zero.
  for (const char* key :
       {"missing_on_device", "type_mismatch", "datasets_different", "reports_missing"}) {
    EXPECT_EQ(acquisition::pyv::GetOr(summary, key).AsInt(), 0) << key << ": "
                                                                << pyjson::Compact(same);
  }
  // Comparing nothing would also give zero differences, so some real matches are required.
  EXPECT_GT(acquisition::pyv::GetOr(summary, "match").AsInt(), 5);
  ASSERT_FALSE(GetList(ied, "datasets").empty());
  ASSERT_FALSE(GetList(ied, "reports").empty());

  // One renamed leaf, one retyped leaf and one member dropped from a dataset.
  const ObjectPtr changed = project::pyval::DeepCopy(Value(ied)).AsObject();
  // A reference into the deep copy: the edits below change the copy in place and leave the
  // imported IED as it was.
  pyjson::List& signals = *changed->Find("signals")->GetList();
  // One rename counts twice: the new name is missing on the device, and the old name, still
  // served, becomes one more extra point there.
  signals[0].GetObject()->Set("ref", GetStr(signals[0].GetObject(), "ref") + "Renamed");
  std::string retyped_ref;
  // Retypes the first BOOLEAN leaf and stops, so that exactly one mismatch arises. This relies on
  // signals[0], just renamed, not being that leaf: a name the device lacks has no type to compare.
  for (Value& s : signals) {
    if (GetStr(s.GetObject(), "kind") == "BOOLEAN") {
      s.GetObject()->Set("kind", "FLOAT32");
      retyped_ref = GetStr(s.GetObject(), "ref");
      break;
    }
  }
  ASSERT_FALSE(retyped_ref.empty());
  pyjson::Object& dataset = *(*changed->Find("datasets")->GetList())[0].GetObject();
  pyjson::List& members = *dataset.Find("fcda_refs")->GetList();
  ASSERT_FALSE(members.empty());
  // Copied before pop_back, which destroys the element.
  const std::string dropped = members.back().AsString();
  members.pop_back();

  const ObjectPtr diff = acquisition::livedom::Compare(changed.get(), answer.GetObject());
  const ObjectPtr after = GetObj(diff, "summary");
  EXPECT_EQ(acquisition::pyv::GetOr(after, "missing_on_device").AsInt(), 1) << Summary(diff);
  EXPECT_EQ(acquisition::pyv::GetOr(after, "type_mismatch").AsInt(), 1) << Summary(diff);
  EXPECT_EQ(acquisition::pyv::GetOr(after, "extra_on_device").AsInt(),
            acquisition::pyv::GetOr(summary, "extra_on_device").AsInt() + 1);
  EXPECT_EQ(acquisition::pyv::GetOr(after, "datasets_different").AsInt(), 1);
  const auto& rows = GetList(diff, "datasets");
  // The edited dataset is the first, hence row 0. The member was dropped from the file's side and
  // the device still has it, so it is listed under "extra" while "missing" stays empty.
  EXPECT_EQ(pyjson::Compact(rows[0]),
            pyjson::Compact(acquisition::pyv::O({"ref", GetStr(&dataset, "ref"), "status",
                                                 "different", "missing", pyjson::NewList(),
                                                 "extra", pyjson::NewList({dropped})})));
  // Without this flag the loop would pass silently if the retyped signal had no row at all.
  bool retyped_seen = false;
  for (const Value& row : GetList(diff, "signals")) {
    if (GetStr(row.GetObject(), "ref") == retyped_ref) {
      retyped_seen = true;
      EXPECT_EQ(GetStr(row.GetObject(), "category"), "type_mismatch");
      // The type reported is the one the device serves, not the FLOAT32 written into the copy.
      EXPECT_EQ(GetStr(row.GetObject(), "device_type"), "boolean");
    }
  }
  EXPECT_TRUE(retyped_seen);
  worker.Ok("stop");
}

// Runs no worker: it derives the watch list from an imported file and checks it at both mains
// frequencies.
TEST(LiveRulesE2E, SampledValuesWatchesOfAnImportedFile) {
  const std::string path = std::string(TRV_SHARED_DIR) + "/fixtures/scl/MessageBindingSMV2007B4.scd";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << "shared fixtures missing";
  const ObjectPtr ied = ImportOne(path, "IED3");
  ASSERT_TRUE(ied);
  const pyjson::List ieds = {Value(ied)};
  for (const int hz : {50, 60}) {
    const auto watches = acquisition::svdom::WatchList(ieds, hz);
    ASSERT_EQ(watches.watched->size(), 1u);
    EXPECT_TRUE(watches.not_supervised->empty());
    for (const Value& w : *watches.watched) {
      const pyjson::Object& watch = *w.GetObject();
      // The rate is samples per cycle times frequency: 80 * 50 = 4000 and 80 * 60 = 4800 per
      // second. The 80 per cycle below is the same for both.
      EXPECT_EQ(pyjson::Compact(*watch.Find("expected_rate")), hz == 50 ? "4000" : "4800");
      EXPECT_EQ(pyjson::Compact(*watch.Find("per_cycle")), "80");
      EXPECT_EQ(GetStr(&watch, "publisher"), "IED3");
      EXPECT_EQ(GetStr(&watch, "state"), "stopped");
      // The stream request built from the watch must keep its layout, or the listener would be
      // asked for another decoding than the one shown.
      const ObjectPtr stream = acquisition::svdom::NativeStream(watch);
      EXPECT_EQ(GetStr(stream, "layout"), GetStr(&watch, "layout")) << pyjson::Compact(w);
    }
  }
}

}  // namespace
