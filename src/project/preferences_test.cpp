#include "project/preferences.h"

#include <gtest/gtest.h>

#include "project/test_util.h"

namespace project {
namespace {

using testing::Decode;
using testing::Outcome;

std::string Update(const std::string& stored, const std::string& change) {
  return Outcome([&] { return Value(UpdatePreferences(Decode(stored), Decode(change))); });
}

// An object of n lists named l0, l1, ... each with one filter.
std::string Lists(int n) {
  std::string out = "{";
  for (int i = 0; i < n; ++i)
    out += std::string(i ? "," : "") + "\"l" + std::to_string(i) + "\":{\"a\":true}";
  return out + "}";
}

TEST(Preferences, Reading) {
  struct Case {
    std::string stored, want;
  } cases[] = {
      {"null",
       R"({"tour_seen_version":0,"sld_goose_layer":0,"sld_readers_layer":0,"list_filters":{},)"
       R"("tour_version":1})"},
      {"[1]",
       R"({"tour_seen_version":0,"sld_goose_layer":0,"sld_readers_layer":0,"list_filters":{},)"
       R"("tour_version":1})"},
      {R"({"whats_new_seen":5,"autosave_off":2,"sld_goose_layer":true,"tour_seen_version":3.0,)"
       R"("display_size":100000000000000000000,"x":1,"list_filters":{"ok":{"a":"b","B":1},)"
       R"("Bad":{"a":true},"two":5,"three\n":{"q\n":false}}})",
       R"({"tour_seen_version":0,"sld_goose_layer":0,"sld_readers_layer":0,)"
       R"("display_size":100000000000000000000,"autosave_off":2,"whats_new_seen":5,)"
       R"("list_filters":{"ok":{"a":"b"},"three\n":{"q\n":false}},"tour_version":1})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pyjson::Compact(Value(Preferences(Decode(c.stored)))), c.want) << c.stored;
  }
  EXPECT_EQ(Preferences(Decode(R"({"list_filters":)" + Lists(41) + "}"))
                ->Find("list_filters")
                ->GetObject()
                ->Len(),
            40u);
  // Reading keeps the valid filters among the first 16 entries.
  std::string seventeen = "{";
  for (int i = 0; i < 17; ++i)
    seventeen += std::string(i ? "," : "") + "\"f" + std::to_string(i) + "\":true";
  seventeen += "}";
  EXPECT_EQ(CleanListFilters(Decode(R"({"l":)" + seventeen + "}"))->Find("l")->GetObject()->Len(),
            16u);
}

TEST(Preferences, AutoSaveOff) {
  EXPECT_TRUE(AutoSaveOff(Decode(R"({"autosave_off":1})")));
  for (const char* v : {"true", "1.0", "2", "0"}) {
    EXPECT_FALSE(AutoSaveOff(Decode(std::string(R"({"autosave_off":)") + v + "}"))) << v;
  }
  EXPECT_FALSE(AutoSaveOff(Value()));
}

TEST(UpdatePreferences, Table) {
  const std::string name40 = "a" + std::string(39, 'b');
  struct Case {
    std::string stored, change, want;
  } cases[] = {
      {"null", R"({"autosave_off":1})",
       R"({"tour_seen_version":0,"sld_goose_layer":0,"sld_readers_layer":0,"list_filters":{},)"
       R"("autosave_off":1})"},
      {R"({"autosave_off":0,"tour_seen_version":7})", R"({"autosave_off":1,"tour_seen_version":8})",
       R"({"tour_seen_version":8,"sld_goose_layer":0,"sld_readers_layer":0,"autosave_off":1,)"
       R"("list_filters":{}})"},
      {"null", "[]", "value: Preferences must be a JSON object"},
      {"null", R"({"zeta":1,"alpha":2,"autosave_off":1})",
       "value: Unknown preference: alpha, zeta"},
      {"null", R"({"tour_version":1})", "value: Unknown preference: tour_version"},
      {"null", R"({"tour_seen_version":1001})",
       "value: Preference tour_seen_version is out of range"},
      {"null", R"({"tour_seen_version":-1})",
       "value: Preference tour_seen_version is out of range"},
      {"null", R"({"sld_sbo_steps":2})", "value: Preference sld_sbo_steps is out of range"},
      {"null", R"({"sld_goose_layer":true})",
       "value: Preference sld_goose_layer must be a whole number"},
      {"null", R"({"whats_new_seen":5.0})",
       "value: Preference whats_new_seen must be a whole number"},
      {"null", R"({"whats_new_seen":999999999})",
       R"({"tour_seen_version":0,"sld_goose_layer":0,"sld_readers_layer":0,"list_filters":{},)"
       R"("whats_new_seen":999999999})"},
      {"null", R"({"whats_new_seen":1000000000})",
       "value: Preference whats_new_seen is out of range"},
      {"null", R"({"list_filters":[]})", "value: list_filters must be an object of lists"},
      {"null", R"({"list_filters":{")" + name40 + R"(":{}}})",
       R"({"tour_seen_version":0,"sld_goose_layer":0,"sld_readers_layer":0,"list_filters":{")" +
           name40 + R"(":{}}})"},
      {"null", R"({"list_filters":{")" + name40 + R"(b":{}}})",
       "value: Unknown list name: '" + name40 + "b'"},
      {"null", R"({"list_filters":{"Ied":{}}})", "value: Unknown list name: 'Ied'"},
      {"null", R"({"list_filters":{"1ed":{}}})", "value: Unknown list name: '1ed'"},
      {"null", R"({"list_filters":{"i_d":{}}})", "value: Unknown list name: 'i_d'"},
      {"null", R"({"list_filters":{"it's":{}}})", "value: Unknown list name: \"it's\""},
      {"null", R"({"list_filters":{"ieds":{"q":null}}})",
       "value: Filters of ieds must be short text or true/false values"},
      {"null", R"({"list_filters":{"ieds":{"q":5}}})",
       "value: Filters of ieds must be short text or true/false values"},
      {"null", R"({"list_filters":{"ieds":{"q":[]}}})",
       "value: Filters of ieds must be short text or true/false values"},
      {"null", R"({"list_filters":{"ieds":{"q":")" + std::string(121, 'x') + R"("}}})",
       "value: Filters of ieds must be short text or true/false values"},
      {"null", R"({"list_filters":{"ieds":[]}})",
       "value: Filters of ieds must be short text or true/false values"},
      {"null", R"({"list_filters":)" + Lists(41) + "}", "value: Too many remembered lists"},
      // A remembered list named again is replaced whole; an empty object clears it.
      {R"({"list_filters":{"ieds":{"a":true,"b":"x"},"sig":{"c":false}}})",
       R"({"list_filters":{"ieds":{"b":"y"},"sig":{},"new-1":{"zZ_9":true}}})",
       R"({"tour_seen_version":0,"sld_goose_layer":0,"sld_readers_layer":0,"list_filters":)"
       R"({"ieds":{"b":"y"},"sig":{},"new-1":{"zZ_9":true}}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(Update(c.stored, c.change), c.want) << c.change;
  std::string seventeen = "{";
  for (int i = 0; i < 17; ++i)
    seventeen += std::string(i ? "," : "") + "\"f" + std::to_string(i) + "\":true";
  EXPECT_EQ(Update("null", R"({"list_filters":{"ieds":)" + seventeen + "}}}"),
            "value: Filters of ieds must be short text or true/false values");
  EXPECT_EQ(Update(R"({"list_filters":)" + Lists(40) + "}", R"({"list_filters":{"l39":{}}})")
                .substr(0, 20),
            R"({"tour_seen_version")");
}

}  // namespace
}  // namespace project
