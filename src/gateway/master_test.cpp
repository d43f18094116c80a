/*
 * Pins how a master's received values travel: JSON batches are merged into an ordered table of
 * rows keyed by group and address, the table becomes display rows with texts, and those go out as
 * CSV, while point labels come in from CSV. Failures are checked the same way as results, since
 * Outcome gives either the callable's text or the error's, in Python's wording. A table is passed
 * by reference and keeps its rows between merges within one test, so there the order of the calls
 * matters. Rows are compared as compact JSON, key order included.
 */
#include "gateway/master.h"

#include <gtest/gtest.h>

#include <string>

#include "gateway/test_util.h"
#include "tools/pycsv/pycsv.h"

namespace gateway {
namespace {

using pyjson::Decode;
using testing::Outcome;

std::string C(const Value& v) { return pyjson::Compact(v); }

// The address is written the way Python's str writes it, so true becomes True, and a group that is
// a number is turned into text as well. A missing address raises instead of giving a shortened
// key.
TEST(Master, Key) {
  EXPECT_EQ(Key(Decode(R"({"group":"float","address":30001})")), "float:30001");
  EXPECT_EQ(Key(Decode(R"({"group":"float","address":true})")), "float:True");
  EXPECT_EQ(Key(Decode(R"({"group":1,"address":"x"})")), "1:x");
  EXPECT_EQ(Outcome([] { return Key(Decode(R"({"group":"float"})")); }), "KeyError: 'address'");
}

// Merges the batches in order; the created keys of each and the table after the last.
std::string MergeAll(std::initializer_list<const char*> batches, Object& table) {
  // When a batch fails, the key texts gathered so far are lost and only the error text comes back.
  // What was merged before it stays in the table, which the caller can still look at.
  return Outcome([&] {
    std::string out;
    for (const char* b : batches) {
      std::string keys;
      // Each batch has to be a JSON list, because the result of AsList is dereferenced without a
      // test.
      for (const std::string& k : Merge(table, *Decode(b).AsList())) keys += k + " ";
      out += "[" + keys + "]";
    }
    return out;
  });
}

TEST(Master, MergeCreatesAndCountsChanges) {
  Object table;
  // Only two of the six entries in the first batch make a row. "Float" is not a known spelling of
  // the group, 12.0 and "5" are not integer addresses and 7 is not a group name, while true does
  // pass as an address. An entry without a value, such as double:1, is still enough to create a
  // row.
  EXPECT_EQ(MergeAll({R"([{"group":"float","address":5,"value":5,"quality":0,"type":"float32",
                           "time_ms":12,"cause":"spont"},
                          {"group":"Float","address":6},{"group":"float","address":12.0},
                          {"group":"single","address":true,"value":false},
                          {"group":7,"address":1},{"group":"float","address":"5"}])",
                      R"([{"group":"float","address":5,"value":5.0,"quality":0}])",
                      R"([{"group":"float","address":5,"value":5.0,"quality":0.0}])",
                      R"([{"group":"float","address":5,"value":6},
                          {"group":"float","address":5,"value":6,"quality":1.9},
                          {"group":"double","address":1}])"},
                     table),
            "[float:5 single:True ][][][double:1 ]");
  // The counter ends at 2: the step from 5 to 6 counts once, then the quality goes from 0 to
  // int(1.9) = 1 and counts again, while 5 to 5.0 and 0 to 0.0 are equal and count nothing. The
  // type, time and cause of the first batch are gone because the later entries brought none.
  EXPECT_EQ(C(*table.Find("float:5")),
            R"({"key":"float:5","group":"float","address":5,"changes":2,"type":"","value":6,)"
            R"("quality":1,"time_ms":null,"cause":""})");
  EXPECT_EQ(C(*table.Find("single:True")),
            R"({"key":"single:True","group":"single","address":true,"changes":0,"type":"",)"
            R"("value":false,"quality":0,"time_ms":null,"cause":""})");
  // Rows stay in the order in which they were created, not in the order of group or address.
  EXPECT_EQ(table.Keys(), (std::vector<std::string>{"float:5", "single:True", "double:1"}));
}

// A device that reports ever new addresses fills the table up to its row limit; the rows there
// go on being updated.
TEST(Master, MergeStopsAddingRowsAtTheLimit) {
  Object table;
  List batch;
  // The <= builds one entry more than the limit. Addresses start at 0, so the entry left out is
  // the one whose address equals kMaxReceivedRows.
  for (size_t a = 0; a <= kMaxReceivedRows; ++a) {
    batch.push_back(Value(pyjson::Object::FromEntries(
        {{"group", "single"}, {"address", static_cast<int64_t>(a)}, {"value", true}})));
  }
  EXPECT_EQ(Merge(table, batch).size(), kMaxReceivedRows);
  EXPECT_EQ(table.Len(), kMaxReceivedRows);
  EXPECT_FALSE(table.Has("single:" + std::to_string(kMaxReceivedRows)));
  // The table is full here, but the row exists, so turning true into false is counted as its first
  // change.
  Merge(table, *Decode(R"([{"group":"single","address":0,"value":false}])").AsList());
  EXPECT_EQ(C(*table.Find("single:0")->AsObject()->Find("changes")), "1");
}

// The change counter of a merged row goes on past 64 bits as a big integer.
TEST(Master, MergeCountsChangesPastSixtyFourBits) {
  Object table;
  MergeAll({R"([{"group":"float","address":1,"value":1}])"}, table);
  Value& row = *table.Find("float:1");
  // The table gets a copy of its own before the counter is written, so an object that something
  // else may hold is not altered.
  row = Value(CopyObject(*row.AsObject()));
  row.AsObject()->Set("changes", int64_t{INT64_MAX});
  EXPECT_EQ(MergeAll({R"([{"group":"float","address":1,"value":2}])",
                      R"([{"group":"float","address":1,"value":3}])"},
                     table),
            "[][]");
  // Two changes on top of 9223372036854775807 give 9223372036854775809, with no wrap to a negative
  // number and no stop at the 64-bit limit.
  EXPECT_EQ(C(*table.Find("float:1")->AsObject()->Find("changes")), "9223372036854775809");
}

TEST(Master, MergeKeepsPlacesAndStopsAtAFailure) {
  Object table;
  // A table entry that is not an object is treated as absent: the merge puts a fresh row with zero
  // changes in its place, and the key keeps its position.
  table.Set("float:1", "junk");
  // A counter that is not a number starts again from 0, so the change from 1 to 2 leaves it at 1.
  table.Set("float:2", Decode(R"({"key":"float:2","value":1,"quality":0,"changes":"x"})"));
  EXPECT_EQ(MergeAll({R"([{"group":"float","address":2,"value":2},
                          {"group":"float","address":1,"value":1},
                          {"group":"float","address":3,"value":1,"quality":"x"},
                          {"group":"float","address":4}])"},
                     table),
            "Error: invalid literal for int() with base 10: 'x'");
  // float:3 is in the table although its quality failed, since the row is added before the quality
  // is converted. float:4 is not, because the failure ends the batch.
  EXPECT_EQ(table.Keys(), (std::vector<std::string>{"float:1", "float:2", "float:3"}));
  EXPECT_EQ(C(*table.Find("float:1")),
            R"({"key":"float:1","group":"float","address":1,"changes":0,"type":"","value":1,)"
            R"("quality":0,"time_ms":null,"cause":""})");
  EXPECT_EQ(C(*table.Find("float:2")->AsObject()->Find("changes")), "1");

  Object other;
  EXPECT_EQ(MergeAll({R"([3])"}, other), "AttributeError: 'int' object has no attribute 'get'");
  other.Set("float:1", Decode(R"({"quality":0})"));
  // An existing row must carry a value to be compared with the new one; without it the merge
  // raises.
  EXPECT_EQ(MergeAll({R"([{"group":"float","address":1}])"}, other), "KeyError: 'value'");
}

// A merged row is replaced, never changed: a copy of the table taken before keeps its rows,
// also when the merge of a row fails part way (the steps before the failure stay merged).
TEST(Master, MergeReplacesRowsAndKeepsEarlierCopies) {
  Object table;
  MergeAll({R"([{"group":"float","address":1,"value":1,"quality":0,"type":"f","time_ms":5,
                 "cause":"c"},{"group":"float","address":2,"value":2}])"},
           table);
  const Value before1 = *table.Find("float:1"), before2 = *table.Find("float:2");
  const std::string text1 = C(before1), text2 = C(before2);
  EXPECT_EQ(MergeAll({R"([{"group":"float","address":1,"value":1,"quality":0},
                          {"group":"float","address":2,"value":3,"quality":"x"}])"},
                     table),
            "Error: invalid literal for int() with base 10: 'x'");
  EXPECT_EQ(C(before1), text1);
  EXPECT_EQ(C(before2), text2);
  // An entry with equal value and quality counts no change, yet it still replaces the row: "f", 5
  // and "c" give way to empty ones because the new entry has none of them.
  EXPECT_EQ(C(*table.Find("float:1")),
            R"({"key":"float:1","group":"float","address":1,"changes":0,"type":"","value":1,)"
            R"("quality":0,"time_ms":null,"cause":""})");
  // The value 3 differs from 2, so the change is counted first. Then the quality "x" fails to
  // convert, which leaves the counter at 1 beside the old value 2.
  EXPECT_EQ(C(*table.Find("float:2")),
            R"({"key":"float:2","group":"float","address":2,"changes":1,"type":"","value":2,)"
            R"("quality":0,"time_ms":null,"cause":""})");
  // With an equal value the failure comes before the counter is touched, so it stays at 1.
  EXPECT_EQ(MergeAll({R"([{"group":"float","address":2,"value":2,"quality":"x"}])"}, table),
            "Error: invalid literal for int() with base 10: 'x'");
  EXPECT_EQ(C(*table.Find("float:2")->AsObject()->Find("changes")), "1");
}

// Quality is a set of bits whose meaning depends on the protocol. In DNP3 a clear bit 0 gives
// "offline", so 0 is a bad quality there and a good one in IEC 104. Modbus only asks whether the
// number is zero, so 2^70, whose low bits are all clear, still means "no answer".
TEST(Master, QualityWords) {
  const struct {
    const char* protocol;
    // Kept as JSON text so that a row can hold any type or size. Negative numbers behave as
    // endless two's complement: -1 has every bit set and reads like 127, and -2 differs from it in
    // bit 0 only.
    const char* quality;
    // Bits 5 and 6 of a DNP3 quality depend on the group: 33 = 32 + 1 is "rollover" for a counter
    // and nothing for a binary output, and 97 = 64 + 32 + 1 adds "discontinuity" for a frozen
    // counter.
    const char* group;
    const char* words;
  } cases[] = {
      {"dnp3", "1", "binary", ""},
      {"dnp3", "0", "binary", "offline"},
      {"dnp3", "33", "counter", "rollover"},
      {"dnp3", "33", "binary_output", ""},
      {"dnp3", "127", "analog",
       "restart|communication lost|remote forced|local forced|over range|"
       "reference error"},
      {"dnp3", "97", "frozen_counter", "rollover|discontinuity"},
      {"dnp3", "true", "binary", ""},
      {"dnp3", "1.0", "binary", "offline"},  // no integer counts as 0
      {"dnp3", "\"1\"", "binary", "offline"},
      {"dnp3", "-1", "analog",
       "restart|communication lost|remote forced|local forced|over range|"
       "reference error"},
      {"dnp3", "-2", "binary",
       "offline|restart|communication lost|remote forced|local forced|"
       "chatter filter"},
      {"dnp3", "1180591620717411303424", "binary", "offline"},  // 2^70
      {"dnp3", "1180591620717411303425", "binary", ""},
      {"iec104", "144", "single", "invalid|blocked"},
      {"iec104", "1180591620717411303569", "single", "invalid|blocked|overflow"},
      {"iec104", "0", "single", ""},
      {"modbus", "1", "coil", "no answer"},
      {"modbus", "0", "coil", ""},
      {"modbus", "1180591620717411303424", "coil", "no answer"},
  };
  for (const auto& c : cases) {
    std::string words;
    for (const std::string& w : QualityWords(c.protocol, Decode(c.quality), c.group)) {
      // Joining with a bar checks the order of the words too, and an empty text means that there
      // were none.
      words += (words.empty() ? "" : "|") + w;
    }
    EXPECT_EQ(words, c.words) << c.protocol << " " << c.quality << " " << c.group;
  }
}

// The group picks the rule. Double points look the value up among 0 to 3, where true equals 1 and
// 0.0 equals 0; on and off points go by Python truth, so the text "0" is ON; floats are cut to six
// significant digits, while integers keep them all.
TEST(Master, ValueText) {
  const struct {
    const char* row;
    // A null or missing value differs by group: a double point shows "None", an on and off point
    // OFF, and a scaled one an empty text. A list as a double point's value raises, because it
    // cannot be a lookup key.
    const char* text;
  } cases[] = {
      {R"({"group":"double","value":2})", "closed (ON)"},
      {R"({"group":"double","value":true})", "open (OFF)"},
      {R"({"group":"double_binary","value":0.0})", "intermediate (00)"},
      {R"({"group":"double","value":3})", "bad state (11)"},
      {R"({"group":"double","value":7})", "7"},
      {R"({"group":"double","value":"moving"})", "moving"},
      {R"({"group":"double"})", "None"},
      {R"({"group":"double","value":[1]})", "TypeError: unhashable type: 'list'"},
      {R"({"group":"single","value":0.0})", "OFF"},
      {R"({"group":"coil","value":"0"})", "ON"},
      {R"({"group":"discrete_input","value":1})", "ON"},
      {R"({"group":"binary_output","value":null})", "OFF"},
      {R"({"group":"float","value":230.12345678})", "230.123"},
      {R"({"group":"float","value":1234567.0})", "1.23457e+06"},
      {R"({"group":"analog","value":NaN})", "nan"},
      {R"({"group":"analog","value":-Infinity})", "-inf"},
      {R"({"group":"counter","value":123456789012})", "123456789012"},
      {R"({"group":"counter","value":true})", "True"},
      {R"({"group":"scaled","value":null})", ""},
      {R"({"group":"scaled","value":"n/a"})", "n/a"},
      {R"({"group":"bitstring","value":[1,"a"]})", "[1, 'a']"},
      {R"({"value":1})", "KeyError: 'group'"},
      {R"({"group":5,"value":1.5})", "1.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome([&] { return ValueText(Decode(c.row)); }), c.text) << c.row;
  }
}

// On Modbus the type of a holding register chooses the command: 32-bit types write a pair of
// registers, and uint16 or no type at all writes a single one. For the other groups listed here
// the group and protocol decide alone.
TEST(Master, Command) {
  const struct {
    const char* protocol;
    const char* row;
    const char* command;
  } cases[] = {
      {"modbus", R"({"group":"holding_register","type":"uint32"})", "registers_int32"},
      {"modbus", R"({"group":"holding_register","type":"float32"})", "registers_float"},
      {"modbus", R"({"group":"holding_register","type":"uint16"})", "register"},
      {"modbus", R"({"group":"holding_register"})", "register"},
      {"modbus", R"({"group":"holding_register","type":{}})", "TypeError: unhashable type: 'dict'"},
      {"modbus", R"({"group":"input_register","type":"uint32"})", "null"},
      {"modbus", R"({"group":"coil"})", "coil"},
      {"dnp3", R"({"group":"binary"})", "null"},
      {"dnp3", R"({"group":"binary_output"})", "binary_output"},
      {"dnp3", R"({"group":"analog_output"})", "analog_output_float"},
      {"iec104", R"({"group":"scaled"})", "setpoint_scaled"},
      {"iec104", R"({"group":"double"})", "double"},
      {"iec104", R"({"group":["x"]})", "null"},
  };
  for (const auto& c : cases) {
    // A row that takes no command gives "null", which keeps it apart from one whose lookup raises.
    // A type that is a dict raises, but a group that is a list just gives no command.
    EXPECT_EQ(Outcome([&] { return Command(c.protocol, Decode(c.row)).value_or("null"); }),
              c.command)
        << c.protocol << " " << c.row;
  }
}

TEST(Master, RowsInGroupOrderWithTexts) {
  Object table;
  Merge(table, *Decode(R"([
      {"group":"holding_register","address":40001,"value":7,"type":"uint32"},
      {"group":"float","address":30002,"value":1.5},
      {"group":"single","address":100000000000000000000,"value":true},
      {"group":"float","address":30001,"value":2,"quality":16},
      {"group":"single","address":-1,"value":false,"quality":128},
      {"group":"counter","address":3,"value":9}])")
                    .AsList());
  // Set by hand to get a row with an unknown group and a key that is not text. It sorts among the
  // single points by address: -1, then 5, then 10^20.
  table.Set("odd", Decode(R"({"group":"unknown","address":5,"quality":0,"key":7,"value":1})"));
  // Labels are passed on as they are, even an object. The row whose key is 7 takes the label
  // stored under the empty key, since a key that is not text is looked up as "".
  const Value labels = Decode(R"({"float:30002":"Feeder P","single:-1":{"x":1},"":"keyless"})");
  // This lists what is switched off, so a row is ticked unless its key is in here. The 5 matches
  // no row.
  const Value unticked = Decode(R"(["float:30001", 5])");
  auto shown = [&](const char* protocol, bool current) {
    std::string out;
    ListPtr rows = Rows(table, protocol, *unticked.AsList(), labels.GetObject(), current);
    for (const Value& r : *rows) {
      const Object& o = *r.AsObject();
      out += C(*o.Find("key")) + " " + C(*o.Find("group_name")) + " " + C(*o.Find("label")) + " " +
             C(*o.Find("ticked")) + " " + C(*o.Find("value_text")) + " " +
             C(*o.Find("quality_text")) + " " + C(*o.Find("good")) + " " + C(*o.Find("stale")) +
             " " + C(*o.Find("command")) + "\n";
    }
    return out;
  };
  // Qualities 128 and 16 come out as "invalid" and "blocked" and make the row not good. The
  // holding register gets no command under this protocol, although the same row has one under
  // Modbus.
  EXPECT_EQ(shown("iec104", true),
            "\"single:-1\" \"Single point\" {\"x\":1} true \"OFF\" \"invalid\" false false "
            "\"single\"\n"
            "7 \"\" \"keyless\" true \"1\" \"good\" true false null\n"
            "\"single:100000000000000000000\" \"Single point\" \"\" true \"ON\" \"good\" true "
            "false \"single\"\n"
            "\"float:30001\" \"Measured (float)\" \"\" false \"2\" \"blocked\" false false "
            "\"setpoint_float\"\n"
            "\"float:30002\" \"Measured (float)\" \"Feeder P\" true \"1.5\" \"good\" true false "
            "\"setpoint_float\"\n"
            "\"counter:3\" \"Integrated total\" \"\" true \"9\" \"good\" true false null\n"
            "\"holding_register:40001\" \"Holding register\" \"\" true \"7\" \"good\" true false "
            "null\n");
  const std::string dnp3 = shown("dnp3", false);
  // Three things change with the protocol and the lost link: the counter is named "Counter",
  // quality 0 reads as "offline" because bit 0 is clear, and the link note goes in front of the
  // quality words while stale turns true.
  EXPECT_NE(dnp3.find("\"counter:3\" \"Counter\" \"\" true \"9\" \"not current (link lost), "
                      "offline\" false true null\n"),
            std::string::npos)
      << dnp3;
  // A display row is the table row with the shown keys after its own.
  ListPtr rows = Rows(table, "modbus", {}, nullptr, true);
  // With null labels and an empty list of unticked keys, the label is empty and the row is ticked.
  EXPECT_EQ(C(rows->back()),
            R"({"key":"holding_register:40001","group":"holding_register","address":40001,)"
            R"("changes":0,"type":"uint32","value":7,"quality":0,"time_ms":null,"cause":"",)"
            R"("group_name":"Holding register","label":"","ticked":true,"value_text":"7",)"
            R"("quality_text":"good","good":true,"stale":false,"command":"registers_int32"})");
  // One row without a quality makes the whole call raise rather than being left out.
  table.Set("bad", Decode(R"({"group":"float","address":1})"));
  EXPECT_EQ(Outcome([&] {
              Rows(table, "modbus", {}, nullptr, true);
              return std::string();
            }),
            "KeyError: 'quality'");
}

TEST(Master, ExportMasterCSV) {
  const Value rows = Decode(R"([
      {"group":"float","address":30001,"label":"Feeder, \"A\"","value_text":"1.5",
       "quality_text":"good","ticked":true},
      {"group":"single","address":true,"label":null,"value_text":"ON","quality_text":"invalid, blocked",
       "ticked":0},
      {"group":"coil"}])");
  // A cell with a comma or a quote is put in quotes and its own quotes are doubled. Missing and
  // null cells are empty, and both a ticked of 0 and a missing one give "no".
  EXPECT_EQ(ExportMasterCSV(*rows.AsList()),
            "group,address,label,value,quality,watched\r\n"
            "float,30001,\"Feeder, \"\"A\"\"\",1.5,good,yes\r\n"
            "single,True,,ON,\"invalid, blocked\",no\r\n"
            "coil,,,,,no\r\n");
  EXPECT_EQ(Outcome([] { return ExportMasterCSV(*Decode("[1]").AsList()); }),
            "AttributeError: 'int' object has no attribute 'get'");
}

std::string Labels(const std::string& text) {
  return Outcome([&] {
    ImportedLabels r;
    // A malformed CSV is caught here, before Outcome sees it, so its prefix tells it apart from an
    // error raised while a cell is converted.
    try {
      r = ImportLabels(text);
    } catch (const tools::pycsv::Error& e) {
      return "reader: " + e.Text();
    }
    std::string out = C(Value(r.labels));
    for (const auto& p : r.problems) out += "\n! " + p;
    return out;
  });
}

TEST(Master, ImportLabels) {
  // The answer to any header that lacks one of the three columns: no labels and this single
  // problem. A blank first line counts as the header, and semicolons do not split it.
  const std::string columns =
      "{}\n! The CSV needs the columns group, address and label (export one to see the layout)";
  EXPECT_EQ(Labels(""), columns);
  EXPECT_EQ(Labels("\ngroup,address,label\n"), columns);
  EXPECT_EQ(Labels("Group;Address;Label\ndouble;7;x\n"), columns);
  EXPECT_EQ(Labels("group,address\n"), columns);
  EXPECT_EQ(Labels(" GROUP ,Address,label,value\n"
                   "double,007,Breaker Q0,closed\n"
                   "\n"
                   "double,x7,bad\n"
                   "Float,1,bad\n"
                   "single,,bad\n"
                   "float,\u0661\u0662,Arabic digits\n"
                   "single,5,\n"
                   "double,7,  Breaker again  \n"
                   "single,8," +
                   std::string(100, 'w') + "\n"),
            "{\"double:7\":\"Breaker again\",\"float:12\":\"Arabic digits\",\"single:8\":\"" +
                std::string(80, 'w') +
                "\"}\n"
                "! Line 3: unknown group 'double' or address 'x7'\n"
                "! Line 4: unknown group 'Float' or address '1'\n"
                "! Line 5: unknown group 'single' or address ''");
  // A label is cut at 80 characters, not bytes.
  std::string wide;
  // Each of these characters takes two bytes in UTF-8, so 80 of them are the 160 bytes expected
  // below.
  for (int i = 0; i < 100; ++i) wide += "\u00e9";
  EXPECT_EQ(Labels("group,address,label\nsingle,1," + wide + "\n"),
            "{\"single:1\":" + C(Value(wide.substr(0, 160))) + "}");
  // Repeated header cells: the later cell of one text, the last text naming the column.
  EXPECT_EQ(Labels("label,group,address,label,Label\nfirst,single,1,second\n"
                   "first,single,2,second,third\n"),
            "{\"single:1\":\"second\",\"single:2\":\"third\"}");
  // Superscript digits pass the digit test and then fail the whole import.
  EXPECT_EQ(Labels("group,address,label\nsingle,1,a\nsingle,\u00b2,b\n"),
            "Error: invalid literal for int() with base 10: '\u00b2'");
  // A lone carriage return inside an unquoted cell stops the reader itself, so not even the label
  // of point 1 comes back.
  EXPECT_EQ(Labels("group,address,label\nsingle,1\rx\n"),
            "reader: new-line character seen in unquoted field - do you need to open the file "
            "with newline=''?");
}

// What a hostile file gets: the reading stops at the received table's rows, a thousand problems
// are listed and the rest counted, and a problem quotes at most 80 characters of a cell.
TEST(Master, ImportLabelsStopsAtItsCaps) {
  struct Case {
    const char* what;
    std::string text;
    size_t labels;
    std::vector<std::string> problems;  // the first ones, then the last
  };
  // The other two texts copy the header here, before the loop below adds any rows to the first.
  std::string many = "group,address,label\n", bad = many, cut = many;
  for (int a = 0; a <= 65536; ++a) many += "float," + std::to_string(a) + ",L\n";
  // Of these 1005 problems the first 1000 are listed, which leaves 5 for the closing count.
  for (int a = 0; a < 1005; ++a) bad += "bogus," + std::to_string(a) + ",L\n";
  cut += std::string(100, 'g') + ",1,L\n";
  const Case cases[] = {
      {"one line past the table's rows",
       many,
       65536,
       {"Line 65538: a file names at most 65536 points; this line and the rest were not read"}},
      {"1,005 bad lines",
       bad,
       0,
       {"Line 2: unknown group 'bogus' or address '0'", "and 5 more lines with problems"}},
      {"a group of 100 characters",
       cut,
       0,
       {"Line 2: unknown group '" + std::string(80, 'g') + "...' or address '1'"}},
  };
  for (const Case& c : cases) {
    const ImportedLabels r = ImportLabels(c.text);
    EXPECT_EQ(r.labels->Len(), c.labels) << c.what;
    ASSERT_FALSE(r.problems.empty()) << c.what;
    EXPECT_EQ(r.problems.front(), c.problems.front()) << c.what;
    // Where only one problem is expected, the first and the last are the same entry.
    EXPECT_EQ(r.problems.back(), c.problems.back()) << c.what;
    // The one extra entry is the closing line that counts the problems not listed.
    EXPECT_LE(r.problems.size(), kMaxLabelProblems + 1) << c.what;
  }
}

}  // namespace
}  // namespace gateway
