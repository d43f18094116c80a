/*
 * Checks the health rows by feeding JSON texts to the row makers and comparing the results as
 * text. Brief renders the four readable fields of a row, while C renders whole values and so also
 * pins key order and nulls. The large scenario sends eight IEDs through BuildHealth so that the
 * different paths of the role, session and wire checks show up in one report. Smaller tests cover
 * the helpers and the row makers' edge inputs. Times are measured against the fixed kNow, never
 * the real clock.
 */
#include <gtest/gtest.h>

#include "acquisition/health/health.h"
#include "acquisition/pyv/pyv.h"

namespace acquisition::health {
namespace {

using namespace std::chrono;

// The pointers taken from the result are borrowed. A J(...) inside a call lives until that full
// expression ends; anything used later needs a named Value.
Value J(std::string_view text) { return pyjson::Decode(text); }
std::string C(const Value& v) { return pyjson::Compact(v); }

// "area|item|result|message" of each row, one per line.
std::string Brief(const List& rows) {
  // Items and messages go through Repr, which puts texts in quotes, so a missing value cannot pass
  // for an empty text. The last row ends in a newline too, which the expected texts must include.
  std::string out;
  for (const Value& r : rows) {
    const Object* row = r.GetObject();
    out += pyv::GetStr(row, "area") + "|" + pyv::Repr(pyv::GetOr(row, "item")) + "|" +
           pyv::GetStr(row, "result") + "|" + pyv::Repr(pyv::GetOr(row, "message")) + "\n";
  }
  return out;
}

// 10:00:31 UTC, one second past the 30 s limit for a reading made at 10:00:00.
const system_clock::time_point kNow = sys_days(year(2024) / 5 / 1) + hours(10) + seconds(31);

TEST(HealthRowsTest, WorstSentenceAndTimes) {
  using V = std::vector<std::string>;
  EXPECT_EQ(Worst(V{"ok", "warning", "ok"}), "warning");
  EXPECT_EQ(Worst(V{"ok", "not_checked"}), "not_checked");
  // An unknown result ranks below "ok" and gives way to it, but on its own, as in the next line,
  // it is kept.
  EXPECT_EQ(Worst(V{"x", "ok"}), "ok");
  EXPECT_EQ(Worst(V{"x"}), "x");
  // With no results at all nothing was checked, so the answer must not be "ok".
  EXPECT_EQ(Worst(V{}), "not_checked");
  EXPECT_EQ(Worst(V{"problem", "warning", "problem"}), "problem");
  EXPECT_EQ(Sentence({"dataset is a", "confRev is 2"}), "Dataset is a; confRev is 2.");
  // Both letters are the same two-byte character, and only the first one changes.
  EXPECT_EQ(UpperFirst("\xc3\xa9t\xc3\xa9"), "\xc3\x89t\xc3\xa9");
  // A byte that is not valid UTF-8 becomes the three-byte replacement character, and the text
  // after it survives. The literal is split because "a" and "b" would otherwise be read as more
  // hex digits.
  EXPECT_EQ(UpperFirst("\xff" "ab"), "\xef\xbf\xbd" "ab");
  EXPECT_EQ(UpperFirst(""), "");

  // 01:38:09.9 UTC. The extra 900 ms must be cut off, not rounded up to :10.
  const auto t = sys_days(year(2024) / 3 / 5) + hours(1) + minutes(38) + milliseconds(9900);
  EXPECT_EQ(ISOSeconds({t, 5 * 3600 + 1800}), "2024-03-05T07:08:09+05:30");
  // Three hours back crosses midnight, so the date changes to 4 March.
  EXPECT_EQ(ISOSeconds({t, -3 * 3600}), "2024-03-04T22:38:09-03:00");
  EXPECT_EQ(ISOSeconds({t, 0}), "2024-03-05T01:38:09+00:00");
  // The 7 seconds show up twice: the time moves from :09 to :16, and the offset gets a third part.
  EXPECT_EQ(ISOSeconds({t, 3600 + 7}), "2024-03-05T02:38:16+01:00:07");
}

TEST(HealthRowsTest, MarkStale) {
  // The first row is 31 s old and the second exactly 30 s, so they sit on either side of the
  // limit. The third is an hour old but is no mode row. The fourth is old too, but its time has no
  // offset and is expected not to count as stale. The fifth has no time and an old mark of true
  // that must be replaced.
  const Value rows = J(R"([
    {"area": "mode", "observed_at": "2024-05-01T10:00:00+00:00"},
    {"area": "mode", "observed_at": "2024-05-01T10:00:01+00:00"},
    {"area": "connection", "observed_at": "2024-05-01T09:00:00+00:00"},
    {"area": "mode", "observed_at": "2024-05-01T09:00:00"},
    {"area": "mode", "observed_at": null, "stale": true},
    "skip"])");
  // The rows are changed in place: the const on the Value does not reach the list it refers to.
  MarkStale(*rows.GetList(), kNow);
  std::string got;
  for (const Value& r : *rows.GetList()) {
    if (const Object* o = r.GetObject()) got += C(pyv::GetOr(o, "stale")) + " ";
  }
  // Five answers for six entries, as the plain text at the end is left alone.
  EXPECT_EQ(got, "true false false false false ");
  // The row that came with a mark must end with the new one, like the rows that had none.
  EXPECT_EQ(rows.GetList()->at(4).GetObject()->entries().back().key, "stale");
}

TEST(HealthRowsTest, BuildHealthScenarios) {
  // The ids name the path each IED takes. "sim" has no role, to exercise the default, and "live"
  // has signals, reports and published blocks, each set up to give a different row.
  const Value ieds = J(R"([
    {"id": "off", "name": "OffIED", "role": "off"},
    {"id": "sim", "name": "SimIED"},
    {"id": "sim2", "name": "SimGoose", "role": "simulated"},
    {"id": "nosession", "name": "Real0", "role": "real"},
    {"id": "retry", "name": "Real1", "role": "real"},
    {"id": "retry2", "name": "Real2", "role": "real"},
    {"id": "nohealth", "name": "Real3", "role": "real"},
    {"id": "live", "name": "Real4", "role": "real",
     "signals": [{"ref": "LD0/LLN0.Mod.stVal", "fc": "ST"}, {"ref": "LD0/LLN0.Beh.stVal", "fc": "ST"},
                 {"ref": "LD0/LPHD1.Sim.stVal", "fc": "ST"}],
     "reports": [{"ref": "LD0/LLN0.BR.a", "dataset_ref": "LD0/LLN0.Meas", "conf_rev": 1},
                 {"ref": "LD0/LLN0.BR.b", "dataset_ref": "LD0/LLN0$B", "conf_rev": 1},
                 {"ref": "LD0/LLN0.BR.c", "conf_rev": 1},
                 {"ref": "LD0/LLN0.BR.gone"}],
     "goose": {"publishes": [
       {"gocb_ref": "LD0/LLN0$GO$gcb1", "go_id": "G1", "dataset_ref": "LD0/LLN0.DS1", "conf_rev": 1},
       {"gocb_ref": "LD0/LLN0$GO$gcb2", "go_id": "G2", "dataset_ref": "LD0/LLN0$DS2", "conf_rev": 1},
       {"gocb_ref": "LD0/LLN0$GO$gcb3", "go_id": "G3", "dataset_ref": "X", "conf_rev": 1},
       {"gocb_ref": "LD0/LLN0$GO$gcb4"}]}}
  ])");
  // Keyed by IED id. "nosession" is left out on purpose, and the simulated IEDs need no entry.
  modes::Sessions sessions;
  // The empty message must fall back to the standard text, while the next session's own message is
  // shown as it is.
  sessions["retry"] = J(R"({"state": "retrying", "message": ""})").AsObject();
  sessions["retry2"] = J(R"({"state": "no_address", "message": "Type the address."})").AsObject();
  // Live but with nothing read yet: the empty health object must not count as connected.
  sessions["nohealth"] = J(R"({"state": "live", "health": {}})").AsObject();
  // The readings disagree with the SCD in chosen places. BR.a differs only in the separator of its
  // dataset and in 1.0 against 1, so it must match. BR.gone is unreadable, gcb4 has no values, and
  // the Sim signal has both an error and a value. D3 gives its missing members as a text instead
  // of a list.
  sessions["live"] = J(R"({"state": "live", "host": "10.0.0.5", "port": 102,
    "comparison": {"summary": {"missing_on_device": 3, "type_mismatch": 0, "extra_on_device": 7},
                   "datasets": [{"ref": "D1", "status": "different", "missing": ["a", "b"], "extra": []},
                                {"ref": "D2", "status": "missing_on_device"},
                                {"ref": "D3", "status": "different", "missing": "abc"},
                                {"ref": "D4", "status": "match"}],
                   "reports": [{"ref": "R1", "status": "match"}, {"ref": "R2", "status": "missing_on_device"}]},
    "health": {
      "rcbs": {"checked_at": "2024-05-01T10:00:20+00:00", "blocks": {
        "LD0/LLN0.BR.a": {"readable": true, "dataset": "LD0/LLN0$Meas", "conf_rev": 1.0},
        "LD0/LLN0.BR.b": {"readable": true, "dataset": "LD0/LLN0$X", "conf_rev": 2},
        "LD0/LLN0.BR.c": {"readable": true, "dataset": "LD0/LLN0$Meas"},
        "LD0/LLN0.BR.gone": {"readable": false}}},
      "gocbs": {"checked_at": "2024-05-01T10:00:21+00:00", "values": {
        "LD0/LLN0.gcb1.GoEna": true, "LD0/LLN0.gcb1.GoID": "G1", "LD0/LLN0.gcb1.DatSet": "LD0/LLN0$DS1", "LD0/LLN0.gcb1.ConfRev": 1,
        "LD0/LLN0.gcb2.GoEna": false, "LD0/LLN0.gcb2.GoID": "G9", "LD0/LLN0.gcb2.ConfRev": 2,
        "LD0/LLN0.gcb3.GoEna": false}},
      "mode": {"checked_at": "2024-05-01T10:00:00+00:00", "errors": {"LD0/LPHD1.Sim.stVal": 5},
               "values": {"LD0/LLN0.Mod.stVal": 1, "LD0/LLN0.Beh.stVal": 3, "LD0/LPHD1.Sim.stVal": true}}}})")
                         .AsObject();
  // The 5 among the unknown blocks is no object and should vanish from the report. The watches
  // belong to two publishers, so a wrong lookup would put rows under the wrong IED. Both "timeout"
  // with an empty problem and "problem" with none or an unfamiliar one must still give a readable
  // message.
  const Value snapshot = J(R"({"state": "listening", "unknown_limit": 500,
    "unknown": [{"gocb_ref": "U1", "app_id": 1}, 5],
    "watches": [
      {"gocb_ref": "W1", "publisher": {"ied_id": "sim2"}, "state": "receiving", "frames": 1523, "observed_at": "t"},
      {"gocb_ref": "W2", "publisher": {"ied_id": "sim2"}, "state": "receiving", "received_test": true},
      {"gocb_ref": "W3", "publisher": {"ied_id": "live"}, "state": "waiting"},
      {"gocb_ref": "W4", "publisher": {"ied_id": "live"}, "state": "problem", "problem": "go_id_mismatch",
       "received_go_id": "X", "go_id": "Y"},
      {"gocb_ref": "W5", "publisher": {"ied_id": "live"}, "state": "timeout", "problem": ""},
      {"gocb_ref": "W6", "publisher": {"ied_id": "live"}, "state": "problem"},
      {"gocb_ref": "W7", "publisher": {"ied_id": "live"}, "state": "problem", "problem": "weird"}]})");
  const ObjectPtr report =
      BuildHealth(*ieds.GetList(), true, sessions, *snapshot.GetObject(), {kNow, 7200});
  const List& entries = pyv::GetList(report, "ieds");
  ASSERT_EQ(entries.size(), 8u);
  // Both helpers look into the report by reference, so it has to stay alive while they are used.
  auto rows = [&](size_t i) { return Brief(pyv::GetList(entries[i].GetObject(), "checks")); };
  auto verdict = [&](size_t i) { return pyv::GetStr(entries[i].GetObject(), "verdict"); };
  EXPECT_EQ(rows(0), "role|'IED'|not_checked|'This IED is skipped.'\n");
  EXPECT_EQ(rows(1),
            "model|'Data model'|not_checked|'Simulated by Trevalinor; model checks apply to real "
            "devices.'\n");
  // The role was absent from the input, yet the report spells out the default.
  EXPECT_EQ(pyv::GetStr(entries[1].GetObject(), "role"), "simulated");
  // A simulated IED gets its wire rows as well, in the order of the snapshot.
  EXPECT_EQ(rows(2),
            "model|'Data model'|not_checked|'Simulated by Trevalinor; model checks apply to real "
            "devices.'\n"
            "goose_wire|'W1'|ok|'Arriving as engineered (1523 messages).'\n"
            "goose_wire|'W2'|warning|'Arriving, marked as test/simulation traffic.'\n");
  // not_checked, ok and warning rank 1, 0 and 2, so the warning wins.
  EXPECT_EQ(verdict(2), "warning");
  EXPECT_EQ(rows(3), "connection|'Connection'|not_checked|'Press Run to connect to the device.'\n");
  EXPECT_EQ(rows(4), "connection|'Connection'|problem|'The device does not answer.'\n");
  EXPECT_EQ(rows(5), "connection|'Connection'|problem|'Type the address.'\n");
  EXPECT_EQ(rows(6),
            "connection|'Connection'|not_checked|'Not connected yet. Trevalinor is reaching the "
            "device.'\n");
  // The order of the rows is part of the expectation. Matching datasets and reports (D4, R1) leave
  // no row, nor does the unreadable BR.gone. The text "abc" counts as 3 missing members. With 3
  // points missing, the 7 extra ones go unmentioned. The block that is switched off, gcb3, gets
  // that message rather than a comparison of its settings, and the read error of the Sim signal
  // wins over its value.
  EXPECT_EQ(rows(7),
            "connection|'Connection'|ok|'Connected to 10.0.0.5:102.'\n"
            "model|'Data points'|problem|'3 SCD points are missing on the device and 0 have "
            "another data type.'\n"
            "datasets|'D1'|problem|'Members differ: 2 missing and 0 extra on the device.'\n"
            "datasets|'D2'|problem|'This dataset is missing on the device.'\n"
            "datasets|'D3'|problem|'Members differ: 3 missing and 0 extra on the device.'\n"
            "reports|'R2'|problem|'This report block is missing on the device.'\n"
            "report_settings|'LD0/LLN0.BR.a'|ok|'Dataset and confRev match the SCD.'\n"
            "report_settings|'LD0/LLN0.BR.b'|problem|'Dataset is LD0/LLN0$X on the device but "
            "LD0/LLN0$B in the SCD; confRev is 2 on the device but 1 in the SCD.'\n"
            "report_settings|'LD0/LLN0.BR.c'|problem|'Dataset is LD0/LLN0$Meas on the device but "
            "(none) in the SCD; confRev is None on the device but 1 in the SCD.'\n"
            "goose_device|'LD0/LLN0$GO$gcb1'|ok|'Matches the SCD.'\n"
            "goose_device|'LD0/LLN0$GO$gcb2'|problem|'GOOSE ID is G9 on the device but G2 in the "
            "SCD; confRev is 2 on the device but 1 in the SCD.'\n"
            "goose_device|'LD0/LLN0$GO$gcb3'|warning|'This GOOSE block is switched off on the "
            "device.'\n"
            "goose_device|'LD0/LLN0$GO$gcb4'|warning|'The device did not return this GOOSE block. "
            "It may run a different configuration than the SCD.'\n"
            "mode|'LD0/LLN0.Mod.stVal'|ok|'On.'\n"
            "mode|'LD0/LLN0.Beh.stVal'|warning|'This logical device is test, not in normal "
            "service.'\n"
            "mode|'LD0/LPHD1.Sim.stVal'|warning|'Could not be read from the device.'\n"
            "goose_wire|'W3'|warning|'Not seen on the network yet.'\n"
            "goose_wire|'W4'|problem|'This GOOSE arrives with a different GOOSE ID than the SCD "
            "(wire X, SCD Y).'\n"
            "goose_wire|'W5'|problem|'This GOOSE stopped arriving within its allowed time.'\n"
            "goose_wire|'W6'|problem|'This GOOSE arrives with a problem.'\n"
            "goose_wire|'W7'|problem|'This GOOSE arrives with a problem.'\n");
  // The mode rows were read 31 s ago: stale; the others are not.
  const List& live_rows = pyv::GetList(entries[7].GetObject(), "checks");
  // Adds 1 for each true mark, and every row must hold one for the lookup to make sense.
  int stale = 0;
  for (const Value& r : live_rows) stale += pyv::GetOr(r.GetObject(), "stale").AsBool();
  EXPECT_EQ(stale, 3);
  // Index 9 is the first goose_device row: 1 connection, 1 model, 3 datasets, 1 reports and 3
  // report_settings rows come before it. A new row in those groups shifts this and the other
  // indices used below.
  const Object* gcb1 = live_rows[9].GetObject();
  EXPECT_EQ(C(pyv::GetOr(gcb1, "detail")),
            R"({"GoEna":true,"GoID":"G1","DatSet":"LD0/LLN0$DS1","ConfRev":1})");
  // Index 7 is BR.b, whose detail keeps both sides, so that a reader can see what was compared.
  EXPECT_EQ(C(pyv::GetOr(live_rows[7].GetObject(), "detail")),
            R"({"device":{"readable":true,"dataset":"LD0/LLN0$X","conf_rev":2},"scd":{"dataset":"LD0/LLN0$B","conf_rev":1}})");
  // Index 17 is W4. The go_id is the received "X", not the SCD's "Y", and values the watch does
  // not have appear as null instead of being left out.
  EXPECT_EQ(C(pyv::GetOr(live_rows[17].GetObject(), "detail")),
            R"({"conf_rev":null,"go_id":"X","dataset":null})");

  // Sums to the eight IEDs: off, sim, nosession and nohealth are not checked, sim2 is a warning,
  // and retry, retry2 and live are problems.
  EXPECT_EQ(C(pyv::GetOr(report, "summary")),
            R"({"ok":0,"not_checked":4,"warning":1,"problem":3})");
  EXPECT_EQ(pyv::GetStr(report, "verdict"), "problem");
  EXPECT_EQ(C(pyv::GetOr(report, "unknown")), R"([{"gocb_ref":"U1","app_id":1}])");
  // The list holds a single block here, so the note cannot come from its length.
  EXPECT_EQ(pyv::GetStr(report, "unknown_note"),
            "More than 500 unknown GOOSE blocks were seen; only the first 500 are listed.");
  // kNow moved by the 7200 s offset: 10:00:31 becomes 12:00:31.
  EXPECT_EQ(pyv::GetStr(report, "checked_at"), "2024-05-01T12:00:31+02:00");

  // Stopped: one Run row per IED that is not off, no unknown publishers.
  const ObjectPtr stopped =
      BuildHealth(*ieds.GetList(), false, sessions, *snapshot.GetObject(), {kNow, 0});
  // Index 7 is the live IED: its session and watches are still passed in, but a stopped station
  // must ignore them.
  EXPECT_EQ(Brief(pyv::GetList(pyv::GetList(stopped, "ieds")[7].GetObject(), "checks")),
            "connection|'Run'|not_checked|'Press Run to check the station.'\n");
  EXPECT_EQ(C(pyv::GetOr(stopped, "unknown")), "[]");
  EXPECT_EQ(pyv::GetStr(stopped, "unknown_note"), "");

  // No IEDs, sessions or snapshot content. The full text pins the key order of the report and
  // shows that each key is present even when there is nothing to say.
  const ObjectPtr none = BuildHealth({}, true, {}, *J("{}").GetObject(), {kNow, 0});
  EXPECT_EQ(C(none), R"({"verdict":"not_checked","summary":{"ok":0,"not_checked":0,"warning":0,"problem":0},"ieds":[],"unknown":[],"unknown_note":"","running":true,"checked_at":"2024-05-01T10:00:31+00:00"})");
}

// Calls the row makers directly, without BuildHealth, to reach inputs that the scenario above does
// not contain.
TEST(HealthRowsTest, RowMakersAtTheirEdges) {
  // Model rows without a summary, with only extra points, without datasets.
  EXPECT_EQ(Brief(*ModelRows(nullptr, Value())),
            "model|'Data points'|ok|'Every SCD data point exists on the device with the same "
            "type.'\ndatasets|'Datasets'|ok|'Every SCD dataset matches the device.'\n");
  // Extra points alone are a warning, not a problem, and are mentioned only because nothing is
  // missing or mismatched.
  EXPECT_EQ(Brief(*ModelRows(J(R"({"summary": {"missing_on_device": 0, "type_mismatch": 0, "extra_on_device": 7}})").GetObject(), Value())),
            "model|'Data points'|warning|'The device has 7 points the SCD does not describe. The "
            "SCD may be older than the device configuration.'\ndatasets|'Datasets'|ok|'Every "
            "SCD dataset matches the device.'\n");

  // Report settings: polling; no SCD blocks; SCD blocks none of which is readable.
  const Value ied = J(R"({"reports": [{"ref": "A", "conf_rev": 1}]})");
  // A null reading stands for an access that reads no report blocks, which is different from a
  // reading with no blocks in it.
  EXPECT_EQ(Brief(*ReportSettingRows(*ied.GetObject(), nullptr)),
            "report_settings|'Report blocks'|not_checked|'Polling access never reads report "
            "blocks, so their settings were not compared.'\n");
  // This and the next case share their message and differ in the result: with no reports in the
  // SCD there is nothing to compare, which is ok, but a report that could not be read was not
  // checked.
  EXPECT_EQ(Brief(*ReportSettingRows(*J("{}").GetObject(), J(R"({"blocks": {}})").GetObject())),
            "report_settings|'Report blocks'|ok|'No report blocks to compare.'\n");
  EXPECT_EQ(Brief(*ReportSettingRows(*ied.GetObject(),
                                     J(R"({"blocks": {"A": {"readable": false}}})").GetObject())),
            "report_settings|'Report blocks'|not_checked|'No report blocks to compare.'\n");

  // confRev compares as a value (1.0 and true are 1), and a confRev alone opens the sentence.
  const Value revs = J(R"({"reports": [{"ref": "A", "conf_rev": 1}, {"ref": "B", "conf_rev": 1},
                                       {"ref": "C", "conf_rev": 1}]})");
  // No dataset is given on either side, and two missing ones count as equal, so only confRev can
  // differ. For C it opens the sentence and therefore gets a capital letter.
  EXPECT_EQ(Brief(*ReportSettingRows(*revs.GetObject(), J(R"({"blocks": {
                "A": {"readable": true, "conf_rev": 1.0}, "B": {"readable": true, "conf_rev": true},
                "C": {"readable": true, "conf_rev": 2}}})").GetObject())),
            "report_settings|'A'|ok|'Dataset and confRev match the SCD.'\n"
            "report_settings|'B'|ok|'Dataset and confRev match the SCD.'\n"
            "report_settings|'C'|problem|'ConfRev is 2 on the device but 1 in the SCD.'\n");

  // The wire is not checked while the listener does not listen.
  const Value watch = J(R"({"gocb_ref": "W", "state": "receiving"})");
  // The watch says "receiving", yet the row must follow the listener's state and show its message.
  // The full text also shows that a single row has no stale mark.
  const ObjectPtr inside =
      WireCheck(*watch.GetObject(), *J(R"({"state": "inside", "message": "Inside only."})").GetObject());
  EXPECT_EQ(C(inside),
            R"({"area":"goose_wire","item":"W","result":"not_checked","message":"Inside only.","observed_at":null,"source":"scd","detail":{}})");
  // Without a message from the listener a standard text is used.
  EXPECT_EQ(pyv::GetStr(WireCheck(*watch.GetObject(), *J(R"({"state": "stopped"})").GetObject()),
                        "message"),
            "The GOOSE listener is not running.");

  // Mode rows: values without names, simulation flags, no mode signals, errors as other kinds.
  const Value mode_ied = J(R"({"signals": [{"ref": "LD0/LLN0.Mod.stVal", "fc": "ST"},
    {"ref": "LD0/LLN0.Beh.stVal", "fc": "ST"}, {"ref": "LD0/LPHD1.Sim.stVal", "fc": "ST"}]})");
  // One reading of the same three signals and the rows it must give, in the order of the signals.
  struct Case {
    const char* read;
    const char* want;
  };
  // A mode must be a whole number from 1 to 5: 1.0, "1" and true are refused even where they would
  // compare equal to 1. Simulation is reported only for a real true, so 1 and a missing value both
  // pass. The errors come as a text holding the refs, as a list, and as a number that names no
  // signal, where the values are used as usual.
  const Case cases[] = {
      {R"({"values": {"LD0/LLN0.Mod.stVal": 1.0, "LD0/LLN0.Beh.stVal": "1", "LD0/LPHD1.Sim.stVal": 1}})",
       "mode|'LD0/LLN0.Mod.stVal'|warning|'The device reports 1.0, which is not a valid mode (1 "
       "to 5).'\nmode|'LD0/LLN0.Beh.stVal'|warning|'The device reports 1, which is not a valid "
       "mode (1 to 5).'\nmode|'LD0/LPHD1.Sim.stVal'|ok|'Not in simulation mode.'\n"},
      {R"({"errors": "LD0/LLN0.Mod.stVal, LD0/LLN0.Beh.stVal", "values": {"LD0/LPHD1.Sim.stVal": true}})",
       "mode|'LD0/LLN0.Mod.stVal'|warning|'Could not be read from the device.'\n"
       "mode|'LD0/LLN0.Beh.stVal'|warning|'Could not be read from the device.'\n"
       "mode|'LD0/LPHD1.Sim.stVal'|warning|'The IED is in simulation mode: it listens to test "
       "GOOSE/SV instead of the real ones.'\n"},
      {R"({"errors": ["LD0/LLN0.Beh.stVal"], "values": {"LD0/LLN0.Mod.stVal": 5}})",
       "mode|'LD0/LLN0.Mod.stVal'|warning|'This logical device is off, not in normal service.'\n"
       "mode|'LD0/LLN0.Beh.stVal'|warning|'Could not be read from the device.'\n"
       "mode|'LD0/LPHD1.Sim.stVal'|ok|'Not in simulation mode.'\n"},
      {R"({"errors": 7, "values": {"LD0/LLN0.Mod.stVal": true, "LD0/LLN0.Beh.stVal": 2}})",
       "mode|'LD0/LLN0.Mod.stVal'|warning|'The device reports True, which is not a valid mode "
       "(1 to 5).'\nmode|'LD0/LLN0.Beh.stVal'|warning|'This logical device is on-blocked, not "
       "in normal service.'\nmode|'LD0/LPHD1.Sim.stVal'|ok|'Not in simulation mode.'\n"},
  };
  // The reading is printed on failure, since the cases share one line of code.
  for (const auto& c : cases) {
    EXPECT_EQ(Brief(*ModeRows(*mode_ied.GetObject(), J(c.read).GetObject())), c.want) << c.read;
  }
  // An IED without mode signals gets one row saying so, not an empty list, and a null reading is
  // accepted.
  EXPECT_EQ(Brief(*ModeRows(*J("{}").GetObject(), nullptr)),
            "mode|'Mode'|not_checked|'Mode, behaviour and simulation are not available in this "
            "IED.'\n");
  // A missing reference equals an empty one, and "." equals "$" as a separator, but a number never
  // equals its text.
  EXPECT_TRUE(SameReference(Value(), Value("")));
  EXPECT_TRUE(SameReference(Value("LD0/LLN0.ds1"), Value("LD0/LLN0$ds1")));
  EXPECT_FALSE(SameReference(Value(0), Value("0")));
}

}  // namespace
}  // namespace acquisition::health
