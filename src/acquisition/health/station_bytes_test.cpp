// Pins every byte of the report, its CSV and its HTML for a station that walks each row maker's
// branches, so that work on the speed of the health rules cannot change what users get.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "acquisition/health/health.h"
#include "acquisition/pyv/pyv.h"

namespace acquisition::health {
namespace {

using namespace std::chrono;
using pyjson::NewList;
using pyv::O;

// Each byte is folded in by xor and then multiplied, so the result depends on the order of the
// bytes as well as their values. The 64-bit product wraps, which unsigned arithmetic defines.
uint64_t Fnv(std::string_view bytes) {
  uint64_t h = 1469598103934665603ull;
  // Bytes are read as unsigned char: a signed char of 0x80 or above, as in the UTF-8 texts below,
  // would widen with its sign and give another hash on some platforms.
  for (unsigned char c : bytes) h = (h ^ c) * 1099511628211ull;
  return h;
}

std::string Digest(std::string_view bytes) {
  // A changed length shows in the failure message beside the hash, which is zero-padded to 16
  // digits, as in 51466:09bd4722a263abec.
  return fmt::format("{}:{:016x}", bytes.size(), Fnv(bytes));
}

struct Station {
  List ieds;
  Sessions sessions;
  ObjectPtr snapshot;
};

// Twelve IEDs: skipped, simulated, without a session, retrying, connecting, and live ones whose
// comparison, report blocks, GOOSE blocks, modes and wire watches differ from IED to IED.
Station MakeStation() {
  Station s;
  // The list enters the snapshot while still empty and is filled further down, so the snapshot has
  // to share it, not hold a copy.
  auto watches = NewList();
  s.snapshot = O({"state", "listening", "watches", watches, "unknown",
                  NewList({O({"src_mac", "01:0c:cd:01:00:09", "app_id", 9, "go_id", "Unk,\"1\""}),
                           Value("skip")}),
                  "unknown_limit", 50});
  const char* old_at = "2024-05-01T09:00:00+00:00";
  // kNow is 10:00:31, so this stamp is 11 seconds old and the one above 3631 seconds.
  const char* new_at = "2024-05-01T10:00:20+00:00";
  for (int i = 0; i < 12; ++i) {
    const std::string id = fmt::format("ied{}", i);
    auto signals = NewList(), reports = NewList(), publishes = NewList();
    auto blocks = pyjson::NewObject(), gocbs = pyjson::NewObject(), modes = pyjson::NewObject();
    for (int ld = 0; ld < 3; ++ld) {
      for (const char* what : {"Mod", "Beh"}) {
        const std::string ref = fmt::format("LD{}/LLN0.{}.stVal", ld, what);
        signals->push_back(O({"ref", ref, "fc", "ST"}));
        const int pick = (ld * 2 + i) % 8;
        const Value values[] = {1, 2, 3, 4, 5, 0, Value("x\xc3\xa9<"), 2.0};
        // Mod and Beh of a device get the same value, except at pick 7, where Mod is stored and
        // Beh has no reading. For ied5 the picks are 5, 7 and 1, so its LD1 has Mod 2.0 and no
        // Beh.
        if (pick != 7 || what[0] == 'M') modes->Set(ref, values[pick]);
      }
    }
    signals->push_back(O({"ref", "LD0/LPHD1.Sim.stVal", "fc", "ST"}));
    signals->push_back(O({"ref", "LD0/GGIO1.Ind.stVal", "fc", "MX"}));
    modes->Set("LD0/LPHD1.Sim.stVal", i % 2 == 0);
    // rcb0 agrees with the device, rcb1 has another dataset there, rcb2 is not readable, rcb3 has
    // no conf_rev in the IED, rcb4 has conf_rev 2 against the device's 1, and rcb5 has no block.
    for (int r = 0; r < 6; ++r) {
      const std::string ref = fmt::format("LD0/LLN0.BR.rcb{}", r);
      auto block = O({"ref", ref, "dataset_ref", fmt::format("LD0/LLN0.DS{}", r)});
      if (r != 3) block->Set("conf_rev", 1 + (r == 4));
      reports->push_back(block);
      if (r == 5) continue;  // not on the device
      // The device side spells a dataset with $ where the IED has a dot, LD0/LLN0$DS0 against
      // LD0/LLN0.DS0, so the rules meet both spellings.
      blocks->Set(ref, O({"readable", r != 2, "dataset",
                          r == 1 ? Value("LD0/LLN0$Other") : Value(fmt::format("LD0/LLN0$DS{}", r)),
                          "conf_rev", 1}));
    }
    // gcb0 differs from its device values only in the dataset's separator. gcb1 to gcb4 each
    // depart in one more value: GoID, DatSet, ConfRev 7 against 1, and GoEna false. gcb5 has no
    // device values.
    for (int g = 0; g < 6; ++g) {
      const std::string gocb = fmt::format("LD0/LLN0$GO$gcb{}", g);
      publishes->push_back(O({"gocb_ref", gocb, "go_id", fmt::format("G{}", g), "dataset_ref",
                              "LD0/LLN0$DS", "conf_rev", 1}));
      const std::string ref = fmt::format("LD0/LLN0.gcb{}", g);
      if (g != 5) {
        gocbs->Set(ref + ".GoEna", g != 4);
        gocbs->Set(ref + ".GoID", g == 1 ? Value("Other") : Value(fmt::format("G{}", g)));
        gocbs->Set(ref + ".DatSet", g == 2 ? "LD0/LLN0.DSx" : "LD0/LLN0.DS");
        gocbs->Set(ref + ".ConfRev", g == 3 ? 7 : 1);
      }
      const char* states[] = {"receiving", "receiving", "problem", "timeout", "waiting", "problem"};
      // The received values are set whatever the state: go_id Gx against G0 to G5 and conf_rev 2
      // against 1, with the dataset equal. Even a receiving watch therefore carries differences.
      auto watch = O({"gocb_ref",
                      gocb,
                      "publisher",
                      O({"ied_id", id}),
                      "state",
                      states[g],
                      "frames",
                      10 + g,
                      "observed_at",
                      g % 2 ? old_at : new_at,
                      "go_id",
                      fmt::format("G{}", g),
                      "conf_rev",
                      1,
                      "dataset_ref",
                      "LD0/LLN0$DS",
                      "received_go_id",
                      "Gx",
                      "received_conf_rev",
                      2,
                      "received_dataset",
                      "LD0/LLN0$DS"});
      if (g == 1) watch->Set("received_test", true);
      // gcb2 is in the problem state too but gets no problem text, so the state occurs with and
      // without one.
      if (g == 5) watch->Set("problem", i % 2 ? "conf_rev_mismatch" : "go_id_mismatch");
      watches->push_back(watch);
    }
    const char* roles[] = {"off", "simulated", "real"};
    // The name holds HTML characters, both quotes, a comma and the byte 0xff, which is not valid
    // UTF-8, so JSON, CSV and HTML each meet characters that matter to them. The index stops at 2,
    // which makes ied2 and all later ones real.
    auto ied =
        O({"id", id, "name", fmt::format("IED {} <b>&\"'\xff,", i), "role", roles[std::min(i, 2)],
           "signals", signals, "reports", reports, "goose", O({"publishes", publishes})});
    if (i == 1) ied->Delete("role");
    s.ieds.push_back(ied);
    if (i < 3) continue;
    // Of the live IEDs, ied6 and ied9 get the old time and the others the recent one.
    const char* at = i % 3 ? new_at : old_at;
    if (i == 3) {
      // A comma, quotes and a line break in one text put CSV quoting to the test.
      s.sessions[id] = O({"state", "retrying", "message", "Refused, \"again\"\nlater."});
      continue;
    }
    if (i == 4) {
      s.sessions[id] = O({"state", "connecting"});
      continue;
    }
    auto comparison = O({"summary", O({"missing_on_device", i == 5 ? 3 : 0, "type_mismatch", 0,
                                       "extra_on_device", i == 6 ? 2 : 0})});
    // In the dataset that differs, missing is a list of numbers while extra is a plain text, so
    // the row maker meets both shapes.
    if (i == 7) {
      comparison->Set("datasets",
                      NewList({O({"ref", "LD0/LLN0$DS1", "status", "match"}),
                               O({"ref", "LD0/LLN0$DS2", "status", "missing_on_device"}),
                               O({"ref", "LD0/LLN0$DS3", "status", "differs", "missing",
                                  NewList({1, 2}), "extra", "d\xc3\xa9j\xc3\xa0"})}));
      comparison->Set("reports", NewList({O({"ref", "LD0/LLN0.BR.x", "status", "missing"})}));
    }
    // The reference that ied8 reports as an error also has a value in modes, 3 from pick 2, so a
    // value and an error meet on one signal.
    auto health = O({"gocbs", O({"values", gocbs, "checked_at", at}), "mode",
                     O({"values", modes, "checked_at", at, "errors",
                        i == 8 ? Value(NewList({"LD1/LLN0.Mod.stVal"})) : Value()})});
    // ied9 is live without any report block data; ied10, just below, is live with a null
    // comparison.
    if (i != 9) health->Set("rcbs", O({"blocks", blocks, "checked_at", at}));
    s.sessions[id] = O({"state", "live", "host", "10.0.0.5", "port", 102, "comparison",
                        i == 10 ? Value() : Value(comparison), "health", health});
  }
  // A publisher whose id is no text, and one of an IED the station does not hold.
  watches->push_back(
      O({"gocb_ref", "X/LLN0$GO$g", "publisher", O({"ied_id", 4}), "state", "receiving"}));
  watches->push_back(
      O({"gocb_ref", "Y/LLN0$GO$g", "publisher", O({"ied_id", "gone"}), "state", "receiving"}));
  // This id is the number 4, as in the first of the two watches above, where the twelve IEDs have
  // text ids. The entry after it is not an object at all.
  s.ieds.push_back(O({"id", 4, "name", "Numbered", "role", "simulated"}));
  s.ieds.push_back(Value("skip"));
  return s;
}

const auto kNow = sys_days(year(2024) / 5 / 1) + hours(10) + seconds(31);

// One station is reported three times: live, with the listener stopped, and with no sessions. A
// digest shows that bytes changed, not where, so an intended change of the output needs new
// digests here.
TEST(HealthStationBytesTest, ReportCSVAndHTMLKeepTheirBytes) {
  const Station s = MakeStation();
  const ObjectPtr live = BuildHealth(s.ieds, true, s.sessions, *s.snapshot, {kNow, 7200});
  const std::string csv = CSVText(*live);
  const std::string html = HTMLReport(*live, "Sub <A> & \"B\"", "run-1");
  EXPECT_EQ(Digest(pyjson::Compact(Value(live))), "51465:a2a2d7831b94c234");
  EXPECT_EQ(Digest(pyjson::Answer(Value(live))), "51466:09bd4722a263abec");
  EXPECT_EQ(Digest(csv), "30588:d190e524a8f830db");
  EXPECT_EQ(Digest(html), "51942:4f7fe896fd5a33af");
  // Every maker's rows are present, so the digests cover them all.
  for (const char* area : {",role,", ",connection,", ",model,", ",datasets,", ",reports,",
                           ",report_settings,", ",goose_device,", ",goose_wire,", ",mode,"}) {
    // The commas on both sides make the match a whole field: ",reports," is not found inside
    // ",report_settings,".
    EXPECT_NE(csv.find(area), std::string::npos) << area;
  }

  auto stopped = O({"state", "stopped", "message", "Listener stopped."});
  // The stopped snapshot reuses the same watches but leaves out the unknown entries, so the
  // listener's state and those entries are what differ from the first snapshot.
  stopped->Set("watches", s.snapshot->Find("watches") ? *s.snapshot->Find("watches") : Value());
  const ObjectPtr quiet = BuildHealth(s.ieds, true, s.sessions, *stopped, {kNow, -3600});
  EXPECT_EQ(Digest(pyjson::Compact(Value(quiet))), "46516:dd9f733e4e293eae");
  const ObjectPtr idle = BuildHealth(s.ieds, false, {}, *s.snapshot, {kNow, 0});
  // JSON and HTML are joined under one digest, so a mismatch here does not tell which of the two
  // changed.
  EXPECT_EQ(Digest(pyjson::Compact(Value(idle)) + HTMLReport(*idle, "", "")),
            "6593:c2244baa5e18c782");
}

}  // namespace
}  // namespace acquisition::health
