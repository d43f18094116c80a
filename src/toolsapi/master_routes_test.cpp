/*
 * Sends HTTP requests to the routes under /api/v1/tools/master and checks what comes back: status,
 * body or refusal text, and headers. Requests read and change one shared master section, so later
 * steps in a test often rest on what earlier ones stored. Side effects such as Save, Connect or
 * Command are recorded as text in calls.list, where the order of entries counts. Many tests clear
 * that list just before the request they judge, because entries pile up within a test. An empty
 * list after a refusal shows that the request was stopped before it had an effect.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "gateway/settings.h"
#include "toolsapi/area.h"
#include "toolsapi/routes.h"
#include "toolsapi/test_fakes.h"

namespace toolsapi {
namespace {

using pyjson::Compact;
using pyjson::Decode;
using pyjson::Object;
using testing::Calls;
using testing::Obj;

// The prefix is set before Compose, and the tests pass paths relative to it, so "/config" stands
// for /api/v1/tools/master/config.
struct MasterRoutes : testing::RouteTest {
  void SetUp() override {
    prefix = "/api/v1/tools/master";
    Compose(Services());
  }
  // Writes the protocol straight into the section, past the checks of PUT /config. That is how
  // tests can store a protocol the route would refuse, such as "other".
  void Protocol(const char* p) { master->section->Set("protocol", p); }
  // Gives the stored value as compact JSON, so text comes back with its quotes: iec104 reads as
  // "iec104" in quotation marks. A missing key gives <absent>, which is not valid JSON and so
  // can't be mistaken for a stored value.
  std::string Stored(std::string_view key) {
    const Value* v = master->section->Find(key);
    return v ? Compact(*v) : "<absent>";
  }
};

// The text expected with status 500, when a body has a shape the route does not answer with a
// refusal of its own, such as a list where the command kind belongs.
const std::string kGeneric =
    "The server encountered an internal error and was unable to complete your request. Either "
    "the server is overloaded or there is an error in the application.";

TEST_F(MasterRoutes, SettingsSaveChecksInOrder) {
  master->section->Set("host", "10.0.0.9").Set("extra", "kept");
  // The body's protocol is wrong as well, so getting the disconnect message proves that the busy
  // check runs before the protocol check.
  master->busy = true;
  auto w = Do("PUT", "/config", R"({"protocol":"IEC104"})");
  EXPECT_EQ(Error(w), "Disconnect before changing the connection settings");
  master->busy = false;
  // Protocol names are matched with their case: IEC104 is refused although iec104 is valid.
  EXPECT_EQ(Error(Do("PUT", "/config", R"({"protocol":"IEC104"})")),
            "Choose IEC 104 (iec104), DNP3 (dnp3) or Modbus TCP (modbus)");
  // Covers both refusals above, since the list has not been cleared between them.
  EXPECT_TRUE(calls.list.empty());

  // No protocol keeps the stored one; the host is trimmed; other protocols' settings stay.
  master->section->Find("settings")->AsObject()->Set("modbus", Obj({"unit_id", 7}));
  // Leaves out the protocol and sends empty settings, to show that a save merges into the section
  // instead of replacing it: "extra" and the modbus unit_id of 7 must both survive.
  w = Do("PUT", "/config", R"({"host":"  192.168.1.20 ","settings":{}})");
  ASSERT_EQ(w.status(), 200) << w.body();
  EXPECT_EQ(Stored("protocol"), "\"iec104\"");
  EXPECT_EQ(Stored("host"), "\"192.168.1.20\"");
  EXPECT_EQ(Stored("extra"), "\"kept\"");
  EXPECT_EQ(Compact(*master->section->Find("settings")->AsObject()->Find("modbus")),
            R"({"unit_id":7})");
  // The answer to the save is the new view, so a page can redraw from it without a second request;
  // the host is already the trimmed one.
  ObjectPtr view = Answer(w);
  EXPECT_EQ(Compact(*view->Find("role")), "\"gateway\"");
  EXPECT_EQ(Compact(*view->Find("host")), "\"192.168.1.20\"");

  // Without a host (or with an empty one) the host is cleared.
  ASSERT_EQ(Do("PUT", "/config", R"({"protocol":"dnp3"})").status(), 200);
  EXPECT_EQ(Stored("host"), "\"\"");
  EXPECT_EQ(Stored("protocol"), "\"dnp3\"");

  // The stored ranges are checked again for any protocol: 21 of them refuse the save.
  ListPtr ranges = pyjson::NewList();
  // The ranges are planted directly in the section. 21 is one more than the limit of 20, and the
  // body sent afterwards has no ranges at all, so the refusal can come from the stored ones only.
  for (int i = 0; i < 21; ++i) {
    ranges->push_back(Value(Obj({"table", "coils", "start", i, "count", 1})));
  }
  master->section->Set("modbus_ranges", ranges);
  // Drops the entries of the saves that succeeded above; otherwise the empty check at the end
  // could not tell whether the refused save did anything.
  calls.list.clear();
  EXPECT_EQ(Error(Do("PUT", "/config", R"({"protocol":"dnp3"})")), "Send at most 20 Modbus ranges");
  EXPECT_TRUE(calls.list.empty());
}

TEST_F(MasterRoutes, ConfigViewOfAnEmptyMasterSectionAndDisconnect) {
  projects->gateway = Obj({"role", "converter", "master", pyjson::NewObject()});
  master->section = gateway::EmptyMaster();  // what the Master gives for an empty "master"
  ObjectPtr view = Answer(Do("GET", "/config"));
  // The role comes from the gateway object and not from the master section: it reads converter
  // here, while the previous test, which sets no gateway, sees gateway.
  EXPECT_EQ(Compact(*view->Find("role")), "\"converter\"");
  EXPECT_EQ(Compact(*view->Find("protocol")), "\"iec104\"");
  EXPECT_EQ(Compact(*view->Find("host")), "\"\"");
  EXPECT_EQ(Compact(*view->Find("modbus_ranges")), "[]");
  EXPECT_EQ(Compact(*view->Find("routes")), "[]");
  EXPECT_EQ(Compact(*view->Find("auto_connect")), "false");
  // Settings hold three entries even though nothing has been saved, so a reader can look up a
  // protocol's settings without a check for an empty section.
  EXPECT_EQ(view->Find("settings")->AsObject()->Len(), 3u);

  EXPECT_EQ(Do("POST", "/disconnect").body(), "{\"state\":\"disconnected\"}\n");
  EXPECT_EQ(Do("POST", "/connect").status(), 200);
  // The disconnect is recorded with "user" as its reason, and the order shows one call for each of
  // the two requests.
  EXPECT_EQ(calls.list, (std::vector<std::string>{"Disconnect|user", "Connect"}));
}

TEST_F(MasterRoutes, BuildCommandTable) {
  const std::string iec104_kinds =
      "This command type is not available for iec104: choose one of clock, double, "
      "setpoint_float, setpoint_normalized, setpoint_scaled, single";
  // One request and its outcome. The table also pins the edges of conversion: iec104 addresses end
  // at 16777215 (2^24 - 1) and dnp3 ones at 65535; 5.0 and true are no addresses. For the kind
  // single, true is sent as 1, while double and register pass true on unchanged. A null qualifier
  // or on_time_ms counts as not given, and a word order of LITTLE falls back to big, since just
  // the lower-case form is matched.
  struct Case {
    const char* protocol;
    std::string body;
    // A leading brace marks a command that must be sent; other text is the expected refusal. The
    // whole string is compared, so the order of the JSON keys matters too.
    std::string want;  // the command sent, or the refusal
  } cases[] = {
      {"iec104", R"({"confirm":true,"kind":"single","address":100,"value":true})",
       R"({"kind":"single","address":100,"value":1,"select":false})"},
      {"iec104",
       R"({"confirm":true,"kind":"double","address":5,"value":true,"select":true,"qualifier":2,
          "deactivate":false})",
       R"({"kind":"double","address":5,"value":true,"select":true,"qualifier":2})"},
      {"iec104", R"({"confirm":true,"kind":"single","address":1,"value":0,"deactivate":true,
          "qualifier":null})",
       R"({"kind":"single","address":1,"value":0,"select":false,"deactivate":true})"},
      {"iec104", R"({"confirm":true,"kind":"single","address":16777215,"value":1})",
       R"({"kind":"single","address":16777215,"value":1,"select":false})"},
      {"iec104", R"({"confirm":true,"kind":"single","address":16777216,"value":1})",
       "The address must be a whole number"},
      {"iec104", R"({"confirm":true,"kind":"single","address":5.0,"value":1})",
       "The address must be a whole number"},
      {"iec104", R"({"confirm":true,"kind":"single","address":true,"value":1})",
       "The address must be a whole number"},
      {"iec104", R"({"confirm":true,"kind":"single","address":1,"value":1,"qualifier":32})",
       "The command qualifier (QU) is a whole number from 0 to 31"},
      {"iec104", R"({"confirm":true,"kind":"regulating","address":3,"value":2})",
       R"({"kind":"regulating","address":3,"value":2,"select":false})"},
      {"iec104", R"({"confirm":true,"kind":"coil","address":3,"value":1})", iec104_kinds},
      {"iec104", R"({"confirm":true,"kind":"clock","address":3,"qualifier":4})",
       R"({"kind":"clock"})"},
      {"iec104", R"({"confirm":true,"kind":["single"]})", kGeneric},
      {"iec104", R"({"confirm":1,"kind":"single","address":1,"value":1})",
       "Confirm the command first"},
      {"iec104", R"({"confirm":true,"kind":"single","address":1,"value":"1"})",
       "The value must be a number"},
      {"iec104", R"({"confirm":true,"kind":"single","address":1})", "The value must be a number"},
      {"dnp3", R"({"confirm":true,"kind":"binary_output","address":65535,"value":true,
          "on_time_ms":null})",
       R"({"kind":"binary_output","address":65535,"value":1,"select":false,"code":"latch"})"},
      {"dnp3", R"({"confirm":true,"kind":"binary_output","address":65536,"value":1})",
       "The address must be a whole number"},
      {"dnp3", R"({"confirm":true,"kind":"binary_output","address":1,"value":1,"code":"close"})",
       "A CROB is latch, pulse or trip_close"},
      {"dnp3", R"({"confirm":true,"kind":"binary_output","address":1,"value":1,"code":{}})",
       "A CROB is latch, pulse or trip_close"},
      {"dnp3", R"({"confirm":true,"kind":"binary_output","address":1,"value":1,"code":[]})",
       kGeneric},
      {"dnp3", R"({"confirm":true,"kind":"binary_output","address":1,"value":1,"count":0})",
       "The CROB count is a whole number from 1 to 255"},
      {"dnp3",
       R"({"confirm":true,"kind":"binary_output","address":1,"value":1,"code":"pulse",
          "count":3,"on_time_ms":500,"off_time_ms":3600000,"qualifier":5})",
       R"({"kind":"binary_output","address":1,"value":1,"select":false,"code":"pulse","count":3,"on_time_ms":500,"off_time_ms":3600000})"},
      {"dnp3", R"({"confirm":true,"kind":"binary_output","address":1,"value":1,
          "off_time_ms":3600001})",
       "The off time is milliseconds from 0 to 3600000"},
      {"dnp3", R"({"confirm":true,"kind":"analog_output_int16","address":1,"value":-5})",
       R"({"kind":"analog_output_int16","address":1,"value":-5,"select":false})"},
      {"dnp3", R"({"confirm":true,"kind":"single","address":1,"value":1})",
       "This command type is not available for dnp3: choose one of analog_output_float, "
       "analog_output_int, binary_output"},
      {"modbus", R"({"confirm":true,"kind":"coil","address":7,"value":false})",
       R"({"kind":"coil","address":7,"value":0,"select":false})"},
      {"modbus", R"({"confirm":true,"kind":"registers_float","address":7,"value":1.5,
          "word_order":"LITTLE"})",
       R"({"kind":"registers_float","address":7,"value":1.5,"select":false,"word_order":"big"})"},
      {"modbus", R"({"confirm":true,"kind":"registers_int32","address":7,"value":2,
          "word_order":"little"})",
       R"({"kind":"registers_int32","address":7,"value":2,"select":false,"word_order":"little"})"},
      {"modbus", R"({"confirm":true,"kind":"register","address":7,"value":true})",
       R"({"kind":"register","address":7,"value":true,"select":false})"},
      {"other", R"({"confirm":true,"kind":"coil"})",
       "This command type is not available for other: choose one of "},
  };
  for (const auto& c : cases) {
    Protocol(c.protocol);
    // Needed for the size check below: with the former case's command still in the list, a correct
    // case would count two calls.
    calls.list.clear();
    auto w = Do("POST", "/command", c.body);
    // Names the case in failure messages, as all cases share the same assertions.
    std::string name = std::string(c.protocol) + " " + c.body;
    if (c.want.starts_with("{")) {
      ASSERT_EQ(w.status(), 200) << name << w.body();
      ASSERT_EQ(calls.list.size(), 1u) << name;
      // The recorded call is the command's JSON between two bars, followed by who sent it. The
      // bytes C2 B7 are the UTF-8 form of the middle dot.
      EXPECT_EQ(calls.list[0], "Command|" + c.want + "|You \xC2\xB7 this page") << name;
    } else {
      // Refusals are 400. The 500 belongs to kinds or codes sent as a list; a code sent as an
      // object, {}, still gets the ordinary refusal with 400.
      EXPECT_EQ(w.status(), c.want == kGeneric ? 500 : 400) << name;
      EXPECT_EQ(Error(w), c.want) << name;
      EXPECT_TRUE(calls.list.empty()) << name;
    }
  }
  // A closed link refuses only after the body's checks have passed.
  Protocol("iec104");
  master->open = false;
  // The link is closed and the address is missing. The address message wins, which shows the order
  // of the two checks; the next request has a complete body and so reaches the link check.
  EXPECT_EQ(Error(Do("POST", "/command", R"({"confirm":true,"kind":"single"})")),
            "The address must be a whole number");
  EXPECT_EQ(
      Error(Do("POST", "/command", R"({"confirm":true,"kind":"single","address":1,"value":true})")),
      "Not connected to the device; press Connect first");
}

TEST_F(MasterRoutes, CyclicSendingRefusals) {
  struct Case {
    // Spliced into the body just before its closing brace, which is why the non-empty entries
    // begin with a comma.
    std::string extra;
    // A leading bar marks a start, written as interval, address step and mode. With interval_ms
    // 250, address_step 2 and toggle true the sender gets |250|2|toggle; with nothing given it
    // gets |1000|0|same. A null interval is refused and does not fall back to 1000, and a toggle
    // of 1 is not true, so the mode stays same.
    std::string want;  // the sender's start, or the refusal
  } cases[] = {
      {"", R"(|1000|0|same)"},
      {R"(,"interval_ms":250,"address_step":2,"toggle":true)", R"(|250|2|toggle)"},
      {R"(,"interval_ms":50)", "The cycle time is milliseconds from 100 to 600000"},
      {R"(,"interval_ms":250.0)", "The cycle time is milliseconds from 100 to 600000"},
      {R"(,"interval_ms":null)", "The cycle time is milliseconds from 100 to 600000"},
      {R"(,"address_step":-1)", "The address step is a whole number from 0 to 65535"},
      {R"(,"address_step":"2")", "The address step is a whole number from 0 to 65535"},
      {R"(,"toggle":1)", R"(|1000|0|same)"},
  };
  for (const auto& c : cases) {
    calls.list.clear();
    // Relies on the fixture starting out with iec104 stored, as double is one of that protocol's
    // command kinds.
    auto w = Do("POST", "/cyclic",
                R"({"confirm":true,"kind":"double","address":5,"value":2)" + c.extra + "}");
    if (c.want.starts_with("|")) {
      ASSERT_EQ(w.status(), 200) << c.extra << w.body();
      // Looks at the last recorded call. The command part is built as for a single send, with
      // select filled in as false.
      EXPECT_EQ(calls.list.back(),
                R"(Cyclic|{"kind":"double","address":5,"value":2,"select":false})" + c.want)
          << c.extra;
    } else {
      EXPECT_EQ(Error(w), c.want) << c.extra;
    }
  }
  // The body has no address, yet the refusal is about the cycle: a clock command needs no address
  // and is valid on /command, so it has to be refused here by its kind.
  EXPECT_EQ(Error(Do("POST", "/cyclic", R"({"confirm":true,"kind":"clock"})")),
            "Clock synchronisation cannot be sent on a cycle");
}

TEST_F(MasterRoutes, SelectionAndLabels) {
  Protocol("dnp3");
  // Puts a key under another protocol first, to show that saving the selection for dnp3 leaves the
  // one of iec104 alone.
  master->section->Find("unticked")->AsObject()->Set("iec104", pyjson::NewList({Value("a:1")}));
  ASSERT_EQ(Do("PUT", "/selection", R"({"unticked":[]})").status(), 200);
  const Object& unticked = *master->section->Find("unticked")->AsObject();
  EXPECT_EQ(Compact(*unticked.Find("dnp3")), "[]");
  EXPECT_EQ(Compact(*unticked.Find("iec104")), R"(["a:1"])");
  const std::string list_refusal = "Send the unticked point keys as a list";
  // One entry that is not text refuses the whole list; the good key "a" is not kept on its own.
  EXPECT_EQ(Error(Do("PUT", "/selection", R"({"unticked":["a",1]})")), list_refusal);
  // A key of 41 characters is refused with the same message as a wrong type.
  EXPECT_EQ(Error(Do("PUT", "/selection",
                     Compact(Obj({"unticked", pyjson::NewList({Value(std::string(41, 'k'))})})))),
            list_refusal);
  ListPtr many = pyjson::NewList();
  // One key more than is kept. A list that is too long is cut to 20000 without a refusal, unlike
  // one with a bad key.
  for (int i = 0; i < 20001; ++i) many->emplace_back("binary:" + std::to_string(i));
  ObjectPtr a = Answer(Do("PUT", "/selection", Compact(Obj({"unticked", many}))));
  EXPECT_EQ(a->Find("unticked")->AsList()->size(), 20000u);

  const std::string label_refusal = "Send the point key and its name";
  EXPECT_EQ(Error(Do("PUT", "/label", Compact(Obj({"key", std::string(41, 'k'), "label", "x"})))),
            label_refusal);
  EXPECT_EQ(Error(Do("PUT", "/label", R"({"key":"binary:1","label":5})")), label_refusal);
  // The JSON escapes put a no-break space and a control character around the name. Both are
  // trimmed along with the plain spaces, which leaves Pump.
  EXPECT_EQ(Do("PUT", "/label", "{\"key\":\"binary:1\",\"label\":\" \\u00a0Pump \\u001f\"}").body(),
            "{\"key\":\"binary:1\",\"label\":\"Pump\"}\n");
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "\xC3\xA9";  // 100 characters of two bytes
  a = Answer(Do("PUT", "/label", Compact(Obj({"key", "binary:2", "label", hundred}))));
  // Names are cut at 80 characters, not 80 bytes: each é takes two bytes, so 160 bytes remain of
  // the 200. A cut by bytes would leave 40 characters.
  EXPECT_EQ(a->Find("label")->AsString(), hundred.substr(0, 160));
  // A name of blanks becomes empty, and an empty name removes the label: binary:2 is gone from the
  // stored labels checked next.
  EXPECT_EQ(Do("PUT", "/label", R"({"key":"binary:2","label":"   "})").body(),
            "{\"key\":\"binary:2\",\"label\":\"\"}\n");
  EXPECT_EQ(Compact(*master->section->Find("labels")->AsObject()->Find("dnp3")),
            R"({"binary:1":"Pump"})");
  EXPECT_EQ(Compact(*master->section->Find("labels")->AsObject()->Find("iec104")), "{}");

  // Labels from a CSV file: capital headers, an address written 007, an unknown group.
  a = Answer(
      Do("POST", "/labels.csv",
         Compact(Obj({"text", "Group,Address,Label\r\nsingle,007,Valve\r\nbogus,1,x\r\n"}))));
  EXPECT_EQ(Compact(*a->Find("imported")), "1");
  EXPECT_EQ(Compact(*a->Find("problems")), R"(["Line 3: unknown group 'bogus' or address '1'"])");
  EXPECT_EQ(Compact(*master->section->Find("labels")->AsObject()->Find("dnp3")),
            R"({"binary:1":"Pump","single:7":"Valve"})");
  a = Answer(Do("POST", "/labels.csv", R"({"text":"group,address\r\nsingle,1\r\n"})"));
  // A missing column is answered as a problem with nothing imported, not as an error. The raw
  // string needs its own delimiter x because the message ends in a parenthesis followed by a
  // quote, which would close a plain one.
  EXPECT_EQ(
      Compact(a),
      R"x({"imported":0,"problems":["The CSV needs the columns group, address and label (export one to see the layout)"]})x");
}

// The labels of a protocol never outgrow the received table: an import keeps what fits and
// says how many it left out, and a new label past the cap is refused; a file over 2 MB, or a
// body too large to carry one, is refused before it is read.
TEST_F(MasterRoutes, LabelsStayWithinTheReceivedTablesRows) {
  Protocol("iec104");
  // Builds the request body for a CSV of n rows whose addresses run from first to first + n - 1,
  // all labelled L.
  auto file = [](int first, int n) {
    std::string text = "group,address,label\n";
    for (int a = first; a < first + n; ++a) text += "float," + std::to_string(a) + ",L\n";
    return Compact(Obj({"text", text}));
  };
  ObjectPtr a = Answer(Do("POST", "/labels.csv", file(0, 40000)));
  EXPECT_EQ(Compact(*a->Find("imported")), "40000");
  EXPECT_EQ(Compact(*a->Find("problems")), "[]");
  // Addresses 30000 to 69999 overlap the first import by 10000. Those rows only replace labels and
  // take no room; of the 30000 new ones, 65536 - 40000 = 25536 fit. That makes 10000 + 25536 =
  // 35536 imported and 4464 left out.
  a = Answer(Do("POST", "/labels.csv", file(30000, 40000)));
  EXPECT_EQ(Compact(*a->Find("imported")), "35536");
  EXPECT_EQ(
      Compact(*a->Find("problems")),
      R"(["4464 labels were not kept. A protocol keeps at most 65536 labels; clear some first"])");
  const Object& kept = *master->section->Find("labels")->AsObject()->Find("iec104")->AsObject();
  EXPECT_EQ(kept.Len(), 65536u);
  // New rows are taken in file order until the table is full, so 65535 is the last address in and
  // 65536 the first one out.
  EXPECT_TRUE(kept.Has("float:65535"));
  EXPECT_FALSE(kept.Has("float:65536"));

  // A label for a kept key still changes; a new one is refused; clearing makes room.
  EXPECT_EQ(Answer(Do("PUT", "/label", R"({"key":"float:7","label":"Seven"})"))
                ->Find("label")
                ->AsString(),
            "Seven");
  EXPECT_EQ(Error(Do("PUT", "/label", R"({"key":"float:70000","label":"x"})")),
            "A protocol keeps at most 65536 labels; clear some first");
  // The empty label frees one row, and float:70000, refused a moment ago, then takes it.
  ASSERT_EQ(Do("PUT", "/label", R"({"key":"float:7","label":""})").status(), 200);
  ASSERT_EQ(Do("PUT", "/label", R"({"key":"float:70000","label":"x"})").status(), 200);

  calls.list.clear();
  const std::string too_large = "The CSV file is larger than 2 MB";
  // The 20 bytes of the header come on top of a full 2 MB (2097152 bytes) of line ends, so the
  // file is over the limit by just those 20 bytes.
  const std::string over = "group,address,label\n" + std::string(2u << 20, '\n');
  EXPECT_EQ(Error(Do("POST", "/labels.csv", Compact(Obj({"text", over})))), too_large);
  // Escaped as \u0001 the body is six times the file; a file of 2 MB still fits.
  std::string escaped = "group,address,label\n";
  // 20970 lines of 100 bytes and the header make 2097020 bytes, 132 under the limit. In JSON each
  // \x01 grows from one byte to six, so the body comes to about 12.5 million bytes and must still
  // be let through.
  for (int i = 0; i < 20970; ++i) escaped += std::string(99, '\x01') + "\n";
  // Guards the setup: if the encoder wrote control characters in a shorter form, the body would no
  // longer be large enough to test the body limit.
  ASSERT_GT(Compact(Obj({"text", escaped})).size(), 5 * escaped.size());
  a = Answer(Do("POST", "/labels.csv", Compact(Obj({"text", escaped}))));
  const List& problems = *a->Find("problems")->AsList();
  // All 20970 rows are bad, but the answer lists 1000 of them and one closing entry that counts
  // the other 19970, which keeps the answer small.
  ASSERT_EQ(problems.size(), 1001u);
  // The 99-byte group is not quoted in full: the message grows by 83 bytes over the one with empty
  // quotes.
  EXPECT_EQ(problems[0].AsString().size(),
            std::string("Line 2: unknown group '' or address ''").size() + 83);
  EXPECT_EQ(problems[1000].AsString(), "and 19970 more lines with problems");
  // 13 MB of spaces is not valid JSON either, so the size message shows that the length is checked
  // before the body is parsed.
  EXPECT_EQ(Error(Do("POST", "/labels.csv", std::string(13u << 20, ' '))), too_large);
  // The one Save belongs to the 2 MB file, which is saved even though none of its rows was usable.
  // The two files that were too large saved nothing.
  EXPECT_EQ(calls.list, (std::vector<std::string>{"Save"}));
}

// The received values are answered a page at a time: 5,000 rows at most, from any offset, with
// the number of rows in all.
TEST_F(MasterRoutes, PointsComeInPages) {
  for (int i = 0; i < 12000; ++i) {
    master->points->push_back(Value(Obj({"key", "float:" + std::to_string(i)})));
  }
  // Sums up a page as total, offset, limit, number of rows and the first key, for example "12000 0
  // 5000 5000 float:0". The key is left out when the page is empty, as front() must not be called
  // on an empty list.
  auto page = [&](const std::string& query) {
    ObjectPtr a = Answer(Do("GET", "/points" + query));
    const List& rows = *a->Find("points")->AsList();
    return Compact(*a->Find("total")) + " " + Compact(*a->Find("offset")) + " " +
           Compact(*a->Find("limit")) + " " + std::to_string(rows.size()) +
           (rows.empty() ? "" : " " + rows.front().AsObject()->Find("key")->AsString());
  };
  EXPECT_EQ(page(""), "12000 0 5000 5000 float:0");
  // The last page is short: 12000 - 10000 leaves 2000 rows, while the limit in the answer stays
  // 5000.
  EXPECT_EQ(page("?offset=10000"), "12000 10000 5000 2000 float:10000");
  EXPECT_EQ(page("?offset=11990&limit=5"), "12000 11990 5 5 float:11990");
  // Whole numbers out of range are pulled to the nearest bound and not refused, even one too long
  // for a 64-bit integer: the limit becomes 5000 and the offset 0.
  EXPECT_EQ(page("?limit=999999999999999999999&offset=-3"), "12000 0 5000 5000 float:0");
  // The offset is held at 65536. That lies past the last row, so the page is empty but still tells
  // the total.
  EXPECT_EQ(page("?offset=99999999"), "12000 65536 5000 0");
  EXPECT_EQ(Error(Do("GET", "/points?offset=x")), "The offset and limit are whole numbers");
}

TEST_F(MasterRoutes, PointsCSVRangesRoutesAndFindRegisters) {
  Protocol("dnp3");
  master->points = Decode(R"([{"group":"binary","address":3,"label":"Door","value_text":"on",
    "quality_text":"","ticked":false}])")
                       .AsList();
  auto w = Do("GET", "/points.csv");
  EXPECT_EQ(*w.headers().Get("Content-Disposition"), "attachment; filename=master-dnp3-points.csv");
  // An empty quality leaves an empty cell, ticked false is written as "no" under watched, and rows
  // end in CR LF.
  EXPECT_EQ(w.body(), "group,address,label,value,quality,watched\r\nbinary,3,Door,on,,no\r\n");
  // A stored protocol that is no text names the file by its printed form, made header-safe.
  master->section->Set("protocol", pyjson::NewList({Value("a\r\nb")}));
  // The printed form turns the carriage return and line feed into backslash escapes, and the
  // quoted file name then doubles each backslash. No raw line end reaches the header, where it
  // would split it.
  EXPECT_EQ(*Do("GET", "/points.csv").headers().Get("Content-Disposition"),
            "attachment; filename=\"master-['a\\\\r\\\\nb']-points.csv\"");
  Protocol("modbus");

  ObjectPtr a =
      Answer(Do("PUT", "/ranges",
                R"({"modbus_ranges":[{"table":"holding_registers","start":0,"count":4}]})"));
  // The data type and word order were not sent; they are stored as uint16 and big.
  EXPECT_EQ(
      Stored("modbus_ranges"),
      R"([{"table":"holding_registers","start":0,"count":4,"data_type":"uint16","word_order":"big"}])");
  // What is answered must be what was stored, defaults included.
  EXPECT_EQ(pyjson::Answer(*master->section->Find("modbus_ranges")),
            pyjson::Answer(*a->Find("modbus_ranges")));
  EXPECT_EQ(Do("PUT", "/routes", R"({"routes":[]})").body(), "{\"routes\":[]}\n");

  struct Probe {
    const char* body;
    // Both ends of a probe count: 100 to 10099 is 10099 - 100 + 1 = 10000 addresses and just fits,
    // 10100 makes it 10001, and an end of 99 leaves none.
    std::string error;  // empty: started
  } probes[] = {
      {R"({"table":"coils","start":100,"end":10099})", ""},
      {R"({"table":"coils","start":100,"end":10100})",
       "Find registers checks 1 to 10000 addresses at a time"},
      {R"({"table":"coils","start":100,"end":99})",
       "Find registers checks 1 to 10000 addresses at a time"},
      {R"({"table":"relays","start":1,"end":2})",
       "Choose coils, discrete inputs, holding registers or input registers"},
  };
  for (const auto& p : probes) {
    calls.list.clear();
    w = Do("POST", "/probe", p.body);
    if (p.error.empty()) {
      EXPECT_EQ(calls.list, (std::vector<std::string>{"Find|coils|100|10099"})) << p.body;
    } else {
      EXPECT_EQ(Error(w), p.error) << p.body;
      EXPECT_TRUE(calls.list.empty()) << p.body;
    }
  }
  // Puts a finished probe in place by hand, so that the requests below have found ranges to work
  // with.
  master->probe = Decode(R"({"state":"done","found":[{"table":"input_registers","start":10,
    "count":3},{"table":"coils","start":0,"count":8}]})")
                      .AsObject();
  EXPECT_EQ(Do("POST", "/probe/stop").body(), pyjson::Answer(Obj({"probe", master->probe})));
  // Bool is no choice here, because the data type sent applies to registers; coils get bool by
  // themselves.
  EXPECT_EQ(Error(Do("POST", "/probe/ranges", R"({"data_type":"bool"})")),
            "Read registers as uint16, int16, uint32, int32 or float32");
  a = Answer(Do("POST", "/probe/ranges", R"({"data_type":"float32"})"));
  const List& ranges = *a->Find("modbus_ranges")->AsList();
  ASSERT_EQ(ranges.size(), 3u);  // the stored range, then the two found
  EXPECT_EQ(Compact(*ranges[1].AsObject()->Find("data_type")), "\"float32\"");
  // The third range is the one on coils, which hold single bits, so it gets bool although float32
  // was asked for.
  EXPECT_EQ(Compact(*ranges[2].AsObject()->Find("data_type")), "\"bool\"");
}

TEST_F(MasterRoutes, ListSaveFlagAndView) {
  EXPECT_EQ(Error(Do("PUT", "/list", "{}")), "Send the point list as points");
  // A null list gets another message than a missing one: the first is a wrong value, the second a
  // missing key.
  EXPECT_EQ(Error(Do("PUT", "/list", R"({"points":null})")),
            "Send the point list as a list of at most 5000 points");
  // The flag must be a JSON boolean; 1 is not taken as true.
  EXPECT_EQ(Error(Do("PUT", "/list/check-ied", R"({"on":1})")), "Send on: true or false");
  EXPECT_EQ(Do("PUT", "/list/check-ied", R"({"on":true})").body(), "{\"check_ied\":true}\n");

  // The same list: no read ranges for IEC 104, ranges that follow the list for Modbus.
  for (const char* protocol : {"iec104", "modbus"}) {
    Protocol(protocol);
    // The type names differ by protocol, so the same point needs a type that the current one
    // knows.
    std::string type = std::string(protocol) == "modbus" ? "holding_uint16" : "float";
    ObjectPtr view = Answer(
        Do("PUT", "/list", R"({"points":[{"name":"A","address":4,"type":")" + type + "\"}]}"));
    EXPECT_EQ(view->Find("points")->AsList()->size(), 1u) << protocol;
    // Still on from the request before the loop: neither saving the list nor changing the protocol
    // resets the flag.
    EXPECT_TRUE(view->Find("check_ied")->AsBool());
    EXPECT_EQ(view->Find("auto_ranges")->AsList()->empty(), std::string(protocol) == "iec104");
    EXPECT_FALSE(view->Find("types")->AsList()->empty());
  }
  ObjectPtr view = Answer(Do("GET", "/list"));
  // The loop ended on modbus, so these are that protocol's types. A 32-bit float spans two 16-bit
  // registers.
  for (const Value& t : *view->Find("types")->AsList()) {
    const Object& o = *t.AsObject();
    if (o.Find("kind")->AsString() == "holding_float32") {
      EXPECT_EQ(o.Find("registers")->AsInt(), 2);
    }
  }

  auto w = Do("GET", "/list.csv");
  EXPECT_EQ(*w.headers().Get("Content-Disposition"),
            "attachment; filename=master-modbus-point-list.csv");
  // The CSV starts with the UTF-8 byte order mark, by which Excel recognises the encoding.
  EXPECT_EQ(w.body().substr(0, 3), "\xEF\xBB\xBF");
}

TEST_F(MasterRoutes, ListPlans) {
  Protocol("iec104");
  // The address must be a number: "1" as text gets the same answer as an address not typed at all.
  EXPECT_EQ(Error(Do("POST", "/list/new", R"({"count":3,"from":"1","type":"single"})")),
            "Type the address of the first point");
  ObjectPtr a = Answer(Do("POST", "/list/new",
                          Compact(Obj({"count", 3, "from", 10, "type", "single", "name",
                                       "  " + std::string(150, 'n')}))));
  ASSERT_TRUE(a->Find("ok")->AsBool()) << Compact(a);
  ASSERT_EQ(a->Find("points")->AsList()->size(), 3u);
  // The name is trimmed and then cut to 100 characters. Finding 100 in front and no run of 101
  // proves the cut without fixing what is appended to tell the three points apart.
  EXPECT_EQ(
      a->Find("points")->AsList()->front().AsObject()->Find("name")->AsString().substr(0, 100),
      std::string(100, 'n'));
  EXPECT_EQ(a->Find("points")->AsList()->front().AsObject()->Find("name")->AsString().find(
                std::string(101, 'n')),
            std::string::npos);
  // A count of 3.0 is not read as the whole number 3, so one row comes back and not three.
  a = Answer(Do("POST", "/list/new", R"({"count":3.0,"type":"single","address":7,"name":"x"})"));
  EXPECT_EQ(a->Find("rows")->AsList()->size(), 1u) << Compact(a);

  // Copy from the gateway: nothing to copy without a points object.
  a = Answer(Do("POST", "/list/copy-gateway", "{}"));
  EXPECT_EQ(Compact(*a->Find("rows")), "[]");
  EXPECT_FALSE(a->Find("ok")->AsBool());
  EXPECT_EQ(Compact(*a->Find("gateway_points")), "0");
  // The body must be an object even though this request needs no fields from it.
  EXPECT_EQ(Error(Do("POST", "/list/copy-gateway", "[]")), "Send a JSON object");

  // From received values: the text keys taken, the number skipped.
  master->points = Decode(R"([{"key":"single:1","group":"single","address":1,"type":"M_SP_NA_1",
    "label":"One"},{"key":"single:2","group":"single","address":2,"type":"M_SP_NA_1"}])")
                       .AsList();
  a = Answer(Do("POST", "/list/from-received", R"({"keys":["single:2",5,"single:1"]})"));
  const List& rows = *a->Find("rows")->AsList();
  ASSERT_EQ(rows.size(), 2u) << Compact(a);
  EXPECT_TRUE(a->Find("ok")->AsBool()) << Compact(a);
  a = Answer(Do("POST", "/list/from-received", R"({"keys":[5,"single:2"]})"));
  ASSERT_EQ(a->Find("rows")->AsList()->size(), 1u) << Compact(a);
  // Checks the address to make sure the row is that of single:2, and not simply the first received
  // value.
  EXPECT_EQ(Compact(*a->Find("rows")->AsList()->front().AsObject()->Find("point")->AsObject()->Find(
                "address")),
            "2");

  a = Answer(Do("GET", "/list/compare"));
  EXPECT_TRUE(a->Has("counts"));
  EXPECT_EQ(Compact(*a->Find("check_ied")), "false");

  // The text is tab-separated, as when pasted from a spreadsheet. Its first line is taken as the
  // headings, so one row remains.
  a = Answer(Do("POST", "/list/rows", R"({"text":"Name\tAddress\tType\nA\t1\tsingle\n"})"));
  EXPECT_TRUE(a->Has("columns")) << Compact(a);
  EXPECT_EQ(a->Find("rows")->AsList()->size(), 1u);

  const std::string not_workbook =
      "This file is not an Excel workbook (.xlsx). Download the template, fill it in Excel and "
      "upload it again.";
  EXPECT_EQ(Error(Do("POST", "/list.xlsx", R"({"data":"not base64!"})")), not_workbook);
  // PK are the first two bytes of a zip file, which is what an .xlsx is. Valid base64 with just
  // that start gets the same refusal as data that is not base64.
  EXPECT_EQ(Error(Do("POST", "/list.xlsx", Compact(Obj({"data", base::Base64Encode("PK")})))),
            not_workbook);
  auto w = Do("GET", "/list.xlsx");
  EXPECT_EQ(*w.headers().Get("Content-Disposition"),
            "attachment; filename=master-iec104-template.xlsx");
  // Uploads the template just downloaded, so the writer and the reader of the workbook must agree
  // on its columns. Base64 carries the binary file inside the JSON body.
  a = Answer(Do("POST", "/list.xlsx", Compact(Obj({"data", base::Base64Encode(w.body())}))));
  EXPECT_TRUE(a->Has("columns")) << Compact(a);
}

TEST_F(MasterRoutes, CopiedFromTheGatewayAndCheckedAgainstIt) {
  Protocol("iec104");
  ListPtr points = pyjson::NewList();
  for (int i = 1; i <= 4; ++i) {
    points->push_back(
        Value(Obj({"id", "own:" + std::to_string(i), "kind", "single", "source", "manual", "ied",
                   "", "ref", "", "address", i, "description", "Own " + std::to_string(i)})));
  }
  // Replaces the gateway with one that serves four single points at addresses 1 to 4, filed under
  // the protocol name.
  projects->gateway = Obj({"points", Obj({"iec104", points})});
  ObjectPtr a = Answer(Do("POST", "/list/copy-gateway", "{}"));
  ASSERT_TRUE(a->Find("ok")->AsBool()) << Compact(a);
  EXPECT_EQ(Compact(*a->Find("gateway_points")), "4");
  // Saves the copied points as the list; the second copy below needs them there to find all four
  // already present.
  ASSERT_EQ(Do("PUT", "/list", Compact(Obj({"points", *a->Find("points")}))).status(), 200);

  a = Answer(Do("POST", "/list/copy-gateway", "{}"));
  EXPECT_EQ(Compact(*a->Find("notes")), R"(["4 gateway points are already in your list."])");

  // With the IED check on, every copied point is judged by what the gateway serves there.
  ASSERT_EQ(Do("PUT", "/list/check-ied", R"({"on":true})").status(), 200);
  // Leaves just the calls made by the comparison, which the checks on the first entry and the
  // count depend on.
  calls.list.clear();
  a = Answer(Do("GET", "/list/compare"));
  EXPECT_EQ(Compact(*a->Find("check_ied")), "true");
  const List& rows = *a->Find("rows")->AsList();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows[0].AsObject()->Has("check")) << Compact(a);
  // The gateway is asked by protocol, address and kind, once for each of the four rows, beginning
  // with address 1.
  EXPECT_EQ(calls.list.front(), "Mapped|iec104|1|single");
  EXPECT_EQ(calls.list.size(), 4u);
}

}  // namespace
}  // namespace toolsapi
